// The mirror group map in etcd: the group record and the snapshot of planned
// master switches.
#include "cluster/maps/mirror_mapper.h"

#include <mutex>

#include "cluster/maps/pool_store.h"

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
    if (auto pool = poolStore_->GetPoolByOsdId(master)) (void)poolStore_->AddGroup(id, pool->GetId(), true);
  });
}

void MirrorMapper::SyncSnapshotUnlocked(std::map<std::string, std::string>& in) {
  syncSnapshotPairsUnlocked(in, "Corrupted mirror group mappings snapshot supplied");
}
