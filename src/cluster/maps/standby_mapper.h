// Standby groups by u16 group id: a master osd and the standby osd that can
// take its place. The App owns one; any thread looks up, the coresync thread
// replaces, the mgr's standby-group commands change one group. One
// reader/writer lock, taken before the attached pool store's.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "cluster/maps/etcd_fwd.h"
#include "cluster/maps/osd_group.h"
#include "cluster/maps/osd_group_table.h"
#include "common/zarn_err.h"
#include "net/sock/node_type.h"

class OsdMapper;
class PoolStore;

class StandbyMapper : public OsdGroupTable {
 public:
  StandbyMapper(OsdMapper* osd_map, std::shared_ptr<etcd::ETCDClient> client = {});

  // Unequal list lengths are refused as a whole (ERR line, map untouched, false).
  bool SyncGroupsFromLists(const std::list<uint16_t>& group_ids, const std::list<OsdGroup>& groups);
  bool SyncGroupsFromLists(const std::list<uint16_t>& group_ids, const std::list<uint16_t>& masters,
                           const std::list<uint16_t>& standbys);

  // Checks in order: 7, 20, 15 (also without an osd map), 9, and 14 when no id
  // is free for a group mapped with id 0.
  [[nodiscard]] ZarnErr MapStandby(uint16_t group_id, uint16_t master, uint16_t standby, bool overwrite,
                                   uint16_t* out_group_id);
  bool UnmapStandby(uint16_t group_id);
  // Caller holds the lock.
  uint16_t GenerateID() const;

  uint16_t standby_osd_id(uint16_t osd, bool* is_master) const;
  uint16_t standby_id(uint16_t osd) const;
  uint16_t standby_id(uint16_t osd, bool* is_master) const;
  uint16_t GetStandbyIDUnlocked(uint16_t osd, bool* is_master) const;
  uint16_t group_id(uint16_t osd, bool* is_master) const;
  uint16_t GetGroupIDUnlocked(uint16_t osd, bool* is_master) const;
  GroupRole standby_state(uint16_t osd) const;
  GroupRole standby_state(uint16_t osd, uint16_t group_id) const;

  void AttachPoolStore(PoolStore* store);
  // Swaps master and standby; takes no lock of its own.
  void switchover(uint16_t group_id);

  // The record (ExportToStringMapUnlocked) replaces the map; a group whose
  // master is in a pool joins it. Caller holds the lock exclusive.
  void ImportFromStringMapUnlocked(const std::map<std::string, std::string>& in);
  // The record under oss_standby_key.
  [[nodiscard]] ZarnErr SaveToETCD();
  [[nodiscard]] ZarnErr LoadFromETCD();

  // The snapshot under oss_standby_snapshot_key (a key of its own, apart
  // from the mirror snapshot's), oss only: other types answer 1. As the
  // mirror map's: listed groups have master and standby turned round.
  [[nodiscard]] ZarnErr SaveSnapshotToETCD(NodeType type, std::string& switches);
  [[nodiscard]] ZarnErr LoadSnapshotFromETCD(NodeType type);
  void SyncSnapshotUnlocked(std::map<std::string, std::string>& snapshot);

 private:
  std::shared_ptr<etcd::ETCDClient> client_;
  OsdMapper* osdMap_ = nullptr;
  PoolStore* poolStore_ = nullptr;
};
