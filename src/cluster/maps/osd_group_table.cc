#include "cluster/maps/osd_group_table.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "cluster/maps/group_id.h"
#include "common/logger.h"
#include "common/string_tk.h"

namespace {

// Master and other of a record value "hex,hex"; false with fewer than two
// fields (empty ones dropped), further fields ignored.
bool ParsePair(const std::string& value, OsdGroup* out) {
  std::vector<std::string> fields;
  StringTk::explode(value, ',', &fields);
  if (fields.size() < 2) return false;
  out->master = static_cast<uint16_t>(StringTk::StrHexToUInt(fields[0]));
  out->slave = static_cast<uint16_t>(StringTk::StrHexToUInt(fields[1]));
  return true;
}

std::string PairText(uint16_t first, uint16_t second) {
  return StringTk::UInt16ToHexStr(first) + "," + StringTk::UInt16ToHexStr(second);
}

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

bool OsdGroupTable::IsChanged() const {
  std::shared_lock lk(lock_);
  return changed_;
}

void OsdGroupTable::SetChanged(bool changed) {
  std::unique_lock lk(lock_);
  changed_ = changed;
}

void OsdGroupTable::ExportToStringMapUnlocked(std::map<std::string, std::string>& out) const {
  for (const auto& [id, g] : groups_) out[StringTk::UIntToHexStr(id)] = PairText(g.master, g.slave);
}

void OsdGroupTable::MakeSnapshotMapUnlocked(const std::string& switches,
                                            std::map<std::string, std::string>& out) const {
  std::vector<std::string> items;
  StringTk::explode(switches, ',', &items);
  for (const auto& [id, g] : groups_) {
    std::string key = StringTk::UIntToStr(id);
    if (std::find(items.begin(), items.end(), key) != items.end()) {
      ZLOG_INFO(LogTopic::General, "Switching group: {} into snapshot, new (master/slave): {}/{}", id, g.slave,
                g.master);
      out[key] = PairText(g.slave, g.master);
    } else {
      ZLOG_DBG(LogTopic::General, "Save group: {} into snapshot, (master/slave): {}/{}", id, g.master, g.slave);
      out[key] = PairText(g.master, g.slave);
    }
  }
}

std::map<uint16_t, OsdGroup> OsdGroupTable::GetSnapshotGroups() const {
  std::shared_lock lk(lock_);
  return snapshotGroups_;
}

void OsdGroupTable::importPairsUnlocked(const std::map<std::string, std::string>& in, const char* corrupt_text,
                                        const std::function<void(uint16_t, uint16_t)>& joined) {
  groups_.clear();
  for (const auto& [key, value] : in) {
    uint16_t id = static_cast<uint16_t>(StringTk::StrHexToUInt(key));
    OsdGroup g;
    if (!ParsePair(value, &g)) {
      ZLOG_ERR(LogTopic::General, "{}", corrupt_text);
      groups_[id] = OsdGroup{};
      continue;
    }
    groups_[id] = g;
    joined(id, g.master);
  }
}

void OsdGroupTable::syncSnapshotPairsUnlocked(const std::map<std::string, std::string>& in,
                                              const char* corrupt_text) {
  snapshotGroups_.clear();
  for (const auto& [key, value] : in) {
    uint16_t id = static_cast<uint16_t>(StringTk::StrToUInt(key));
    OsdGroup g;
    if (!ParsePair(value, &g)) {
      ZLOG_ERR(LogTopic::General, "{}", corrupt_text);
      g = OsdGroup{};
    }
    snapshotGroups_[id] = g;
  }
}
