#include "cluster/maps/pool_store.h"

#include <mutex>

#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/standby_mapper.h"
#include "common/logger.h"

// No pool operation of this daemon reaches into the EC map, so it is not kept.
PoolStore::PoolStore(MirrorMapper* mirror_map, ECMapper* /*ec_map*/, StandbyMapper* standby_map,
                     OsdMapper* osd_map, bool skip_default_pool, std::shared_ptr<etcd::ETCDClient> client)
    : client_(std::move(client)), mirrorMap_(mirror_map), standbyMap_(standby_map), osdMap_(osd_map) {
  if (!skip_default_pool) CreatePool(DEFAULT_POOL_ID, "Default", nullptr, nullptr, nullptr);
}

PoolStore::~PoolStore() = default;

std::shared_ptr<Pool> PoolStore::MakePool(uint16_t id, const std::string& description) const {
  return std::make_shared<Pool>(id, description);
}

std::shared_ptr<Pool> PoolStore::MakePool() const { return std::make_shared<Pool>(0, ""); }

std::shared_ptr<Pool> PoolStore::GetPool(uint16_t id) const {
  std::shared_lock lk(lock_);
  return GetPoolUnlocked(id);
}

std::shared_ptr<Pool> PoolStore::GetPoolUnlocked(uint16_t id) const {
  auto it = pools_.find(id);
  return it == pools_.end() ? nullptr : it->second;
}

std::shared_ptr<Pool> PoolStore::GetPoolByOsdId(uint16_t osd) const {
  std::shared_lock lk(lock_);
  for (const auto& [id, pool] : pools_)
    if (pool->HasOsd(osd)) return pool;
  return nullptr;
}

bool PoolStore::IsPoolExists(uint16_t id) const {
  std::shared_lock lk(lock_);
  return pools_.count(id) != 0;
}

size_t PoolStore::GetSize() const {
  std::shared_lock lk(lock_);
  return pools_.size();
}

std::vector<std::shared_ptr<Pool>> PoolStore::GetPoolAsVec() const {
  std::shared_lock lk(lock_);
  std::vector<std::shared_ptr<Pool>> out;
  for (const auto& [id, pool] : pools_) out.push_back(pool);
  return out;
}

uint16_t PoolStore::FindFreeID() const {
  for (uint32_t id = 1; id <= 65534; id++)
    if (pools_.count(static_cast<uint16_t>(id)) == 0) return static_cast<uint16_t>(id);
  return 0;
}

ZarnErr PoolStore::AddOsd(uint16_t osd, uint32_t node, uint16_t pool_id, bool ignore_existing) {
  std::shared_lock lk(lock_);
  for (const auto& [id, pool] : pools_) {
    if (!pool->HasOsd(osd)) continue;
    if (ignore_existing) return ZarnErr_OK;
    ZLOG_ERR(LogTopic::Pool,
             "Requested to add osd to pool store, but osd is already member of a pool. osd_id={}, pool_id={}",
             osd, id);
    return ZarnErr_AlreadyExist;
  }
  auto pool = GetPoolUnlocked(pool_id);
  if (!pool) {
    ZLOG_ERR(LogTopic::Pool, "Request to add a osd to a pool, which doesn't exist. osd_id={}, pool_id={}", osd,
             pool_id);
    return ZarnErr_UnknownPool;
  }
  pool->AddOsd(osd, node);
  dirty_ = true;
  return ZarnErr_OK;
}

ZarnErr PoolStore::AddGroupOfKind(const GroupKind& kind, uint16_t group, uint16_t pool_id, bool ignore_existing) {
  std::unique_lock lk(lock_);
  for (const auto& [id, pool] : pools_) {
    if (!((*pool).*kind.has)(group)) continue;
    if (ignore_existing) return ZarnErr_OK;
    ZLOG(LogTopic::Pool, kind.exists_level, fmt::runtime(kind.exists_text), group, id);
    return ZarnErr_AlreadyExist;
  }
  auto pool = GetPoolUnlocked(pool_id);
  if (!pool) {
    ZLOG_ERR(LogTopic::Pool, fmt::runtime(kind.missing_text), group, pool_id);
    return ZarnErr_UnknownPool;
  }
  ((*pool).*kind.add)(group);
  dirty_ = true;
  return ZarnErr_OK;
}

ZarnErr PoolStore::AddGroup(uint16_t group, uint16_t pool_id, bool ignore_existing) {
  static const GroupKind kMirror{
      &Pool::HasGroup, &Pool::AddGroup, LogInfo,
      "Requested to add mirror group to pool store, but mirror group is already member of a pool. "
      "group_id={}, pool_id={}",
      "Request to add a mirror group to a pool, which doesn't exist. group_id={}, pool_id={}"};
  return AddGroupOfKind(kMirror, group, pool_id, ignore_existing);
}

ZarnErr PoolStore::AddStandby(uint16_t group, uint16_t pool_id, bool ignore_existing) {
  static const GroupKind kStandby{
      &Pool::HasStandby, &Pool::AddStandby, LogErr,
      "Requested to add standby group to pool store, but standby group is already member of a pool. "
      "group_id={}, pool_id={}",
      "Request to add a standby group to a pool, which doesn't exist. group_id={}, pool_id={}"};
  return AddGroupOfKind(kStandby, group, pool_id, ignore_existing);
}

ZarnErr PoolStore::AddECGroup(uint16_t group, uint16_t pool_id, bool ignore_existing) {
  static const GroupKind kEC{
      &Pool::HasECGroup, &Pool::AddECGroup, LogErr,
      "Requested to add ec group to pool store, but ec group is already member of a pool. "
      "ec_group_id={}, pool_id={}",
      "Request to add a ec group to a pool, which doesn't exist. ec_group_id={}, pool_id={}"};
  return AddGroupOfKind(kEC, group, pool_id, ignore_existing);
}

uint16_t PoolStore::RmOsd(uint16_t osd) {
  std::shared_lock lk(lock_);
  for (const auto& [id, pool] : pools_) {
    if (pool->RmOsd(osd)) {
      dirty_ = true;
      return id;
    }
  }
  return 0;
}

uint16_t PoolStore::RmGroup(uint16_t group) {
  std::shared_lock lk(lock_);
  for (const auto& [id, pool] : pools_) {
    if (pool->RmGroup(group)) {
      dirty_ = true;
      return id;
    }
  }
  return 0;
}

uint16_t PoolStore::RmStandby(uint16_t group) {
  std::shared_lock lk(lock_);
  for (const auto& [id, pool] : pools_) {
    if (pool->RmStandby(group)) {
      dirty_ = true;
      return id;
    }
  }
  return 0;
}

uint16_t PoolStore::RmECGroup(uint16_t group) {
  std::shared_lock lk(lock_);
  for (const auto& [id, pool] : pools_) {
    if (pool->RmECGroup(group)) {
      dirty_ = true;
      return id;
    }
  }
  return 0;
}

ZarnErr PoolStore::SetPoolDescription(uint16_t pool_id, const std::string& description) {
  std::shared_lock lk(lock_);
  auto pool = GetPoolUnlocked(pool_id);
  if (!pool) return ZarnErr_UnknownPool;
  pool->set_description(description);
  return ZarnErr_OK;
}

uint32_t PoolStore::ReadOsdNode(uint16_t osd) const {
  return osdMap_ == nullptr ? 0 : osdMap_->GetNodeByOsd(osd);
}

PoolStore::GroupMembers PoolStore::ReadMirrorMembers(uint16_t group) const {
  GroupMembers members;
  if (mirrorMap_ == nullptr) return members;
  OsdGroup g = mirrorMap_->group(group);
  members = {true, g.master, g.slave, ReadOsdNode(g.master), ReadOsdNode(g.slave)};
  return members;
}

PoolStore::GroupMembers PoolStore::ReadStandbyMembers(uint16_t group) const {
  GroupMembers members;
  if (standbyMap_ == nullptr) return members;
  OsdGroup g = standbyMap_->group(group);
  members = {true, g.master, g.slave, ReadOsdNode(g.master), ReadOsdNode(g.slave)};
  return members;
}

ZarnErr PoolStore::MoveOsd(uint16_t from_pool, uint16_t to_pool, uint16_t osd) {
  uint32_t node = ReadOsdNode(osd);
  std::shared_lock lk(lock_);
  auto from = GetPoolUnlocked(from_pool);
  auto to = GetPoolUnlocked(to_pool);
  if (!from || !to) return ZarnErr_UnknownPool;
  return MoveOsdUnlocked(from, to, osd, node) ? ZarnErr_OK : ZarnErr_UnknownOsd;
}

ZarnErr PoolStore::MoveGroup(uint16_t from_pool, uint16_t to_pool, uint16_t group) {
  GroupMembers members = ReadMirrorMembers(group);
  std::shared_lock lk(lock_);
  auto from = GetPoolUnlocked(from_pool);
  auto to = GetPoolUnlocked(to_pool);
  if (!from || !to) return ZarnErr_UnknownPool;
  return MoveGroupUnlocked(from, to, group, members) ? ZarnErr_OK : ZarnErr_UnknownOsd;
}

ZarnErr PoolStore::MoveStandby(uint16_t from_pool, uint16_t to_pool, uint16_t group) {
  GroupMembers members = ReadStandbyMembers(group);
  std::shared_lock lk(lock_);
  auto from = GetPoolUnlocked(from_pool);
  auto to = GetPoolUnlocked(to_pool);
  if (!from || !to) return ZarnErr_UnknownPool;
  return MoveStandbyUnlocked(from, to, group, members) ? ZarnErr_OK : ZarnErr_UnknownOsd;
}

bool PoolStore::MoveOsdUnlocked(const std::shared_ptr<Pool>& from, const std::shared_ptr<Pool>& to, uint16_t osd,
                                uint32_t node) {
  if (!from->RmOsd(osd)) {
    ZLOG_WARN(LogTopic::Pool,
              "Failed to move osd from one pool to another. Osd does not exist in old pool. "
              "osd_pool_id={}, new_pool_id={}, osd_id={}",
              from->GetId(), to->GetId(), osd);
    return false;
  }
  to->AddOsd(osd, node);
  dirty_ = true;
  return true;
}

bool PoolStore::MoveGroupUnlocked(const std::shared_ptr<Pool>& from, const std::shared_ptr<Pool>& to,
                                  uint16_t group, const GroupMembers& members) {
  return moveGroupUnlocked(Kind::Mirror, from, to, group, members);
}

bool PoolStore::MoveStandbyUnlocked(const std::shared_ptr<Pool>& from, const std::shared_ptr<Pool>& to,
                                    uint16_t group, const GroupMembers& members) {
  return moveGroupUnlocked(Kind::Standby, from, to, group, members);
}

bool PoolStore::moveGroupUnlocked(Kind kind, const std::shared_ptr<Pool>& from, const std::shared_ptr<Pool>& to,
                                  uint16_t group, const GroupMembers& members) {
  // Source before target; one pool moved into itself is locked once, since
  // its mutex is not recursive.
  std::unique_lock from_lk(from->mutex());
  std::unique_lock<std::mutex> to_lk;
  if (to.get() != from.get()) to_lk = std::unique_lock(to->mutex());
  const bool mirror = kind == Kind::Mirror;
  bool removed = mirror ? from->removeMirrorGroupUnlocked(group) : from->removeStandbyGroupUnlocked(group);
  if (!removed) {
    if (mirror) {
      ZLOG_WARN(LogTopic::Pool,
                "Failed to move mirror group from one pool to another, because mirror group doesn't "
                "exist in old pool. osd_pool_id={}, new_pool_id={}, group_id={}",
                from->GetId(), to->GetId(), group);
    } else {
      ZLOG_WARN(LogTopic::Pool,
                "Failed to move standby group from one pool to another, because standby group "
                "doesn't exist in old pool. old_pool_id={}, new_pool_id={}, group_id={}",
                from->GetId(), to->GetId(), group);
    }
    return false;
  }
  if (mirror)
    to->addMirrorGroupUnlocked(group);
  else
    to->addStandbyGroupUnlocked(group);
  dirty_ = true;
  if (!members.known) return true;
  bool master_moved = from->removeOsdUnlocked(members.master);
  if (master_moved) to->addOsdUnlocked(members.master, members.masterNode);
  bool slave_moved = from->removeOsdUnlocked(members.slave);
  if (slave_moved) to->addOsdUnlocked(members.slave, members.slaveNode);
  if (master_moved && slave_moved) return true;
  if (mirror) {
    ZLOG_WARN(LogTopic::Pool,
              "Failed to move osds of mirror group from one pool to another, because at least one "
              "osd doesn't exist in old pool. osd_pool_id={}, new_pool_id={}, mirror_group_id={}, "
              "master_osd_id={}, slave_osd_id={}",
              from->GetId(), to->GetId(), group, members.master, members.slave);
  } else {
    ZLOG_WARN(LogTopic::Pool,
              "Could not move osds of standby group from one pool to another, because at least one "
              "osd doesn't exist in old pool. old_pool_id={}, new_pool_id={}, group_id={}, "
              "master_osd_id={}, slave_osd_id={}",
              from->GetId(), to->GetId(), group, members.master, members.slave);
  }
  return false;
}

void PoolStore::SyncFromVector(const std::vector<std::shared_ptr<Pool>>& pools) {
  std::map<uint16_t, std::shared_ptr<Pool>> fresh;
  for (const auto& pool : pools)
    if (pool) fresh[pool->GetId()] = pool;
  std::unique_lock lk(lock_);
  pools_.swap(fresh);
  lk.unlock();
}

std::pair<ZarnErr, uint16_t> PoolStore::CreatePool(uint16_t id, const std::string& description,
                                                   const std::set<uint16_t>* osds,
                                                   const std::set<uint16_t>* mirror_groups,
                                                   const std::set<uint16_t>* standby_groups) {
  // Read the maps first: they call into this store while holding their locks.
  std::map<uint16_t, GroupMembers> mirror_members, standby_members;
  std::map<uint16_t, uint32_t> osd_nodes;
  if (mirror_groups != nullptr)
    for (uint16_t g : *mirror_groups) mirror_members[g] = ReadMirrorMembers(g);
  if (standby_groups != nullptr)
    for (uint16_t g : *standby_groups) standby_members[g] = ReadStandbyMembers(g);
  if (osds != nullptr)
    for (uint16_t o : *osds) osd_nodes[o] = ReadOsdNode(o);

  std::unique_lock lk(lock_);
  if (id == 0) {
    id = FindFreeID();
    if (id == 0) {
      ZLOG_WARN(LogTopic::Pool, "Failed to generate pool id. Probably all valid id are in use");
      return {ZarnErr_NoSpaceLeft, 0};
    }
    ZLOG_DBG(LogTopic::Pool, "Generated new osd pool. pool_id={}", id);
  }
  if (pools_.count(id) != 0) {
    ZLOG_WARN(LogTopic::Pool,
              "Failed to insert new pool, because a pool with the given id already exists. pool_id={}", id);
    return {ZarnErr_AlreadyExist, 0};
  }
  auto pool = MakePool(id, description);
  pools_[id] = pool;
  auto def = GetPoolUnlocked(DEFAULT_POOL_ID);
  int missing = 0;
  for (const auto& [g, members] : mirror_members) {
    if (def && def->HasGroup(g)) {
      MoveGroupUnlocked(def, pool, g, members);
    } else {
      ZLOG_WARN(LogTopic::Pool,
                "Failed to move mirror group to newly created pool, because mirror group id is not a "
                "member of the default pool. new_pool_id={}, mirror_group_id={}",
                id, g);
      missing++;
    }
  }
  for (const auto& [g, members] : standby_members) {
    if (def && def->HasStandby(g)) {
      MoveStandbyUnlocked(def, pool, g, members);
    } else {
      ZLOG_WARN(LogTopic::Pool,
                "Failed to move standby group to newly created pool, because standby group id is not "
                "a member of the default pool. new_pool_id={}, standby_group_id={}",
                id, g);
      missing++;
    }
  }
  for (const auto& [o, node] : osd_nodes) {
    if (def && def->HasOsd(o)) {
      MoveOsdUnlocked(def, pool, o, node);
    } else {
      ZLOG_WARN(LogTopic::Pool,
                "Failed to move osd to newly created pool, because osd id is not a member of the "
                "default pool. new_pool_id={}, osd_id={}",
                id, o);
      missing++;
    }
  }
  dirty_ = true;
  return {missing == 0 ? ZarnErr_OK : ZarnErr_InvalidArgument, id};
}
