#include "cluster/maps/mirror_mapper.h"

#include <algorithm>
#include <mutex>

#include "cluster/maps/node_capacity_pools.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/pool_store.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"

MirrorMapper::MirrorMapper(std::shared_ptr<etcd::ETCDClient> client) : client_(std::move(client)) {}

MirrorMapper::MirrorMapper(OsdMapper* osd_map, std::shared_ptr<etcd::ETCDClient> client)
    : client_(std::move(client)), osdMap_(osd_map) {}

uint16_t MirrorMapper::localCandidate(const std::list<uint16_t>& group_ids, const std::list<OsdGroup>& groups,
                                      uint32_t node_id) {
  uint16_t candidate = 0;
  auto g = groups.begin();
  for (auto id = group_ids.begin(); id != group_ids.end() && g != groups.end(); ++id, ++g)
    if (g->master == node_id || g->slave == node_id) candidate = *id;
  return candidate;
}

void MirrorMapper::collectPromoted(const std::list<uint16_t>& group_ids, const std::list<OsdGroup>& groups,
                                   const std::list<uint16_t>& local_osds, std::list<uint16_t>& out) const {
  auto g = groups.begin();
  for (auto id = group_ids.begin(); id != group_ids.end() && g != groups.end(); ++id, ++g) {
    if (std::find(local_osds.begin(), local_osds.end(), g->master) == local_osds.end()) continue;
    std::shared_lock lk(lock_);
    auto cur = groups_.find(*id);
    if (cur != groups_.end() && cur->second.slave == g->master) out.push_back(g->master);
  }
}

bool MirrorMapper::SyncGroupsFromLists(const std::list<uint16_t>& group_ids, const std::list<OsdGroup>& groups,
                                       uint32_t node_id, const std::list<uint16_t>* local_osds,
                                       std::list<uint16_t>& new_local_masters) {
  if (group_ids.size() != groups.size()) {
    ZLOG_ERR(LogTopic::Mirroring, "Refused mirror group lists of unequal length. group_id_size={}, group_size={}",
             group_ids.size(), groups.size());
    return false;
  }
  GroupMap fresh = toGroupMap(group_ids, groups);
  uint16_t candidate = localCandidate(group_ids, groups, node_id);
  if (local_osds != nullptr) collectPromoted(group_ids, groups, *local_osds, new_local_masters);
  {
    std::unique_lock lk(lock_);
    groups_.swap(fresh);
    changed_ = true;
    if (candidate != 0) localGroupId_ = candidate;
  }
  return true;
}

bool MirrorMapper::SyncGroupsFromLists(const std::list<uint16_t>& group_ids, const std::list<uint16_t>& masters,
                                       const std::list<uint16_t>& slaves, uint32_t node_id,
                                       const std::list<uint16_t>* local_osds,
                                       std::list<uint16_t>& new_local_masters) {
  if (group_ids.size() != masters.size() || group_ids.size() != slaves.size()) {
    ZLOG_ERR(LogTopic::Mirroring,
             "Refused mirror group lists of unequal length. group_id_size={}, master_size={}, slave_size={}",
             group_ids.size(), masters.size(), slaves.size());
    return false;
  }
  std::list<OsdGroup> groups = zipGroups(masters, slaves);
  return SyncGroupsFromLists(group_ids, groups, node_id, local_osds, new_local_masters);
}

uint16_t MirrorMapper::GenerateID() const { return nextIdUnlocked(); }

ZarnErr MirrorMapper::MapGroup(uint16_t group_id, uint16_t master, uint16_t slave, uint32_t node_id,
                               bool overwrite, uint16_t* out_group_id) {
  if (ZarnErr e = checkNewGroup(group_id, master, slave, overwrite); e != ZarnErr_OK) return e;
  if (osdMap_ != nullptr) {
    if (!osdMap_->HasOsd(master) || !osdMap_->HasOsd(slave)) return ZarnErr_UnknownOsd;
  }
  if (ZarnErr e = checkMembers(group_id, master, slave); e != ZarnErr_OK) return e;

  std::unique_lock lk(lock_);
  uint16_t id = putGroupUnlocked(group_id, OsdGroup{master, slave}, out_group_id);
  if (id == 0) return ZarnErr_NoSpaceLeft;
  changed_ = true;
  if (capacityPools_ != nullptr) capacityPools_->AddIfNotExists(id, CapacityPoolType_Low);
  if (poolStore_ != nullptr) {
    auto pool = poolStore_->GetPoolByOsdId(master);
    if (pool) {
      (void)poolStore_->AddGroup(id, pool->GetId(), false);  // logged
    } else {
      ZLOG(LogTopic::Mirroring, LogFatal,
           "Master osd of mirror group is not in a pool, group_id={}, master_osd_id={}", id, master);
    }
  }
  if (node_id == master || node_id == slave) localGroupId_ = id;
  return ZarnErr_OK;
}

bool MirrorMapper::UnmapGroup(uint16_t group_id, uint32_t node_id) {
  std::unique_lock lk(lock_);
  auto it = groups_.find(group_id);
  if (localGroupId_ != 0 && it != groups_.end() && (it->second.master == node_id || it->second.slave == node_id))
    localGroupId_ = 0;
  if (it == groups_.end()) return false;
  groups_.erase(it);
  changed_ = true;
  if (capacityPools_ != nullptr) capacityPools_->remove(group_id);
  if (poolStore_ != nullptr) poolStore_->RmGroup(group_id);
  return true;
}

uint16_t MirrorMapper::peer_osd_id(uint16_t osd, bool* is_master) const { return peerOf(osd, is_master); }

uint16_t MirrorMapper::GetPeerOsdUnlocked(uint16_t osd, bool* is_master) const {
  return peerOfUnlocked(osd, is_master);
}

GroupRole MirrorMapper::peer_state(uint16_t osd) const { return roleOf(osd, nullptr); }

GroupRole MirrorMapper::peer_state(uint16_t osd, uint16_t group_id) const { return roleIn(osd, group_id); }

GroupRole MirrorMapper::peer_state(uint16_t osd, uint16_t* peer) const { return roleOf(osd, peer); }

uint16_t MirrorMapper::group_id(uint16_t osd) const { return groupOf(osd, nullptr); }

uint16_t MirrorMapper::group_id(uint16_t osd, bool* is_master) const { return groupOf(osd, is_master); }

uint16_t MirrorMapper::GetGroupIDUnlocked(uint16_t osd, bool* is_master) const {
  return findGroupUnlocked(osd, is_master, nullptr);
}

uint16_t MirrorMapper::GetLocalGroupID() const {
  std::shared_lock lk(lock_);
  return localGroupId_;
}

void MirrorMapper::AttachMdsCapacityLayers(NodeCapacityPools* pools) {
  std::unique_lock lk(lock_);
  capacityPools_ = pools;
}

void MirrorMapper::AttachPoolStore(PoolStore* store) {
  std::unique_lock lk(lock_);
  poolStore_ = store;
}

void MirrorMapper::switchover(uint16_t group_id) {
  auto it = groups_.find(group_id);
  if (it == groups_.end()) {
    ZLOG_LIMITED(LogTopic::States, LogErr, "Unknown mirror group. group_id={}", group_id);
    return;
  }
  ZLOG_WARN(LogTopic::States, "Switching mirror group. group_id={}, new_master={}, new_slave={}", group_id,
            it->second.slave, it->second.master);
  std::swap(it->second.master, it->second.slave);
  changed_ = true;
}
