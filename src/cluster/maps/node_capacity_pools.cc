#include "cluster/maps/node_capacity_pools.h"

#include <mutex>

#include <fmt/format.h>

#include "common/logger.h"

NodeCapacityPools::NodeCapacityPools(bool dynamic, const DynamicPoolLimits& space,
                                     const DynamicPoolLimits& inodes)
    : dynamic_(dynamic),
      space_(space),
      inodes_(inodes),
      layers_(kNumCapacityPoolTypes),
      randomState_(ChooserSeed::FromClock()) {}

bool NodeCapacityPools::AddIfNotExists(uint16_t id, CapacityPoolType type) {
  if (type >= kNumCapacityPoolTypes) return false;
  {
    std::shared_lock lk(lock_);
    for (const auto& layer : layers_)
      if (layer.count(id) != 0) return false;
  }
  std::unique_lock lk(lock_);
  for (const auto& layer : layers_)
    if (layer.count(id) != 0) return false;
  layers_[type].insert(id);
  return true;
}

void NodeCapacityPools::remove(uint16_t id) {
  std::unique_lock lk(lock_);
  for (auto& layer : layers_)
    if (layer.erase(id) != 0) return;
}

bool NodeCapacityPools::AddOrUpd(uint16_t id, CapacityPoolType type) {
  if (type >= kNumCapacityPoolTypes) return false;
  std::unique_lock lk(lock_);
  if (!layers_[type].insert(id).second) return false;
  RmFromOthersUnlocked(id, type);
  return true;
}

void NodeCapacityPools::RmFromOthersUnlocked(uint16_t id, CapacityPoolType keep) {
  for (size_t t = 0; t < layers_.size(); t++) {
    if (t == keep) continue;
    if (layers_[t].erase(id) != 0) return;
  }
}

bool NodeCapacityPools::GetLayerAssignment(uint16_t id, CapacityPoolType* type) const {
  *type = CapacityPoolType_Emergency;
  std::shared_lock lk(lock_);
  for (size_t t = 0; t < layers_.size(); t++) {
    if (layers_[t].count(id) != 0) {
      *type = static_cast<CapacityPoolType>(t);
      return true;
    }
  }
  return false;
}

void NodeCapacityPools::SyncLayersFromLists(const std::vector<std::list<uint16_t>>& lists, bool refuse_empty) {
  if (lists.size() != kNumCapacityPoolTypes) {
    ZLOG_ERR(LogTopic::General, "Refused capacity layers, not one list per layer. list_count={}", lists.size());
    return;
  }
  std::vector<std::set<uint16_t>> fresh(kNumCapacityPoolTypes);
  bool all_empty = true;
  for (size_t t = 0; t < kNumCapacityPoolTypes; t++) {
    fresh[t].insert(lists[t].begin(), lists[t].end());
    all_empty = all_empty && fresh[t].empty();
  }
  if (all_empty && refuse_empty) {
    ZLOG_INFO(LogTopic::General, "CapacityPool can't be empty unless mgr is restarting or mds is initializing");
    return;
  }
  std::unique_lock lk(lock_);
  layers_.swap(fresh);
  lk.unlock();
}

bool NodeCapacityPools::syncPoolsFromSets(std::vector<std::set<uint16_t>>& sets) {
  if (sets.size() != kNumCapacityPoolTypes) return false;
  std::unique_lock lk(lock_);
  layers_.swap(sets);
  return true;
}

std::vector<std::list<uint16_t>> NodeCapacityPools::getPoolsAsLists() const {
  std::shared_lock lk(lock_);
  std::vector<std::list<uint16_t>> out;
  for (const auto& layer : layers_) out.emplace_back(layer.begin(), layer.end());
  return out;
}

std::vector<std::set<uint16_t>> NodeCapacityPools::getPoolsAsSets() const {
  std::shared_lock lk(lock_);
  return layers_;
}

void NodeCapacityPools::UpdateNodeCapacityPools(bool dynamic, const DynamicPoolLimits& space,
                                                const DynamicPoolLimits& inodes) {
  std::unique_lock lk(lock_);
  dynamic_ = dynamic;
  space_ = space;
  inodes_ = inodes;
}

const char* NodeCapacityPools::LayerTypeToStr(CapacityPoolType type) {
  switch (type) {
    case CapacityPoolType_Normal: return "Normal";
    case CapacityPoolType_Low: return "Low";
    case CapacityPoolType_Emergency: return "Emergency";
    case CapacityPoolType_Abnormal: return "Abnormal";
  }
  return "Unknown/Invalid";
}

std::string NodeCapacityPools::GetStateAsStr() const {
  std::shared_lock lk(lock_);
  std::string s;
  s += fmt::format(" lastRoundRobinOsd: {}\n", lastRoundRobinId_);
  s += fmt::format(" lowSpace: {}\n", space_.lowLimit);
  s += fmt::format(" emergencySpace: {}\n", space_.emergencyLimit);
  s += fmt::format(" lowInodes: {}\n", inodes_.lowLimit);
  s += fmt::format(" emergencyInodes: {}\n", inodes_.emergencyLimit);
  s += fmt::format(" dynamicLimits: {}\n", dynamic_ ? "on" : "off");
  if (dynamic_) {
    s += fmt::format("  normalSpaceSpreadThreshold: {}\n", space_.normalSpreadThreshold);
    s += fmt::format("  lowSpaceSpreadThreshold: {}\n", space_.lowSpreadThreshold);
    s += fmt::format("  lowSpaceDynamicLimit: {}\n", space_.lowDynamicLimit);
    s += fmt::format("  emergencySpaceDynamicLimit: {}\n", space_.emergencyDynamicLimit);
    s += fmt::format("  normalInodesSpreadThreshold: {}\n", inodes_.normalSpreadThreshold);
    s += fmt::format("  lowInodesSpreadThreshold: {}\n", inodes_.lowSpreadThreshold);
    s += fmt::format("  lowInodesDynamicLimit: {}\n", inodes_.lowDynamicLimit);
    s += fmt::format("  emergencyInodesDynamicLimit: {}\n", inodes_.emergencyDynamicLimit);
  }
  s += "\n";
  for (size_t t = 0; t < layers_.size(); t++) {
    s += fmt::format(" pool {}:\n", LayerTypeToStr(static_cast<CapacityPoolType>(t)));
    for (uint16_t id : layers_[t]) s += fmt::format("  {}", id);
    s += "\n";
  }
  return s;
}

void NodeCapacityPools::ChooseOsds(uint32_t count, const std::list<uint16_t>* preferred,
                                   std::vector<uint16_t>* chosen, uint32_t min_count) {
  std::shared_lock lk(lock_);
  layer_chooser::Choose(randomState_, layers_, count, preferred, chosen, min_count);
}
