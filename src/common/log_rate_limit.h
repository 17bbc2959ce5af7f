// Lets a repeated log line through at most `burst` times per interval and
// counts the ones held back, so a line a peer can trigger at will (a refused
// request, a failing accept) cannot fill the disk. Any thread may call
// Allow(); one mutex guards the window.
//
// ZLOG_LIMITED gives each call site a limiter of its own (one kind of line
// each) at the allowance below; ZLOG_THROUGH uses a limiter the caller
// holds. Both write the line as it is, with " unlogged=N" appended when N
// lines of its kind were held back since the last one written.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/logger.h"

class LogRateLimit {
 public:
  explicit LogRateLimit(int64_t interval_ms, uint32_t burst = 1, Clock* clock = &Clock::Steady())
      : interval_ms_(interval_ms), burst_(burst == 0 ? 1 : burst), clock_(clock) {}

  // True when the line may be written now; `*held_back` (may be null) then
  // gets the number of lines refused since the last one let through.
  bool Allow(uint64_t* held_back = nullptr);

  // The allowance of a line a peer can trigger: this many per window.
  static constexpr int64_t kPeerIntervalMs = 10000;
  static constexpr uint32_t kPeerBurst = 10;

  // `text`, with the count of held-back lines appended when there were any.
  static std::string WithHeldBack(std::string text, uint64_t held_back);

 private:
  const int64_t interval_ms_;
  const uint32_t burst_;
  Clock* clock_;
  std::mutex mutex_;
  int64_t window_start_ms_ = INT64_MIN;
  uint32_t in_window_ = 0;
  uint64_t held_back_ = 0;
};

#define ZLOG_FN_THROUGH(limit, topic, level, function, ...)                                                  \
  do {                                                                                                       \
    if (LogEnabled((topic), (level))) {                                                                      \
      uint64_t zlog_held_back_ = 0;                                                                          \
      if ((limit).Allow(&zlog_held_back_))                                                                   \
        Logger::logger_->Log((topic), (level), (function), __LINE__,                                         \
                             LogRateLimit::WithHeldBack(fmt::format(__VA_ARGS__), zlog_held_back_).c_str()); \
    }                                                                                                        \
  } while (0)

#define ZLOG_THROUGH(limit, topic, level, ...) ZLOG_FN_THROUGH(limit, topic, level, __func__, __VA_ARGS__)

#define ZLOG_FN_LIMITED(topic, level, function, ...)                                               \
  do {                                                                                             \
    static LogRateLimit zlog_site_limit_(LogRateLimit::kPeerIntervalMs, LogRateLimit::kPeerBurst); \
    ZLOG_FN_THROUGH(zlog_site_limit_, topic, level, function, __VA_ARGS__);                        \
  } while (0)

#define ZLOG_LIMITED(topic, level, ...) ZLOG_FN_LIMITED(topic, level, __func__, __VA_ARGS__)
