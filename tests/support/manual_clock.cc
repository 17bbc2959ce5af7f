#include "support/manual_clock.h"

#include <thread>

ManualClock::ManualClock(std::chrono::milliseconds start) : now_(start) {}

Clock::TimePoint ManualClock::Now() {
  std::lock_guard<std::mutex> lk(mutex_);
  return now_;
}

bool ManualClock::WaitUntil(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline) {
  Waiter w{&cond, lock.mutex(), deadline, false};
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (now_ >= deadline) return true;
    waiters_.push_back(&w);
  }
  sleepers_changed_.notify_all();
  // The caller's mutex is held from the registration until the wait lets it
  // go, so an Advance that holds it knows the sleeper is inside the wait.
  cond.wait(lock);
  std::lock_guard<std::mutex> lk(mutex_);
  waiters_.remove(&w);
  sleepers_changed_.notify_all();
  return now_ >= deadline;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lk(mutex_);
  now_ += d;
  for (;;) {
    bool busy = false;
    for (Waiter* w : waiters_) {
      if (w->notified || w->deadline > now_) continue;
      // A sleeper takes this clock's mutex while it holds its own: only try
      // its mutex here, and let go of ours until it is free.
      if (!w->mutex->try_lock()) {
        busy = true;
        continue;
      }
      w->cond->notify_all();
      w->mutex->unlock();
      w->notified = true;
    }
    if (!busy) break;
    lk.unlock();
    std::this_thread::yield();
    lk.lock();
  }
  sleepers_changed_.notify_all();
}

bool ManualClock::WaitForSleepers(const std::function<bool(const Waiter&)>& counts, size_t n,
                                  std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mutex_);
  return sleepers_changed_.wait_for(lk, limit, [&] {
    size_t found = 0;
    for (const Waiter* w : waiters_) {
      if (!w->notified && w->deadline > now_ && counts(*w)) found++;
    }
    return found >= n;
  });
}

bool ManualClock::WaitForWaiters(size_t n, std::chrono::milliseconds limit) {
  return WaitForSleepers([](const Waiter&) { return true; }, n, limit);
}

bool ManualClock::WaitForWaiterUntil(TimePoint latest, std::chrono::milliseconds limit) {
  return WaitForSleepers([latest](const Waiter& w) { return w.deadline <= latest; }, 1, limit);
}
