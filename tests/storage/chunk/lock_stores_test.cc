#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "storage/chunk/chunk_lock_store.h"
#include "storage/chunk/chunk_range_lock_store.h"
#include "storage/chunk/lock_waiter.h"
#include "storage/chunk/synced_storage_paths.h"
#include "support/log_capture.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct HeldRange {
  uint16_t osd;
  std::string chunk;
  int64_t start, end;
};

struct RangeCase {
  const char* name;
  std::vector<HeldRange> held;  // taken before the request, released in order
  HeldRange request;
  // How many of the held ranges must be released (in order) before the
  // request proceeds; 0 means it proceeds at once.
  size_t releases_needed;
};

const RangeCase kRangeCases[] = {
    {"AdjacentAfter", {{1, "c", 0, 10}}, {1, "c", 10, 20}, 0},
    {"OverlapTail", {{1, "c", 0, 10}}, {1, "c", 5, 15}, 1},
    {"OverlapOneByteBefore", {{1, "c", 10, 20}}, {1, "c", 0, 11}, 1},
    {"AdjacentBefore", {{1, "c", 10, 20}}, {1, "c", 0, 10}, 0},
    {"Contained", {{1, "c", 0, 100}}, {1, "c", 40, 50}, 1},
    {"Containing", {{1, "c", 40, 50}}, {1, "c", 0, 100}, 1},
    {"SameRange", {{1, "c", 0, 10}}, {1, "c", 0, 10}, 1},
    {"GapBetweenTwo", {{1, "c", 0, 10}, {1, "c", 20, 30}}, {1, "c", 10, 20}, 0},
    {"SpansTwo", {{1, "c", 0, 10}, {1, "c", 20, 30}}, {1, "c", 9, 21}, 2},
    {"OtherChunk", {{1, "c", 0, 10}}, {1, "d", 0, 10}, 0},
    {"OtherOsd", {{1, "c", 0, 10}}, {2, "c", 0, 10}, 0},
    {"ToEndRunsBesideEof", {{1, "c", kEofRangeStart, kMax}}, {1, "c", 100, kMax}, 0},
    {"EofRunsBesideToEnd", {{1, "c", 100, kMax}}, {1, "c", kEofRangeStart, kMax}, 0},
    {"EofConflictsWithEof", {{1, "c", kEofRangeStart, kMax}}, {1, "c", kEofRangeStart, kMax}, 1},
    // A range without length at a held start must wait rather than replace
    // the holder's range (which its unlock would then release).
    {"EmptyRangeAtHeldStart", {{1, "c", 0, 10}}, {1, "c", 0, 0}, 1},
    {"BackwardRangeAtHeldStart", {{1, "c", 5, 10}}, {1, "c", 5, 3}, 1},
    {"EmptyRangeInsideHeld", {{1, "c", 0, 10}}, {1, "c", 4, 4}, 1},
    {"EmptyRangeAtHeldEnd", {{1, "c", 0, 10}}, {1, "c", 10, 10}, 0},
};

class RangeLockTable : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeLockTable, WhoWaitsAndWhoProceeds) {
  const RangeCase& c = GetParam();
  ChunkRangeLockStore store;
  for (const auto& h : c.held) store.Lock(h.osd, h.chunk, h.start, h.end);

  const HeldRange& r = c.request;
  LockWaiter waiter([&] { store.Lock(r.osd, r.chunk, r.start, r.end); });
  for (size_t i = 0; i < c.releases_needed; i++) {
    EXPECT_TRUE(waiter.Waits()) << "proceeded with " << i << " of " << c.releases_needed << " releases";
    store.Unlock(c.held[i].osd, c.held[i].chunk, c.held[i].start);
  }
  ASSERT_TRUE(waiter.Proceeds());

  // Everything still held comes free again, leaving no chunk entry behind.
  for (size_t i = c.releases_needed; i < c.held.size(); i++)
    store.Unlock(c.held[i].osd, c.held[i].chunk, c.held[i].start);
  store.Unlock(r.osd, r.chunk, r.start);
  for (const auto& h : c.held) {
    auto* contents = store.FindContents(h.osd);
    ASSERT_NE(contents, nullptr);
    EXPECT_EQ(contents->NumRanges(h.chunk), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RangeLockTable, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The holder's range at a start survives a later empty-range request there.
TEST(RangeLockTest, EmptyRangeNeverShortensAHolder) {
  ChunkRangeLockStore store;
  store.Lock(1, "c", 0, 10);
  LockWaiter empty([&] { store.Lock(1, "c", 0, 0); });
  EXPECT_TRUE(empty.Waits());
  // The range is still [0, 10): a request for [5, 6) must wait for it.
  LockWaiter inside([&] { store.Lock(1, "c", 5, 6); });
  EXPECT_TRUE(inside.Waits());
  store.Unlock(1, "c", 0);
  ASSERT_TRUE(empty.Proceeds());
  ASSERT_TRUE(inside.Proceeds());
}

TEST(RangeLockTest, UnlockOfUnlockedStartChangesNothing) {
  ChunkRangeLockStore store;
  store.Unlock(7, "c", 0);  // osd never seen
  store.Lock(1, "c", 0, 10);
  store.Unlock(1, "c", 3);
  store.Unlock(1, "x", 0);
  EXPECT_EQ(store.FindContents(1)->NumRanges("c"), 1u);
  LockWaiter w([&] { store.Lock(1, "c", 5, 6); });
  EXPECT_TRUE(w.Waits());
  store.Unlock(1, "c", 0);
  ASSERT_TRUE(w.Proceeds());
  store.Unlock(1, "c", 5);
  EXPECT_EQ(store.FindContents(1)->NumRanges("c"), 0u);
}

// Chunks that share a bucket share its wake-ups: each waiter re-checks its own
// chunk, and only the one whose range came free proceeds.
TEST(RangeLockTest, SharedBucketWakesBothOnlyFreeOneProceeds) {
  std::string a = "chunk-0";
  std::string b;
  for (int i = 1; b.empty(); i++) {
    std::string id = "chunk-" + std::to_string(i);
    if (ChunkRangeLockStoreContents::BucketIndex(id) == ChunkRangeLockStoreContents::BucketIndex(a)) b = id;
  }
  ChunkRangeLockStore store;
  store.Lock(1, a, 0, 10);
  store.Lock(1, b, 0, 10);
  LockWaiter wa([&] { store.Lock(1, a, 0, 10); });
  LockWaiter wb([&] { store.Lock(1, b, 0, 10); });
  EXPECT_TRUE(wa.Waits());
  EXPECT_TRUE(wb.Waits());
  store.Unlock(1, a, 0);
  ASSERT_TRUE(wa.Proceeds());
  EXPECT_TRUE(wb.Waits());
  store.Unlock(1, b, 0);
  ASSERT_TRUE(wb.Proceeds());
}

TEST(ChunkLockTest, SecondLockerWaitsForUnlock) {
  ChunkLockStore store;
  store.lockChunk(3, "c1");
  LockWaiter same([&] { store.lockChunk(3, "c1"); });
  LockWaiter other_chunk([&] { store.lockChunk(3, "c2"); });
  LockWaiter other_osd([&] { store.lockChunk(4, "c1"); });
  ASSERT_TRUE(other_chunk.Proceeds());
  ASSERT_TRUE(other_osd.Proceeds());
  EXPECT_TRUE(same.Waits());
  store.unlockChunk(3, "c1");
  ASSERT_TRUE(same.Proceeds());
  auto* contents = store.findOsdLockStore(3);
  ASSERT_NE(contents, nullptr);
  std::lock_guard<std::mutex> g(contents->mutex);
  EXPECT_EQ(contents->locked_chunks, (std::set<std::string>{"c1", "c2"}));
}

TEST(ChunkLockTest, UnlockOfUnlockedChunkLogsWithBacktrace) {
  LogCapture log;
  ChunkLockStore store;
  store.lockChunk(3, "c1");
  store.unlockChunk(3, "c1");
  EXPECT_FALSE(log.Contains("Failed to unlock chunk"));
  store.unlockChunk(3, "c1");
  EXPECT_TRUE(log.Contains("unlockChunk:"));
  EXPECT_TRUE(
      log.Contains("Failed to unlock chunk. Chunk not found in lock set. Printing backtrace. osd_id=3, "
                   "chunk_id=c1"));
  EXPECT_TRUE(log.Contains("Backtrace:"));
}

TEST(ChunkLockTest, UnknownOsdLogsUnderFindOsdLockStore) {
  LogCapture log;
  ChunkLockStore store;
  EXPECT_EQ(store.findOsdLockStore(9), nullptr);
  store.unlockChunk(9, "c");
  EXPECT_TRUE(log.Contains("findOsdLockStore:"));
  EXPECT_TRUE(
      log.Contains("Failed to access chunk lock. Osd not found in lock map. Printing backtrace. osd_id=9"));
}

TEST(PathLockTest, CountedValuesAndKeys) {
  SyncedStoragePaths paths;
  EXPECT_EQ(paths.lockPath("p", 1, true), 1);
  paths.unlockPath("p", 1);
  EXPECT_EQ(paths.lockPath("p", 1, true), 2);
  paths.unlockPath("p", 1);
  EXPECT_EQ(paths.lockPath("p", 1, false), 2);
  paths.unlockPath("p", 1);
  paths.unlockPath("never", 1);  // silent
  EXPECT_EQ(SyncedStoragePaths::MakeKey("a/b", 10), "a/b@A");
  EXPECT_EQ(SyncedStoragePaths::MakeKey("a/b", 16), "a/b@10");
}

// Versions only grow: a restart from the clock moves the counter up, a
// restart below what was handed out (the clock went back) is ignored.
TEST(PathLockTest, SequenceRestart) {
  SyncedStoragePaths paths(int64_t{5} << 32);
  EXPECT_EQ(paths.lockPath("p", 1, true), (int64_t{5} << 32) + 1);
  paths.unlockPath("p", 1);
  paths.RestartSequence(int64_t{7} << 32);
  EXPECT_EQ(paths.lockPath("p", 1, true), (int64_t{7} << 32) + 1);
  paths.unlockPath("p", 1);
  paths.RestartSequence(int64_t{6} << 32);
  EXPECT_EQ(paths.lockPath("p", 1, true), (int64_t{7} << 32) + 2);
  paths.unlockPath("p", 1);
}

TEST(PathLockTest, SamePathSameOsdWaits) {
  SyncedStoragePaths paths;
  paths.lockPath("p", 10, true);
  LockWaiter same([&] { paths.lockPath("p", 10, true); });
  LockWaiter other_osd([&] { paths.lockPath("p", 16, true); });
  ASSERT_TRUE(other_osd.Proceeds());
  EXPECT_TRUE(same.Waits());
  paths.unlockPath("p", 10);
  ASSERT_TRUE(same.Proceeds());
}

}  // namespace
