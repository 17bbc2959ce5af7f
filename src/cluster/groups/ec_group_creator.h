// The erasure-coded group creator: puts k + m free osds into each group,
// each on another server where it can and all in the pool of the group's
// first osd, makes master the member whose host carries the fewest masters
// so far, gives each group the next free id and asks the master mgr to set
// each group. One thread; see GroupCreatorBase for the stores.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "cluster/groups/group_creator_base.h"
#include "cluster/maps/ec_group.h"

class ECGroupCreator : public GroupCreatorBase {
 public:
  static uint16_t GenerateID(const std::list<uint16_t>* ids);

  // Removes every member of every group from `free_osds`; stops at, and
  // answers false for, the first osd it lacks.
  bool RmOsdsFromExistingECGroups(const std::list<ECGroup>* groups);
  // Appends the new groups and their ids at the same positions. 0: every
  // free osd was grouped cleanly; 20: done with a warning (a leftover, a
  // size difference, members forced onto one server); 1: nothing to do or
  // stopped early.
  ZarnErr GenerateECGroups(std::list<uint16_t>* out_ids, std::list<ECGroup>* out_groups,
                           const std::list<uint16_t>* used_ids, int k, int m);
  bool CreateECGroups(ZarnErr generate_result, const std::list<uint16_t>* ids, const std::list<ECGroup>* groups);
  int AddGroup(uint16_t master, const std::vector<uint16_t>& osds, uint16_t k, uint16_t m, uint16_t group_id);
  ZarnErr AddGroupComm(uint16_t master, const std::vector<uint16_t>& osds, uint16_t k, uint16_t m,
                       uint16_t group_id, uint16_t& new_group_id) const;
  bool CheckSizeOfOsds() const;
  uint16_t FindNextOsd(std::vector<uint32_t> avoid_node_ids, uint16_t pool_id);
  void ChooseMasterOsd(std::map<uint32_t, uint64_t>* master_counts, std::vector<uint16_t>& osds,
                       uint16_t* master) const;
};
