// Size, truncation and range location of a tiered chunk, and the member's
// marks of a pushed block, over a real store and cache file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "common/local_fs.h"
#include "support/log_capture.h"
#include "tiering/local_chunk_cache.h"
#include "tiering/tier_fixture.h"

namespace {

using tiering::LocalChunk;
using BS = LocalChunk::BlockStatus;
constexpr int64_t MiB = 1 << 20;

class TierSize : public ::testing::Test {
 protected:
  TierOsd osd_;
  std::unique_ptr<tiering::LocalChunkCache> cache_ = std::make_unique<tiering::LocalChunkCache>(osd_.env);
  PathInfo where_{0x10, "1-5F3C9D21-1"};

  std::shared_ptr<LocalChunk> Bound(const std::string& eid, uint32_t strip = 4096) {
    auto c = cache_->Get(TierOsd::kOsd, eid);
    EXPECT_EQ(c->Init(&where_, TierPlacement(TierOsd::kBucket, strip), 5), 0);
    return c;
  }
  void WriteCacheFile(LocalChunk& c, int64_t size, int64_t eof_attr) {
    std::filesystem::create_directories(std::filesystem::path(c.local_path()).parent_path());
    int fd = ::open(c.local_path().c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    if (eof_attr >= 0) {
      ASSERT_EQ(::fsetxattr(fd, LocalFS::kEcEofAttr, &eof_attr, 8, 0), 0);
    }
    ::close(fd);
  }
};

TEST_F(TierSize, StatReportsOnlyLocallyWrittenSizes) {
  struct Case {
    const char* name;
    bool file;
    int64_t eof_attr;  // -1: none
    bool dirty;
    int64_t s3valid;
    int64_t old_size;
    ZarnErr want;
    int64_t size, blocks;
  };
  const Case cases[] = {
      {"no cache file", false, -1, true, -1, 0, ZarnErr_OK, -1, -1},
      {"dirty, valid length larger", true, 1000, true, 4096, 0, ZarnErr_OK, 4096, 8},
      {"dirty, no valid length", true, 1000, true, -1, 2000, ZarnErr_OK, 2000, 3},
      {"dirty, local size largest", true, 9000, true, 4096, 0, ZarnErr_OK, 9000, 17},
      {"never written locally", true, 1000, false, -1, 0, ZarnErr_OK, -1, -1},
      {"no end-of-file attribute", true, -1, true, -1, 0, ZarnErr_NoDataAvailable, 0, 0},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    auto c = Bound("STAT-00000000000" + std::to_string(n++));
    if (k.file) WriteCacheFile(*c, 100, k.eof_attr);
    if (k.dirty) c->meta().flags = 3;
    c->meta().s3valid = k.s3valid;
    tiering::ChunkStatAttrs attrs;
    attrs.atime_sec = 77;
    int64_t hot = 0;
    ASSERT_EQ(c->Stat(attrs, hot, k.old_size), k.want);
    if (k.want != ZarnErr_OK) {
      EXPECT_TRUE(log.Contains("Failed to load eof of xattr path="));
      continue;
    }
    EXPECT_EQ(attrs.size, k.size);
    EXPECT_EQ(attrs.blocks, k.blocks);
    if (k.size < 0) {
      EXPECT_EQ(attrs.mtime_sec, -1);
      EXPECT_EQ(attrs.atime_sec, 77) << "the access time is left as it was";
    }
  }
}

TEST_F(TierSize, TruncateRecordsTheValidLengthFirst) {
  {
    auto c = Bound("TRUNC-0000000001");
    for (uint32_t i = 0; i < 4; ++i) c->BlockSetDirty(i);
    ASSERT_EQ(c->Truncate(0, 0, 0), ZarnErr_OK);
    EXPECT_EQ(c->meta().BlockMapToStr(), "0=10 1=1 2=1 3=1 ") << "block 0 stays: the cut ends at byte 0";
    EXPECT_EQ(c->s3valid(), 0);
    EXPECT_EQ(c->flags(), 3u);
    struct stat st {};
    ASSERT_EQ(::stat(c->local_path().c_str(), &st), 0) << "the missing cache file is created";
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(c->Truncate(5000, 9000, 0), ZarnErr_OK);
    EXPECT_EQ(c->s3valid(), 0) << "the smaller valid length is kept";
    ASSERT_EQ(::stat(c->local_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5000);
  }
  osd_.ReopenKV();
  auto again = cache_->Get(TierOsd::kOsd, "TRUNC-0000000001");
  ASSERT_EQ(again->InitMeta(&where_, 5, 0, -1), 0);
  EXPECT_EQ(again->s3valid(), 0) << "the cut survives a restart";
  EXPECT_EQ(again->meta().BlockMapToStr(), "0=10 1=1 2=1 3=1 ");

  // A cut that cannot be recorded is not reported done, and the cache file
  // is left as it was.
  auto c = Bound("TRUNC-0000000002");
  WriteCacheFile(*c, 8192, 8192);
  osd_.kv->CloseDB();
  EXPECT_NE(c->Truncate(100, 100, 0), ZarnErr_OK);
  struct stat st {};
  ASSERT_EQ(::stat(c->local_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8192);
}

TEST_F(TierSize, MemberEndOfFileAndRangeLocation) {
  auto c = Bound("RANGE-0000000001", MiB);
  c->meta().s3chunk_size = 5 * MiB + 10;
  struct Eof {
    int64_t width, s3_off, want;
  };
  const Eof eofs[] = {{4, 0, 2 * MiB}, {4, MiB, MiB + 10}, {4, 2 * MiB, MiB}, {4, 3 * MiB, MiB}, {0, 0, -1}};
  for (const Eof& e : eofs) EXPECT_EQ(c->CacEofByWidth(e.width, e.s3_off), e.want) << e.s3_off;
  c->meta().s3valid = MiB / 2;
  EXPECT_EQ(c->CacEofByWidth(4, 3 * MiB), MiB / 2) << "a smaller valid length wins past the last column";
  c->meta().s3valid = -1;

  c->meta().s3chunk_size = 3 * MiB + 100;
  c->SetEcInfo(256 * 1024, 0, -1);
  c->BlockSetFilled(c->BlockMapQuery(1, true), false);
  c->BlockMapQuery(2, true)->flags = BS::kFilling;
  struct Range {
    const char* name;
    int64_t off, len, s3_off;
    bool write;
    int64_t s3valid;
    ZarnErr want;
    int64_t block;  // -1: no block touched
  };
  const Range ranges[] = {
      {"empty block", 10, 100, 10, true, -1, LocalChunk::kNotLocal, 0},
      {"filled block", MiB + 5, 100, MiB + 5, true, -1, ZarnErr_OK, 1},
      {"filling block", 2 * MiB, 10, 2 * MiB, true, -1, LocalChunk::kNotLocal, 2},
      {"past the object", 4 * MiB, 10, 4 * MiB, true, -1, ZarnErr_OK, -1},
      {"past the valid length", 3 * MiB, 10, 3 * MiB, true, 2 * MiB, ZarnErr_OK, -1},
      {"column offset of block 1", 256 * 1024, 100, MiB, false, -1, ZarnErr_OK, 1},
      {"empty range at a boundary", MiB, 0, MiB, true, -1, ZarnErr_OK, 1},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.name);
    c->meta().s3valid = r.s3valid;
    uint32_t before = c->BlockMapSize();
    uint32_t block = 999;
    EXPECT_EQ(c->CheckRangeLocation(r.off, r.len, r.s3_off, 4, r.write, &block), r.want);
    if (r.block < 0) {
      EXPECT_EQ(block, 999u);
      EXPECT_EQ(c->BlockMapSize(), before) << "the block map is not touched";
    } else {
      EXPECT_EQ(block, static_cast<uint32_t>(r.block));
    }
  }
}

TEST_F(TierSize, AMemberRowIsLocalOnlyWhenEveryBlockItTouchesIs) {
  // 3+1, rows of 3 x 4 KiB, 1 MiB blocks: row 85 straddles blocks 0 and 1,
  // row 170 blocks 1 and 2, 3 MiB is a row boundary; the chunk ends in row
  // 341, whose bytes past the chunk's end would be in block 4.
  auto c = Bound("ROWS-00000000001", MiB);
  constexpr int64_t E = 4096;
  c->meta().s3chunk_size = 4 * MiB - 5;
  c->SetEcInfo(E, 0, -1);
  for (uint32_t i : {0u, 2u, 3u}) c->BlockSetFilled(c->BlockMapQuery(i, true), false);
  struct Row {
    const char* name;
    int64_t off;
    bool empty;
  };
  const Row rows[] = {
      {"row 84, block 0 only", 84 * E, false},
      {"row 85 from its start (3 x the offset is in block 0)", 85 * E, true},
      {"row 85 at its end", 85 * E + E - 1, true},
      {"row 170 at its end (3 x the offset is in block 2)", 170 * E + 4000, true},
      {"row 255, block 2 only", 255 * E, false},
      {"row 256, block 3 only", 256 * E, false},
      {"the last row, bounded by the chunk's end", 341 * E, false},
  };
  for (const Row& r : rows) EXPECT_EQ(c->CheckShareRowEmpty(r.off, 3), r.empty) << r.name;

  struct Range {
    const char* name;
    int64_t off, len;
    ZarnErr want;
    uint32_t block;
  };
  const Range ranges[] = {
      {"row 84", 84 * E, E, ZarnErr_OK, 0},
      {"the head of row 85 (its chunk offset is in block 0)", 85 * E, 100, LocalChunk::kNotLocal, 0},
      {"rows of block 1 only", 86 * E, 2 * E, LocalChunk::kNotLocal, 1},
      {"rows 255 and 256, of two filled blocks", 255 * E + 10, E, ZarnErr_OK, 2},
      {"the last row", 341 * E, 100, ZarnErr_OK, 3},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.name);
    uint32_t block = 999;
    const int64_t s3_off = (r.off / E) * 3 * E;
    EXPECT_EQ(c->CheckRangeLocation(r.off, r.len, s3_off, 3, false, &block), r.want);
    EXPECT_EQ(block, r.block);
  }
}

TEST_F(TierSize, MemberMarksOfAPushedBlock) {
  auto c = Bound("MARKS-0000000001", 4096);
  struct Mark {
    uint8_t before, after;
  };
  const Mark marks[] = {{BS::kEmpty, BS::kIoResync},
                        {BS::kErased, BS::kIoResync},
                        {BS::kFilled, BS::kIoResync},
                        {BS::kIoResync, BS::kIoResync},
                        {BS::kFilledDirty, BS::kFilledDirty}};
  uint32_t i = 0;
  for (const Mark& m : marks) {
    BS* bs = c->BlockMapQuery(i, true);
    bs->flags = m.before;
    c->MetaBlockSetIOResync(i * 4096 + 7);
    EXPECT_EQ(bs->flags.load(), m.after) << int(m.before);
    ++i;
  }
  tiering::details::Meta stored;
  ASSERT_TRUE(stored.Unpack(osd_.Stored(c->key())));
  EXPECT_EQ(stored.bmap.at(0)->flags.load(), BS::kIoResync);
  c->MetaBlockUnsetIOResync(0, true);
  c->MetaBlockUnsetIOResync(4096, false);
  EXPECT_EQ(c->meta().BlockMapToStr().substr(0, 9), "0=10 1=8 ");
  EXPECT_EQ(c->flags(), 3u) << "a dirty push marks the chunk dirty";
  BS* member = c->BlockMapQuery(2, false);
  EXPECT_EQ(member->TrySetFilling(false, [] { return false; }), std::make_pair(false, true))
      << "a member reader waits for the push";

  // Whether a block is local, for the resyncs of whole osds.
  c->meta().s3chunk_size = 100 * 4096;
  struct Local {
    int64_t off;
    uint16_t width;
    uint16_t want;
  };
  const Local locals[] = {{0, 1, 10},          {4096, 1, 8}, {2 * 4096, 1, 256},
                          {50 * 4096, 1, 256}, {0, 0, 10},   {2048, 2, 8}};
  for (const Local& l : locals) EXPECT_EQ(c->MetaPrepareRecoveryResync(l.off, l.width), l.want) << l.off;
  c->BlockMapQuery(9, true)->flags = 77;
  EXPECT_EQ(c->MetaPrepareRecoveryResync(9 * 4096, 1), 256) << "an unknown status is not local (and no hang)";
  c->meta().s3chunk_size = 4096;
  EXPECT_EQ(c->MetaPrepareRecoveryResync(2 * 4096, 1), 16) << "past the object the status itself";
}

}  // namespace
