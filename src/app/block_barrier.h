// Shared state of one worker barrier and the caller's wait on it. The caller
// creates the state and hands one reference to each marker it posts; markers
// count themselves under `mutex` from worker threads, the caller alone waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

class Thread;

struct BlockBarrier {
  std::mutex mutex;
  std::condition_variable cond;
  uint32_t done = 0;
  // The workers whose marker has not run yet (block barriers only).
  std::multiset<const Thread*> pending;
};

enum class BarrierEnd { kComplete, kStopped, kMarkersGone };

// Waits until `posted` markers ran. `stop` is asked after every wake-up that
// does not complete the barrier; true ends the wait. A marker that was
// destroyed without running (its worker went away) drops its reference, so
// when the caller's is the last one and the count is still short, the barrier
// can never complete and the wait ends.
BarrierEnd WaitBarrier(const std::shared_ptr<BlockBarrier>& state, uint32_t posted,
                       const std::function<bool()>& stop);
