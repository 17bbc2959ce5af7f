#include "app/worker_barrier.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "app/worker_pools.h"
#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "common/thread.h"
#include "common/work.h"
#include "common/worker.h"

namespace {

class BlockNotifyWork : public Work {
 public:
  BlockNotifyWork(std::shared_ptr<BlockBarrier> state, const Thread* target)
      : state_(std::move(state)), target_(target) {}
  void Process(char*, uint32_t, char*, uint32_t) override {
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->done++;
    auto it = state_->pending.find(target_);
    if (it != state_->pending.end()) state_->pending.erase(it);
    state_->cond.notify_all();
  }

 private:
  std::shared_ptr<BlockBarrier> state_;
  const Thread* target_;
};

class IncSyncedCounterWork : public Work {
 public:
  explicit IncSyncedCounterWork(std::shared_ptr<BlockBarrier> state) : state_(std::move(state)) {}
  void Process(char*, uint32_t, char*, uint32_t) override {
    ZLOG_INFO(LogTopic::General, "Processing increment counter");
    {
      std::lock_guard<std::mutex> lk(state_->mutex);
      state_->done++;
      state_->cond.notify_all();
    }
    ZLOG_INFO(LogTopic::General, "Processed increment counter");
  }

 private:
  std::shared_ptr<BlockBarrier> state_;
};

}  // namespace

BarrierEnd WorkerBarrier::Run(const std::function<bool(Worker*)>& select, bool markers_gone_ends) {
  const Thread* self = Thread::CurrentThread();
  auto unpark = [this, self] {
    auto it = parked_.find(self);
    if (it != parked_.end()) parked_.erase(it);
  };
  // One initiator at a time. While this thread waits for its turn, and while
  // it waits in its own barrier, it runs no request: another barrier counts
  // it as passed, so two barriers started on two workers never wait for
  // each other.
  {
    std::unique_lock<std::mutex> lk(mutex_);
    parked_.insert(self);
    while (running_) {
      cond_.wait_for(lk, std::chrono::milliseconds(100));
      if (running_ && stopping_()) {
        unpark();
        return BarrierEnd::kStopped;
      }
    }
    running_ = true;
  }
  auto state = std::make_shared<BlockBarrier>();
  {
    std::shared_lock lk(pools_.lock());
    for (Worker* w : pools_.workers()) {
      if (w == self || !select(w)) continue;
      auto q = pools_.QueueOf(w);
      if (!q) continue;
      {
        std::lock_guard<std::mutex> g(state->mutex);
        state->pending.insert(w);
      }
      q->AddPersonalWork(new BlockNotifyWork(state, w), w->personal_works());
    }
  }
  bool ended = false;
  BarrierEnd end = BarrierEnd::kComplete;
  while (!ended) {
    std::multiset<const Thread*> pending;
    {
      std::unique_lock<std::mutex> lk(state->mutex);
      if (state->pending.empty()) break;
      pending = state->pending;
    }
    {
      std::lock_guard<std::mutex> lk(mutex_);
      bool all_parked = true;
      for (const Thread* t : pending) all_parked = all_parked && parked_.count(t) != 0;
      if (all_parked) break;
    }
    {
      std::unique_lock<std::mutex> lk(state->mutex);
      state->cond.wait_for(lk, std::chrono::milliseconds(100));
      if (state->pending.empty()) break;
    }
    if (stopping_()) {
      end = BarrierEnd::kStopped;
      ended = true;
    } else if (markers_gone_ends && state.use_count() == 1) {
      // A marker that ran drops its reference right after counting: only
      // markers still pending now went away unrun.
      std::atomic_thread_fence(std::memory_order_acquire);
      std::lock_guard<std::mutex> lk(state->mutex);
      end = state->pending.empty() ? BarrierEnd::kComplete : BarrierEnd::kMarkersGone;
      ended = true;
    }
  }
  {
    std::lock_guard<std::mutex> lk(mutex_);
    running_ = false;
    unpark();
  }
  cond_.notify_all();
  return end;
}

void WorkerBarrier::BlockAll() {
  ZLOG_INFO(LogTopic::General, "Block notify work starting");
  // A worker that left a shrinking pool before its marker ran takes the
  // marker with it when it is deleted; without this way out the barrier, and
  // every later one waiting its turn, would wait until the daemon stops.
  switch (Run([](Worker*) { return true; }, true)) {
    case BarrierEnd::kComplete: ZLOG_INFO(LogTopic::General, "Block notify work complete"); break;
    case BarrierEnd::kStopped:
      ZLOG_WARN(LogTopic::General, "Block notify work exit as app is shutting down");
      break;
    default: ZLOG_WARN(LogTopic::General, "The number of workers has been reduced"); break;
  }
}

void WorkerBarrier::BlockOsd(uint16_t osd) {
  ZLOG_INFO(LogTopic::General, "Block notify work start osd={}", osd);
  auto select = [osd](Worker* w) {
    std::string name;
    if (w->work_info()) {
      if (w->work_info()->queue_id() != osd) return false;
      name = w->name();
    } else if (osd != 0) {
      return false;
    }
    return name.find("unlink") == std::string::npos;
  };
  switch (Run(select, true)) {
    case BarrierEnd::kComplete: ZLOG_INFO(LogTopic::General, "Block notify work complete osd={}", osd); break;
    case BarrierEnd::kStopped:
      ZLOG_WARN(LogTopic::General, "Block notify work exit as app is shutting down");
      break;
    default: ZLOG_WARN(LogTopic::General, "The number of workers has been reduced"); break;
  }
}

void WorkerBarrier::Resync(uint16_t osd) {
  auto state = std::make_shared<BlockBarrier>();
  uint32_t posted = 0;
  {
    std::lock_guard<std::mutex> started(pools_.started_mutex());
    if (!pools_.StartedUnlocked()) return;
    std::shared_lock lk(pools_.lock());
    for (Worker* w : pools_.workers()) {
      auto q = pools_.QueueOf(w);
      if (!q || q->queue_id() != osd) continue;
      q->AddPersonalWork(new IncSyncedCounterWork(state), w->personal_works());
      posted++;
    }
  }
  ZLOG_INFO(LogTopic::General, "nr_workers={}", posted);
  auto stopped = [this] {
    std::lock_guard<std::mutex> lk(pools_.started_mutex());
    return !pools_.StartedUnlocked();
  };
  if (WaitBarrier(state, posted, stopped) != BarrierEnd::kComplete)
    ZLOG_WARN(LogTopic::General, "Resync notify work exit as app is shutting down");
}
