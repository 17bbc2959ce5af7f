#include "storage/osd/osd_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "common/exceptions.h"
#include "common/fault_inject.h"
#include "common/process_registry.h"
#include "common/storage_tk_osd.h"
#include "storage/kv/fault_fs.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string NewOsdDir(const TestDir& d, const std::string& name) {
  std::string p = d / name;
  fs::create_directories(p);
  EXPECT_TRUE(StorageTk::CreateOsdFormatFile(p, 3, nullptr));
  return p;
}

std::string CtorError(const std::string& dirs) {
  OsdStoreSettings s;
  s.osd_data_dirs = dirs;
  try {
    OsdStore store(s);
  } catch (const InvalidConfigException& e) {
    return e.what();
  }
  return "";
}

TEST(OsdStoreConfig, RefusedDirectoryLists) {
  TestDir d;
  std::string good = NewOsdDir(d, "osd1");
  fs::create_directories(d / "plain");
  struct Case {
    std::string dirs;
    std::string want;
  } cases[] = {
      {"", "No storage osd defined"},
      {" , ,", "No storage osd directory defined"},
      {good + ",rel/osd", "Path to storage osd directory must be absolute: rel/osd"},
      {d / "plain",
       "Found uninitialized storage osd directory and initialization has been disabled: " + (d / "plain")},
      {good + "," + good + "/", "Invalid storage directory: locking failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(CtorError(c.dirs), c.want) << c.dirs;
}

class OsdStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    osd1_ = NewOsdDir(dir_, "osd1");
    osd2_ = NewOsdDir(dir_, "osd2");
  }
  std::unique_ptr<OsdStore> Make(OsdStoreHooks hooks = {}) {
    OsdStoreSettings s;
    s.osd_data_dirs = " " + osd1_ + "//, " + osd2_;
    s.kv_env = fault_.env.get();
    s.sys_root = dir_ / "sys";
    auto store = std::make_unique<OsdStore>(s, std::move(hooks));
    store->prepareOsdDirs();
    return store;
  }
  TestDir dir_;
  FaultEnv fault_;
  std::string osd1_, osd2_;
};

TEST_F(OsdStoreTest, SecondStoreOnTheSameDirectoriesIsRefused) {
  auto store = Make();
  EXPECT_EQ(store->FirstOsdPath(), osd1_);
  EXPECT_EQ(CtorError(osd2_), "Invalid storage directory: locking failed");
}

TEST_F(OsdStoreTest, PrepareKeepsDataAndEmptiesScratchDirectories) {
  auto store = Make();
  WriteFile(osd1_ + "/chunks/keep", "x");
  WriteFile(osd1_ + "/compress/drop", "x");
  store->InitNewOsdDir(osd1_);
  EXPECT_TRUE(fs::exists(osd1_ + "/chunks/keep"));
  EXPECT_FALSE(fs::exists(osd1_ + "/compress/drop"));
  for (auto sub : {"chunks", "replica", "compress", "uncompress", "share", "kv", "ec", "eclastping"})
    EXPECT_TRUE(fs::is_directory(osd1_ + "/" + sub)) << sub;
  EXPECT_TRUE(fs::exists(osd1_ + "/.detector_dummy"));
  EXPECT_EQ(fs::status(osd1_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(OsdStoreTest, OpenFreshOsd) {
  LogCapture log;
  auto store = Make();
  bool replaced = false;
  std::string old;
  ASSERT_TRUE(store->addOsdDir(1, osd1_, &old, &replaced));
  EXPECT_FALSE(replaced);
  auto d = store->GetOsdData(1);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->clean_shutdown);
  EXPECT_TRUE(log.Contains("Osd not clean shutdown. Maybe need resync. osd_id=1"));
  EXPECT_EQ(ReadFileText(osd1_ + "/.resyncstat"), std::string("\x01\x00", 2));
  EXPECT_EQ(ReadFileText(osd1_ + "/.ecresyncstat").size(), 4097u);
  EXPECT_EQ((fs::status(osd1_ + "/.resyncstat").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store->LocalOsdIDs(), std::vector<uint16_t>{1});
  std::string path;
  EXPECT_TRUE(store->GetPath(1, &path));
  EXPECT_EQ(path, osd1_);
  EXPECT_FALSE(store->GetPath(9, &path));
  EXPECT_EQ(path, "<unknown_osd>");
  std::list<uint16_t> ids = {42};
  store->getAllOsdIDs(&ids);
  EXPECT_EQ(ids, (std::list<uint16_t>{42, 1}));
  int fd = store->DupOsdFD(1, OsdFDType::kChunkFD);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(store->DupOsdFD(1, OsdFDType::kStandbyFD), -1);
  EXPECT_EQ(store->DupOsdFD(9, OsdFDType::kChunkFD), -1);
}

TEST_F(OsdStoreTest, CleanShutdownDecision) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> setup;
    bool want;
  } cases[] = {
      {"legacy mirror file", [](const std::string& p) { WriteFile(p + "/resyncstat", "x"); }, true},
      {"sessions file", [](const std::string& p) { WriteFile(p + "/sessions", ""); }, true},
      {"ec state 2",
       [](const std::string& p) {
         PreallocatedTextFile f(p + "/.ecresyncstat");
         ASSERT_TRUE(f.write("12=1\n7=2\n"));
       },
       true},
      {"ec state 1 only",
       [](const std::string& p) {
         PreallocatedTextFile f(p + "/.ecresyncstat");
         ASSERT_TRUE(f.write("7=1\n"));
       },
       false},
      {"mirror needs resync",
       [](const std::string& p) {
         PreallocatedByteFile f(p + "/.resyncstat");
         ASSERT_TRUE(f.write(2));
       },
       true},
  };
  uint16_t osd = 1;
  for (const auto& c : cases) {
    auto store = Make();
    std::string p = osd1_;
    fs::remove(p + "/.resyncstat");
    fs::remove(p + "/.ecresyncstat");
    fs::remove(p + "/sessions");
    c.setup(p);
    LogCapture log;
    ASSERT_TRUE(store->addOsdDir(osd, p, nullptr, nullptr)) << c.name;
    EXPECT_EQ(store->GetOsdData(osd)->clean_shutdown, c.want) << c.name;
    if (std::string(c.name) == "legacy mirror file") {
      EXPECT_FALSE(fs::exists(p + "/resyncstat"));
      EXPECT_EQ(ReadFileText(p + "/.resyncstat"), std::string("\x01\x03", 2));
    }
    if (std::string(c.name) == "ec state 2") {
      EXPECT_TRUE(log.Contains("Osd needs resync, local_osd_id=1 index=7 resync_state=2"));
    }
  }
}

// The old mirror file is the only record of a needed resync until the new
// flag holds it: a write of the flag that fails keeps it for the next start.
TEST_F(OsdStoreTest, TheLegacyMirrorFileStaysUntilItsMarkIsWritten) {
  const std::string p = osd1_;
  fs::remove(p + "/.resyncstat");
  WriteFile(p + "/resyncstat", "x");
  const fs::path rules = fs::path(p).parent_path() / "legacy-rules";
  // The first write creates the flag file; the second, the mark, fails.
  std::ofstream(rules) << "op=write path=" << p << "/.resyncstat err=EIO after=1\n";
  {
    auto store = Make();
    FaultInject::Arm(rules.string());
    const bool added = store->addOsdDir(1, p, nullptr, nullptr);
    FaultInject::Disarm();
    ASSERT_TRUE(added);
    EXPECT_TRUE(store->GetOsdData(1)->clean_shutdown);
  }
  EXPECT_TRUE(fs::exists(p + "/resyncstat"));
  // The next start, on a healthy disk, moves the mark over.
  auto store = Make();
  ASSERT_TRUE(store->addOsdDir(1, p, nullptr, nullptr));
  EXPECT_FALSE(fs::exists(p + "/resyncstat"));
  EXPECT_EQ(ReadFileText(p + "/.resyncstat"), std::string("\x01\x03", 2));
}

TEST_F(OsdStoreTest, ReplaceKeepsOldStoreAliveForItsUsers) {
  auto store = Make();
  ASSERT_TRUE(store->addOsdDir(1, osd1_, nullptr, nullptr));
  std::shared_ptr<OsdKV> held = store->FindOsdKV(1);
  ASSERT_EQ(held->Put(kv::kEcPrepareData, "k", "v"), ZarnErr_OK);
  bool replaced = false;
  std::string old;
  ASSERT_TRUE(store->addOsdDir(1, osd1_, &old, &replaced));
  EXPECT_TRUE(replaced);
  EXPECT_EQ(old, osd1_);
  EXPECT_EQ(store->LocalOsdIDs(), (std::vector<uint16_t>{1, 1}));
  // The old store is closed, not freed: its user gets an answer.
  std::string v;
  EXPECT_EQ(held->Get(kv::kEcPrepareData, "k", &v), ZarnErr_InternalError);
  EXPECT_EQ(store->FindOsdKV(1)->Get(kv::kEcPrepareData, "k", &v), ZarnErr_OK);
  store->removeOsdDir(1);
  EXPECT_EQ(held->Get(kv::kEcPrepareData, "k", &v), ZarnErr_InternalError);
  EXPECT_TRUE(store->LocalOsdIDs().empty());
}

TEST_F(OsdStoreTest, MissingSubDirectoryOrFailedOpenLeavesNoRecord) {
  auto store = Make();
  fs::remove_all(osd2_ + "/replica");
  EXPECT_FALSE(store->addOsdDir(2, osd2_, nullptr, nullptr));
  EXPECT_FALSE(store->GetOsdData(2));
  store->InitNewOsdDir(osd2_);
  // A database directory that is a plain file cannot be opened.
  fs::remove_all(osd2_ + "/kv");
  WriteFile(osd2_ + "/kv", "not a db");
  EXPECT_FALSE(store->addOsdDir(2, osd2_, nullptr, nullptr));
  EXPECT_FALSE(store->GetOsdData(2));
  EXPECT_TRUE(store->LocalOsdIDs().empty());
}

TEST_F(OsdStoreTest, AddAndLockRefusesALockedDirectoryAndAFailedOpen) {
  auto store = Make();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(store->AddAndLockOsdDir(1, osd1_, nullptr));  // held by the store itself
  (void)testing::internal::GetCapturedStderr();
  std::string osd3 = NewOsdDir(dir_, "osd3");
  store->InitNewOsdDir(osd3);
  // A flag file that cannot be opened throws inside the opening; the lock
  // taken for it is released again.
  fs::create_directories(osd3 + "/.resyncstat/x");
  EXPECT_FALSE(store->AddAndLockOsdDir(3, osd3, nullptr));
  int fd = StorageTk::WorkingDirLock(osd3);
  EXPECT_GE(fd, 0);
  StorageTk::WorkingDirUnlock(fd);
  fs::remove_all(osd3 + "/.resyncstat");
  bool replaced = false;
  EXPECT_TRUE(store->AddAndLockOsdDir(3, osd3, &replaced));
  testing::internal::CaptureStderr();
  EXPECT_EQ(StorageTk::WorkingDirLock(osd3), -1);
  (void)testing::internal::GetCapturedStderr();
  store->DeleteAndUnlockOsdDir(3, osd3, false);
  fd = StorageTk::WorkingDirLock(osd3);
  EXPECT_GE(fd, 0);
  StorageTk::WorkingDirUnlock(fd);
}

TEST_F(OsdStoreTest, OptionsFileShowsTheOsdValues) {
  auto store = Make();
  ASSERT_TRUE(store->addOsdDir(1, osd1_, nullptr, nullptr));
  std::string options;
  for (const auto& e : fs::directory_iterator(osd1_ + "/kv"))
    if (e.path().filename().string().rfind("OPTIONS-", 0) == 0) options = ReadFileText(e.path());
  ASSERT_FALSE(options.empty());
  for (auto want :
       {"max_open_files=256", "max_background_jobs=12", "delayed_write_rate=268435456",
        "max_log_file_size=67108864", "keep_log_file_num=20", "write_buffer_size=67108864",
        "target_file_size_base=67108864", "max_bytes_for_level_base=536870912",
        "soft_pending_compaction_bytes_limit=4294967296", "hard_pending_compaction_bytes_limit=6442450944",
        "create_if_missing=true", "create_missing_column_families=true"})
    EXPECT_NE(options.find(want), std::string::npos) << want;
  EXPECT_NE(options.find("wal_dir=" + osd1_ + "/kv/wal"), std::string::npos);
  // The merge operator appears once, in the section of its family.
  size_t section = options.find("[CFOptions \"cf_s3_quota\"]");
  size_t next = options.find("[TableOptions/BlockBasedTable \"cf_s3_quota\"]");
  size_t op = options.find("merge_operator=S3QuotaCalculator");
  ASSERT_NE(op, std::string::npos);
  EXPECT_GT(op, section);
  EXPECT_LT(op, next);
  EXPECT_EQ(options.find("merge_operator=S3QuotaCalculator", op + 1), std::string::npos);
  for (auto cf : kv::kOssCfNames)
    EXPECT_NE(options.find(std::string("[CFOptions \"") + cf + "\"]"), std::string::npos) << cf;
  EXPECT_TRUE(store->FindOsdKV(1)->write_options_.sync);
}

TEST_F(OsdStoreTest, FailingDiskMarksDirtyOnceWhileCloseRuns) {
  std::atomic<int> changes{0}, overrides{0};
  OsdStoreHooks hooks;
  hooks.state_changed = [&](uint16_t, uint32_t state) {
    EXPECT_EQ(state, OsdConsistencyState_Dirty);
    ++changes;
  };
  hooks.override_ec_last_ping = [&](uint16_t) {
    ++overrides;
    return true;
  };
  auto store = Make(hooks);
  // The static operations find the store as in the daemon, lent by the App.
  struct Lent {
    explicit Lent(OsdKVRegistry* r) { ProcessRegistry::Get().osd_kv = r; }
    ~Lent() { ProcessRegistry::Get().osd_kv = nullptr; }
  } lent(store.get());
  ASSERT_TRUE(store->addOsdDir(1, osd1_, nullptr, nullptr));
  fault_.fs->fail_writes = true;
  constexpr int kThreads = 4;
  std::vector<std::thread> workers;
  std::atomic<bool> go{false};
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < 20; ++n)
        (void)OsdKV::ECDeletePreparedData(1, fmt::format("e{}", i), fmt::format("{}", n));
    });
  }
  go = true;
  std::thread closer([&] {
    // Close only once a write has failed, so the close always races the
    // error handling of the remaining writes instead of sometimes beating
    // every write to the disk.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (changes.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::unique_lock lk(store->storeLock);
    store->CloseOsdFDUnlock(1);
  });
  closer.join();
  for (auto& w : workers) w.join();
  fault_.fs->fail_writes = false;
  auto d = store->GetOsdData(1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->consistencyState, OsdConsistencyState_Dirty);
  EXPECT_EQ(changes.load(), 1);
  EXPECT_GE(overrides.load(), 1);
  // Closed: the directory lock is free again, the store answers InternalError.
  std::string v;
  EXPECT_EQ(d->osdKV->Get(0, "k", &v), ZarnErr_InternalError);
  int fd = StorageTk::WorkingDirLock(osd1_);
  EXPECT_GE(fd, 0);
  StorageTk::WorkingDirUnlock(fd);
}

TEST_F(OsdStoreTest, FullFlags) {
  auto store = Make();
  struct Case {
    int64_t total, free_bytes, itotal, ifree;
    bool full;
  } cases[] = {
      {1000, 40, 100, 100, true},  // 950 < 960
      {1000, 60, 100, 100, false},  // 950 < 940 is false
      {1000, 1000, 100, 1, true},  // inodes
      {0, 0, 0, 0, false},         {-1, -1, -1, -1, false},
  };
  uint16_t osd = 10;
  std::list<uint16_t> ids;
  std::list<OsdInfo> infos;
  for (const auto& c : cases) {
    ids.push_back(osd);
    infos.push_back(OsdInfo{osd, "", c.total, c.free_bytes, c.itotal, c.ifree, 0});
    ++osd;
  }
  LogCapture log;
  store->UpdateOssWriteFlag(ids, infos);
  osd = 10;
  for (const auto& c : cases) EXPECT_EQ(store->CheckOsdFull(osd++, false), c.full) << osd - 1;
  EXPECT_TRUE(log.Contains("Oss is full. osd=10"));
  // Outside every erasure-coded group the ec-only check says not full.
  EXPECT_FALSE(store->CheckOsdFull(10, true));
  EXPECT_FALSE(store->CheckOsdFull(99, false));
}

TEST_F(OsdStoreTest, CapacityListAndOverrides) {
  auto store = Make();
  ASSERT_TRUE(store->addOsdDir(1, osd1_, nullptr, nullptr));
  WriteFile(osd1_ + "/free_space.override", "10G");
  std::list<OsdInfo> out;
  store->generateOsdInfoList({1, 7}, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.front().path, osd1_);
  EXPECT_GT(out.front().totalSize, 0);
  EXPECT_EQ(out.front().freeSize, 10737418240);
  EXPECT_EQ(out.back().state, OsdConsistencyState_Warning);
  EXPECT_TRUE(out.back().path.empty());
  store->UpdateOsdCapacity();
  EXPECT_EQ(store->OsdInfoList().size(), 1u);
}

TEST_F(OsdStoreTest, SectorSizeFromTheDeviceOfEachDirectory) {
  auto store = Make();
  EXPECT_EQ(store->QueryDiskSectSize(), 512u);  // no attributes under the test root
  struct stat st;
  ASSERT_EQ(stat(osd1_.c_str(), &st), 0);
  std::string q = fmt::format("{}/dev/block/{}:{}/queue", dir_ / "sys", major(st.st_dev), minor(st.st_dev));
  fs::create_directories(q);
  WriteFile(q + "/logical_block_size", "4096\n");
  store->UpdateOsdUsingSectSize();
  EXPECT_EQ(store->UsingSectSize(), 4096u);
}

TEST_F(OsdStoreTest, ResyncMarks) {
  auto store = Make();
  ASSERT_TRUE(store->addOsdDir(1, osd1_, nullptr, nullptr));
  std::unique_lock lk(store->storeLock);
  store->SetMirrorResyncInProgressUnlocked(1, true);
  store->SetMirrorResyncInProgressUnlocked(1, true);
  EXPECT_TRUE(store->IsMirrorResyncInProgressUnlocked(1));
  store->SetECResyncInProgressUnlocked(1, 5, true);
  EXPECT_TRUE(store->IsECResyncInProgressUnlocked(1, 0));
  EXPECT_TRUE(store->IsECResyncInProgressUnlocked(1, 5));
  EXPECT_FALSE(store->IsECResyncInProgressUnlocked(1, 6));
  store->SetECResyncInProgressUnlocked(1, 5, false);
  EXPECT_FALSE(store->IsECResyncInProgressUnlocked(1, 0));
  EXPECT_FALSE(store->IsMirrorResyncInProgressUnlocked(9));
}

// Jobs racing for one osd's (or one EC pair's) mark: the test and the set
// are one step under storeLock, so exactly one wins each round, and a clear
// gives the mark back.
TEST_F(OsdStoreTest, ResyncMarkIsTakenByOneOfManyAtOnce) {
  auto store = Make();
  ASSERT_TRUE(store->addOsdDir(1, osd1_, nullptr, nullptr));
  const std::function<bool()> marks[] = {[&] { return store->MarkMirrorResyncInProgress(1); },
                                         [&] { return store->MarkECResyncInProgress(1, 5); }};
  for (const auto& mark : marks) {
    for (int round = 0; round < 2; ++round) {
      std::atomic<int> won{0};
      std::vector<std::thread> jobs;
      for (int i = 0; i < 8; ++i) jobs.emplace_back([&] { won += mark() ? 1 : 0; });
      for (auto& t : jobs) t.join();
      EXPECT_EQ(won.load(), 1) << "round " << round;
      store->ClearMirrorResyncInProgress(1);
      store->ClearECResyncInProgress(1, 5);
    }
  }
  EXPECT_FALSE(store->IsECResyncInProgress(1, 5));
  EXPECT_TRUE(store->MarkECResyncInProgress(1, 5));
  EXPECT_TRUE(store->IsECResyncInProgress(1, 0));
  EXPECT_FALSE(store->IsECResyncInProgress(1, 6));
}

}  // namespace
