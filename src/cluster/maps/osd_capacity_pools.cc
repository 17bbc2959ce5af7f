#include "cluster/maps/osd_capacity_pools.h"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/logger.h"

OsdCapacityPools::OsdCapacityPools(bool dynamic_limits, const DynamicPoolLimits& space,
                                   const DynamicPoolLimits& inodes)
    : dynamicLimits_(dynamic_limits),
      spaceLimits_(space),
      inodeLimits_(inodes),
      layers_(kNumCapacityPoolTypes),
      layersByNode_(kNumCapacityPoolTypes),
      chooserSeed_(ChooserSeed::FromClock()) {}

void OsdCapacityPools::Encode(const OsdCapacityPools* pools, Encoder& enc) {
  // A pool is encoded while other threads may add or remove its osds, so the
  // sections are written under the shared lock rather than trusting the
  // caller to keep the object still.
  std::shared_lock lk(pools->lock_);
  enc % pools->layers_;
  const uint32_t start = enc.length();
  char* const buf = enc.buffer();
  const uint32_t capacity = enc.capacity();
  enc % uint32_t{0} % uint32_t{0};
  for (const NodeMap& nodes : pools->layersByNode_) enc % nodes;
  if (buf != nullptr) {
    const uint32_t size = enc.length() - start;
    const uint32_t count = static_cast<uint32_t>(pools->layersByNode_.size());
    if (static_cast<uint64_t>(start) + 4 <= capacity) std::memcpy(buf + start, &size, 4);
    if (static_cast<uint64_t>(start) + 8 <= capacity) std::memcpy(buf + start + 4, &count, 4);
  }
  enc % pools->osdNodes_;
}

void OsdCapacityPools::Decode(Decoder& dec, Record* out) {
  dec % out->layers;
  if (dec.Ok() && out->layers.size() != kNumCapacityPoolTypes) dec.Fail();
  dec % out->layers_by_node;
  if (dec.Ok() && out->layers_by_node.size() != kNumCapacityPoolTypes) dec.Fail();
  dec % out->osd_nodes;
}

void OsdCapacityPools::SetFromRecord(Record&& record) {
  if (record.layers.size() != kNumCapacityPoolTypes || record.layers_by_node.size() != kNumCapacityPoolTypes) {
    ZLOG_ERR(LogTopic::General, "Refused osd capacity layers, not one per layer. layers={} grouped={}",
             record.layers.size(), record.layers_by_node.size());
    return;
  }
  std::unique_lock lk(lock_);
  layers_.swap(record.layers);
  layersByNode_.swap(record.layers_by_node);
  osdNodes_.swap(record.osd_nodes);
}

uint32_t OsdCapacityPools::GetNodeIDFromOsdID(uint16_t osd, const OsdNodes& osd_nodes) {
  auto it = osd_nodes.find(osd);
  return it == osd_nodes.end() ? 0 : it->second;
}

const char* OsdCapacityPools::LayerTypeToStr(CapacityPoolType type) {
  switch (type) {
    case CapacityPoolType_Normal: return "Normal";
    case CapacityPoolType_Low: return "Low";
    case CapacityPoolType_Emergency: return "Emergency";
    case CapacityPoolType_Abnormal: return "Abnormal";
  }
  return "Unknown/Invalid";
}

void OsdCapacityPools::GroupOsdsByNode(const std::vector<Layer>& layers, const OsdNodes& osd_nodes,
                                       std::vector<NodeMap>& out) {
  const size_t n = std::min(layers.size(), out.size());
  for (size_t t = 0; t < n; t++)
    for (uint16_t osd : layers[t]) {
      const uint32_t node = GetNodeIDFromOsdID(osd, osd_nodes);
      if (node != 0) out[t][node].insert(osd);
    }
}

int OsdCapacityPools::FindLayerUnlocked(uint16_t osd) const {
  for (size_t t = 0; t < layers_.size(); t++)
    if (layers_[t].count(osd) != 0) return static_cast<int>(t);
  return -1;
}

bool OsdCapacityPools::AddIfNotExists(uint16_t osd, uint32_t node_id, CapacityPoolType layer) {
  if (layer >= kNumCapacityPoolTypes) return false;
  {
    std::shared_lock lk(lock_);
    if (FindLayerUnlocked(osd) >= 0 && GetNodeIDFromOsdID(osd, osdNodes_) == node_id) return false;
  }
  std::unique_lock lk(lock_);
  CapacityPoolType target = layer;
  const int held = FindLayerUnlocked(osd);
  if (held >= 0) {
    if (GetNodeIDFromOsdID(osd, osdNodes_) == node_id) return false;
    target = static_cast<CapacityPoolType>(held);
  }
  AddOrUpdUnlocked(osd, node_id, target);
  return true;
}

bool OsdCapacityPools::AddOrUpd(uint16_t osd, uint32_t node_id, CapacityPoolType layer) {
  if (layer >= kNumCapacityPoolTypes) return false;
  std::unique_lock lk(lock_);
  return AddOrUpdUnlocked(osd, node_id, layer);
}

bool OsdCapacityPools::AddOrUpdUnlocked(uint16_t osd, uint32_t node_id, CapacityPoolType layer) {
  if (layer >= kNumCapacityPoolTypes) return false;
  const bool new_in_layer = layers_[layer].insert(osd).second;
  const bool new_in_node = layersByNode_[layer][node_id].insert(osd).second;
  const bool changed = new_in_layer || new_in_node;
  if (changed) RmFromOthersUnlocked(osd, GetNodeIDFromOsdID(osd, osdNodes_), layer);
  osdNodes_[osd] = node_id;
  return changed;
}

void OsdCapacityPools::RmFromOthersUnlocked(uint16_t osd, uint32_t node_id, CapacityPoolType keep) {
  for (size_t t = 0; t < layers_.size(); t++) {
    if (t == keep) continue;
    if (layers_[t].erase(osd) == 0) continue;
    if (node_id != 0) layersByNode_[t][node_id].erase(osd);
    return;
  }
}

void OsdCapacityPools::remove(uint16_t osd) {
  std::unique_lock lk(lock_);
  const int t = FindLayerUnlocked(osd);
  if (t < 0) return;
  layers_[t].erase(osd);
  const uint32_t node = GetNodeIDFromOsdID(osd, osdNodes_);
  if (node == 0) return;
  auto it = layersByNode_[t].find(node);
  if (it == layersByNode_[t].end()) return;
  it->second.erase(osd);
  if (it->second.empty()) layersByNode_[t].erase(it);
}

bool OsdCapacityPools::GetLayerAssignment(uint16_t osd, CapacityPoolType* layer) const {
  *layer = CapacityPoolType_Emergency;
  std::shared_lock lk(lock_);
  const int t = FindLayerUnlocked(osd);
  if (t < 0) return false;
  *layer = static_cast<CapacityPoolType>(t);
  return true;
}

void OsdCapacityPools::SyncLayersFromLists(const std::vector<std::list<uint16_t>>& lists, OsdNodes& osd_nodes) {
  if (lists.size() < kNumCapacityPoolTypes) {
    ZLOG_ERR(LogTopic::General, "Refused osd capacity layers, fewer lists than layers. list_count={}",
             lists.size());
    return;
  }
  std::vector<Layer> fresh(kNumCapacityPoolTypes);
  for (size_t t = 0; t < kNumCapacityPoolTypes; t++) fresh[t].insert(lists[t].begin(), lists[t].end());
  std::vector<NodeMap> grouping(kNumCapacityPoolTypes);
  GroupOsdsByNode(fresh, osd_nodes, grouping);
  {
    std::unique_lock lk(lock_);
    layers_.swap(fresh);
    layersByNode_.swap(grouping);
    osdNodes_.swap(osd_nodes);
  }
  // The old contents are dropped outside the lock.
  osd_nodes.clear();
}

std::vector<std::list<uint16_t>> OsdCapacityPools::getPoolsAsLists() const {
  std::shared_lock lk(lock_);
  std::vector<std::list<uint16_t>> out;
  for (const Layer& layer : layers_) out.emplace_back(layer.begin(), layer.end());
  return out;
}

std::vector<OsdCapacityPools::Layer> OsdCapacityPools::GetLayers() const {
  std::shared_lock lk(lock_);
  return layers_;
}

std::vector<OsdCapacityPools::NodeMap> OsdCapacityPools::GetNodeLayers() const {
  std::shared_lock lk(lock_);
  return layersByNode_;
}

OsdCapacityPools::OsdNodes OsdCapacityPools::GetOsdToNode() const {
  std::shared_lock lk(lock_);
  return osdNodes_;
}

void OsdCapacityPools::UpdateCapacityPoolsLimitUnlocked(const DynamicPoolLimits& space,
                                                        const DynamicPoolLimits& inodes) {
  spaceLimits_ = space;
  inodeLimits_ = inodes;
  dynamicLimits_ = false;
}

std::string OsdCapacityPools::GetStateAsStr() const {
  std::shared_lock lk(lock_);
  std::string s;
  s += fmt::format(" lastRoundRobinOsd: {}\n", lastRoundRobinOsd_);
  s += fmt::format(" lowSpace: {}\n", spaceLimits_.lowLimit);
  s += fmt::format(" emergencySpace: {}\n", spaceLimits_.emergencyLimit);
  s += fmt::format(" lowInodes: {}\n", inodeLimits_.lowLimit);
  s += fmt::format(" emergencyInodes: {}\n", inodeLimits_.emergencyLimit);
  s += fmt::format(" dynamicLimits: {}\n", dynamicLimits_ ? "on" : "off");
  if (dynamicLimits_) {
    s += fmt::format("  normalSpaceSpreadThreshold: {}\n", spaceLimits_.normalSpreadThreshold);
    s += fmt::format("  lowSpaceSpreadThreshold: {}\n", spaceLimits_.lowSpreadThreshold);
    s += fmt::format("  lowSpaceDynamicLimit: {}\n", spaceLimits_.lowDynamicLimit);
    s += fmt::format("  emergencySpaceDynamicLimit: {}\n", spaceLimits_.emergencyDynamicLimit);
    s += fmt::format("  normalInodesSpreadThreshold: {}\n", inodeLimits_.normalSpreadThreshold);
    s += fmt::format("  lowInodesSpreadThreshold: {}\n", inodeLimits_.lowSpreadThreshold);
    s += fmt::format("  lowInodesDynamicLimit: {}\n", inodeLimits_.lowDynamicLimit);
    s += fmt::format("  emergencyInodesDynamicLimit: {}\n", inodeLimits_.emergencyDynamicLimit);
  }
  s += "\n";
  for (size_t t = 0; t < layers_.size(); t++) {
    s += fmt::format(" pool {}:\n", LayerTypeToStr(static_cast<CapacityPoolType>(t)));
    s += "  plain pool contents:\n   ";
    for (uint16_t osd : layers_[t]) s += fmt::format("{} ", osd);
    s += "\n  grouped pool contents:\n";
    for (const auto& [node, osds] : layersByNode_[t]) {
      s += fmt::format("   nodeID: {}\n    ", node);
      for (uint16_t osd : osds) s += fmt::format("{} ", osd);
      s += "\n";
    }
    s += "\n";
  }
  return s;
}

void OsdCapacityPools::ChooseOsds(uint32_t count, const std::list<uint16_t>* preferred, std::vector<uint16_t>* out,
                                  uint32_t min_count) {
  std::shared_lock lk(lock_);
  layer_chooser::Choose(chooserSeed_, layers_, count, preferred, out, min_count);
}

void OsdCapacityPools::ChooseOssNodesNoPref(const Layer& layer, uint32_t n, std::vector<uint16_t>* out) {
  layer_chooser::NoPref(chooserSeed_, layer, n, out);
}

void OsdCapacityPools::ChooseOssNodesWithPref(const Layer& layer, uint32_t n, const std::list<uint16_t>& preferred,
                                              bool fill, std::vector<uint16_t>* out, std::set<uint16_t>* chosen) {
  layer_chooser::WithPref(chooserSeed_, layer, n, preferred, fill, out, chosen);
}
