// Mirror resync of tiered chunks between two real daemons: osd 1 on A is
// the master of mirror group 1, osd 2 on B its mirror, one mgr stand-in.
// A's cache file of a tiered chunk holds only some blocks of the chunk (one
// dirty, clean ones, one erased whose bytes are stale); its tiering record
// is seeded in A's store while A is stopped. After the run B's copy holds
// the local blocks byte for byte, no stale bytes of the erased block, and a
// record whose block map and valid length are A's. A chunk that is plain on
// A but was tiered once on B is pushed over B's copy and leaves B without a
// tiering record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "storage/kv/kv_test_util.h"
#include "storage/kv/local_kv.h"
#include "storage/osd/preallocated_file.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_suite.h"
#include "tiering/meta.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBlock = kMiB;  // the cache block size of the tiered chunks
using Status = tiering::details::Meta::BlockStatus;

std::string ChunkPath(const std::string& chunk) {
  PathInfo pi;
  pi.ownerId = 0x31;
  pi.parentEntryId = "tier";
  return StorageTk::GetFileChunkPath(&pi, chunk);
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string ReadBytes(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  struct stat st;
  ::fstat(fd, &st);
  out.resize(static_cast<size_t>(st.st_size));
  if (st.st_size > 0) (void)::pread(fd, out.data(), out.size(), 0);
  ::close(fd);
  return out;
}

// A tiering record as the tiered chunks store it.
struct Record {
  std::map<uint32_t, uint8_t> blocks;
  uint64_t flags = 0;
  int64_t s3valid = -1;
  int64_t s3chunk_size = -1;
};

std::string Pack(const Record& r) {
  tiering::details::Meta m;
  m.flags = r.flags;
  m.block_size = kBlock;
  m.s3valid = r.s3valid;
  m.s3chunk_size = r.s3chunk_size;
  for (const auto& [i, st] : r.blocks) {
    auto b = std::make_unique<Status>();
    b->i = i;
    b->flags = st;
    m.bmap[i] = std::move(b);
  }
  return m.Pack();
}

// Puts (or with a null record, reads) records in a stopped daemon's store.
void PutRecords(const std::string& osd_dir, const std::map<std::string, Record>& records) {
  LocalKV kv;
  ConfigureTestKV(kv, osd_dir + "/kv");
  ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
  for (const auto& [key, r] : records) ASSERT_EQ(kv.Put(kv::kChunkState, key, Pack(r)), ZarnErr_OK) << key;
}

// The stored record of `key`; false when there is none.
bool GetRecord(const std::string& osd_dir, const std::string& key, tiering::details::Meta* out) {
  LocalKV kv;
  ConfigureTestKV(kv, osd_dir + "/kv");
  if (kv.OpenDB() != ZarnErr_OK) return false;
  std::string value;
  if (kv.Get(kv::kChunkState, key, &value) != ZarnErr_OK) return false;
  return out->Unpack(value);
}

// The filled blocks of a record's map: what a reader serves locally.
std::map<uint32_t, uint8_t> Filled(const tiering::details::Meta& m) {
  std::map<uint32_t, uint8_t> out;
  for (const auto& [i, b] : m.bmap)
    if ((b->flags.load() & Status::kFilled) != 0) out[i] = b->flags.load();
  return out;
}

class TieringMirrorResyncDaemonsTest : public MirrorPairSuite {
 protected:
  static void SetUpTestSuite() {
    StartMirrorPair(ResyncNodeOptions("oss-a", 61, {1}), ResyncNodeOptions("oss-b", 62, {2}),
                    {"mds_root_mirrored=1"});
  }

  static DaemonInstance& a() { return master(); }
  static DaemonInstance& b() { return slave(); }
  static std::string FileA(const std::string& chunk) { return a().osd(1) + "/replica/" + ChunkPath(chunk); }
  static std::string FileB(const std::string& chunk) { return b().osd(1) + "/replica/" + ChunkPath(chunk); }
};

TEST_F(TieringMirrorResyncDaemonsTest, TieredChunksFollowTheirBlockMaps) {
  // A's tiered chunk: block 0 dirty, block 1 erased (stale bytes in the
  // cache file), block 2 clean, a short block 3 clean.
  const int64_t size = 3 * kMiB + 4096;
  std::string tiered;
  tiered += std::string(kBlock, 'D');
  tiered += std::string(kBlock, 'S');
  tiered += std::string(kBlock, 'C');
  tiered += std::string(4096, 'E');
  const Record on_a{{{0, Status::kFilledDirty}, {1, Status::kErased}, {2, Status::kFilled}, {3, Status::kFilled}},
                    tiering::details::Meta::kNeedUpload | tiering::details::Meta::kDirty,
                    size,
                    size};
  const std::string plain(kMiB + 77, 'P');

  ASSERT_EQ(a().Stop(30s), 0);
  ASSERT_EQ(b().Stop(30s), 0);
  PutRecords(a().osd(1), {{"TIERED-1_1", on_a}});
  // B: a stale copy of the tiered chunk longer than A's, and a copy of the
  // plain chunk from the time it was tiered, with its record.
  PutRecords(b().osd(1), {{"ONCE-1_2", Record{{{0, Status::kFilledDirty}}, 3, kMiB, kMiB}}});
  WriteBytes(FileA("TIERED-1"), tiered);
  WriteBytes(FileA("ONCE-1"), plain);
  WriteBytes(FileB("TIERED-1"), std::string(4 * kMiB, 'x'));
  WriteBytes(FileB("ONCE-1"), std::string(kMiB, 'o'));
  {
    PreallocatedByteFile flag(a().osd(1) + "/.resyncstat");
    ASSERT_TRUE(flag.write(3));
  }
  ASSERT_TRUE(b().StartReady(60s)) << b().why() << b().Tail(60);
  const size_t a_mark = a().LogMark();
  ASSERT_TRUE(a().StartReady(60s)) << a().why() << a().Tail(60);
  // B started while A was away, perhaps before it had a last-ping record of
  // its own: until A has answered whether B is rebuilt in full, B refuses
  // A's start notice (TryAgain) and A runs again. The successful run ends
  // the wait.
  const std::string done = "Finished mirror resync job successfully. osd_id=1";
  ASSERT_TRUE(a().WaitLog(done, 120s, a_mark)) << a().Tail(80) << b().Tail(40);
  const size_t done_at = a().Log().find(done, a_mark);
  ASSERT_TRUE(WaitFor([&] { return a().LogHasAfter(done_at, "Resync exit. osd_id=1"); }, 30s)) << a().Tail(40);
  EXPECT_TRUE(a().LogHasAfter(a_mark, "Skip empty or erased block off=1048576 chunk=TIERED-1 local=1"))
      << a().Tail(80);
  ASSERT_EQ(b().Stop(30s), 0);
  ASSERT_EQ(a().Stop(30s), 0);

  {
    SCOPED_TRACE("tiered chunk");
    const std::string got = ReadBytes(FileB("TIERED-1"));
    ASSERT_EQ(static_cast<int64_t>(got.size()), size);
    EXPECT_TRUE(got.substr(0, kBlock) == tiered.substr(0, kBlock)) << "the dirty block";
    EXPECT_TRUE(got.substr(kBlock, kBlock) == std::string(kBlock, '\0')) << "no stale bytes of the erased block";
    EXPECT_TRUE(got.substr(2 * kBlock) == tiered.substr(2 * kBlock)) << "the clean blocks";
    tiering::details::Meta want, mirror;
    ASSERT_TRUE(GetRecord(a().osd(1), "TIERED-1_1", &want));
    ASSERT_TRUE(GetRecord(b().osd(1), "TIERED-1_2", &mirror)) << "B's copy is tiered";
    EXPECT_EQ(Filled(mirror), Filled(want)) << mirror.BlockMapToStr() << " against " << want.BlockMapToStr();
    EXPECT_EQ(Filled(mirror), (std::map<uint32_t, uint8_t>{{0, 10}, {2, 8}, {3, 8}}));
    EXPECT_EQ(mirror.block_size, kBlock);
    EXPECT_EQ(mirror.s3valid, size);
    EXPECT_NE(mirror.flags.load() & tiering::details::Meta::kDirty, 0u) << "the dirty block marks the chunk";
  }
  {
    SCOPED_TRACE("plain chunk over a once tiered copy");
    EXPECT_TRUE(ReadBytes(FileB("ONCE-1")) == plain);
    tiering::details::Meta gone;
    EXPECT_FALSE(GetRecord(b().osd(1), "ONCE-1_2", &gone)) << gone.BlockMapToStr();
  }
}

}  // namespace
