#include "resync/mirror/mirror_resync_limiters.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "resync/mirror/mirror_resync_env.h"

MirrorResyncLimiters::MirrorResyncLimiters(Clock* clock)
    : iops_limiter_(std::make_unique<RateLimiter>(clock)), bw_limiter_(std::make_unique<RateLimiter>(clock)) {}

MirrorResyncLimiters::MirrorResyncLimiters(std::unique_ptr<RateLimiterInterface> iops,
                                           std::unique_ptr<RateLimiterInterface> bw)
    : iops_limiter_(std::move(iops)), bw_limiter_(std::move(bw)) {}

void MirrorResyncLimiters::SetRates(const MirrorResyncSettings& s) {
  iops_limiter()->set_rate(static_cast<double>(s.resync_qos_iops));
  bw_limiter()->set_rate(static_cast<double>(s.resync_qos_bw));
}

void MirrorResyncLimiters::Pass(const MirrorResyncSettings& s, int64_t bytes) {
  if (!s.enable_resync_qos) return;
  if (s.resync_qos_iops != 0) (void)iops_limiter()->acquire();  // only the wait
  if (bytes > 0 && s.resync_qos_bw > 0) {
    // A piece is at most 1 MiB; the clamp only keeps the int argument sound.
    const int n = static_cast<int>(std::min<int64_t>(bytes, std::numeric_limits<int>::max()));
    (void)bw_limiter()->acquire(n);  // only the wait
  }
}

RateLimiterInterface* MirrorResyncLimiters::iops_limiter() {
  std::lock_guard lk(limiter_mutex_);
  return iops_limiter_.get();
}

RateLimiterInterface* MirrorResyncLimiters::bw_limiter() {
  std::lock_guard lk(limiter_mutex_);
  return bw_limiter_.get();
}
