// Mirror groups by u16 group id: the master takes the writes, the slave holds
// the copy. The App owns two (osd members, and mds node members); any thread
// looks up, the coresync and osd state threads replace, the mgr's group
// commands change one group. One reader/writer lock, taken after the osd
// state store's lock and before the attached pool store's and capacity pools'.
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

class NodeCapacityPools;
class OsdMapper;
class OsdStateStore;
class PoolStore;

class MirrorMapper : public OsdGroupTable {
 public:
  explicit MirrorMapper(std::shared_ptr<etcd::ETCDClient> client = {});
  MirrorMapper(OsdMapper* osd_map, std::shared_ptr<etcd::ETCDClient> client);

  // Replaces the map from parallel lists. `new_local_masters` gets the osds of
  // `local_osds` that became master of a group whose slave they were. Unequal
  // list lengths are refused as a whole (ERR line, map untouched, false).
  bool SyncGroupsFromLists(const std::list<uint16_t>& group_ids, const std::list<OsdGroup>& groups,
                           uint32_t node_id, const std::list<uint16_t>* local_osds,
                           std::list<uint16_t>& new_local_masters);
  bool SyncGroupsFromLists(const std::list<uint16_t>& group_ids, const std::list<uint16_t>& masters,
                           const std::list<uint16_t>& slaves, uint32_t node_id,
                           const std::list<uint16_t>* local_osds, std::list<uint16_t>& new_local_masters);

  // Checks in order: 7 existing id without overwrite, 20 master == slave,
  // 15 unknown osd, 9 a member in another group (or a new master kept with
  // the same slave), 14 no free id left for a group mapped with id 0.
  [[nodiscard]] ZarnErr MapGroup(uint16_t group_id, uint16_t master, uint16_t slave, uint32_t node_id,
                                 bool overwrite, uint16_t* out_group_id);
  bool UnmapGroup(uint16_t group_id, uint32_t node_id);
  // The id for a group mapped with id 0; 0 when none is free. Caller holds the lock.
  uint16_t GenerateID() const;

  uint16_t peer_osd_id(uint16_t osd, bool* is_master) const;
  GroupRole peer_state(uint16_t osd) const;
  GroupRole peer_state(uint16_t osd, uint16_t group_id) const;
  GroupRole peer_state(uint16_t osd, uint16_t* peer) const;
  uint16_t group_id(uint16_t osd) const;
  uint16_t group_id(uint16_t osd, bool* is_master) const;
  uint16_t GetGroupIDUnlocked(uint16_t osd, bool* is_master) const;
  uint16_t GetPeerOsdUnlocked(uint16_t osd, bool* is_master) const;
  uint16_t GetLocalGroupID() const;

  void AttachMdsCapacityLayers(NodeCapacityPools* pools);
  void AttachPoolStore(PoolStore* store);
  // Swaps master and slave; takes no lock of its own.
  void switchover(uint16_t group_id);

  // Adds group id to master and to slave; entries already there stay.
  void getMappingAsMap(std::map<unsigned short, unsigned short>& masters,
                       std::map<unsigned short, unsigned short>& slaves) const;

  // The record (ExportToStringMapUnlocked) replaces the map; a group whose
  // master is in a pool joins it. Caller holds the lock exclusive.
  void ImportFromStringMapUnlocked(const std::map<std::string, std::string>& in);
  // The record of `type` (mds or oss; the record moves from the type's
  // legacy key when only that exists). Other types store and load nothing.
  [[nodiscard]] ZarnErr SaveToETCD(NodeType type);
  [[nodiscard]] ZarnErr LoadFromETCD(NodeType type);

  // The snapshot (oss_groups_snapshot_key), oss only: other types answer 1.
  // `switches` lists decimal group ids whose master and slave change places
  // in the snapshot (MakeSnapshotMapUnlocked); the group map never changes.
  [[nodiscard]] ZarnErr SaveSnapshotToETCD(NodeType type, std::string& switches);
  [[nodiscard]] ZarnErr LoadSnapshotFromETCD(NodeType type);
  void SyncSnapshotUnlocked(std::map<std::string, std::string>& in);

 private:
  friend class OsdStateStore;

  // The candidate local group: the last pair with `node_id` as a member, 0
  // when none.
  static uint16_t localCandidate(const std::list<uint16_t>& group_ids, const std::list<OsdGroup>& groups,
                                 uint32_t node_id);
  // Appends to `out` each local new master that is the slave of that group in
  // the current map; takes the lock shared per pair.
  void collectPromoted(const std::list<uint16_t>& group_ids, const std::list<OsdGroup>& groups,
                       const std::list<uint16_t>& local_osds, std::list<uint16_t>& out) const;

  std::shared_ptr<etcd::ETCDClient> client_;
  OsdMapper* osdMap_ = nullptr;
  NodeCapacityPools* capacityPools_ = nullptr;
  PoolStore* poolStore_ = nullptr;
  uint16_t localGroupId_ = 0;
};
