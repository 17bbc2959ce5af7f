#include "common/timer_queue.h"

#include <exception>

#include "common/logger.h"

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// ---- TimerWorkList

void TimerWorkList::Enqueue(std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    items_.push_back(std::move(callback));
  }
  cond_.notify_one();
}

std::optional<std::function<void()>> TimerWorkList::Deque(int ms) {
  std::unique_lock<std::mutex> lk(mutex_);
  if (items_.empty() && ms > 0) clock_.WaitUntil(cond_, lk, clock_.Now() + milliseconds(ms));
  if (items_.empty()) return std::nullopt;
  std::function<void()> cb = std::move(items_.front());
  items_.pop_front();
  return cb;
}

size_t TimerWorkList::WaitingItems() {
  std::lock_guard<std::mutex> lk(mutex_);
  return items_.size();
}

// ---- TimerWorker

TimerWorker::TimerWorker(TimerQueue& queue, TimerWorkList& list, unsigned id, bool permanent,
                         milliseconds idle_retire)
    : Thread("timerw" + std::to_string(id)),
      queue_(queue),
      list_(list),
      permanent_(permanent),
      id_(id),
      idle_retire_(idle_retire) {}

TimerWorker::~TimerWorker() {
  if (state_.load() != kNotRunning) {
    Thread::Join();
    state_.store(kNotRunning);
  }
}

void TimerWorker::Start() {
  int s = state_.load();
  if (s == kRunning) return;
  if (s == kRetired) Thread::Join();
  state_.store(kRunning);
  try {
    Thread::Start();
  } catch (...) {
    state_.store(kNotRunning);
    throw;
  }
}

void TimerWorker::Stop() {
  if (state_.load() == kNotRunning) return;
  Thread::Join();
  state_.store(kNotRunning);
}

void TimerWorker::RunCallback(std::function<void()>& cb) {
  if (!cb) return;
  try {
    cb();
  } catch (std::exception& e) {
    queue_.nr_failed_callbacks_.fetch_add(1);
    ZLOG_ERR(LogTopic::General, "Timer callback failed. exception={}", e.what());
  } catch (...) {
    queue_.nr_failed_callbacks_.fetch_add(1);
    ZLOG_ERR(LogTopic::General, "Timer callback failed. exception=unknown");
  }
}

void TimerWorker::Run() {
  for (;;) {
    if (IsTerminating()) break;
    auto cb = list_.Deque(0);
    if (!cb) cb = list_.Deque(static_cast<int>(idle_retire_.count()));
    if (cb) {
      RunCallback(*cb);
      continue;
    }
    if (!permanent_) break;
  }
  state_.store(kRetired);
  queue_.DeactivateWorker(this);
}

// ---- TimerQueue

TimerQueue::TimerQueue(unsigned permanent_workers, unsigned worker_count, milliseconds idle_retire, Clock& clock)
    : Thread("timerq"), clock_(clock), work_list_(clock) {
  for (unsigned i = 0; i < worker_count; i++) {
    auto w = std::make_shared<TimerWorker>(*this, work_list_, i, i < permanent_workers, idle_retire);
    workers_[i] = w;
    idle_workers_[i] = w;
  }
  Thread::Start();
}

TimerQueue::~TimerQueue() {
  // Workers still marked running or retired are joined by their destructors.
  idle_workers_.clear();
  workers_.clear();
}

TimerQueue::EntryHandle TimerQueue::Enqueue(milliseconds delay, std::function<void()> callback) {
  EntryHandle h{this, 0, 0};
  {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    h.due_ns = clock_.NowNs() + std::chrono::duration_cast<nanoseconds>(delay).count();
    h.seq = next_seq_++;
    entries_.emplace(std::make_pair(h.due_ns, h.seq), std::move(callback));
  }
  queue_cond_.notify_one();
  return h;
}

void TimerQueue::EnqueuePeriodic(milliseconds first_delay, milliseconds period, std::function<void()> job) {
  auto shared_job = std::make_shared<std::function<void()>>(std::move(job));
  auto step = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weak_step = step;
  // The step holds itself only through the queued copy, so the chain ends
  // when the queue drops its entries.
  *step = [this, shared_job, period, weak_step]() {
    struct Requeue {
      TimerQueue* q;
      milliseconds period;
      std::shared_ptr<std::function<void()>> next;
      ~Requeue() {
        if (next && !q->IsTerminating()) {
          auto n = next;
          q->Enqueue(period, [n]() { (*n)(); });
        }
      }
    } requeue{this, period, weak_step.lock()};
    (*shared_job)();
  };
  Enqueue(first_delay, [step]() { (*step)(); });
}

void TimerQueue::cancel(const EntryHandle& handle) {
  std::function<void()> dropped;
  std::lock_guard<std::mutex> lk(queue_mutex_);
  auto it = entries_.find(std::make_pair(handle.due_ns, handle.seq));
  if (it != entries_.end()) {
    dropped = std::move(it->second);
    entries_.erase(it);
  }
}

bool TimerQueue::RequestWorkers(unsigned count) {
  if (count == 0) return true;
  unsigned started = 0;
  for (auto it = idle_workers_.begin(); it != idle_workers_.end() && started < count;) {
    try {
      it->second->Start();
    } catch (std::exception& e) {
      ZLOG_WARN(LogTopic::General, "Failed to start timer worker {}: {}", it->first, e.what());
      return false;
    }
    it = idle_workers_.erase(it);
    started++;
  }
  return true;
}

void TimerQueue::DeactivateWorker(TimerWorker* worker) {
  std::lock_guard<std::mutex> lk(queue_mutex_);
  auto it = workers_.find(worker->id());
  if (it != workers_.end()) idle_workers_[worker->id()] = it->second;
  // Callbacks may have been handed over while this worker was retiring and
  // every other worker was busy or idle-listed: let the timer thread look
  // again instead of sleeping up to its full wait.
  queue_cond_.notify_one();
}

size_t TimerQueue::NrActiveWorkers() {
  std::lock_guard<std::mutex> lk(queue_mutex_);
  size_t n = 0;
  for (const auto& [id, w] : workers_) {
    if (w->state() == TimerWorker::kRunning) n++;
  }
  return n;
}

void TimerQueue::TerminateSelf() {
  Thread::TerminateSelf();
  {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    queue_cond_.notify_all();
  }
  for (auto& [id, w] : workers_) w->TerminateSelf();
  for (size_t i = 0; i < workers_.size(); i++) work_list_.Enqueue(std::function<void()>());
}

void TimerQueue::Join() {
  if (!joined()) Thread::Join();
  for (auto& [id, w] : workers_) {
    if (w->state() != TimerWorker::kNotRunning) w->Stop();
  }
}

bool TimerQueue::TimedJoin(int) {
  Join();
  return true;
}

void TimerQueue::Run() {
  std::unique_lock<std::mutex> lk(queue_mutex_);
  int64_t wait_limit_ms = 60000;
  for (;;) {
    if (IsTerminating()) return;
    if (!entries_.empty()) {
      int64_t d = entries_.begin()->first.first - clock_.NowNs();
      if (d > 0) {
        // Up to the next whole millisecond, so the next pass finds it due.
        int64_t d_ms = (d + 999999) / 1000000;
        int64_t wait = std::min(d_ms, wait_limit_ms);
        if (wait > 0) clock_.WaitUntil(queue_cond_, lk, clock_.Now() + milliseconds(wait));
      }
    } else if (wait_limit_ms > 0) {
      clock_.WaitUntil(queue_cond_, lk, clock_.Now() + milliseconds(wait_limit_ms));
    }
    size_t waiting = work_list_.WaitingItems();
    if (waiting > 0) {
      wait_limit_ms = RequestWorkers(static_cast<unsigned>(waiting)) ? 60000 : 10;
    } else {
      wait_limit_ms = 60000;
    }
    if (entries_.empty()) continue;
    size_t budget = entries_.size();
    size_t handed = 0;
    bool stopped_early = false;
    while (handed < budget) {
      auto it = entries_.begin();
      if (it->first.first > clock_.NowNs()) {
        stopped_early = true;
        break;
      }
      std::function<void()> cb = std::move(it->second);
      entries_.erase(it);
      work_list_.Enqueue(std::move(cb));
      handed++;
    }
    if (!stopped_early || handed > 0) wait_limit_ms = 0;
  }
}
