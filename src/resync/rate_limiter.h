// The token bucket of resync QoS: permits come at a steady rate, up to one
// second's worth pile up while nobody asks, and a caller sleeps until the
// permits reserved before it are due; the cost of its own permits falls on
// the next caller, so an idle limiter lets any first request through at
// once. A new limiter starts with an empty store at its first request, so
// the first second admits no more than the rate. The resync managers own
// one for pieces and one for bytes; any thread may call anything. Time is
// the monotonic clock (only differences matter, so a step of the wall clock
// never stalls the pushes).
#pragma once

#include <cstdint>
#include <mutex>

#include "common/clock.h"

class RateLimiterInterface {
 public:
  virtual ~RateLimiterInterface() = default;
  virtual int64_t acquire() = 0;
  virtual int64_t acquire(int permits) = 0;
  virtual bool try_acquire(int permits) = 0;
  virtual bool try_acquire(int permits, int timeout_ms) = 0;
  virtual double get_rate() const = 0;
  virtual void set_rate(double rate) = 0;
};

class RateLimiter : public RateLimiterInterface {
 public:
  explicit RateLimiter(Clock* clock = &Clock::Steady()) : clock_(clock) {}

  // acquire(1).
  int64_t acquire() override { return acquire(1); }
  // Reserves `permits` and sleeps until the reservation is due; the
  // milliseconds slept (0 without a wait). 0 or fewer permits: ERR, 0.
  int64_t acquire(int permits) override;
  bool try_acquire(int permits) override { return try_acquire(permits, 0); }
  // Acquires only when the wait would not exceed `timeout_ms`; else false at
  // once, nothing reserved.
  bool try_acquire(int permits, int timeout_ms) override;
  double get_rate() const override;
  // Permits per second; 0 or less is refused (ERR), the old rate stays.
  // Reservations already made stand.
  void set_rate(double rate) override;

  // Reserves `permits`; the microseconds the caller must wait.
  int64_t claim_next(double permits);

 private:
  uint64_t NowUs();
  void sync(uint64_t now_us);  // mutex_ held
  void SleepUs(int64_t us);

  Clock* const clock_;
  double interval_us_ = 0;
  double max_permits_ = 0;
  double stored_permits_ = 0;
  uint64_t next_free_us_ = 0;
  bool started_ = false;  // a request was claimed
  mutable std::mutex mutex_;
};
