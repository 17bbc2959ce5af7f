// Coalesces the client-list downloads that connections announcing an
// unknown client trigger: at most one in flight, and none within a gap
// after the previous one began, so a flood of such announcements costs the
// mgr one download per gap. Any thread; the state is two atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "common/time.h"

class ClientDownloadGate {
 public:
  static constexpr int64_t kGapMs = 5000;

  explicit ClientDownloadGate(int64_t (*now_ms)() = &CoarseNowMs, int64_t gap_ms = kGapMs)
      : now_ms_(now_ms), gap_ms_(gap_ms) {}

  // Runs `download` on the calling thread unless one is running or one
  // began less than the gap ago; true when it ran.
  bool RunCoalesced(const std::function<void()>& download) {
    bool idle = false;
    if (!busy_.compare_exchange_strong(idle, true)) return false;
    int64_t now = now_ms_();
    int64_t last = last_start_ms_.load();
    if (last != 0 && now - last < gap_ms_) {
      busy_.store(false);
      return false;
    }
    last_start_ms_.store(now == 0 ? 1 : now);
    struct Done {
      std::atomic<bool>& b;
      ~Done() { b.store(false); }
    } done{busy_};
    download();
    return true;
  }

 private:
  int64_t (*now_ms_)();
  int64_t gap_ms_;
  std::atomic<bool> busy_{false};
  std::atomic<int64_t> last_start_ms_{0};
};
