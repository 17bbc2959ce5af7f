// The resync lock of an osd: taken at once when free, refused after the
// three waits while held, handed over when released during a wait, and a
// release of an osd not held logged with the caller's stack.
#include "storage/osd/osd_lock_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/log_capture.h"
#include "support/process/child_process.h"

namespace {

using namespace std::chrono_literals;

TEST(OsdLockStore, FreeOsdsAreTakenAtOnceAndHeldOnesRefused) {
  OsdLockStore store(1ms);  // short waits: the refusal comes after three of them
  bool locked = false;
  store.tryLockOsd(4, &locked);
  EXPECT_TRUE(locked);
  store.tryLockOsd(5, &locked);
  EXPECT_TRUE(locked) << "osds are held apart";
  locked = true;
  store.tryLockOsd(4, &locked);
  EXPECT_FALSE(locked);
  EXPECT_TRUE(store.IsLocked(4));
  EXPECT_EQ(store.Waiters(), 0u);
  store.unlockOsd(4);
  EXPECT_FALSE(store.IsLocked(4));
  store.tryLockOsd(4, &locked);
  EXPECT_TRUE(locked);
}

TEST(OsdLockStore, AReleaseDuringTheWaitHandsTheOsdOver) {
  OsdLockStore store(60s);  // only the release can end the wait in time
  bool locked = false;
  store.tryLockOsd(7, &locked);
  ASSERT_TRUE(locked);
  store.tryLockOsd(8, &locked);
  bool second = false;
  std::thread waiter([&] { store.tryLockOsd(7, &second); });
  ASSERT_TRUE(WaitFor([&] { return store.Waiters() > 0; }, 10s, 1ms));
  // Releasing another osd wakes the waiter without giving it osd 7.
  store.unlockOsd(8);
  EXPECT_TRUE(store.IsLocked(7));
  store.unlockOsd(7);
  waiter.join();
  EXPECT_TRUE(second);
  EXPECT_TRUE(store.IsLocked(7));
}

TEST(OsdLockStore, BlockingLockWaitsPastTheThreeWaits) {
  OsdLockStore store(1ms);  // a try would give up at once
  store.lockOsd(3);  // free: taken at once
  EXPECT_TRUE(store.IsLocked(3));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    store.lockOsd(3);
    got = true;
  });
  ASSERT_TRUE(WaitFor([&] { return store.Waiters() > 0; }, 10s, 1ms));
  std::this_thread::sleep_for(20ms);  // many times the try's three waits
  EXPECT_FALSE(got);
  store.unlockOsd(3);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(store.IsLocked(3));
}

TEST(OsdLockStore, ReleasingAnOsdNotHeldIsLoggedAndChangesNothing) {
  LogCapture log;
  OsdLockStore store;
  bool locked = false;
  store.tryLockOsd(2, &locked);
  store.unlockOsd(3);
  EXPECT_TRUE(log.Contains("Try to unlock osd, but osd not found in lock set. osd_id=3")) << log.Text();
  const auto lines = log.Lines();
  EXPECT_GT(lines.size(), 1u) << "the caller's stack follows the warning";
  EXPECT_TRUE(store.IsLocked(2));
  EXPECT_FALSE(store.IsLocked(3));
}

}  // namespace
