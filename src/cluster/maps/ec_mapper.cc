#include "cluster/maps/ec_mapper.h"

#include <algorithm>
#include <mutex>

#include "cluster/maps/group_id.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/pool_store.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"

ECMapper::ECMapper() = default;

ECMapper::ECMapper(OsdMapper* osd_map, std::shared_ptr<etcd::ETCDClient> client)
    : client_(std::move(client)), osdMap_(osd_map) {}

bool ECMapper::SyncECGroupMapFromLists(const std::list<uint16_t>& group_ids, const std::list<ECGroup>& groups,
                                       std::list<uint16_t> local_osds, std::list<uint16_t>& new_local_masters) {
  if (group_ids.size() != groups.size()) {
    ZLOG_ERR(LogTopic::Ec, "Refused ec group lists of unequal length. group_id_size={}, group_size={}",
             group_ids.size(), groups.size());
    return false;
  }
  GroupMap fresh;
  auto g = groups.begin();
  for (auto id = group_ids.begin(); id != group_ids.end(); ++id, ++g) {
    std::string why;
    if (!g->IsValid(&why)) {
      ZLOG_ERR(LogTopic::Ec, "Skipped invalid ec group. group_id={} info={} reason={}", *id, g->ToStr(), why);
      continue;
    }
    fresh[*id] = *g;
  }
  g = groups.begin();
  for (auto id = group_ids.begin(); id != group_ids.end(); ++id, ++g) {
    if (fresh.count(*id) == 0) continue;
    if (std::find(local_osds.begin(), local_osds.end(), g->master) == local_osds.end()) continue;
    if (GetECState(g->master, *id) == ECState_Member) new_local_masters.push_back(g->master);
  }
  if (LogEnabled(LogTopic::General, LogCtx)) {
    g = groups.begin();
    for (auto id = group_ids.begin(); id != group_ids.end(); ++id, ++g)
      ZLOG_CTX(LogTopic::General, "DUMP group_id={} info={}", *id, g->ToStr());
  }
  std::unique_lock lk(lock_);
  groups_.swap(fresh);
  changed_ = true;
  lk.unlock();
  return true;
}

bool ECMapper::SyncECGroupMapFromLists(const std::list<uint16_t>& group_ids, const std::list<ECGroup>& groups) {
  std::list<uint16_t> unused;
  return SyncECGroupMapFromLists(group_ids, groups, {}, unused);
}

uint16_t ECMapper::GenerateID() const { return GenerateGroupIDFromKeys(groups_); }

ZarnErr ECMapper::MapECGroup(uint16_t group_id, uint16_t k, uint16_t m, uint16_t master,
                             const std::vector<uint16_t>& osds, bool overwrite, uint16_t* out_group_id) {
  {
    std::shared_lock lk(lock_);
    if (group_id != 0 && !overwrite && groups_.count(group_id) != 0) return ZarnErr_AlreadyExist;
  }
  if (std::find(osds.begin(), osds.end(), master) == osds.end()) return ZarnErr_InvalidArgument;
  if (static_cast<uint32_t>(k) + m != osds.size()) return ZarnErr_InvalidArgument;
  ECGroup fresh{k, m, master, osds};
  if (!fresh.IsValid(nullptr)) return ZarnErr_InvalidArgument;
  if (osdMap_ == nullptr) return ZarnErr_InternalError;
  for (uint16_t osd : osds) {
    if (!osdMap_->HasOsd(osd)) return ZarnErr_UnknownOsd;
    std::shared_lock lk(lock_);
    auto holder = findByRoleUnlocked(osd);
    if (holder != nullptr && holder->first != group_id) return ZarnErr_InUse;
  }

  std::unique_lock lk(lock_);
  uint16_t id = PutGroupUnlocked(groups_, group_id, std::move(fresh), out_group_id);
  if (id == 0) return ZarnErr_NoSpaceLeft;
  changed_ = true;
  if (poolStore_ != nullptr) {
    auto pool = poolStore_->GetPoolByOsdId(master);
    if (pool) {
      (void)poolStore_->AddECGroup(id, pool->GetId(), false);  // logged
    } else {
      ZLOG(LogTopic::Mirroring, LogFatal,
           "Master osd of ec group is not in a pool. group_id={}, master_osd_id={}", id, master);
    }
  }
  return ZarnErr_OK;
}

bool ECMapper::UnmapECGroup(uint16_t group_id) {
  std::unique_lock lk(lock_);
  if (groups_.erase(group_id) == 0) return false;
  changed_ = true;
  if (poolStore_ != nullptr) poolStore_->RmECGroup(group_id);
  return true;
}

const std::pair<const uint16_t, ECGroup>* ECMapper::findByRoleUnlocked(uint16_t osd) const {
  for (const auto& entry : groups_) {
    const ECGroup& g = entry.second;
    if (g.master == osd || std::find(g.osds.begin(), g.osds.end(), osd) != g.osds.end()) return &entry;
  }
  return nullptr;
}

const ECGroup* ECMapper::findByMemberUnlocked(uint16_t osd) const {
  for (const auto& [id, g] : groups_)
    if (std::find(g.osds.begin(), g.osds.end(), osd) != g.osds.end()) return &g;
  return nullptr;
}

ECState ECMapper::GetECState(uint16_t osd, uint16_t* group_id) const {
  std::shared_lock lk(lock_);
  return GetECStateUnlocked(osd, group_id);
}

ECState ECMapper::GetECStateUnlocked(uint16_t osd, uint16_t* group_id) const {
  auto entry = findByRoleUnlocked(osd);
  if (group_id != nullptr) *group_id = entry == nullptr ? 0 : entry->first;
  if (entry == nullptr) return ECState_None;
  return entry->second.master == osd ? ECState_Master : ECState_Member;
}

ECState ECMapper::GetECState(uint16_t osd, uint16_t group_id) const {
  std::shared_lock lk(lock_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return ECState_None;
  if (it->second.master == osd) return ECState_Master;
  const auto& osds = it->second.osds;
  return std::find(osds.begin(), osds.end(), osd) != osds.end() ? ECState_Member : ECState_None;
}

uint16_t ECMapper::GetECGroupID(uint16_t osd, ECState* state) const {
  uint16_t id = 0;
  ECState s = GetECState(osd, &id);
  if (state != nullptr) *state = s;
  return id;
}

uint16_t ECMapper::group_id(uint16_t osd, bool* is_master) const {
  uint16_t id = 0;
  ECState s = GetECState(osd, &id);
  if (is_master != nullptr) *is_master = s == ECState_Master;
  return id;
}

bool ECMapper::IsECOsd(uint16_t osd) const {
  std::shared_lock lk(lock_);
  return findByRoleUnlocked(osd) != nullptr;
}

std::vector<uint16_t> ECMapper::GetECGroupOsdIDs(uint16_t osd) const {
  std::shared_lock lk(lock_);
  const ECGroup* g = findByMemberUnlocked(osd);
  return g == nullptr ? std::vector<uint16_t>{} : g->osds;
}

std::vector<uint16_t> ECMapper::peer_osd_ids(uint16_t osd, bool* is_master) const {
  std::shared_lock lk(lock_);
  return GetPeerOsdIDsUnlocked(osd, is_master);
}

std::vector<uint16_t> ECMapper::GetPeerOsdIDsUnlocked(uint16_t osd, bool* is_master) const {
  const ECGroup* g = findByMemberUnlocked(osd);
  if (is_master != nullptr) *is_master = g != nullptr && g->master == osd;
  if (g == nullptr) return {};
  std::vector<uint16_t> peers = g->osds;
  peers.erase(std::find(peers.begin(), peers.end(), osd));
  return peers;
}

bool ECMapper::GetGroup(uint16_t group_id, ECGroup* out) const {
  std::shared_lock lk(lock_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return false;
  *out = it->second;
  return true;
}

size_t ECMapper::GetSize() const {
  std::shared_lock lk(lock_);
  return groups_.size();
}

void ECMapper::GetMappingAsLists(std::list<uint16_t>& group_ids, std::list<ECGroup>& groups) const {
  std::shared_lock lk(lock_);
  GetMappingAsListsUnlocked(group_ids, groups);
}

void ECMapper::GetMappingAsListsUnlocked(std::list<uint16_t>& group_ids, std::list<ECGroup>& groups) const {
  for (const auto& [id, g] : groups_) {
    group_ids.push_back(id);
    groups.push_back(g);
  }
}

void ECMapper::GetMappingAsLists(std::list<uint16_t>& group_ids, std::list<uint16_t>& ks, std::list<uint16_t>& ms,
                                 std::list<uint16_t>& masters, std::list<std::vector<uint16_t>>& osds) const {
  std::unique_lock lk(lock_);
  for (const auto& [id, g] : groups_) {
    group_ids.push_back(id);
    ks.push_back(g.k);
    ms.push_back(g.m);
    masters.push_back(g.master);
    osds.push_back(g.osds);
  }
}

void ECMapper::GetECGroupIDs(uint16_t k, uint16_t m, std::vector<uint16_t>* ids) const {
  std::shared_lock lk(lock_);
  for (const auto& [id, g] : groups_)
    if (g.k == k && g.m == m) ids->push_back(id);
}

void ECMapper::AttachPoolStore(PoolStore* store) {
  std::unique_lock lk(lock_);
  poolStore_ = store;
}

void ECMapper::switchover(uint16_t group_id, uint16_t new_master) {
  auto it = groups_.find(group_id);
  if (it == groups_.end()) {
    ZLOG_LIMITED(LogTopic::States, LogErr, "Unknown ec group. group_id={}", group_id);
    return;
  }
  const auto& osds = it->second.osds;
  if (std::find(osds.begin(), osds.end(), new_master) == osds.end()) {
    // A master outside its group would break every role and block lookup.
    ZLOG_ERR(LogTopic::States, "New master is not a member of the ec group. group_id={}, new_master={}", group_id,
             new_master);
    return;
  }
  uint16_t old_master = it->second.master;
  it->second.master = new_master;
  changed_ = true;
  ZLOG_INFO(LogTopic::States, "Switching ec group. group_id={}, new_master={} old_master={}", group_id,
            new_master, old_master);
}

bool ECMapper::IsChanged() const {
  std::shared_lock lk(lock_);
  return changed_;
}

void ECMapper::SetChanged(bool changed) {
  std::unique_lock lk(lock_);
  changed_ = changed;
}
