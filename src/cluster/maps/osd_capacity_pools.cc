#include "cluster/maps/osd_capacity_pools.h"

#include <mutex>

OsdCapacityPools::OsdCapacityPools(bool /*dynamic*/, const DynamicPoolLimits& /*space*/,
                                   const DynamicPoolLimits& /*inodes*/)
    : layers_(kNumCapacityPoolTypes), nodeLayers_(kNumCapacityPoolTypes) {}

bool OsdCapacityPools::AddIfNotExists(uint16_t osd, uint32_t node, CapacityPoolType type) {
  if (type >= kNumCapacityPoolTypes) return false;
  std::unique_lock lk(lock_);
  for (const auto& layer : layers_)
    if (layer.count(osd) != 0) return false;
  layers_[type].insert(osd);
  nodeLayers_[type][node].insert(osd);
  osdToNode_[osd] = node;
  return true;
}

void OsdCapacityPools::remove(uint16_t osd) {
  std::unique_lock lk(lock_);
  for (size_t t = 0; t < layers_.size(); t++) {
    if (layers_[t].erase(osd) == 0) continue;
    for (auto it = nodeLayers_[t].begin(); it != nodeLayers_[t].end();) {
      it->second.erase(osd);
      it = it->second.empty() ? nodeLayers_[t].erase(it) : std::next(it);
    }
    break;
  }
  osdToNode_.erase(osd);
}

bool OsdCapacityPools::GetLayerAssignment(uint16_t osd, CapacityPoolType* type) const {
  *type = CapacityPoolType_Emergency;
  std::shared_lock lk(lock_);
  for (size_t t = 0; t < layers_.size(); t++) {
    if (layers_[t].count(osd) != 0) {
      *type = static_cast<CapacityPoolType>(t);
      return true;
    }
  }
  return false;
}

std::vector<std::set<uint16_t>> OsdCapacityPools::GetLayers() const {
  std::shared_lock lk(lock_);
  return layers_;
}

std::vector<OsdCapacityPools::NodeMap> OsdCapacityPools::GetNodeLayers() const {
  std::shared_lock lk(lock_);
  return nodeLayers_;
}

std::map<uint16_t, uint32_t> OsdCapacityPools::GetOsdToNode() const {
  std::shared_lock lk(lock_);
  return osdToNode_;
}

bool OsdCapacityPools::SetLayers(std::vector<std::set<uint16_t>> layers) {
  if (layers.size() != kNumCapacityPoolTypes) return false;
  std::unique_lock lk(lock_);
  layers_.swap(layers);
  return true;
}

bool OsdCapacityPools::SetNodeLayers(std::vector<NodeMap> node_layers) {
  if (node_layers.size() != kNumCapacityPoolTypes) return false;
  std::unique_lock lk(lock_);
  nodeLayers_.swap(node_layers);
  return true;
}

void OsdCapacityPools::SetOsdToNode(std::map<uint16_t, uint32_t> osd_to_node) {
  std::unique_lock lk(lock_);
  osdToNode_.swap(osd_to_node);
}
