#include "s3/thread_executor.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "common/logger.h"

namespace s3 {

ThreadExecutor::ThreadExecutor(uint32_t threads, std::string name)
    : threads_(std::max<uint32_t>(1, threads)), name_(std::move(name)) {}

ThreadExecutor::~ThreadExecutor() {
  {
    std::lock_guard g(lock_);
    stopping_ = true;
  }
  cond_.notify_all();
  for (auto& t : workers_) t.join();
}

bool ThreadExecutor::started() const {
  std::lock_guard g(lock_);
  return !workers_.empty();
}

void ThreadExecutor::Submit(std::function<void()> fn) {
  {
    std::lock_guard g(lock_);
    if (workers_.empty()) {
      try {
        for (uint32_t i = 0; i < threads_; ++i) {
          workers_.emplace_back([this] { Run(); });
          pthread_setname_np(workers_.back().native_handle(), name_.substr(0, 15).c_str());
        }
      } catch (const std::system_error& e) {
        // The host refused more threads: the pool runs with those it got.
        ZLOG_WARN(LogTopic::S3, "Failed to start executor threads name={} started={} wanted={} err={}", name_,
                  workers_.size(), threads_, e.what());
      }
    }
    if (!workers_.empty()) {
      queue_.push_back(std::move(fn));
      fn = nullptr;
    }
  }
  if (fn) {
    // Not one thread could start: the work runs on the caller's thread, so
    // it is done rather than queued for nobody.
    fn();
    return;
  }
  cond_.notify_one();
}

void ThreadExecutor::Run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock g(lock_);
      cond_.wait(g, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

}  // namespace s3
