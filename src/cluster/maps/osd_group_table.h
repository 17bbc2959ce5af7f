// What the mirror and the standby maps have in common: groups of two osds by
// u16 group id, the last snapshot the mgr sent, and their lookups. The maps
// derive from it and add their own changes; one reader/writer lock guards
// both tables, and the *Unlocked forms expect the caller to hold it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <shared_mutex>

#include "cluster/maps/osd_group.h"
#include "common/zarn_err.h"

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
  void GetSnapshotMappingAsListsUnlocked(std::list<uint16_t>& group_ids,
                                         std::list<uint16_t>& masters,
                                         std::list<uint16_t>& others) const;

 protected:
  using GroupMap = std::map<uint16_t, OsdGroup>;
  ~OsdGroupTable() = default;

  // First group in ascending id holding the osd as master or other member;
  // 0 when none (then *is_master is false and *peer untouched).
  uint16_t findGroupUnlocked(uint16_t osd, bool* is_master, uint16_t* peer) const;

  // 9 (InUse) when a member belongs to a group other than `group_id`, or the
  // other member is grouped while the master is not; takes the lock shared.
  ZarnErr checkMembers(uint16_t group_id, uint16_t master, uint16_t other) const;
  // Pairs the parallel lists of equal length.
  static std::list<OsdGroup> zipGroups(const std::list<uint16_t>& masters,
                                       const std::list<uint16_t>& others);

  mutable std::shared_mutex lock_;
  GroupMap groups_;
  GroupMap snapshotGroups_;
};
