// A bounded first-in-first-out queue between the producers of a resync job
// (the job thread, the gather slaves) and its consumers (the sync slaves).
// Owned by the job; any thread may call anything. Producers wait while the
// queue holds more than `capacity` items and consumers while it is empty,
// each wait a timed step on the monotonic clock, so a thread asked to stop
// sees it within one step even though nothing signals the queue. Lock order:
// the queue's mutex, then the producer's or consumer's own thread mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.h"
#include "common/thread.h"

template <class T>
class ManyWriteManyReadQueue {
 public:
  static constexpr uint32_t kCapacity = 50000;
  static constexpr uint32_t kWaitStepMs = 1000;

  explicit ManyWriteManyReadQueue(uint32_t capacity = kCapacity, uint32_t add_wait_ms = kWaitStepMs,
                                  uint32_t take_wait_ms = kWaitStepMs, Clock* clock = &Clock::Steady())
      : capacity_(capacity), add_wait_ms_(add_wait_ms), take_wait_ms_(take_wait_ms), clock_(clock) {}
  ManyWriteManyReadQueue(const ManyWriteManyReadQueue&) = delete;
  ManyWriteManyReadQueue& operator=(const ManyWriteManyReadQueue&) = delete;

  // Appends `item`; while more than `capacity` items are held, waits step by
  // step unless `producer` (when given) is terminating. A wait that is given
  // up still appends, so the count may pass capacity + 1.
  void Add(T item, Thread* producer) {
    AddWhen(std::move(item), [producer] { return producer != nullptr && producer->IsTerminating(); });
  }
  // The same with an abort predicate; an empty one never ends a wait.
  void Add(T item, std::function<bool()> abort) {
    AddWhen(std::move(item), [&abort] { return abort && abort(); });
  }

  // Puts `item` before every queued item, whatever the count; wakes one
  // consumer.
  void AddFront(T item) {
    std::lock_guard lk(mutex_);
    items_.push_front(std::move(item));
    not_empty_.notify_one();
  }

  // The front item. On an empty queue waits step by step; a terminating
  // consumer gets nothing once the queue is empty (but an item when one is
  // queued). A null consumer waits until an item comes.
  std::optional<T> Take(Thread* consumer) {
    std::unique_lock lk(mutex_);
    while (items_.empty()) {
      if (consumer != nullptr && consumer->IsTerminating()) return std::nullopt;
      clock_->WaitUntil(not_empty_, lk, clock_->Now() + std::chrono::milliseconds(take_wait_ms_));
    }
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_all();
    return out;
  }

  uint32_t Size() {
    std::lock_guard lk(mutex_);
    return static_cast<uint32_t>(items_.size());
  }

  // Wakes every waiter so it tests its thread's terminate request now
  // rather than at the end of its step.
  void WakeAll() {
    std::lock_guard lk(mutex_);
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // Drops every queued item (a job does so when a run begins) and wakes the
  // producers.
  void Clear() {
    std::lock_guard lk(mutex_);
    items_.clear();
    not_full_.notify_all();
  }

 private:
  template <class Abort>
  void AddWhen(T item, Abort&& aborted) {
    std::unique_lock lk(mutex_);
    while (items_.size() > capacity_) {
      if (aborted()) break;
      clock_->WaitUntil(not_full_, lk, clock_->Now() + std::chrono::milliseconds(add_wait_ms_));
    }
    items_.push_back(std::move(item));
    not_empty_.notify_all();
  }

  const uint32_t capacity_;
  const uint32_t add_wait_ms_;
  const uint32_t take_wait_ms_;
  Clock* const clock_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
};
