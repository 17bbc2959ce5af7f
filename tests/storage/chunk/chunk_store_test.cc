#include "storage/chunk/chunk_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <thread>

#include "common/chunk_path.h"
#include "storage/chunk/fault_ops.h"
#include "storage/chunk/osd_dir_fixture.h"
#include "support/log_capture.h"
#include "support/test_seed.h"

namespace {

class ChunkStoreTest : public ::testing::Test {
 protected:
  ChunkSettings settings;
  FaultOps ops;
  ChunkStore store{settings, ops};
  OsdDirFixture osd;
  SessionQuotaInfo no_quota;

  ZarnErr Open(const std::string& path, int* fd, const SessionQuotaInfo* q = nullptr,
               std::shared_ptr<const ExceededQuotaView> exceeded = nullptr) {
    return store.openChunkFile(osd.fd, nullptr, path, O_RDWR | O_CREAT, fd, q ? q : &no_quota,
                               std::move(exceeded));
  }
  void Give(ChunkDir* d) {
    d->rwlock.unlock_shared();
    store.releaseDir(d->id);
  }
  // No request of a finished operation holds a directory: every entry left
  // is held by the cache alone.
  void ExpectOnlyCacheReferences() {
    auto refs = store.DebugDirRefs();
    auto cache = store.DebugCacheIds();
    EXPECT_EQ(refs.size(), cache.size());
    for (auto& [id, count] : refs) {
      EXPECT_EQ(count, 1) << id;
      EXPECT_TRUE(std::find(cache.begin(), cache.end(), id) != cache.end()) << id;
    }
  }
};

TEST_F(ChunkStoreTest, CreatesMissingDirectoriesAndFile) {
  PathInfo info{0x1A2B, "5F3C2"};
  Path dir;
  std::string file;
  ASSERT_EQ(StorageTk::GetChunkDirChunkFilePath(&info, "c1", dir, file), ZarnErr_OK);
  EXPECT_EQ(file, "1A2B/5/F/5F3C2/c1");
  int fd = -1;
  ASSERT_EQ(store.openChunkFile(osd.fd, &dir, file, O_RDWR | O_CREAT, &fd, &no_quota, nullptr), ZarnErr_OK);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(osd.IsDir("1A2B/5/F/5F3C2"));
  EXPECT_TRUE(osd.Exists("1A2B/5/F/5F3C2/c1"));
  // The directory ids of the four levels are cached, none is still held.
  auto ids = store.DebugCacheIds();
  EXPECT_EQ(ids, (std::vector<std::string>{"1A2B-l0", "5-l1", "5F3C2-l3", "F-l2"}));
  ExpectOnlyCacheReferences();
}

TEST_F(ChunkStoreTest, PathsThatLeaveTheOsdDirectoryAreRefused) {
  // The escape target sits next to the role directory.
  const char* bad[] = {"../escape", "/tmp/zarn-escape", "a/../../escape", "./x", "a/./b"};
  for (const char* p : bad) {
    int fd = 123;
    EXPECT_EQ(Open(p, &fd), ZarnErr_InvalidArgument) << p;
    EXPECT_EQ(fd, -1);
    Path d(p);
    ChunkDir* out = nullptr;
    EXPECT_FALSE(store.mkdirChunkDirPath(osd.fd, &d, &out)) << p;
    EXPECT_FALSE(store.rmdirChunkDirPath(osd.fd, &d)) << p;
  }
  struct stat st;
  EXPECT_NE(stat((osd.dir.path() + "/escape").c_str(), &st), 0);
  EXPECT_NE(stat("/tmp/zarn-escape", &st), 0);
  // Ids from a request never build such a path in the first place.
  PathInfo info{1, ".."};
  Path dir;
  std::string file;
  EXPECT_EQ(StorageTk::GetChunkDirChunkFilePath(&info, "c", dir, file), ZarnErr_InvalidArgument);
  info.parentEntryId = "p";
  EXPECT_EQ(StorageTk::GetChunkDirChunkFilePath(&info, "../c", dir, file), ZarnErr_InvalidArgument);
}

TEST_F(ChunkStoreTest, ChunkFileIsNotOpenedThroughSymlink) {
  ASSERT_TRUE(osd.Touch("target"));
  ASSERT_EQ(mkdir((osd.root + "/d").c_str(), 0777), 0);
  ASSERT_EQ(symlink("../target", (osd.root + "/d/link").c_str()), 0);
  int fd = -1;
  EXPECT_NE(Open("d/link", &fd), ZarnErr_OK);
  EXPECT_EQ(fd, -1);
}

class FakeExceeded : public ExceededQuotaView {
 public:
  explicit FakeExceeded(int kind) : kind_(kind) {}
  bool SomeQuotaExceeded() const override { return true; }
  int IsQuotaExceeded(uint32_t, uint32_t) const override { return kind_; }
  int IsQuotaExceeded(uint32_t, uint32_t, int32_t) const override { return kind_; }

 private:
  int kind_;
};

TEST_F(ChunkStoreTest, QuotaGateRefusesOnlyNewFiles) {
  SessionQuotaInfo q;
  q.set_owner = true;
  q.enforce_quota = true;
  q.uid = 1000;
  q.gid = 1000;
  auto over = std::make_shared<FakeExceeded>(2);
  LogCapture log;
  int fd = 77;
  EXPECT_EQ(Open("A/0/1/p1/new", &fd, &q, over), ZarnErr_QuotaExceeded);
  EXPECT_EQ(fd, 77);  // not written when the gate refuses
  EXPECT_FALSE(osd.Exists("A"));
  EXPECT_TRUE(log.Contains("uid=1000, gid=1000, err=User inode quota exceeded."));

  ASSERT_EQ(Open("A/0/1/p1/old", &fd), ZarnErr_OK);
  close(fd);
  EXPECT_EQ(Open("A/0/1/p1/old", &fd, &q, over), ZarnErr_OK);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat((osd.root + "/A/0/1/p1/old").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);

  // Not enforced, or no owner: no gate.
  q.enforce_quota = false;
  EXPECT_EQ(Open("A/0/1/p1/n2", &fd, &q, over), ZarnErr_OK);
  close(fd);
}

struct OpenErrCase {
  const char* name;
  int open_errno;
  ZarnErr expected;
};

class OpenErrTable : public ChunkStoreTest, public ::testing::WithParamInterface<OpenErrCase> {};

TEST_P(OpenErrTable, MapsOpenFailures) {
  int e = GetParam().open_errno;
  ops.open_fault = [e](const char*, int) { return e; };
  int fd = 5;
  EXPECT_EQ(Open("B/0/1/p/c", &fd), GetParam().expected);
  EXPECT_EQ(fd, -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenErrTable,
                         ::testing::Values(OpenErrCase{"EaccesIsNotOwner", EACCES, ZarnErr_NotOwner},
                                           OpenErrCase{"EioIsIoError", EIO, ZarnErr_IoError},
                                           OpenErrCase{"ErofsIsReadonly", EROFS, ZarnErr_ReadonlyFilesystem},
                                           OpenErrCase{"EmfileWithoutRowIsReadonly", EMFILE,
                                                       ZarnErr_ReadonlyFilesystem},
                                           OpenErrCase{"AboveTableIsReadonly", 200, ZarnErr_ReadonlyFilesystem},
                                           OpenErrCase{"EdquotIsQuotaExceeded", EDQUOT, ZarnErr_QuotaExceeded}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkStoreTest, EucleanWhileCreatingDirectoriesIsReadonly) {
  ops.mkdir_fault = [](const char*) { return EUCLEAN; };
  int fd = 0;
  EXPECT_EQ(Open("C/0/1/p/c", &fd), ZarnErr_ReadonlyFilesystem);
  ExpectOnlyCacheReferences();
}

TEST_F(ChunkStoreTest, NoSpaceOnEveryMkdirGivesUpAfterSixteenRetries) {
  ops.mkdir_fault = [](const char*) { return ENOSPC; };
  int fd = 0;
  EXPECT_EQ(Open("D/0/1/p/c", &fd), ZarnErr_NoSpaceLeft);
  EXPECT_EQ(ops.sleeps.size(), 16u);
  EXPECT_EQ(std::accumulate(ops.sleeps.begin(), ops.sleeps.end(), 0u), 13600u);
  ExpectOnlyCacheReferences();
}

TEST_F(ChunkStoreTest, NoSpaceRetriesAreCountedOverAllLevels) {
  // Each level fails 6 times before it succeeds: the third level exhausts
  // the budget of the whole call.
  std::map<std::string, int> fails;
  ops.mkdir_fault = [&](const char* p) { return fails[p]++ < 6 ? ENOSPC : 0; };
  Path d("E/0/1/p");
  ChunkDir* out = nullptr;
  EXPECT_FALSE(store.mkdirChunkDirPath(osd.fd, &d, &out));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ops.sleeps.size(), 16u);
  EXPECT_TRUE(osd.IsDir("E/0"));
  EXPECT_FALSE(osd.Exists("E/0/1"));
  ExpectOnlyCacheReferences();
}

TEST_F(ChunkStoreTest, NoSpaceOpenRetriesThenSucceeds) {
  ASSERT_EQ(mkdir((osd.root + "/F").c_str(), 0777), 0);
  int left = 3;
  ops.open_fault = [&](const char*, int) { return left-- > 0 ? ENOSPC : 0; };
  LogCapture log;
  int fd = -1;
  ASSERT_EQ(Open("F/c", &fd), ZarnErr_OK);
  close(fd);
  EXPECT_EQ(ops.sleeps, (std::vector<unsigned>{100, 200, 300}));
  EXPECT_TRUE(log.Contains("Open successfully after retry. path=F/c"));
}

TEST_F(ChunkStoreTest, FailedOwnerStepRemovesOnlyAFileItCreated) {
  SessionQuotaInfo q;
  q.set_owner = true;
  ops.chown_fault = [](int) { return EIO; };
  int fd = 9;
  EXPECT_EQ(Open("G/0/1/p/new", &fd, &q), ZarnErr_IoError);
  EXPECT_EQ(fd, -1);
  EXPECT_FALSE(osd.Exists("G/0/1/p/new"));

  ops.chown_fault = nullptr;
  ASSERT_EQ(Open("G/0/1/p/old", &fd), ZarnErr_OK);
  close(fd);
  ops.chown_fault = [](int) { return EROFS; };
  EXPECT_EQ(Open("G/0/1/p/old", &fd, &q), ZarnErr_ReadonlyFilesystem);
  EXPECT_TRUE(osd.Exists("G/0/1/p/old"));
  ops.chown_fault = [](int) { return EPERM; };
  EXPECT_EQ(Open("G/0/1/p/old", &fd, &q), ZarnErr_InternalError);
  EXPECT_TRUE(osd.Exists("G/0/1/p/old"));
}

TEST_F(ChunkStoreTest, MkdirOnExistingPathReturnsDeepestLocked) {
  Path d("H/0/1/p");
  ChunkDir* out = nullptr;
  ASSERT_TRUE(store.mkdirChunkDirPath(osd.fd, &d, &out));
  Give(out);
  ASSERT_TRUE(store.mkdirChunkDirPath(osd.fd, &d, &out));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->id, "p-l3");
  EXPECT_FALSE(out->rwlock.try_lock());  // held shared for the caller
  EXPECT_TRUE(out->rwlock.try_lock_shared());
  out->rwlock.unlock_shared();
  Give(out);
  ExpectOnlyCacheReferences();
}

TEST_F(ChunkStoreTest, RmdirRemovesEmptyLevelsBottomUp) {
  Path d("1A2B/5/F/5F3C2");
  ChunkDir* out = nullptr;
  ASSERT_TRUE(store.mkdirChunkDirPath(osd.fd, &d, &out));
  Give(out);
  ASSERT_TRUE(osd.Touch("1A2B/keep"));
  Path r = d;
  EXPECT_TRUE(store.rmdirChunkDirPath(osd.fd, &r));
  EXPECT_EQ(r.str(), "1A2B");
  EXPECT_FALSE(osd.Exists("1A2B/5"));
  EXPECT_TRUE(osd.IsDir("1A2B"));

  ASSERT_EQ(unlink((osd.root + "/1A2B/keep").c_str()), 0);
  EXPECT_TRUE(store.rmdirChunkDirPath(osd.fd, &r));
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(osd.Exists("1A2B"));
  // A missing path stops quietly.
  Path gone("X/Y");
  EXPECT_TRUE(store.rmdirChunkDirPath(osd.fd, &gone));
  EXPECT_EQ(gone.str(), "X/Y");
  ExpectOnlyCacheReferences();
}

TEST_F(ChunkStoreTest, ChmodRepairsEveryLevel) {
  Path d("I/0/1/p");
  ChunkDir* out = nullptr;
  ASSERT_TRUE(store.mkdirChunkDirPath(osd.fd, &d, &out));
  Give(out);
  ASSERT_EQ(chmod((osd.root + "/I/0").c_str(), 0700), 0);
  EXPECT_TRUE(store.chmodV2ChunkDirPath(osd.fd, &d, "c"));
  struct stat st;
  ASSERT_EQ(stat((osd.root + "/I/0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  Path missing("I/0/zz/qq");
  EXPECT_TRUE(store.chmodV2ChunkDirPath(osd.fd, &missing, "c"));
}

TEST_F(ChunkStoreTest, InlineSweepRemovesEveryFourthAboveTheLimit) {
  settings.dir_cache_limit = 8;
  for (int i = 0; i < 9; i++) {
    std::string id = "d" + std::to_string(i);
    store.referenceDir(id);
    store.releaseDir(id);
  }
  // A cache of exactly the limit took the ninth entry without a sweep.
  ASSERT_EQ(store.getCacheSize(), 9u);
  auto before = store.DebugCacheIds();
  store.referenceDir("new");
  store.releaseDir("new");
  auto after = store.DebugCacheIds();
  std::vector<size_t> removed;
  for (size_t i = 0; i < before.size(); i++)
    if (std::find(after.begin(), after.end(), before[i]) == after.end()) removed.push_back(i);
  ASSERT_FALSE(removed.empty());
  EXPECT_LT(removed[0], 4u);
  for (size_t k = 1; k < removed.size(); k++) EXPECT_EQ(removed[k] - removed[k - 1], 4u);
  EXPECT_EQ(removed.size(), (9 - removed[0] + 3) / 4);
  EXPECT_EQ(after.size(), 9 - removed.size() + 1);
  ExpectOnlyCacheReferences();
}

TEST_F(ChunkStoreTest, BackgroundSweepAboveHalfTheLimit) {
  settings.dir_cache_limit = 11;  // half rounded up: 6
  for (int i = 0; i < 6; i++) {
    std::string id = "d" + std::to_string(i);
    store.referenceDir(id);
    store.releaseDir(id);
  }
  EXPECT_FALSE(store.cacheSweepAsync());
  store.referenceDir("d6");
  store.releaseDir("d6");
  EXPECT_TRUE(store.cacheSweepAsync());
  size_t left = store.getCacheSize();
  // Every third of 7 from a start among the first three: 3 or 2 go.
  EXPECT_TRUE(left == 4 || left == 5) << left;
  // A swept entry in use lives on until its last user releases it.
  ExpectOnlyCacheReferences();
}

TEST_F(ChunkStoreTest, SweptEntryInUseGoesWithItsLastUser) {
  settings.dir_cache_limit = 0;
  ChunkDir* held = store.referenceDir("busy");  // cached, then swept by the next insert
  store.referenceDir("other");
  store.releaseDir("other");
  auto refs = store.DebugDirRefs();
  bool busy_cached = false;
  for (auto& id : store.DebugCacheIds()) busy_cached |= id == "busy";
  if (!busy_cached) {
    ASSERT_EQ(held->id, "busy");
    store.releaseDir("busy");
    for (auto& [id, count] : store.DebugDirRefs()) EXPECT_NE(id, "busy");
  } else {
    store.releaseDir("busy");
  }
  ExpectOnlyCacheReferences();
}

TEST_F(ChunkStoreTest, ReleaseOfUnknownIdIsLoggedAndHarmless) {
  LogCapture log;
  store.releaseDir("nobody");
  EXPECT_TRUE(log.Contains("Release dir requested, but dir not referenced! dir_id=nobody"));
  EXPECT_TRUE(log.Contains("Backtrace:"));
}

TEST(OsdFDTypeTest, OutOfRangeIsReplicaAndReported) {
  LogCapture log;
  EXPECT_EQ(OsdFDTypeFromInt(3), OsdFDType::kEcFD);
  EXPECT_FALSE(log.Contains("Unexpected condition"));
  EXPECT_EQ(OsdFDTypeFromInt(7), OsdFDType::kReplicaFD);
  EXPECT_TRUE(log.Contains("Assert:"));
  EXPECT_TRUE(log.Contains("Unexpected condition "));
}

// Creators and removers in overlapping trees: a removal never takes a
// directory away between its creation and the creation of what goes in it.
TEST_F(ChunkStoreTest, ConcurrentCreateAndRemoveInOverlappingTrees) {
  settings.dir_cache_limit = 6;  // keeps the inline sweep busy as well
  TestSeed seed;
  const char* parents[] = {"p0", "p1", "p10", "1p0"};
  std::atomic<int> create_failures{0};
  std::atomic<int> rmdir_failures{0};
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(seed.u32() + t);
      for (int r = 0; r < kRounds; r++) {
        PathInfo info{static_cast<uint32_t>(rng() % 2), parents[rng() % 4]};
        std::string chunk = "c" + std::to_string(t) + "_" + std::to_string(r);
        Path dir;
        std::string file;
        if (StorageTk::GetChunkDirChunkFilePath(&info, chunk, dir, file) != ZarnErr_OK) {
          create_failures++;
          continue;
        }
        int fd = -1;
        if (store.openChunkFile(osd.fd, &dir, file, O_WRONLY | O_CREAT, &fd, &no_quota, nullptr) != ZarnErr_OK) {
          create_failures++;
          continue;
        }
        close(fd);
        if (unlinkat(osd.fd, file.c_str(), 0) != 0) create_failures++;
        Path rm = dir;
        if (!store.rmdirChunkDirPath(osd.fd, &rm)) rmdir_failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(create_failures.load(), 0);
  EXPECT_EQ(rmdir_failures.load(), 0);
  // Every file went and the last remover of each tree took its directories.
  DIR* d = opendir(osd.root.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> left;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") left.push_back(n);
  }
  closedir(d);
  EXPECT_TRUE(left.empty()) << left.size() << " entries left, first " << left[0];
  ExpectOnlyCacheReferences();
  for (auto& [id, count] : store.DebugDirRefs()) {
    (void)count;
    // No directory lock is still held by anyone.
    ChunkDir* cd = store.referenceDir(id);
    EXPECT_TRUE(cd->rwlock.try_lock()) << id;
    cd->rwlock.unlock();
    store.releaseDir(id);
  }
}

}  // namespace
