// The number checks of an erasure-coded write and the commit's per-osd
// decisions, as tables.
#include "ec/write/ec_write_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "ec/write/write_status.h"
#include "storage/osd/osd_consistency_state.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

ECWriteNumbers Master(uint32_t bs, int64_t off, int64_t cnt) {
  ECWriteNumbers n;
  n.k = 4;
  n.m = 2;
  n.block_size = bs;
  n.off = off;
  n.cnt = cnt;
  n.recv_size = 1 << 20;
  return n;
}

ECWriteNumbers Slave(uint32_t bs, int64_t off, int64_t cnt, int64_t loff, int64_t lcnt) {
  ECWriteNumbers n = Master(bs, off, cnt);
  n.slave = true;
  n.loff = loff;
  n.lcnt = lcnt;
  return n;
}

TEST(ECWriteChecks, RefusesNumbersThatCannotBeServed) {
  struct Case {
    const char* name;
    ECWriteNumbers n;
    bool ok;
  } cases[] = {
      {"aligned write", Master(4096, 0, 65536), true},
      {"unaligned write", Master(4096, 1000, 40000), true},
      {"empty write", Master(4096, 5, 0), true},
      {"block size 0", Master(0, 0, 4096), false},
      {"negative offset", Master(4096, -1, 10), false},
      {"negative count", Master(4096, 0, -1), false},
      {"offset plus count overflows", Master(4096, kMax - 10, 11), false},
      {"offset plus count reaches the limit", Master(4096, kMax - 10, 10), true},
      // k·bs beyond 31 bits, and stripe buffers beyond 31 bits.
      {"stripe width too wide", Master(1u << 30, 0, 10), false},
      {"stripe buffers too large", Master(128u << 20, 0, 10), false},
      {"largest buffers that fit", Master(64u << 20, 0, 10), true},
      {"slave share inside its span", Slave(4096, 20000, 10000, 4096, 4096), true},
      {"slave share of an empty range", Slave(4096, 20000, 0, 0, 0), true},
      {"slave share longer than the parity span", Slave(4096, 20000, 10000, 4096, 4097), false},
      {"slave negative local offset", Slave(4096, 0, 4096, -1, 10), false},
      {"slave negative local count", Slave(4096, 0, 4096, 0, -5), false},
      {"slave local range overflows", Slave(4096, 0, 4096, kMax, 1), false},
      {"slave block size 0", Slave(0, 0, 4096, 0, 1024), false},
  };
  for (const Case& c : cases) {
    const char* why = nullptr;
    ZarnErr e = CheckECWriteNumbers(c.n, &why);
    EXPECT_EQ(e == ZarnErr_OK, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(e, ZarnErr_InvalidArgument) << c.name;
      EXPECT_NE(why, nullptr) << c.name;
    }
  }
}

TEST(ECWriteChecks, ParitySpanCoversEveryTouchedRow) {
  struct Case {
    int64_t off, cnt, span;
  } cases[] = {
      {20000, 10000, 4096},  // rows 1 only partly: 4096..8192 in the parity files
      {0, 65536, 16384},  // four whole stripes
      {15000, 1384, 1384},  // the tail of one block
      {15000, 1385, 4096 - 2712 + 1},  // one byte into the next stripe
      {7, 0, 0},
      {1000, 40000, 12288},
  };
  for (const auto& c : cases) EXPECT_EQ(ECParitySpan(4, 4096, c.off, c.cnt), c.span) << c.off << "+" << c.cnt;
}

TEST(ECWriteChecks, ColumnRolesFollowTheOsdStates) {
  struct Case {
    bool known;
    uint32_t reach, consistency;
    ECColumnRole role;
  } cases[] = {
      {true, OsdReachState_Up, OsdConsistencyState_Clean, ECColumnRole::kGood},
      {true, OsdReachState_Up, OsdConsistencyState_Warning, ECColumnRole::kSkipped},
      {true, OsdReachState_Down, OsdConsistencyState_Warning, ECColumnRole::kSkipped},
      {true, OsdReachState_Down, OsdConsistencyState_Clean, ECColumnRole::kResync},
      {true, OsdReachState_Down, OsdConsistencyState_Dirty, ECColumnRole::kResync},
      {false, OsdReachState_Up, OsdConsistencyState_Warning, ECColumnRole::kResync},
      {true, OsdReachState_Up, OsdConsistencyState_Dirty, ECColumnRole::kMember},
      {true, OsdReachState_Pend, OsdConsistencyState_Clean, ECColumnRole::kMember},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClassifyECColumn(c.known, c.reach, c.consistency), c.role) << c.known << c.reach << c.consistency;
}

TEST(ECWriteChecks, FinalWordsOfSlaves) {
  struct Case {
    ZarnErr e;
    bool deferred;
    ECFinalWordAction action;
  } cases[] = {
      {ZarnErr_IoError, false, ECFinalWordAction::kDiskError},
      {ZarnErr_ReadonlyFilesystem, false, ECFinalWordAction::kDiskError},
      {ZarnErr_NoSpaceLeft, false, ECFinalWordAction::kNoSpace},
      {ZarnErr_RpcSendFailed, false, ECFinalWordAction::kPeerFailed},
      {ZarnErr_RedirtyData, false, ECFinalWordAction::kRedirty},
      {ZarnErr_TryAgain, true, ECFinalWordAction::kRedo},
      {ZarnErr_TryAgain, false, ECFinalWordAction::kOther},
      {ZarnErr_InvalidArgument, false, ECFinalWordAction::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyECFinalWord(c.e, c.deferred), c.action) << c.e;
}

TEST(ECWriteChecks, ZeroCopyOnlyWhereItCanHoldTheWrite) {
  struct Case {
    const char* name;
    bool slave;
    uint32_t count, size, bs;
    int64_t bytes;
    bool one_stripe, fits;
  } cases[] = {
      {"38 buffers hold the write", false, 40, 32768, 65536, 1245184, false, true},
      {"one byte more", false, 40, 32768, 65536, 1245185, false, false},
      {"no zero-copy buffers (TCP)", false, 0, 0, 4096, 1, false, false},
      {"one buffer: no usable capacity", false, 1, 32768, 65536, 10, false, false},
      {"two buffers: none usable", false, 2, 32768, 65536, 10, false, false},
      {"buffer size does not divide the block", false, 40, 24576, 65536, 4096, false, false},
      {"buffers of several blocks", false, 40, 131072, 65536, 4096, false, true},
      {"buffers of a block and a half", false, 40, 98304, 65536, 4096, false, false},
      {"one stripe", false, 40, 32768, 65536, 4096, true, false},
      {"a slave counts at most a block per buffer", true, 40, 32768, 4096, 38 * 4096, false, true},
      {"a slave beyond that", true, 40, 32768, 4096, 38 * 4096 + 1, false, false},
      {"capacity beyond 32 bits", false, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, int64_t{1} << 40, false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ECZcopyFits(c.slave, c.count, c.size, c.bs, c.bytes, c.one_stripe), c.fits) << c.name;
}

TEST(ECWriteChecks, WordNames) {
  const char* names[] = {"Start", "PreCommit", "DoCommit", "Commited", "Abort"};
  for (int64_t i = 0; i < 5; ++i) EXPECT_STREQ(WriteStatus::ToStr(i), names[i]);
  EXPECT_STREQ(WriteStatus::ToStr(5), "<Invalid>");
  EXPECT_STREQ(WriteStatus::ToStr(-1), "<Invalid>");
}

}  // namespace
