// The one chooser of the capacity layers, for osds and for node or group ids
// alike: a pseudo-random state advanced by rand_r, and the steps that pick
// ids from one layer or from the four layers in turn. The state is advanced
// atomically, one draw at a time, so choosers under a shared lock may run at
// once; the layers are read by the caller under its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <set>
#include <vector>

class ChooserSeed {
 public:
  explicit ChooserSeed(uint32_t seed) : state_(seed) {}
  // Seeded from the microseconds of the time of day.
  static uint32_t FromClock();

  // One rand_r draw on the state; the value is never negative.
  uint32_t Draw();
  uint32_t get() const { return state_.load(std::memory_order_relaxed); }
  void set(uint32_t seed) { state_.store(seed, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> state_;
};

namespace layer_chooser {

using Layer = std::set<uint16_t>;

// One id from each of min(n, N) equal stretches of the layer rotated to a
// random start: 1 + c draws when the layer holds more than one id, c
// otherwise. An id already in `out` is not appended again.
void NoPref(ChooserSeed& seed, const Layer& layer, uint32_t n, std::vector<uint16_t>* out);

// Up to min(n, N) preferred ids that the layer holds, visited from a random
// start; with `fill`, then the layer's other ids from a random start.
// `chosen` is shared by the passes of one choice.
void WithPref(ChooserSeed& seed, const Layer& layer, uint32_t n, const std::list<uint16_t>& preferred, bool fill,
              std::vector<uint16_t>* out, std::set<uint16_t>* chosen);

// Up to `count` ids, Normal first, never from Abnormal; `layers` holds one
// set per CapacityPoolType. `out` is appended to.
void Choose(ChooserSeed& seed, const std::vector<Layer>& layers, uint32_t count, const std::list<uint16_t>* preferred,
            std::vector<uint16_t>* out, uint32_t min_count);

}  // namespace layer_chooser
