#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_mirror_env.h"
#include "resync/mirror/mirror_resync_limiters.h"
#include "resync/mirror/mirror_resyncer_file_sync_slave.h"
#include "storage/kv/kv_test_util.h"
#include "storage/kv/local_kv.h"
#include "support/test_dir.h"
#include "tiering/local_chunk_cache.h"
#include "tiering/meta.h"

namespace {

constexpr int64_t kMiB = 1048576;
constexpr uint16_t kAttrs = ResyncPiece::kHasAttrs;
constexpr uint16_t kTrunc = ResyncPiece::kTruncate;
constexpr uint16_t kSparse = ResyncPiece::kSparse;
constexpr uint16_t kCbs = ResyncPiece::kHasCacheBlockSize;
const std::string kRel = "1/2/3/4/chunk";

// Writes a chunk file of the given 4 KiB blocks: 'd' data, 'z' zero; a
// trailing number of bytes makes the last block short.
void WriteChunk(const std::string& path, const std::string& layout, size_t tail = 0) {
  std::string bytes;
  for (char c : layout) bytes += std::string(4096, c == 'd' ? 'x' : '\0');
  bytes += std::string(tail, 'y');
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string Blocks(char c, int mib) { return std::string(static_cast<size_t>(mib) * 256, c); }

struct Fixture {
  Fixture() : env(dir.path()) {
    std::string p = dir.path() + "/replica";
    for (const char* part : {"", "/1", "/1/2", "/1/2/3", "/1/2/3/4"}) ::mkdir((p + part).c_str(), 0755);
    auto iops = std::make_unique<CountingLimiter>();
    auto bw = std::make_unique<CountingLimiter>();
    iops_ = iops.get();
    bw_ = bw.get();
    limiters = std::make_unique<MirrorResyncLimiters>(std::move(iops), std::move(bw));
    slave = std::make_unique<MirrorResyncerFileSyncSlave>(1, &queue, 0, &env.env, limiters.get(),
                                                          [this] { aborted++; });
  }
  std::string File() { return dir.path() + "/replica/" + kRel; }

  TestDir dir;
  FakeMirrorEnv env;
  ManyWriteManyReadQueue<ForSyncFile> queue;
  std::unique_ptr<MirrorResyncLimiters> limiters;
  std::unique_ptr<MirrorResyncerFileSyncSlave> slave;
  CountingLimiter* iops_ = nullptr;
  CountingLimiter* bw_ = nullptr;
  int aborted = 0;
};

TEST(MirrorFileSync, PiecesOfAFile) {
  struct Piece {
    int64_t offset;
    uint32_t len;
    uint16_t features;
  };
  struct Case {
    const char* name;
    std::string layout;
    size_t tail;
    std::vector<Piece> pieces;
    int64_t iops;  // piece permits (sent and skipped)
    int64_t bytes;  // byte permits
  };
  const Case cases[] = {
      {"empty", "", 0, {{0, 0, kCbs | kAttrs}}, 1, 0},
      {"4095 B", "", 4095, {{0, 4095, kCbs | kAttrs}}, 1, 4095},
      {"1 MiB", Blocks('d', 1), 0, {{0, kMiB, kCbs}, {kMiB, 0, kCbs | kAttrs | kTrunc}}, 2, kMiB},
      {"2 MiB",
       Blocks('d', 2),
       0,
       {{0, kMiB, kCbs}, {kMiB, kMiB, kCbs}, {2 * kMiB, 0, kCbs | kAttrs | kTrunc}},
       3,
       2 * kMiB},
      {"2 MiB + 1",
       Blocks('d', 2),
       1,
       {{0, kMiB, kCbs}, {kMiB, kMiB, kCbs}, {2 * kMiB, 1, kCbs | kAttrs}},
       3,
       2 * kMiB + 1},
      {"3 MiB, zero middle",
       Blocks('d', 1) + Blocks('z', 1) + Blocks('d', 1),
       0,
       {{0, kMiB, kCbs}, {2 * kMiB, kMiB, kCbs}, {3 * kMiB, 0, kCbs | kAttrs | kTrunc}},
       4,
       3 * kMiB},
      {"first MiB zero is sent sparse",
       Blocks('z', 1),
       10,
       {{0, kMiB, kCbs | kSparse}, {kMiB, 10, kCbs | kAttrs}},
       2,
       kMiB + 10},
      {"zero slices before data: not sparse", "zzd", 0, {{0, 3 * 4096, kCbs | kAttrs}}, 1, 3 * 4096},
      {"a hole after data: sparse", "dzd", 0, {{0, 3 * 4096, kCbs | kAttrs | kSparse}}, 1, 3 * 4096},
      {"short zero last piece: sparse",
       Blocks('d', 1) + "zz",
       0,
       {{0, kMiB, kCbs}, {kMiB, 2 * 4096, kCbs | kAttrs | kSparse}},
       2,
       kMiB + 2 * 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.env.settings.enable_resync_qos = true;
    WriteChunk(f.File(), c.layout, c.tail);
    ASSERT_EQ(::chmod(f.File().c_str(), 0604), 0);
    ASSERT_EQ(f.slave->DoResync(kRel, 1, 2), ZarnErr_OK);
    ASSERT_EQ(f.env.pieces.size(), c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); i++) {
      SCOPED_TRACE(i);
      const SentPiece& got = f.env.pieces[i];
      EXPECT_EQ(got.path, kRel);
      EXPECT_EQ(got.offset, c.pieces[i].offset);
      EXPECT_EQ(got.len, c.pieces[i].len);
      EXPECT_EQ(got.features, c.pieces[i].features);
      if (got.features & kAttrs) {
        EXPECT_EQ(got.mode & 07777, 0604u);
      }
    }
    EXPECT_EQ(f.iops_->calls, c.iops);
    EXPECT_EQ(f.bw_->permits_total, c.bytes);
    EXPECT_FALSE(f.env.Has("piece without lock"));
    EXPECT_TRUE(f.env.locked_chunks.empty());
  }
}

TEST(MirrorFileSync, QosSwitches) {
  struct Case {
    bool enabled;
    unsigned iops;
    int64_t bw;
    int64_t want_iops_calls;
    int64_t want_bw_calls;
  };
  const Case cases[] = {{false, 1000, 1 << 20, 0, 0}, {true, 0, 1 << 20, 0, 1}, {true, 1000, 0, 1, 0}};
  for (const Case& c : cases) {
    Fixture f;
    f.env.settings.enable_resync_qos = c.enabled;
    f.env.settings.resync_qos_iops = c.iops;
    f.env.settings.resync_qos_bw = c.bw;
    WriteChunk(f.File(), "d");
    ASSERT_EQ(f.slave->DoResync(kRel, 1, 2), ZarnErr_OK);
    EXPECT_EQ(f.iops_->calls, c.want_iops_calls);
    EXPECT_EQ(f.bw_->calls, c.want_bw_calls);
  }
}

TEST(MirrorFileSync, ProjectIdAndFailures) {
  struct Case {
    const char* name;
    bool make_file;
    OsdPeerState mirror;
    bool mirror_known;
    bool node_known;
    int send_failures;
    int32_t answer;
    bool project_ok;
    ZarnErr want;
    size_t pieces;
  };
  const OsdPeerState up{0, 1, ""};
  const OsdPeerState down{2, 1, ""};
  const Case cases[] = {
      {"gone locally: removed on the mirror", false, up, true, true, 0, 0, true, ZarnErr_OK, 0},
      {"mirror down", true, down, true, true, 0, 0, true, ZarnErr_RpcSendFailed, 0},
      {"mirror unknown to the state store", true, up, false, true, 0, 0, true, ZarnErr_RpcSendFailed, 0},
      {"no node", true, up, true, false, 0, 0, true, ZarnErr_UknownNode, 0},
      {"one failed send, then sent", true, up, true, true, 1, 0, true, ZarnErr_OK, 1},
      {"two failed sends", true, up, true, true, 2, 0, true, ZarnErr_RpcSendFailed, 0},
      {"the mirror refuses", true, up, true, true, 0, ZarnErr_NoSpaceLeft, true, ZarnErr_NoSpaceLeft, 1},
      {"project id unreadable", true, up, true, true, 0, 0, false, ZarnErr_InternalError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.make_file) WriteChunk(f.File(), "d");
    f.env.mirror_state = c.mirror;
    f.env.mirror_known = c.mirror_known;
    f.env.node_known = c.node_known;
    f.env.send_failures = c.send_failures;
    f.env.piece_result = c.answer;
    f.env.project_ok = c.project_ok;
    EXPECT_EQ(f.slave->DoResync(kRel, 1, 2), c.want);
    EXPECT_EQ(f.env.pieces.size(), c.pieces);
    EXPECT_EQ(f.env.Has("rm " + kRel), !c.make_file);
    EXPECT_TRUE(f.env.locked_chunks.empty());
  }

  Fixture f;
  WriteChunk(f.File(), "d");
  f.env.project = 77;
  ASSERT_EQ(f.slave->DoResync(kRel, 1, 2), ZarnErr_OK);
  ASSERT_EQ(f.env.pieces.size(), 1u);
  EXPECT_EQ(f.env.pieces[0].project_id, 77u);
  EXPECT_TRUE(f.env.pieces[0].features & ResyncPiece::kHasProjectId);
}

TEST(MirrorFileSync, LoopCountsAndAbortsTheJob) {
  Fixture f;
  WriteChunk(f.File(), "d");
  f.queue.Add(ForSyncFile{kRel, 1, 0}, std::function<bool()>());
  f.queue.Add(ForSyncFile{"x/0", 0, 0}, std::function<bool()>());  // no osd: dropped
  f.queue.Add(ForSyncFile{"1/2/3/4/missing-dir/x", 1, 0}, std::function<bool()>());
  // A path under a file fails to open with ENOTDIR: not "gone", a failure.
  f.queue.Add(ForSyncFile{kRel + "/under", 1, 0}, std::function<bool()>());
  f.slave->exit_when_idle = 1;
  f.slave->TerminateSelf();
  f.slave->Start();
  f.slave->Join();
  EXPECT_EQ(f.slave->files_synced, 2u);  // the file and the removal of the missing one
  EXPECT_EQ(f.slave->files_failed, 1u);
  EXPECT_EQ(f.aborted, 1);
  EXPECT_EQ(f.queue.Size(), 0u);
}

// A chunk with a tiering record on the local osd: its pieces follow the
// block map. Local blocks go with their status (dirty or clean), blocks
// that are empty or erased are skipped whatever the file holds there, the
// first piece sent recreates the mirror's copy, and no piece crosses a
// cache block.
TEST(MirrorFileSync, TieredChunkFollowsItsBlockMap) {
  using Status = tiering::details::Meta::BlockStatus;
  constexpr uint16_t kDirty = ResyncPiece::kSeekDirty;
  constexpr uint16_t kClean = ResyncPiece::kSeekClean;
  constexpr int64_t kK = 256 * 1024;
  struct Piece {
    int64_t offset;
    uint32_t len;
    uint16_t features;
    uint8_t status;
  };
  struct Case {
    const char* name;
    int64_t block;
    std::map<uint32_t, uint8_t> map;
    int64_t size;
    int64_t s3valid;  // also the S3 size
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"dirty, erased, clean",
       kMiB,
       {{0, Status::kFilledDirty}, {1, Status::kErased}, {2, Status::kFilled}},
       3 * kMiB,
       3 * kMiB,
       {{0, kMiB, kCbs | kDirty, 10},
        {2 * kMiB, kMiB, kCbs | kClean, 8},
        {3 * kMiB, 0, kCbs | kClean | kAttrs | kTrunc, 0}}},
      {"erased first block and a block never fetched",
       kMiB,
       {{0, Status::kErased}, {1, Status::kFilledDirty}},
       3 * kMiB,
       -1,
       {{kMiB, kMiB, kCbs | kDirty, 10}, {3 * kMiB, 0, kCbs | kClean | kAttrs | kTrunc, 0}}},
      {"erased short last block",
       kMiB,
       {{0, Status::kFilled}, {1, Status::kErased}},
       2 * kMiB - 100,
       -1,
       {{0, kMiB, kCbs | kClean, 8}, {2 * kMiB - 100, 0, kCbs | kClean | kAttrs | kTrunc, 0}}},
      {"blocks smaller than a piece",
       kK,
       {{0, Status::kFilled}, {1, Status::kIoResync}, {2, Status::kFilledDirty}, {3, Status::kFilled}},
       kMiB,
       -1,
       {{0, kK, kCbs | kClean, 8},
        {2 * kK, kK, kCbs | kDirty, 10},
        {3 * kK, kK, kCbs | kClean, 8},
        {kMiB, 0, kCbs | kClean | kAttrs | kTrunc, 0}}},
      {"blocks larger than a piece",
       2 * kMiB,
       {{0, Status::kFilledDirty}, {1, Status::kFilled}},
       3 * kMiB,
       -1,
       {{0, kMiB, kCbs | kDirty, 10},
        {kMiB, kMiB, kCbs | kDirty, 10},
        {2 * kMiB, kMiB, kCbs | kClean, 8},
        {3 * kMiB, 0, kCbs | kClean | kAttrs | kTrunc, 8}}},
      {"empty file", kMiB, {}, 0, -1, {{0, 0, kCbs | kClean | kAttrs, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.env.settings.enable_resync_qos = true;
    // The file's bytes tell their position, so a piece shows what it read.
    std::string bytes(static_cast<size_t>(c.size), '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>('a' + (i / 4096) % 26);
    {
      const int fd = ::open(f.File().c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0640);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
    auto kv = std::make_shared<LocalKV>();
    ConfigureTestKV(*kv, f.dir / "kv");
    ASSERT_EQ(kv->OpenDB(), ZarnErr_OK);
    {
      tiering::details::Meta m;
      m.block_size = c.block;
      m.s3valid = c.s3valid;
      m.s3chunk_size = c.s3valid;
      for (const auto& [i, st] : c.map) {
        auto b = std::make_unique<Status>();
        b->i = i;
        b->flags = st;
        m.bmap[i] = std::move(b);
      }
      ASSERT_EQ(kv->Put(kv::kChunkState, "chunk_1", m.Pack()), ZarnErr_OK);
    }
    tiering::TieringEnv tenv;
    tenv.osd_kv = [kv](uint16_t osd) { return osd == 1 ? kv : nullptr; };
    tiering::LocalChunkCache cache(tenv);
    f.env.env.local_chunk = [&cache](uint16_t osd, const std::string& chunk) { return cache.Get(osd, chunk); };
    ASSERT_EQ(f.slave->DoResync(kRel, 1, 2), ZarnErr_OK);
    ASSERT_EQ(f.env.pieces.size(), c.pieces.size());
    int64_t sent = 0;
    for (size_t i = 0; i < c.pieces.size(); i++) {
      SCOPED_TRACE(i);
      const SentPiece& got = f.env.pieces[i];
      EXPECT_EQ(got.offset, c.pieces[i].offset);
      EXPECT_EQ(got.len, c.pieces[i].len);
      EXPECT_EQ(got.features, c.pieces[i].features);
      EXPECT_EQ(got.block_status, c.pieces[i].status);
      EXPECT_EQ(got.recreate, i == 0 ? 1 : 0);
      EXPECT_EQ(got.trunc, c.s3valid);
      EXPECT_EQ(got.cache_block_size, static_cast<uint32_t>(c.block));
      EXPECT_TRUE(got.bytes == bytes.substr(static_cast<size_t>(got.offset), got.len));
      sent += got.len;
    }
    // Skipped blocks take no permits.
    EXPECT_EQ(f.bw_->permits_total, sent);
    EXPECT_FALSE(f.env.Has("piece without lock"));
    EXPECT_TRUE(f.env.locked_chunks.empty());
    f.env.env.local_chunk = nullptr;
  }
}

}  // namespace
