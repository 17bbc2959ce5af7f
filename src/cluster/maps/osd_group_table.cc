#include "cluster/maps/osd_group_table.h"

#include <mutex>

#include "cluster/maps/group_id.h"

namespace {

void ToLists(const std::map<uint16_t, OsdGroup>& groups, std::list<uint16_t>& group_ids,
             std::list<uint16_t>& masters, std::list<uint16_t>& others) {
  for (const auto& [id, g] : groups) {
    group_ids.push_back(id);
    masters.push_back(g.master);
    others.push_back(g.slave);
  }
}

}  // namespace

OsdGroup OsdGroupTable::group(uint16_t group_id) const {
  std::shared_lock lk(lock_);
  auto it = groups_.find(group_id);
  return it == groups_.end() ? OsdGroup{} : it->second;
}

size_t OsdGroupTable::GetSize() const {
  std::shared_lock lk(lock_);
  return groups_.size();
}

void OsdGroupTable::GetMappingAsLists(std::list<uint16_t>& group_ids, std::list<OsdGroup>& groups) const {
  std::shared_lock lk(lock_);
  GetMappingAsListsUnlocked(group_ids, groups);
}

void OsdGroupTable::GetMappingAsListsUnlocked(std::list<uint16_t>& group_ids, std::list<OsdGroup>& groups) const {
  for (const auto& [id, g] : groups_) {
    group_ids.push_back(id);
    groups.push_back(g);
  }
}

void OsdGroupTable::GetMappingAsLists(std::list<uint16_t>& group_ids, std::list<uint16_t>& masters,
                                      std::list<uint16_t>& others) const {
  std::shared_lock lk(lock_);
  ToLists(groups_, group_ids, masters, others);
}

void OsdGroupTable::GetMappingAsListsUnlocked(std::list<uint16_t>& group_ids, std::list<uint16_t>& masters,
                                              std::list<uint16_t>& others) const {
  ToLists(groups_, group_ids, masters, others);
}

void OsdGroupTable::GetSnapshotMappingAsLists(std::list<uint16_t>& group_ids, std::list<uint16_t>& masters,
                                              std::list<uint16_t>& others) const {
  std::shared_lock lk(lock_);
  ToLists(snapshotGroups_, group_ids, masters, others);
}

void OsdGroupTable::GetSnapshotMappingAsListsUnlocked(std::list<uint16_t>& group_ids,
                                                      std::list<uint16_t>& masters,
                                                      std::list<uint16_t>& others) const {
  ToLists(snapshotGroups_, group_ids, masters, others);
}

uint16_t OsdGroupTable::findGroupUnlocked(uint16_t osd, bool* is_master, uint16_t* peer) const {
  for (const auto& [id, g] : groups_) {
    if (g.master == osd || g.slave == osd) {
      if (is_master != nullptr) *is_master = g.master == osd;
      if (peer != nullptr) *peer = g.master == osd ? g.slave : g.master;
      return id;
    }
  }
  if (is_master != nullptr) *is_master = false;
  return 0;
}

uint16_t OsdGroupTable::groupOf(uint16_t osd, bool* is_master) const {
  std::shared_lock lk(lock_);
  return findGroupUnlocked(osd, is_master, nullptr);
}

uint16_t OsdGroupTable::peerOf(uint16_t osd, bool* is_master) const {
  std::shared_lock lk(lock_);
  return peerOfUnlocked(osd, is_master);
}

uint16_t OsdGroupTable::peerOfUnlocked(uint16_t osd, bool* is_master) const {
  uint16_t peer = 0;
  findGroupUnlocked(osd, is_master, &peer);
  return peer;
}

GroupRole OsdGroupTable::roleOf(uint16_t osd, uint16_t* peer) const {
  std::shared_lock lk(lock_);
  bool is_master = false;
  uint16_t found_peer = 0;
  if (findGroupUnlocked(osd, &is_master, &found_peer) == 0) return GroupRole_None;
  if (peer != nullptr) *peer = found_peer;
  return is_master ? GroupRole_Master : GroupRole_Slave;
}

GroupRole OsdGroupTable::roleIn(uint16_t osd, uint16_t group_id) const {
  std::shared_lock lk(lock_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return GroupRole_None;
  if (it->second.master == osd) return GroupRole_Master;
  if (it->second.slave == osd) return GroupRole_Slave;
  return GroupRole_None;
}

ZarnErr OsdGroupTable::checkNewGroup(uint16_t group_id, uint16_t master, uint16_t other, bool overwrite) const {
  {
    std::shared_lock lk(lock_);
    if (group_id != 0 && !overwrite && groups_.count(group_id) != 0) return ZarnErr_AlreadyExist;
  }
  if (master == other) return ZarnErr_InvalidArgument;
  return ZarnErr_OK;
}

uint16_t OsdGroupTable::nextIdUnlocked() const { return GenerateGroupIDFromKeys(groups_); }

uint16_t OsdGroupTable::putGroupUnlocked(uint16_t group_id, OsdGroup group, uint16_t* out_group_id) {
  return PutGroupUnlocked(groups_, group_id, group, out_group_id);
}

OsdGroupTable::GroupMap OsdGroupTable::toGroupMap(const std::list<uint16_t>& group_ids,
                                                  const std::list<OsdGroup>& groups) {
  GroupMap fresh;
  auto g = groups.begin();
  for (auto id = group_ids.begin(); id != group_ids.end() && g != groups.end(); ++id, ++g) fresh[*id] = *g;
  return fresh;
}

ZarnErr OsdGroupTable::checkMembers(uint16_t group_id, uint16_t master, uint16_t other) const {
  std::shared_lock lk(lock_);
  uint16_t master_gid = findGroupUnlocked(master, nullptr, nullptr);
  if (master_gid != 0 && master_gid != group_id) return ZarnErr_InUse;
  uint16_t other_gid = findGroupUnlocked(other, nullptr, nullptr);
  if (other_gid != 0 && other_gid != group_id) return ZarnErr_InUse;
  if (other_gid != 0 && master_gid == 0) return ZarnErr_InUse;
  return ZarnErr_OK;
}

std::list<OsdGroup> OsdGroupTable::zipGroups(const std::list<uint16_t>& masters,
                                             const std::list<uint16_t>& others) {
  std::list<OsdGroup> groups;
  for (auto m = masters.begin(), o = others.begin(); m != masters.end() && o != others.end(); ++m, ++o)
    groups.push_back(OsdGroup{*m, *o});
  return groups;
}
