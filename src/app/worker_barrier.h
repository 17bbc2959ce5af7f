// Barriers over the running workers: a caller posts a marker to each chosen
// worker and waits until each ran it, so that every request those workers
// had begun is finished (block and osd barriers after a change of blocked
// links or of an osd's state; the resync barrier of an osd). Owned by the App
// over its worker pools; any thread may run a barrier, a worker too.
// Initiators of block barriers go one at a time under `mutex_`; a thread that
// waits to initiate, or waits in its own barrier, runs no request and is
// parked, and counts as passed in another barrier.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "app/block_barrier.h"

class Thread;
class Worker;
class WorkerPools;

class WorkerBarrier {
 public:
  // `stopping`: true once the daemon stops; it ends every wait.
  WorkerBarrier(WorkerPools& pools, std::function<bool()> stopping)
      : pools_(pools), stopping_(std::move(stopping)) {}

  // Every worker of the normal lists but the caller; logged.
  void BlockAll();
  // The workers whose queue belongs to `osd` (osd 0: those without a work
  // record too), the unlink workers excepted; logged.
  void BlockOsd(uint16_t osd);
  // The workers of the osd's queues, once the workers run; returns at once
  // before the start and ends when they are joined; logged.
  void Resync(uint16_t osd);

  // The block barriers' common part: waits its turn (parked meanwhile),
  // posts a marker to each worker `select` picks and waits until each ran
  // its marker or is parked in a barrier itself. kMarkersGone only with
  // `markers_gone_ends`.
  BarrierEnd Run(const std::function<bool(Worker*)>& select, bool markers_gone_ends);

 private:
  WorkerPools& pools_;
  std::function<bool()> stopping_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool running_ = false;
  std::multiset<const Thread*> parked_;
};
