#include "cluster/maps/osd_mapper.h"

#include <mutex>

#include "cluster/maps/osd_quota_stores.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/pool_store.h"
#include "common/logger.h"

OsdMapper::OsdMapper(std::shared_ptr<etcd::ETCDClient> client) : client_(std::move(client)) {}

void OsdMapper::AttachStateStore(OsdStateStore* store) {
  std::unique_lock lk(lock_);
  stateStore_ = store;
}

void OsdMapper::AttachPoolStore(PoolStore* store) {
  std::unique_lock lk(lock_);
  poolStore_ = store;
}

void OsdMapper::AttachQuotaStores(OsdQuotaStores* stores) {
  std::unique_lock lk(lock_);
  quotaStores_ = stores;
}

std::pair<ZarnErr, bool> OsdMapper::MapOsd(uint16_t osd, uint32_t node, uint16_t pool, bool* existed) {
  std::unique_lock lk(lock_);
  auto [it, inserted] = osdToNode_.insert_or_assign(osd, node);
  if (!inserted) {
    if (existed != nullptr) *existed = true;
    changed_ = true;
    return {ZarnErr_OK, false};
  }
  if (existed != nullptr) *existed = false;
  if (poolStore_ != nullptr) {
    ZarnErr err = poolStore_->AddOsd(osd, node, pool, true);
    if (err != ZarnErr_OK) {
      osdToNode_.erase(it);
      return {err, false};
    }
  }
  if (stateStore_ != nullptr)
    stateStore_->AddIfNotExists(osd, CombinedOsdState(OsdReachState_Pend, OsdConsistencyState_Clean));
  // Without a store every quota-checked write to the osd would be refused.
  if (quotaStores_ != nullptr) quotaStores_->AddStore(osd, false);
  changed_ = true;
  return {ZarnErr_OK, true};
}

void OsdMapper::rmFromStoresUnlocked(uint16_t osd) {
  if (auto it = capacities_.find(osd); it != capacities_.end()) {
    capacityTotal_ -= it->second;
    capacities_.erase(it);
  }
  if (poolStore_ != nullptr) poolStore_->RmOsd(osd);
  if (stateStore_ != nullptr) stateStore_->RmOsd(osd);
  if (quotaStores_ != nullptr) quotaStores_->RemoveStore(osd);
}

bool OsdMapper::UnmapOsd(uint16_t osd) {
  std::unique_lock lk(lock_);
  if (osdToNode_.erase(osd) == 0) return false;
  rmFromStoresUnlocked(osd);
  changed_ = true;
  return true;
}

bool OsdMapper::UnmapByNodeID(uint32_t node) {
  std::unique_lock lk(lock_);
  bool removed = false;
  for (auto it = osdToNode_.begin(); it != osdToNode_.end();) {
    if (it->second != node) {
      ++it;
      continue;
    }
    uint16_t osd = it->first;
    it = osdToNode_.erase(it);
    rmFromStoresUnlocked(osd);
    changed_ = true;
    removed = true;
  }
  return removed;
}

bool OsdMapper::SyncOsdsFromLists(const std::list<uint16_t>& osd_ids, const std::list<uint32_t>& node_ids) {
  if (osd_ids.size() != node_ids.size()) {
    ZLOG_ERR(LogTopic::States, "Refused osd map of unequal lists. osd_id_size={}, node_id_size={}",
             osd_ids.size(), node_ids.size());
    return false;
  }
  std::map<uint16_t, uint32_t> fresh;
  auto n = node_ids.begin();
  for (auto o = osd_ids.begin(); o != osd_ids.end(); ++o, ++n) fresh[*o] = *n;
  {
    std::shared_lock lk(lock_);
    if (fresh == osdToNode_) return true;
  }
  {
    std::unique_lock lk(lock_);
    osdToNode_.swap(fresh);
    changed_ = true;
  }
  std::shared_lock lk(lock_);
  if (stateStore_ != nullptr) {
    for (const auto& [osd, node] : osdToNode_)
      stateStore_->AddIfNotExists(osd, CombinedOsdState(OsdReachState_Down, OsdConsistencyState_Clean));
  }
  if (quotaStores_ != nullptr)
    for (const auto& [osd, node] : osdToNode_) quotaStores_->AddStore(osd, true);
  return true;
}

uint32_t OsdMapper::GetNodeByOsd(uint16_t osd) const {
  std::shared_lock lk(lock_);
  auto it = osdToNode_.find(osd);
  return it == osdToNode_.end() ? 0 : it->second;
}

bool OsdMapper::HasOsd(uint16_t osd) const {
  std::shared_lock lk(lock_);
  return osdToNode_.count(osd) != 0;
}

size_t OsdMapper::GetSize() const {
  std::shared_lock lk(lock_);
  return osdToNode_.size();
}

void OsdMapper::GetMappingAsLists(std::list<uint16_t>& osd_ids, std::list<uint32_t>& node_ids) const {
  std::shared_lock lk(lock_);
  for (const auto& [osd, node] : osdToNode_) {
    osd_ids.push_back(osd);
    node_ids.push_back(node);
  }
}

void OsdMapper::GetMapping(std::map<uint16_t, uint32_t>& out) const {
  std::shared_lock lk(lock_);
  out = osdToNode_;
}

void OsdMapper::GetOsdsByNode(uint32_t node, std::list<uint16_t>& out) const {
  std::shared_lock lk(lock_);
  for (const auto& [osd, n] : osdToNode_)
    if (n == node) out.push_back(osd);
}

bool OsdMapper::IsChanged() const {
  std::shared_lock lk(lock_);
  return changed_;
}

void OsdMapper::SetChanged(bool changed) {
  std::unique_lock lk(lock_);
  changed_ = changed;
}

void OsdMapper::SetCapacity(uint16_t osd, uint64_t capacity) {
  std::unique_lock lk(lock_);
  uint64_t& slot = capacities_[osd];
  capacityTotal_ = capacityTotal_ - slot + capacity;
  slot = capacity;
  changed_ = true;
}

uint64_t OsdMapper::GetCapacity(uint16_t osd) const {
  std::shared_lock lk(lock_);
  auto it = capacities_.find(osd);
  return it == capacities_.end() ? 0 : it->second;
}

uint64_t OsdMapper::GetCapacityTotal() const {
  std::shared_lock lk(lock_);
  return capacityTotal_;
}

std::map<uint16_t, uint64_t> OsdMapper::GetCapacities() const {
  std::shared_lock lk(lock_);
  return capacities_;
}
