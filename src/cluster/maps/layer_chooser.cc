#include "cluster/maps/layer_chooser.h"

#include <stdlib.h>
#include <sys/time.h>

#include <algorithm>

#include "cluster/maps/capacity_pool_type.h"

uint32_t ChooserSeed::FromClock() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(tv.tv_usec);
}

uint32_t ChooserSeed::Draw() {
  uint32_t seen = state_.load(std::memory_order_relaxed);
  for (;;) {
    unsigned int next = seen;
    int value = rand_r(&next);
    if (state_.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return static_cast<uint32_t>(value);
  }
}

namespace layer_chooser {

namespace {

void AppendNew(std::vector<uint16_t>* out, uint16_t id) {
  if (std::find(out->begin(), out->end(), id) == out->end()) out->push_back(id);
}

}  // namespace

void NoPref(ChooserSeed& seed, const Layer& layer, uint32_t n, std::vector<uint16_t>* out) {
  const uint32_t total = static_cast<uint32_t>(layer.size());
  if (total == 0 || n == 0) return;
  const uint32_t c = std::min(n, total);
  const uint32_t step = total / c;
  const uint32_t start = total > 1 ? seed.Draw() % total : 0;
  const std::vector<uint16_t> ascending(layer.begin(), layer.end());
  for (uint32_t k = 0; k < c; k++) {
    const uint32_t lo = k * step;
    const uint32_t hi = k == c - 1 ? total - 1 : lo + step - 1;
    const uint32_t p = lo + seed.Draw() % (hi - lo + 1);
    AppendNew(out, ascending[(start + p) % total]);
  }
}

void WithPref(ChooserSeed& seed, const Layer& layer, uint32_t n, const std::list<uint16_t>& preferred, bool fill,
              std::vector<uint16_t>* out, std::set<uint16_t>* chosen) {
  const uint32_t total = static_cast<uint32_t>(layer.size());
  if (total == 0) return;
  uint32_t wanted = std::min(n, total);
  const std::vector<uint16_t> pref(preferred.begin(), preferred.end());
  const size_t count = pref.size();
  const size_t start = count > 1 ? seed.Draw() % count : 0;
  if (!pref.empty() && wanted > 0) {
    for (size_t i = 0; i < count; i++) {
      const uint16_t id = pref[(start + i) % count];
      if (layer.count(id) != 0 && chosen->insert(id).second) {
        out->push_back(id);
        wanted--;
      }
      if (wanted == 0) break;
    }
  }
  if (wanted == 0 || !fill) return;
  const std::vector<uint16_t> ascending(layer.begin(), layer.end());
  const uint32_t start2 = total > 1 ? seed.Draw() % total : 0;
  for (uint32_t i = 0; i < total && wanted > 0; i++) {
    const uint16_t id = ascending[(start2 + i) % total];
    if (chosen->insert(id).second) {
      out->push_back(id);
      wanted--;
    }
  }
}

void Choose(ChooserSeed& seed, const std::vector<Layer>& layers, uint32_t count, const std::list<uint16_t>* preferred,
            std::vector<uint16_t>* out, uint32_t min_count) {
  if (layers.size() < kNumCapacityPoolTypes) return;
  const Layer& normal = layers[CapacityPoolType_Normal];
  const Layer& low = layers[CapacityPoolType_Low];
  const Layer& emergency = layers[CapacityPoolType_Emergency];
  auto full = [&] { return out->size() >= count; };
  auto missing = [&] { return full() ? 0u : count - static_cast<uint32_t>(out->size()); };

  if (preferred != nullptr && !preferred->empty()) {
    std::set<uint16_t> chosen;
    for (bool fill : {false, true}) {
      WithPref(seed, normal, count, *preferred, fill, out, &chosen);
      if (full()) return;
      WithPref(seed, low, missing(), *preferred, fill, out, &chosen);
      if (full()) return;
      WithPref(seed, emergency, missing(), *preferred, fill, out, &chosen);
      if (!out->empty()) return;
    }
    return;
  }

  if (!normal.empty()) {
    NoPref(seed, normal, count, out);
    if (full() || low.empty()) return;
    NoPref(seed, low, missing(), out);
    return;
  }
  if (!low.empty()) {
    NoPref(seed, low, missing(), out);
    if (full()) return;
  }
  if (out->size() < min_count) NoPref(seed, emergency, missing(), out);
}

}  // namespace layer_chooser
