// The osds held by resync jobs and by the needs-resync checks, so that two of
// them never work on one osd at once. One per process, owned by the App (a
// data object); any thread may call. Independent of the osd store's
// storeLock: an osd is taken here before storeLock, never while holding it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

class OsdLockStore {
 public:
  static constexpr int kAttempts = 3;

  // `wait` is how long each of the three waits for a release may last
  // (tests shorten it).
  explicit OsdLockStore(std::chrono::milliseconds wait = std::chrono::seconds(1)) : wait_(wait) {}

  // Takes `osd` when no one holds it. While someone does, waits up to three
  // times for its release; `locked` then tells whether the caller holds it.
  void tryLockOsd(uint16_t osd, bool* locked);
  // Takes `osd`, waiting without a limit while someone holds it (a resync
  // job's last step, which must not give up).
  void lockOsd(uint16_t osd);
  // Gives `osd` back and wakes the waiters. An osd that is not held is a
  // caller's fault: logged with the caller's stack, nothing changes.
  void unlockOsd(uint16_t osd);

  bool IsLocked(uint16_t osd);
  // Callers inside tryLockOsd's waits right now.
  size_t Waiters();

 private:
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<uint16_t> held_;
  size_t waiters_ = 0;
};
