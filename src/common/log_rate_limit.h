// Lets a repeated log line through at most `burst` times per interval and
// counts the ones held back, so a line a peer can trigger at will (a refused
// request, a failing accept) cannot fill the disk. Any thread may call
// Allow(); one mutex guards the window.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/clock.h"

class LogRateLimit {
 public:
  explicit LogRateLimit(int64_t interval_ms, uint32_t burst = 1, Clock* clock = &Clock::Steady())
      : interval_ms_(interval_ms), burst_(burst == 0 ? 1 : burst), clock_(clock) {}

  // True when the line may be written now; `*held_back` (may be null) then
  // gets the number of lines refused since the last one let through.
  bool Allow(uint64_t* held_back = nullptr);

 private:
  const int64_t interval_ms_;
  const uint32_t burst_;
  Clock* clock_;
  std::mutex mutex_;
  int64_t window_start_ms_ = INT64_MIN;
  uint32_t in_window_ = 0;
  uint64_t held_back_ = 0;
};
