// One-shot callbacks after a delay. A TimerQueue is the "timerq" thread that
// keeps pending callbacks ordered by due time and hands due ones to a small
// pool of "timerw<N>" TimerWorkers, started on demand and (unless permanent)
// retired after an idle spell. Enqueue, cancel and EnqueuePeriodic may be
// called from any thread, also from inside a callback. The owner calls
// TerminateSelf, then Join, then destroys the queue. Due times and the
// workers' idle spells run on the queue's Clock (tests move a manual one).
// Lock order: `queue_mutex_`, then the work list's mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.h"
#include "common/thread.h"

class TimerQueue;

// Due callbacks waiting for a worker.
class TimerWorkList {
 public:
  explicit TimerWorkList(Clock& clock) : clock_(clock) {}
  void Enqueue(std::function<void()> callback);
  // Waits once, up to `ms` (0: no wait), when empty; nothing if still empty.
  std::optional<std::function<void()>> Deque(int ms);
  size_t WaitingItems();

 private:
  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> items_;
};

class TimerWorker : public Thread {
 public:
  enum State : int { kNotRunning = 0, kRunning = 1, kRetired = 2 };

  TimerWorker(TimerQueue& queue, TimerWorkList& list, unsigned id, bool permanent,
              std::chrono::milliseconds idle_retire);
  ~TimerWorker() override;

  // Joins a retired thread first; throws what Thread::Start throws.
  void Start();
  void Stop();
  int state() const { return state_.load(); }
  void set_state(State s) { state_.store(s); }
  unsigned id() const { return id_; }
  bool permanent() const { return permanent_; }

 protected:
  void Run() override;

 private:
  void RunCallback(std::function<void()>& cb);

  TimerQueue& queue_;
  TimerWorkList& list_;
  const bool permanent_;
  const unsigned id_;
  const std::chrono::milliseconds idle_retire_;
  std::atomic<int> state_{kNotRunning};
};

class TimerQueue final : public Thread {
 public:
  struct EntryHandle {
    TimerQueue* queue;
    int64_t due_ns;
    uint64_t seq;
  };

  // Starts the timer thread; workers start when callbacks wait. A worker
  // whose number is below `permanent_workers` never retires; the others
  // retire after `idle_retire` without work.
  TimerQueue(unsigned permanent_workers, unsigned worker_count,
             std::chrono::milliseconds idle_retire = std::chrono::milliseconds(10000),
             Clock& clock = Clock::Steady());
  ~TimerQueue() override;

  EntryHandle Enqueue(std::chrono::milliseconds delay, std::function<void()> callback);
  // Runs `job` after `first_delay`, then again `period` after the end of each
  // run, until the queue stops. The next run is queued even when `job` throws.
  void EnqueuePeriodic(std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
                       std::function<void()> job);
  // Removes a pending entry; a callback already handed to a worker runs anyway.
  void cancel(const EntryHandle& handle);

  void Join() override;
  bool TimedJoin(int ms) override;
  void TerminateSelf() override;

  // Callbacks that threw; each was logged and the worker went on.
  uint64_t nr_failed_callbacks() const { return nr_failed_callbacks_.load(); }
  // Numbers of the workers whose thread is started and not retired.
  size_t NrActiveWorkers();

 protected:
  void Run() override;

 private:
  friend class TimerWorker;
  bool RequestWorkers(unsigned count);
  void DeactivateWorker(TimerWorker* worker);

  Clock& clock_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cond_;
  uint64_t next_seq_ = 0;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> entries_;
  TimerWorkList work_list_;
  std::map<unsigned, std::shared_ptr<TimerWorker>> workers_;
  std::map<unsigned, std::shared_ptr<TimerWorker>> idle_workers_;
  std::atomic<uint64_t> nr_failed_callbacks_{0};
};
