// The read step of migrate writes: the same planning and fills as the write's
// read step, over zero blocks. The osds' block files hold other bytes on
// purpose, so a read of the local file or of any peer shows in the result;
// the columns the loop would send must equal the encode of the new bytes
// with zeros around them, and no peer is ever asked.
#include <gtest/gtest.h>

#include "align_loop.h"
#include "align_rig.h"
#include "ec/align/ec_migrate_align.h"

namespace {

constexpr uint32_t kBs = 4096;

struct Down {
  uint32_t column;
  uint8_t reach, consistency;
};

TEST(ECMigrateAlign, FillsGiveTheEncodeOfTheNewBytesOverZeros) {
  struct Case {
    const char* name;
    uint16_t k, m;
    uint32_t bs, start;
    int64_t off, cnt;
    int64_t z;  // 0: the plain loop, else zero-copy buffers of z bytes
    std::vector<Down> down;
  };
  const int64_t last_block = 16384 + 3 * 4096 + 100;  // a head inside its stripe's last data block
  const std::vector<Case> cases = {
      {"aligned", 4, 2, kBs, 0, 16384, 32768, 0, {}},
      {"one byte mid stripe", 4, 2, kBs, 0, 16384 + 5000, 1, 0, {}},
      {"inside the master's block", 4, 2, kBs, 0, 100, 1000, 0, {}},
      {"one stripe several blocks", 4, 2, kBs, 1, 1000, 9000, 0, {}},
      {"recode head, recode tail", 4, 2, kBs, 0, last_block, 3996 + 16384 + 2000, 0, {}},
      {"whole head and tail", 4, 2, kBs, 3, 1000, 40000, 0, {}},
      {"decode: a needed data osd down", 4, 2, kBs, 2, 5000, 40000, 0, {{0, 0, 2}}},
      {"decode: two down in a recode head", 4, 2, kBs, 0, last_block, 3996 + 16384, 0, {{5, 0, 2}, {3, 2, 0}}},
      {"decode: one-block write's osd down", 4, 2, kBs, 0, 5000, 1000, 0, {{1, 1, 0}}},
      {"2+1 small blocks", 2, 1, 512, 1, 700, 2000, 0, {}},
      {"zero copy recode head and tail", 4, 2, kBs, 0, last_block, 3996 + 16384 + 2000, 1024, {}},
      {"zero copy whole head and tail", 4, 2, kBs, 2, 1000, 40000, 8192, {}},
      {"zero copy decode", 4, 2, kBs, 1, 1000, 40000, 1024, {{1, 0, 2}, {2, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlignRig rig(c.k, c.m);
    rig.WriteChunk("M1", Pattern(5 * 16384, 9), c.bs, c.start);
    for (const Down& d : c.down) rig.SetState(rig.OsdOfColumn(d.column, c.start), d.reach, d.consistency);
    SessionLocalFile* file = rig.OpenMasterFile("M1");
    NetMessage::RespCtx ctx;
    ECMigrateAlign ar(AlignRig::Params("M1", c.off, c.cnt, c.bs, c.start), ctx, file);
    ASSERT_EQ(ar.LoadAlignData(), ZarnErr_OK);
    EXPECT_TRUE(
        LoopMatchesNewContent(rig, ar, c.bs, std::string(), c.off, Pattern(static_cast<size_t>(c.cnt), 13), c.z));
    EXPECT_EQ(rig.AllReads(), 0u);
    EXPECT_EQ(file->seq_read_bytes.load(), 0);
  }
}

// Only the status check fails, and it fails as the write's read step does,
// although nothing would have been read.
TEST(ECMigrateAlign, UnusableOsdsFailWithoutARead) {
  struct Row {
    const char* name;
    std::vector<uint16_t> warning;
    uint16_t unknown;
    ZarnErr want;
  };
  const std::vector<Row> rows = {
      {"m down", {2, 4}, 0, ZarnErr_OK},
      {"m+1 down", {2, 4, 6}, 0, ZarnErr_RpcSendFailed},
      {"an unknown osd", {}, 5, ZarnErr_RpcSendFailed},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AlignRig rig(4, 2);
    rig.WriteChunk("M2", Pattern(65536, 1), kBs, 0);
    for (uint16_t o : r.warning) rig.SetState(o, 0, 2);
    if (r.unknown) rig.Forget(r.unknown);
    SessionLocalFile* file = rig.OpenMasterFile("M2");
    NetMessage::RespCtx ctx;
    for (auto [off, cnt] : {std::pair<int64_t, int64_t>{1000, 40000}, {5000, 1}}) {
      ECMigrateAlign ar(AlignRig::Params("M2", off, cnt, kBs, 0), ctx, file);
      EXPECT_EQ(ar.LoadAlignData(), r.want);
    }
    // A stripe-aligned write needs no status at all.
    ECMigrateAlign aligned(AlignRig::Params("M2", 0, 16384, kBs, 0), ctx, file);
    EXPECT_EQ(aligned.LoadAlignData(), ZarnErr_OK);
    EXPECT_EQ(rig.AllReads(), 0u);
  }
}

}  // namespace
