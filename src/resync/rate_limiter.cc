#include "resync/rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>

#include "common/logger.h"

uint64_t RateLimiter::NowUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(clock_->Now().time_since_epoch()).count());
}

void RateLimiter::sync(uint64_t now_us) {
  if (now_us <= next_free_us_) return;
  if (interval_us_ > 0) {
    stored_permits_ =
        std::min(max_permits_, stored_permits_ + static_cast<double>(now_us - next_free_us_) / interval_us_);
  }
  next_free_us_ = now_us;
}

int64_t RateLimiter::claim_next(double permits) {
  std::lock_guard lk(mutex_);
  const uint64_t now = NowUs();
  if (!started_) {
    // The first request starts the clock with an empty store: the time
    // before it, when nobody could have asked, earns nothing, so the first
    // second of a run admits the rate and not twice it.
    started_ = true;
    next_free_us_ = now;
  }
  int64_t wait = 0;
  if (now > next_free_us_) {
    sync(now);
  } else {
    wait = static_cast<int64_t>(next_free_us_ - now);
  }
  const double spend = std::min(stored_permits_, permits);
  const double fresh = permits - spend;
  stored_permits_ -= spend;
  next_free_us_ += static_cast<uint64_t>(static_cast<int64_t>(fresh * interval_us_));
  return wait;
}

void RateLimiter::SleepUs(int64_t us) {
  // A private condition nobody signals: the wait ends at the deadline, and a
  // spurious wake-up sleeps again for what is left.
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  const Clock::TimePoint deadline = clock_->Now() + std::chrono::microseconds(us);
  while (clock_->Now() < deadline) clock_->WaitUntil(cv, lk, deadline);
}

int64_t RateLimiter::acquire(int permits) {
  if (permits <= 0) {
    ZLOG_ERR(LogTopic::General, "RateLimiter: Must request positive amount of permits. permits={}", permits);
    return 0;
  }
  const int64_t wait = claim_next(permits);
  if (wait > 0) SleepUs(wait);
  return static_cast<int64_t>(static_cast<double>(wait) / 1000.0);
}

bool RateLimiter::try_acquire(int permits, int timeout_ms) {
  const uint64_t deadline = NowUs() + static_cast<uint64_t>(std::max(timeout_ms, 0)) * 1000;
  uint64_t next = 0;
  {
    std::lock_guard lk(mutex_);
    next = next_free_us_;
  }
  if (next > deadline) return false;
  (void)acquire(permits);  // only the wait
  return true;
}

double RateLimiter::get_rate() const {
  std::lock_guard lk(mutex_);
  if (interval_us_ <= 0) return std::numeric_limits<double>::infinity();
  return 1000000.0 / interval_us_;
}

void RateLimiter::set_rate(double rate) {
  if (!(rate > 0)) {
    ZLOG_ERR(LogTopic::General, "RateLimiter: Rate must be greater than 0");
    return;
  }
  std::lock_guard lk(mutex_);
  interval_us_ = 1000000.0 / rate;
  max_permits_ = rate;
}
