// Sorts u16 ids (groups or nodes) into the four capacity layers. Held by a
// pool (shared) for each of its group kinds. Any thread; one reader/writer
// lock, taken after the owning pool's mutex and never held across a call out.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cluster/maps/capacity_pool_type.h"
#include "cluster/maps/layer_chooser.h"

class NodeCapacityPools {
 public:
  NodeCapacityPools(bool dynamic, const DynamicPoolLimits& space, const DynamicPoolLimits& inodes);

  // Adds to `type` unless some layer holds the id; true when added.
  bool AddIfNotExists(uint16_t id, CapacityPoolType type);
  // Takes the id out of the first layer, in type order, that holds it.
  void remove(uint16_t id);
  // Puts the id into `type`, out of the first other layer; true when it was
  // newly put into `type`.
  bool AddOrUpd(uint16_t id, CapacityPoolType type);
  // Caller holds the lock exclusively.
  void RmFromOthersUnlocked(uint16_t id, CapacityPoolType keep);
  // `type` is Emergency when no layer holds the id (answer false).
  bool GetLayerAssignment(uint16_t id, CapacityPoolType* type) const;

  // Replaces the layers from exactly four lists; another count is refused
  // (ERR line, layers kept). With `refuse_empty`, four empty lists keep the
  // former layers too.
  void SyncLayersFromLists(const std::vector<std::list<uint16_t>>& lists, bool refuse_empty);
  // Swaps four sets in; the caller gets the former layers back. Another count
  // is refused (the caller's vector stays as it was, false).
  bool syncPoolsFromSets(std::vector<std::set<uint16_t>>& sets);
  std::vector<std::list<uint16_t>> getPoolsAsLists() const;
  std::vector<std::set<uint16_t>> getPoolsAsSets() const;

  void UpdateNodeCapacityPools(bool dynamic, const DynamicPoolLimits& space, const DynamicPoolLimits& inodes);
  static const char* LayerTypeToStr(CapacityPoolType type);
  std::string GetStateAsStr() const;

  // Chooses up to `count` distinct ids into `chosen`; never from Abnormal.
  // The chooser is the one OsdCapacityPools uses (layer_chooser.h).
  void ChooseOsds(uint32_t count, const std::list<uint16_t>* preferred, std::vector<uint16_t>* chosen,
                  uint32_t min_count);

  uint32_t chooserSeed() const { return randomState_.get(); }
  void SetChooserSeed(uint32_t seed) { randomState_.set(seed); }

 private:

  mutable std::shared_mutex lock_;
  bool dynamic_;
  DynamicPoolLimits space_;
  DynamicPoolLimits inodes_;
  std::vector<std::set<uint16_t>> layers_;
  ChooserSeed randomState_;
  uint16_t lastRoundRobinId_ = 0;
};
