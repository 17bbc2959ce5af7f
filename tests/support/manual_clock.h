// A Clock that stands still until the test moves it. Advance() wakes every
// thread whose wait it reached; WaitForWaiters() lets the test wait until the
// code under test sleeps on the clock, so it moves time only once the sleeper
// is there to see it. Any thread may call any member; Advance must not run
// while an object that waits on this clock is being destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

#include "common/clock.h"

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::milliseconds start = std::chrono::milliseconds(1000000));

  TimePoint Now() override;
  bool WaitUntil(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, TimePoint deadline) override;

  // Moves time forward by `d` and returns once every thread whose deadline
  // that reached has been notified.
  void Advance(std::chrono::nanoseconds d);
  // Waits (up to `limit` of real time) until at least `n` threads sleep on
  // this clock for a deadline still ahead; false when they never did.
  bool WaitForWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits (likewise) until a thread sleeps on this clock for a deadline ahead
  // and at most `latest`.
  bool WaitForWaiterUntil(TimePoint latest, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  struct Waiter {
    std::condition_variable* cond;
    std::mutex* mutex;
    TimePoint deadline;
    bool notified;
  };
  bool WaitForSleepers(const std::function<bool(const Waiter&)>& counts, size_t n,
                       std::chrono::milliseconds limit);

  std::mutex mutex_;
  std::condition_variable sleepers_changed_;
  TimePoint now_;
  std::list<Waiter*> waiters_;
};
