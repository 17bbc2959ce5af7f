// What the mirror and the standby maps have in common: groups of two osds by
// u16 group id, the last snapshot the mgr sent, their lookups and the checks
// of a single-group command. The maps derive from it, name the lookups as
// their callers know them and add their own changes; one reader/writer lock
// guards both tables, and the *Unlocked forms expect the caller to hold it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <shared_mutex>
#include <string>

#include "cluster/maps/osd_group.h"
#include "common/zarn_err.h"

// Role of an osd in a mirror or standby group.
enum GroupRole : int {
  GroupRole_None = 0,
  GroupRole_Master = 1,
  GroupRole_Slave = 2,  // the standby osd in a standby group
};

class OsdGroupTable {
 public:
  // An empty group (both ids 0) when the id is unknown.
  OsdGroup group(uint16_t group_id) const;
  size_t GetSize() const;

  // The tables as the parallel lists of the mgr's answers, ascending group id.
  void GetMappingAsLists(std::list<uint16_t>& group_ids, std::list<OsdGroup>& groups) const;
  void GetMappingAsListsUnlocked(std::list<uint16_t>& group_ids, std::list<OsdGroup>& groups) const;
  void GetMappingAsLists(std::list<uint16_t>& group_ids, std::list<uint16_t>& masters,
                         std::list<uint16_t>& others) const;
  void GetMappingAsListsUnlocked(std::list<uint16_t>& group_ids, std::list<uint16_t>& masters,
                                 std::list<uint16_t>& others) const;
  void GetSnapshotMappingAsLists(std::list<uint16_t>& group_ids, std::list<uint16_t>& masters,
                                 std::list<uint16_t>& others) const;
  void GetSnapshotMappingAsListsUnlocked(std::list<uint16_t>& group_ids, std::list<uint16_t>& masters,
                                         std::list<uint16_t>& others) const;

  // Set by every change of the group map and by a load from etcd, cleared by
  // a successful save.
  bool IsChanged() const;
  void SetChanged(bool changed);

  // The group record in etcd: hex group id = hex master,hex other (A=21,35).
  void ExportToStringMapUnlocked(std::map<std::string, std::string>& out) const;
  // The snapshot text of the groups with those of `switches` (decimal ids,
  // matched only as UIntToStr writes them) turned round: decimal id = hex
  // master,hex other (10=21,35, switched 10=35,21). Logs each group.
  void MakeSnapshotMapUnlocked(const std::string& switches, std::map<std::string, std::string>& out) const;
  std::map<uint16_t, OsdGroup> GetSnapshotGroups() const;

 protected:
  using GroupMap = std::map<uint16_t, OsdGroup>;
  ~OsdGroupTable() = default;

  // First group in ascending id holding the osd as master or other member;
  // 0 when none (then *is_master is false and *peer untouched). In each group
  // the master is compared first, so the master role wins.
  uint16_t findGroupUnlocked(uint16_t osd, bool* is_master, uint16_t* peer) const;

  // The lookups by osd over findGroupUnlocked, each under the lock shared:
  // the first holding group's id, the other member of that group (0 when
  // none), and the osd's role there (with *peer set only when it has one).
  uint16_t groupOf(uint16_t osd, bool* is_master) const;
  uint16_t peerOf(uint16_t osd, bool* is_master) const;
  uint16_t peerOfUnlocked(uint16_t osd, bool* is_master) const;
  GroupRole roleOf(uint16_t osd, uint16_t* peer) const;
  // The osd's role in that one group; None for an unknown group or non-member.
  GroupRole roleIn(uint16_t osd, uint16_t group_id) const;

  // The first two checks of a single-group command: 7 (AlreadyExist) for a
  // known id without overwrite (under the lock shared), then 20
  // (InvalidArgument) when master and other are one osd.
  ZarnErr checkNewGroup(uint16_t group_id, uint16_t master, uint16_t other, bool overwrite) const;
  // The id a group mapped with id 0 gets; 0 when none is free. Caller holds the lock.
  uint16_t nextIdUnlocked() const;
  // Enters the group under `group_id`, or under nextIdUnlocked() when that is
  // 0, and writes the id used to *out_group_id when not null. Answers the id;
  // 0, with nothing changed, when no id is free. Caller holds the lock exclusive.
  uint16_t putGroupUnlocked(uint16_t group_id, OsdGroup group, uint16_t* out_group_id);

  // A new map from parallel lists of equal length; a repeated id keeps its
  // last pair.
  static GroupMap toGroupMap(const std::list<uint16_t>& group_ids, const std::list<OsdGroup>& groups);

  // 9 (InUse) when a member belongs to a group other than `group_id`, or the
  // other member is grouped while the master is not; takes the lock shared.
  ZarnErr checkMembers(uint16_t group_id, uint16_t master, uint16_t other) const;
  // Replaces the group map from a record; an entry with fewer than two
  // fields becomes (0, 0) with `corrupt_text` at ERR. `joined(id, master)`
  // runs for every well-formed entry. Caller holds the lock exclusive.
  void importPairsUnlocked(const std::map<std::string, std::string>& in, const char* corrupt_text,
                           const std::function<void(uint16_t, uint16_t)>& joined);
  // Replaces the snapshot map from a snapshot text (decimal keys, hex pairs).
  void syncSnapshotPairsUnlocked(const std::map<std::string, std::string>& in, const char* corrupt_text);

  // Pairs the parallel lists of equal length.
  static std::list<OsdGroup> zipGroups(const std::list<uint16_t>& masters, const std::list<uint16_t>& others);

  mutable std::shared_mutex lock_;
  GroupMap groups_;
  GroupMap snapshotGroups_;
  bool changed_ = false;
};
