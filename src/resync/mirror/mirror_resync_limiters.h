// The two rate limiters of mirror resync QoS (pieces per second, bytes per
// second), shared by every file slave of every mirror job. Owned by the
// MirrorResyncer; the pointers are read under `limiter_mutex` and the waits
// happen outside it. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "resync/rate_limiter.h"

struct MirrorResyncSettings;

class MirrorResyncLimiters {
 public:
  explicit MirrorResyncLimiters(Clock* clock = &Clock::Steady());
  // With limiters of the caller's (tests count the permits).
  MirrorResyncLimiters(std::unique_ptr<RateLimiterInterface> iops, std::unique_ptr<RateLimiterInterface> bw);

  // Both rates from the settings (0 is refused by the limiter, logged, and
  // the old rate stays).
  void SetRates(const MirrorResyncSettings& s);
  // What a file slave does after each piece of `bytes` (0 included): one
  // piece permit and `bytes` byte permits, each only while its limit is on.
  void Pass(const MirrorResyncSettings& s, int64_t bytes);

  RateLimiterInterface* iops_limiter();
  RateLimiterInterface* bw_limiter();

 private:
  std::mutex limiter_mutex_;
  std::unique_ptr<RateLimiterInterface> iops_limiter_;
  std::unique_ptr<RateLimiterInterface> bw_limiter_;
};
