#include "common/log_rate_limit.h"

bool LogRateLimit::Allow(uint64_t* held_back) {
  int64_t now = clock_->NowMs();
  std::lock_guard<std::mutex> lk(mutex_);
  if (window_start_ms_ == INT64_MIN || now - window_start_ms_ >= interval_ms_) {
    window_start_ms_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= burst_) {
    held_back_++;
    return false;
  }
  in_window_++;
  if (held_back != nullptr) *held_back = held_back_;
  held_back_ = 0;
  return true;
}

std::string LogRateLimit::WithHeldBack(std::string text, uint64_t held_back) {
  if (held_back != 0) text += " unlogged=" + std::to_string(held_back);
  return text;
}
