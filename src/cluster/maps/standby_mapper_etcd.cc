// The standby group map in etcd: the group record and the snapshot of
// planned master switches.
#include "cluster/maps/standby_mapper.h"

#include <mutex>

#include "cluster/maps/pool_store.h"

void StandbyMapper::ImportFromStringMapUnlocked(const std::map<std::string, std::string>& in) {
  importPairsUnlocked(in, "Corrupt standby group mappings supplied", [this](uint16_t id, uint16_t master) {
    if (poolStore_ == nullptr) return;
    if (auto pool = poolStore_->GetPoolByOsdId(master)) (void)poolStore_->AddStandby(id, pool->GetId(), true);
  });
}

void StandbyMapper::SyncSnapshotUnlocked(std::map<std::string, std::string>& snapshot) {
  syncSnapshotPairsUnlocked(snapshot, "Corrupted standby group mappings snapshot supplied");
}
