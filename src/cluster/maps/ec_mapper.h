// Erasure-coded groups by u16 group id. The App owns one; any thread looks up
// roles and members, the coresync thread replaces the map, the mgr's EC-group
// commands change one group. Only valid groups (ECGroup::IsValid) enter it
// through those; a record loaded from etcd enters as it stands (a corrupt
// entry as an empty group). One reader/writer lock, taken after the osd state
// store's lock and before the attached pool store's; the etcd members hold it
// across their etcd calls.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "cluster/maps/ec_group.h"
#include "cluster/maps/etcd_fwd.h"
#include "common/zarn_err.h"
#include "net/sock/node_type.h"

class OsdMapper;
class PoolStore;

class ECMapper {
 public:
  ECMapper();
  ECMapper(OsdMapper* osd_map, std::shared_ptr<etcd::ETCDClient> client);

  // Replaces the map. Unequal list lengths are refused as a whole (ERR line,
  // map untouched, false); an invalid group is left out with an ERR line.
  // `new_local_masters` gets local osds that were a member, not the master,
  // of the same group before.
  bool SyncECGroupMapFromLists(const std::list<uint16_t>& group_ids, const std::list<ECGroup>& groups,
                               std::list<uint16_t> local_osds, std::list<uint16_t>& new_local_masters);
  bool SyncECGroupMapFromLists(const std::list<uint16_t>& group_ids, const std::list<ECGroup>& groups);

  // Checks in order: 7 existing id without overwrite; 20 master not among
  // `osds`, k + m not the osd count, or otherwise not a valid group; 1 no osd
  // map; per osd 15 unknown, 9 in another group; 14 no free id for id 0.
  [[nodiscard]] ZarnErr MapECGroup(uint16_t group_id, uint16_t k, uint16_t m, uint16_t master,
                                   const std::vector<uint16_t>& osds, bool overwrite, uint16_t* out_group_id);
  bool UnmapECGroup(uint16_t group_id);
  // Caller holds the lock.
  uint16_t GenerateID() const;

  ECState GetECState(uint16_t osd, uint16_t* group_id) const;
  ECState GetECStateUnlocked(uint16_t osd, uint16_t* group_id) const;
  ECState GetECState(uint16_t osd, uint16_t group_id) const;
  uint16_t GetECGroupID(uint16_t osd, ECState* state) const;
  uint16_t group_id(uint16_t osd, bool* is_master) const;
  bool IsECOsd(uint16_t osd) const;
  std::vector<uint16_t> GetECGroupOsdIDs(uint16_t osd) const;
  std::vector<uint16_t> peer_osd_ids(uint16_t osd, bool* is_master) const;
  std::vector<uint16_t> GetPeerOsdIDsUnlocked(uint16_t osd, bool* is_master) const;
  // A copy of one group; false when unknown.
  bool GetGroup(uint16_t group_id, ECGroup* out) const;
  size_t GetSize() const;

  void GetMappingAsLists(std::list<uint16_t>& group_ids, std::list<ECGroup>& groups) const;
  void GetMappingAsListsUnlocked(std::list<uint16_t>& group_ids, std::list<ECGroup>& groups) const;
  void GetMappingAsLists(std::list<uint16_t>& group_ids, std::list<uint16_t>& ks, std::list<uint16_t>& ms,
                         std::list<uint16_t>& masters, std::list<std::vector<uint16_t>>& osds) const;
  void GetECGroupIDs(uint16_t k, uint16_t m, std::vector<uint16_t>* ids) const;

  void AttachPoolStore(PoolStore* store);
  // Makes `new_master`, which must be a member, the master; takes no lock of its own.
  void switchover(uint16_t group_id, uint16_t new_master);

  // Set by every change of the group map and by a load from etcd, cleared by
  // a successful save.
  bool IsChanged() const;
  void SetChanged(bool changed);

  // The record in etcd (the handle's oss_ec_key): one line a group, the hex
  // group id = hex k,m,master, then ",osd" per osd: 1A=4,2,11,,11,12,13,14,15,16.
  void ExportToStringMapUnlocked(std::map<std::string, std::string>& out) const;
  // Replaces the group map; an entry with too few fields becomes an empty
  // group (ERR line). Groups whose master is in a pool join that pool.
  void ImportFromStringMapUnlocked(std::map<std::string, std::string>& in);
  [[nodiscard]] ZarnErr SaveToETCD();
  // An empty value leaves the map as it is.
  [[nodiscard]] ZarnErr LoadFromETCD();

  // The snapshot of planned master switches (oss_ec_snapshot_key): decimal
  // group id = decimal master. Only for NODETYPE_Oss; other types answer 1.
  // `switches` is "group:osd,..."; items that name no group member are
  // logged and skipped. The group map never changes.
  [[nodiscard]] ZarnErr SaveSnapshotToETCD(NodeType type, std::string& switches);
  [[nodiscard]] ZarnErr LoadSnapshotFromETCD(NodeType type);
  void MakeSnapshotMapUnlocked(const std::string& switches, std::map<std::string, std::string>& out) const;
  void SyncSnapshotUnlocked(std::map<std::string, std::string>& in);
  std::map<uint16_t, uint16_t> GetSnapshotMasters() const;

  // "k,m" (decimal) to the ids of the groups of that shape, ascending.
  void ExportToPatternMap(std::map<std::string, std::vector<unsigned short>>& out) const;

 protected:
  // Enters a record as it stands, without the checks of the sync and of the
  // group commands; for tests of the readers' own guards against a record
  // that those checks would have refused.
  void PutUncheckedUnlocked(uint16_t group_id, ECGroup group) { groups_[group_id] = std::move(group); }

 private:
  using GroupMap = std::map<uint16_t, ECGroup>;
  // First group in ascending id whose master is the osd or whose osds hold it.
  const std::pair<const uint16_t, ECGroup>* findByRoleUnlocked(uint16_t osd) const;
  // First group whose osds hold the osd (the master field not consulted).
  const ECGroup* findByMemberUnlocked(uint16_t osd) const;

  std::shared_ptr<etcd::ETCDClient> client_;
  OsdMapper* osdMap_ = nullptr;
  PoolStore* poolStore_ = nullptr;
  mutable std::shared_mutex lock_;
  GroupMap groups_;
  // Group id to master, as the last snapshot saved or loaded holds it.
  std::map<uint16_t, uint16_t> snapshotMasters_;
  bool changed_ = false;
};
