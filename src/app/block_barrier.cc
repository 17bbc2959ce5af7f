#include "app/block_barrier.h"

#include <atomic>
#include <chrono>

BarrierEnd WaitBarrier(const std::shared_ptr<BlockBarrier>& state, uint32_t posted,
                       const std::function<bool()>& stop) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(state->mutex);
      if (state->done >= posted) return BarrierEnd::kComplete;
      state->cond.wait_for(lk, std::chrono::milliseconds(100));
      if (state->done >= posted) return BarrierEnd::kComplete;
    }
    if (stop()) return BarrierEnd::kStopped;
    if (state.use_count() == 1) {
      // A marker that ran drops its reference too, right after counting, so
      // the last markers may have run since the count was read above. Only a
      // count that is still short means one of them went away unrun. The
      // fence pairs with the release of the markers' reference drops.
      std::atomic_thread_fence(std::memory_order_acquire);
      std::lock_guard<std::mutex> lk(state->mutex);
      return state->done >= posted ? BarrierEnd::kComplete : BarrierEnd::kMarkersGone;
    }
  }
}
