// A fixed pool of worker threads for the S3 layer's parallel work (the
// parts of a transfer). The threads start on the first Submit, so a client
// that only sends single requests (which run on their caller's thread)
// never starts one. Submit may be called from any thread; the destructor
// finishes the queued work and joins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace s3 {

class ThreadExecutor {
 public:
  ThreadExecutor(uint32_t threads, std::string name);
  ~ThreadExecutor();
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  void Submit(std::function<void()> fn);
  uint32_t threads() const { return threads_; }
  bool started() const;

 private:
  void Run();

  const uint32_t threads_;
  const std::string name_;
  mutable std::mutex lock_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace s3
