// The standby group map in etcd: the group record and the snapshot of
// planned master switches.
#include "cluster/maps/standby_mapper.h"

#include <mutex>

#include "cluster/maps/map_etcd_calls.h"
#include "cluster/maps/pool_store.h"
#include "common/logger.h"

void StandbyMapper::ImportFromStringMapUnlocked(const std::map<std::string, std::string>& in) {
  importPairsUnlocked(in, "Corrupt standby group mappings supplied", [this](uint16_t id, uint16_t master) {
    if (poolStore_ == nullptr) return;
    // Failures are logged.
    if (auto pool = poolStore_->GetPoolByOsdId(master)) (void)poolStore_->AddStandby(id, pool->GetId(), true);
  });
}

void StandbyMapper::SyncSnapshotUnlocked(std::map<std::string, std::string>& snapshot) {
  syncSnapshotPairsUnlocked(snapshot, "Corrupted standby group mappings snapshot supplied");
}

ZarnErr StandbyMapper::SaveToETCD() {
  std::unique_lock lk(lock_);
  map_etcd::Record record;
  ExportToStringMapUnlocked(record);
  map_etcd::Reply r = map_etcd::SetRecord(client_, &etcd::ETCDClient::oss_standby_key, record);
  if (!r.ok()) {
    ZLOG_ERR(LogTopic::General, "Failed to save standby group mappings");
    return r.err();
  }
  changed_ = false;
  return ZarnErr_OK;
}

ZarnErr StandbyMapper::LoadFromETCD() {
  std::unique_lock lk(lock_);
  return map_etcd::UseRecord(map_etcd::Get(client_, &etcd::ETCDClient::oss_standby_key),
                             [this](map_etcd::Record& record) {
                               ImportFromStringMapUnlocked(record);
                               changed_ = true;
                             });
}

ZarnErr StandbyMapper::SaveSnapshotToETCD(NodeType type, std::string& switches) {
  std::unique_lock lk(lock_);
  if (type != NODETYPE_Oss) return ZarnErr_InternalError;
  map_etcd::Record snapshot;
  MakeSnapshotMapUnlocked(switches, snapshot);
  map_etcd::Reply r = map_etcd::SetRecord(client_, &etcd::ETCDClient::oss_standby_snapshot_key, snapshot);
  if (!r.ok()) {
    ZLOG_ERR(LogTopic::General, "Failed to save standby group mappings snapshot");
    return r.err();
  }
  SyncSnapshotUnlocked(snapshot);
  return ZarnErr_OK;
}

ZarnErr StandbyMapper::LoadSnapshotFromETCD(NodeType type) {
  std::unique_lock lk(lock_);
  if (type != NODETYPE_Oss) return ZarnErr_InternalError;
  return map_etcd::UseRecord(map_etcd::Get(client_, &etcd::ETCDClient::oss_standby_snapshot_key),
                             [this](map_etcd::Record& snapshot) { SyncSnapshotUnlocked(snapshot); });
}
