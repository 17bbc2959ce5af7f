#include "resync/mirror_resyncer_gather_slave_work_queue.h"

#include <chrono>

#include "common/thread.h"

void MirrorResyncerGatherSlaveWorkQueue::add(const std::string& path, Thread* producer) {
  std::unique_lock lk(mutex_);
  while (count_ > kLimit) {
    if (producer != nullptr && producer->IsTerminating()) break;
    clock_->WaitUntil(not_full_, lk, clock_->Now() + std::chrono::milliseconds(kWaitStepMs));
  }
  paths_.push_back(path);
  count_++;
  not_empty_.notify_one();
}

std::string MirrorResyncerGatherSlaveWorkQueue::fetch(Thread* consumer) {
  std::unique_lock lk(mutex_);
  while (count_ == 0) {
    if (consumer != nullptr && consumer->IsTerminating()) return {};
    clock_->WaitUntil(not_empty_, lk, clock_->Now() + std::chrono::milliseconds(kWaitStepMs));
  }
  std::string out = std::move(paths_.front());
  paths_.pop_front();
  count_--;
  not_full_.notify_one();
  return out;
}

size_t MirrorResyncerGatherSlaveWorkQueue::Size() {
  std::lock_guard lk(mutex_);
  return count_;
}

void MirrorResyncerGatherSlaveWorkQueue::Clear() {
  std::lock_guard lk(mutex_);
  paths_.clear();
  count_ = 0;
  not_full_.notify_all();
}

void MirrorResyncerGatherSlaveWorkQueue::WakeAll() {
  std::lock_guard lk(mutex_);
  not_empty_.notify_all();
  not_full_.notify_all();
}
