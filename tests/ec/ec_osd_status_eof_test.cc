// The osd-status test over a real state store, and the end-of-file raise on
// real files with the real range-lock store.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "cluster/maps/osd_state_store.h"
#include "common/local_fs.h"
#include "common/unique_fd.h"
#include "ec/ec_io_helper.h"
#include "net/sock/node_type.h"
#include "storage/chunk/chunk_range_lock_store.h"
#include "support/log_capture.h"
#include "support/test_dir.h"
#include "support/test_seed.h"

namespace {

int64_t EofOf(int fd) {
  int64_t v = -1;
  ssize_t n = fgetxattr(fd, LocalFS::kEcEofAttr, &v, sizeof(v));
  return n == static_cast<ssize_t>(sizeof(v)) ? v : -2;
}

}  // namespace

TEST(ECOsdStatus, UpAndCleanOnly) {
  OsdStateStore states(NODETYPE_Oss);
  struct Case {
    OsdReachState reach;
    OsdConsistencyState consistency;
    ZarnErr expected;
  };
  const Case cases[] = {
      {OsdReachState_Up, OsdConsistencyState_Clean, ZarnErr_OK},
      {OsdReachState_Up, OsdConsistencyState_Dirty, ZarnErr_RpcSendFailed},
      {OsdReachState_Up, OsdConsistencyState_Warning, ZarnErr_RpcSendFailed},
      {OsdReachState_Up, OsdConsistencyState_FullResync, ZarnErr_RpcSendFailed},
      {OsdReachState_Pend, OsdConsistencyState_Clean, ZarnErr_RpcSendFailed},
      {OsdReachState_Down, OsdConsistencyState_Clean, ZarnErr_RpcSendFailed},
      {OsdReachState_Maint, OsdConsistencyState_Clean, ZarnErr_RpcSendFailed},
      {static_cast<OsdReachState>(9), OsdConsistencyState_Clean, ZarnErr_RpcSendFailed},
  };
  uint16_t osd = 1;
  for (const Case& c : cases) states.AddIfNotExists(osd++, CombinedOsdState(c.reach, c.consistency));
  LogCapture log(LogDbg);
  osd = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(osd);
    EXPECT_EQ(ECIOHelper::CheckOsdStatus(states, osd++), c.expected);
  }
  EXPECT_EQ(ECIOHelper::CheckOsdStatus(states, 100), ZarnErr_UnknownOsd);
  EXPECT_TRUE(log.Contains("Failed to find osd=100")) << log.Text();
  EXPECT_TRUE(log.Contains("State of osd=6 is ")) << log.Text();
}

TEST(ECEofPos, FromRedoKey) {
  struct Case {
    const char* key;
    int64_t expected;
  };
  const Case cases[] = {
      {"4096.8192.3F.1.a", 12288}, {"0.0.1.2.3", 0}, {"10.x", 10}, {"nodot", -1}, {"", -1}, {".5.1", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(ECIOHelper::GetEOFPos(c.key), c.expected) << c.key;
}

class ECEofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_.reset(open((dir_ / "chunk").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd_.valid());
  }
  void SetEof(int64_t v) { ASSERT_EQ(fsetxattr(fd_.get(), LocalFS::kEcEofAttr, &v, sizeof(v), 0), 0); }

  TestDir dir_;
  UniqueFd fd_;
  ChunkRangeLockStore locks_;
};

TEST_F(ECEofTest, RaisesButNeverLowers) {
  // Missing: set.
  ASSERT_EQ(ECIOHelper::UpdateEOFPos(locks_, fd_.get(), 1, "c", 4096), ZarnErr_OK);
  EXPECT_EQ(EofOf(fd_.get()), 4096);
  // Higher: raised; equal or lower: kept.
  ASSERT_EQ(ECIOHelper::UpdateEOFPos(locks_, fd_.get(), 1, "c", 8192), ZarnErr_OK);
  ASSERT_EQ(ECIOHelper::UpdateEOFPos(locks_, fd_.get(), 1, "c", 8192), ZarnErr_OK);
  ASSERT_EQ(ECIOHelper::UpdateEOFPos(locks_, fd_.get(), 1, "c", 100), ZarnErr_OK);
  EXPECT_EQ(EofOf(fd_.get()), 8192);
  // A damaged value (not 8 bytes) is replaced by the raise.
  uint32_t four = 7;
  ASSERT_EQ(fsetxattr(fd_.get(), LocalFS::kEcEofAttr, &four, sizeof(four), 0), 0);
  ASSERT_EQ(ECIOHelper::UpdateEOFPos(locks_, fd_.get(), 1, "c", 50), ZarnErr_OK);
  EXPECT_EQ(EofOf(fd_.get()), 50);
  // No range stays locked.
  ASSERT_NE(locks_.FindContents(1), nullptr);
  EXPECT_EQ(locks_.FindContents(1)->NumRanges("c"), 0u);
}

TEST_F(ECEofTest, NoRaiseTakesNoLock) {
  SetEof(1000);
  locks_.Lock(1, "c", kEofRangeStart, std::numeric_limits<int64_t>::max());
  // With the end-of-file range held elsewhere, a value at or below the
  // recorded one returns at once; a raise waits for the range.
  EXPECT_EQ(ECIOHelper::UpdateEOFPos(locks_, fd_.get(), 1, "c", 1000), ZarnErr_OK);
  auto raise =
      std::async(std::launch::async, [&] { return ECIOHelper::UpdateEOFPos(locks_, fd_.get(), 1, "c", 2000); });
  EXPECT_EQ(raise.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(EofOf(fd_.get()), 1000);
  locks_.Unlock(1, "c", kEofRangeStart);
  EXPECT_EQ(raise.get(), ZarnErr_OK);
  EXPECT_EQ(EofOf(fd_.get()), 2000);
}

TEST_F(ECEofTest, ConcurrentRaisesLeaveTheLargest) {
  TestSeed seed;
  std::mt19937_64 rng(seed.value());
  std::vector<int64_t> values(64);
  for (auto& v : values) v = static_cast<int64_t>(rng() % 1000000);
  values[17] = 1000001;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      UniqueFd own(open((dir_ / "chunk").c_str(), O_RDWR | O_CLOEXEC));
      for (size_t i = static_cast<size_t>(t); i < values.size(); i += 8)
        EXPECT_EQ(ECIOHelper::UpdateEOFPos(locks_, own.get(), 1, "c", values[i]), ZarnErr_OK);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(EofOf(fd_.get()), 1000001);
}

TEST_F(ECEofTest, AFailedReadIsReported) {
  LogCapture log(LogErr);
  EXPECT_EQ(ECIOHelper::UpdateEOFPos(locks_, -1, 1, "c", 10), SysErrToZarnErr(EBADF));
  EXPECT_TRUE(log.Contains("Failed to load eof xattr osd=1 eid=c")) << log.Text();
}

// The layout a share carries, as the write and the truncate compare it with
// a request's: what each form of the attributes loads, and which requests
// agree with it (4096 / start 2 asked).
TEST_F(ECEofTest, ShareLayoutLoadsAndAgrees) {
  struct Row {
    const char* name;
    int64_t bs;  // -1: no block size attribute
    int start;  // -1: no start index attribute, -2: a value without its 4 bytes
    int err;
    bool agrees;
  } rows[] = {
      {"no attributes: a new chunk", -1, -1, 0, true},
      {"the same layout", 4096, 2, 0, true},
      {"another block size", 8192, 2, 0, false},
      {"another start index", 4096, 0, 0, false},
      {"block size 0, as a truncate without the EC fields leaves it", 0, 0, 0, true},
      {"a block size without its start index", 4096, -1, 0, true},
      {"another block size without its start index", 512, -1, 0, false},
      {"a start index without its width", 4096, -2, EINVAL, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const char* a : {LocalFS::kEcBlockSizeAttr, LocalFS::kEcStartIndexAttr})
      (void)fremovexattr(fd_.get(), a);
    const uint32_t start = static_cast<uint32_t>(r.start);
    const uint64_t wide = 2;
    if (r.bs >= 0) {
      ASSERT_EQ(fsetxattr(fd_.get(), LocalFS::kEcBlockSizeAttr, &r.bs, sizeof(r.bs), 0), 0);
    }
    if (r.start >= 0) {
      ASSERT_EQ(fsetxattr(fd_.get(), LocalFS::kEcStartIndexAttr, &start, sizeof(start), 0), 0);
    } else if (r.start == -2) {
      ASSERT_EQ(fsetxattr(fd_.get(), LocalFS::kEcStartIndexAttr, &wide, sizeof(wide), 0), 0);
    }
    ECIOHelper::ShareLayout had;
    had.block_size = 77;
    ASSERT_EQ(ECIOHelper::LoadShareLayout(fd_.get(), &had), r.err);
    // The answer a write or a truncate gives for the same share.
    const ECIOHelper::LayoutMatch m = ECIOHelper::MatchShareLayout(fd_.get(), 4096, 2);
    EXPECT_EQ(m.answer, r.err != 0 ? SysErrToZarnErr(r.err) : r.agrees ? ZarnErr_OK : ZarnErr_InvalidArgument);
    EXPECT_EQ(m.load_errno, r.err);
    if (r.err != 0) continue;
    EXPECT_EQ(m.had.block_size, had.block_size);
    EXPECT_EQ(had.block_size, r.bs < 0 ? 0 : r.bs);
    EXPECT_EQ(had.Agrees(4096, 2), r.agrees);
  }
  // A block size without its 8 bytes is no layout to cut by either.
  const uint32_t narrow = 4096;
  ASSERT_EQ(fsetxattr(fd_.get(), LocalFS::kEcBlockSizeAttr, &narrow, sizeof(narrow), 0), 0);
  ECIOHelper::ShareLayout had;
  EXPECT_EQ(ECIOHelper::LoadShareLayout(fd_.get(), &had), EINVAL);
  EXPECT_EQ(ECIOHelper::LoadShareLayout(-1, &had), EBADF);
  EXPECT_EQ(ECIOHelper::MatchShareLayout(-1, 4096, 2).load_errno, EBADF);
}
