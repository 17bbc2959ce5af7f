// A counter that threads can wait on until it reaches a number. Safe for any
// number of incrementing and waiting threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class SynchronizedCounter {
 public:
  // Returns once the count has reached `n`. Waits for "at least", so that
  // increments that land together cannot step over the number.
  void WaitForCount(uint32_t n) {
    std::unique_lock<std::mutex> lk(mutex_);
    cond_.wait(lk, [&] { return count_ >= n; });
  }
  void IncCount() {
    std::lock_guard<std::mutex> lk(mutex_);
    count_++;
    cond_.notify_all();
  }
  uint32_t count() {
    std::lock_guard<std::mutex> lk(mutex_);
    return count_;
  }

 private:
  uint32_t count_ = 0;
  std::mutex mutex_;
  std::condition_variable cond_;
};
