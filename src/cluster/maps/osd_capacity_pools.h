// Capacity layers of osds that also remember each osd's node: four layer sets,
// per layer the osds grouped by node, and the node of each osd. Held by a pool
// (shared). Any thread; one reader/writer lock, taken after the pool's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <vector>

#include "cluster/maps/capacity_pool_type.h"

class OsdCapacityPools {
 public:
  using NodeMap = std::map<uint32_t, std::set<uint16_t>>;

  // The same arguments as NodeCapacityPools; no operation on osd layers
  // reads the dynamic limits, so they are not kept.
  OsdCapacityPools(bool dynamic, const DynamicPoolLimits& space, const DynamicPoolLimits& inodes);

  // Puts the osd with its node into `type` unless a layer holds it.
  bool AddIfNotExists(uint16_t osd, uint32_t node, CapacityPoolType type);
  // Takes the osd out of whichever layer holds it, with its node entries.
  void remove(uint16_t osd);
  bool GetLayerAssignment(uint16_t osd, CapacityPoolType* type) const;

  std::vector<std::set<uint16_t>> GetLayers() const;
  std::vector<NodeMap> GetNodeLayers() const;
  std::map<uint16_t, uint32_t> GetOsdToNode() const;
  // Replacements for the pool record's decoder; each needs exactly four
  // layers and answers false (nothing changed) otherwise.
  bool SetLayers(std::vector<std::set<uint16_t>> layers);
  bool SetNodeLayers(std::vector<NodeMap> node_layers);
  void SetOsdToNode(std::map<uint16_t, uint32_t> osd_to_node);

 private:
  mutable std::shared_mutex lock_;
  std::vector<std::set<uint16_t>> layers_;
  std::vector<NodeMap> nodeLayers_;
  std::map<uint16_t, uint32_t> osdToNode_;
};
