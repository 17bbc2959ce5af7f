// A lock attempt run on its own thread, so a test can see whether it proceeds
// at once or waits until something is released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class LockWaiter {
 public:
  explicit LockWaiter(std::function<void()> lock)
      : thread_([this, lock] {
          lock();
          std::lock_guard<std::mutex> g(m_);
          done_ = true;
          cv_.notify_all();
        }) {}
  ~LockWaiter() {
    if (thread_.joinable()) thread_.join();
  }

  // True once the lock was granted; waits at most `ms` for it.
  bool AcquiredWithin(int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return done_; });
  }
  // Long enough for a free lock on a loaded machine.
  bool Proceeds() { return AcquiredWithin(10000); }
  // A waiter that is still waiting after a grace period is taken as blocked.
  bool Waits() { return !AcquiredWithin(100); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};
