// The absolute paths of the subtrees that a resync job hands to its gather
// ("treewalk") slaves: added by the job thread while it walks the top of the
// tree, fetched by the slaves. Owned by the job; any thread may call. At
// most 5000 paths wait before an adder waits, in steps of 3 s on the
// monotonic clock, so a terminating adder or fetcher notices within a step.
// The erasure-coded job uses the same class.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "common/clock.h"

class Thread;

class MirrorResyncerGatherSlaveWorkQueue {
 public:
  static constexpr size_t kLimit = 5000;
  static constexpr int kWaitStepMs = 3000;

  explicit MirrorResyncerGatherSlaveWorkQueue(Clock* clock = &Clock::Steady()) : clock_(clock) {}
  MirrorResyncerGatherSlaveWorkQueue(const MirrorResyncerGatherSlaveWorkQueue&) = delete;
  MirrorResyncerGatherSlaveWorkQueue& operator=(const MirrorResyncerGatherSlaveWorkQueue&) = delete;

  // Appends `path`; while more than kLimit are queued waits step by step
  // unless `producer` (when given) is terminating, then appends anyway.
  void add(const std::string& path, Thread* producer);
  // The oldest path; "" once `consumer` (when given) is terminating and
  // nothing is queued.
  std::string fetch(Thread* consumer);
  size_t Size();
  // Wakes every waiter so it tests its thread's terminate request now.
  void WakeAll();
  void Clear();

 private:
  Clock* const clock_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::list<std::string> paths_;
  size_t count_ = 0;
};

using ECResyncerGatherSlaveWorkQueue = MirrorResyncerGatherSlaveWorkQueue;
