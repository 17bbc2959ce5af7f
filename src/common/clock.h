// The monotonic clock that timers and periodic loops read and sleep on.
// Clock::Steady() is the process's own (std::chrono::steady_clock); tests hand
// the same code a clock they move by hand, so a wait of seconds ends the
// moment the test moves time past it. Implementations may be called from any
// thread; the clock outlives every object that holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;
  // As condition_variable::wait_until with `lock` held on `cond`: returns when
  // `cond` is notified, this clock reaches `deadline`, or spuriously; true
  // when the deadline has been reached.
  virtual bool WaitUntil(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) = 0;

  int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }
  int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  }

  // The steady clock; one object for the whole process.
  static Clock& Steady();
};
