// The mirror group map in etcd: the group record and the snapshot of planned
// master switches.
#include "cluster/maps/mirror_mapper.h"

#include <mutex>

#include "cluster/maps/map_etcd_calls.h"
#include "cluster/maps/pool_store.h"
#include "common/logger.h"

void MirrorMapper::getMappingAsMap(std::map<unsigned short, unsigned short>& masters,
                                   std::map<unsigned short, unsigned short>& slaves) const {
  std::shared_lock lk(lock_);
  for (const auto& [id, g] : groups_) {
    masters.emplace(id, g.master);
    slaves.emplace(id, g.slave);
  }
}

void MirrorMapper::ImportFromStringMapUnlocked(const std::map<std::string, std::string>& in) {
  importPairsUnlocked(in, "Corrupted mirror group mappings supplied", [this](uint16_t id, uint16_t master) {
    if (poolStore_ == nullptr) return;
    // Failures are logged.
    if (auto pool = poolStore_->GetPoolByOsdId(master)) (void)poolStore_->AddGroup(id, pool->GetId(), true);
  });
}

void MirrorMapper::SyncSnapshotUnlocked(std::map<std::string, std::string>& in) {
  syncSnapshotPairsUnlocked(in, "Corrupted mirror group mappings snapshot supplied");
}

namespace {

// The keys of the record of a node type and of its earlier place; false
// for types that keep no record.
bool RecordKeys(NodeType type, map_etcd::Key* key, map_etcd::Key* legacy) {
  if (type == NODETYPE_Mds) {
    *key = &etcd::ETCDClient::mds_mirror_key;
    *legacy = &etcd::ETCDClient::mds_mirror_legacy_key;
    return true;
  }
  if (type == NODETYPE_Oss) {
    *key = &etcd::ETCDClient::oss_mirror_key;
    *legacy = &etcd::ETCDClient::oss_mirror_legacy_key;
    return true;
  }
  return false;
}

}  // namespace

ZarnErr MirrorMapper::SaveToETCD(NodeType type) {
  std::unique_lock lk(lock_);
  map_etcd::Key key = nullptr, legacy = nullptr;
  if (!RecordKeys(type, &key, &legacy)) {
    changed_ = false;
    return ZarnErr_OK;
  }
  map_etcd::Record record;
  ExportToStringMapUnlocked(record);
  map_etcd::Reply r = map_etcd::SetRecord(client_, key, record);
  if (!r.ok()) {
    ZLOG_ERR(LogTopic::General, "Failed to save mirror group mappings");
    return r.err();
  }
  changed_ = false;
  return ZarnErr_OK;
}

ZarnErr MirrorMapper::LoadFromETCD(NodeType type) {
  std::unique_lock lk(lock_);
  map_etcd::Key key = nullptr, legacy = nullptr;
  if (!RecordKeys(type, &key, &legacy)) return ZarnErr_OK;
  return map_etcd::UseRecord(map_etcd::GetMovingLegacy(client_, key, legacy), [this](map_etcd::Record& record) {
    ImportFromStringMapUnlocked(record);
    changed_ = true;
  });
}

ZarnErr MirrorMapper::SaveSnapshotToETCD(NodeType type, std::string& switches) {
  std::unique_lock lk(lock_);
  if (type != NODETYPE_Oss) return ZarnErr_InternalError;
  map_etcd::Record snapshot;
  MakeSnapshotMapUnlocked(switches, snapshot);
  map_etcd::Reply r = map_etcd::SetRecord(client_, &etcd::ETCDClient::oss_groups_snapshot_key, snapshot);
  if (!r.ok()) {
    ZLOG_ERR(LogTopic::General, "Failed to save mirror group mappings snapshot");
    return r.err();
  }
  SyncSnapshotUnlocked(snapshot);
  return ZarnErr_OK;
}

ZarnErr MirrorMapper::LoadSnapshotFromETCD(NodeType type) {
  std::unique_lock lk(lock_);
  if (type != NODETYPE_Oss) return ZarnErr_InternalError;
  return map_etcd::UseRecord(map_etcd::Get(client_, &etcd::ETCDClient::oss_groups_snapshot_key),
                             [this](map_etcd::Record& snapshot) { SyncSnapshotUnlocked(snapshot); });
}
