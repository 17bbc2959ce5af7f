#include "cluster/maps/standby_mapper.h"

#include <mutex>

#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/pool_store.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"

StandbyMapper::StandbyMapper(OsdMapper* osd_map, std::shared_ptr<etcd::ETCDClient> client)
    : client_(std::move(client)), osdMap_(osd_map) {}

bool StandbyMapper::SyncGroupsFromLists(const std::list<uint16_t>& group_ids, const std::list<OsdGroup>& groups) {
  if (group_ids.size() != groups.size()) {
    ZLOG_ERR(LogTopic::Standby, "Refused standby group lists of unequal length. group_id_size={}, group_size={}",
             group_ids.size(), groups.size());
    return false;
  }
  GroupMap fresh = toGroupMap(group_ids, groups);
  std::unique_lock lk(lock_);
  groups_.swap(fresh);
  changed_ = true;
  lk.unlock();
  return true;
}

bool StandbyMapper::SyncGroupsFromLists(const std::list<uint16_t>& group_ids, const std::list<uint16_t>& masters,
                                        const std::list<uint16_t>& standbys) {
  if (group_ids.size() != masters.size() || group_ids.size() != standbys.size()) {
    ZLOG_ERR(LogTopic::Standby,
             "Refused standby group lists of unequal length. group_id_size={}, master_size={}, standby_size={}",
             group_ids.size(), masters.size(), standbys.size());
    return false;
  }
  std::list<OsdGroup> groups = zipGroups(masters, standbys);
  return SyncGroupsFromLists(group_ids, groups);
}

uint16_t StandbyMapper::GenerateID() const { return nextIdUnlocked(); }

ZarnErr StandbyMapper::MapStandby(uint16_t group_id, uint16_t master, uint16_t standby, bool overwrite,
                                  uint16_t* out_group_id) {
  if (ZarnErr e = checkNewGroup(group_id, master, standby, overwrite); e != ZarnErr_OK) return e;
  // The members are always checked against the osd map; without one no osd is known.
  if (osdMap_ == nullptr || !osdMap_->HasOsd(master) || !osdMap_->HasOsd(standby)) return ZarnErr_UnknownOsd;
  if (ZarnErr e = checkMembers(group_id, master, standby); e != ZarnErr_OK) return e;

  std::unique_lock lk(lock_);
  uint16_t id = putGroupUnlocked(group_id, OsdGroup{master, standby}, out_group_id);
  if (id == 0) return ZarnErr_NoSpaceLeft;
  changed_ = true;
  if (poolStore_ != nullptr) {
    auto pool = poolStore_->GetPoolByOsdId(master);
    if (pool) {
      (void)poolStore_->AddStandby(id, pool->GetId(), false);  // logged
    } else {
      ZLOG(LogTopic::Mirroring, LogFatal,
           "Master osd of standby group is not in a pool. group_id={}, master_osd_id={}", id, master);
    }
  }
  return ZarnErr_OK;
}

bool StandbyMapper::UnmapStandby(uint16_t group_id) {
  std::unique_lock lk(lock_);
  if (groups_.erase(group_id) == 0) return false;
  changed_ = true;
  if (poolStore_ != nullptr) poolStore_->RmStandby(group_id);
  return true;
}

uint16_t StandbyMapper::standby_osd_id(uint16_t osd, bool* is_master) const { return peerOf(osd, is_master); }

uint16_t StandbyMapper::standby_id(uint16_t osd) const { return groupOf(osd, nullptr); }

uint16_t StandbyMapper::standby_id(uint16_t osd, bool* is_master) const { return groupOf(osd, is_master); }

uint16_t StandbyMapper::GetStandbyIDUnlocked(uint16_t osd, bool* is_master) const {
  return findGroupUnlocked(osd, is_master, nullptr);
}

uint16_t StandbyMapper::group_id(uint16_t osd, bool* is_master) const { return groupOf(osd, is_master); }

uint16_t StandbyMapper::GetGroupIDUnlocked(uint16_t osd, bool* is_master) const {
  return findGroupUnlocked(osd, is_master, nullptr);
}

GroupRole StandbyMapper::standby_state(uint16_t osd) const { return roleOf(osd, nullptr); }

GroupRole StandbyMapper::standby_state(uint16_t osd, uint16_t group_id) const { return roleIn(osd, group_id); }

void StandbyMapper::AttachPoolStore(PoolStore* store) {
  std::unique_lock lk(lock_);
  poolStore_ = store;
}

void StandbyMapper::switchover(uint16_t group_id) {
  auto it = groups_.find(group_id);
  if (it == groups_.end()) {
    ZLOG_LIMITED(LogTopic::General, LogErr, "Unknown standby group. group_id={}", group_id);
    return;
  }
  ZLOG_WARN(LogTopic::General, "Switching master and slave osd in standby group. group_id={}", group_id);
  std::swap(it->second.master, it->second.slave);
  changed_ = true;
}
