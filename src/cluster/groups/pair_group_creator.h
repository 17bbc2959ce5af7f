// The mirror and standby group creators: one implementation, the two kinds
// differing only in the data of their PairKind (command, rules, texts and
// log levels). A creator pairs the free osds so that the two osds of a pair
// sit on different servers, balances the masters over the hosts, gives each
// pair the next free group id and asks the master mgr to set each group.
// One thread; see GroupCreatorBase for the stores.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#include "cluster/groups/group_creator_base.h"
#include "cluster/maps/osd_group.h"

// What sets the standby creator apart from the mirror creator.
struct PairKind {
  SetGroupCommand::Kind command;
  // The master's pool binds the pair always (else only for node type 2).
  bool pool_rule_always;
  // Node types and the root metadata server rule apply.
  bool mirror_rules;
  // Ids from GenerateUniqueID when `unique_ids` is set.
  bool unique_ids_allowed;
  // The WARN line of differing osd sizes; null: generation checks no sizes.
  const char* size_log;
  const char* no_free_out;
  int no_free_level;
  const char* no_free_log;
  const char* odd_warn;
  int odd_level;
  const char* odd_log;
  const char* no_pool_err;
  const char* no_second_out;
  int no_second_level;
  const char* no_second_log;
  // The same-server warning is lead + master + " and " + second + tail.
  const char* same_server_lead;
  int same_server_level;
  const char* same_server_log;  // master, second
  int one_left_level;
  const char* one_left_log;  // osd
  const char* set_out;  // id + set_mid + master + ", " + second
  const char* set_mid;
  const char* set_log;  // id, master, second
  const char* fail_err;  // + master + fail_mid + second + fail_tail + text
  const char* fail_mid;
  const char* fail_tail;
  const char* fail_log;  // master, second, text
  const char* exists_text;  // + id + " already exists."
  const char* in_use_text;
};

extern const PairKind kMirrorPairKind;
extern const PairKind kStandbyPairKind;

class PairGroupCreator : public GroupCreatorBase {
 public:
  static uint16_t GenerateID(const std::list<uint16_t>* ids);
  // The smallest id from 1 to 65534 that is neither in `ids` nor an osd
  // that `osd_map` maps to a node; 0 when there is none.
  uint16_t GenerateUniqueID(const OsdMapper* osd_map, const std::list<uint16_t>* ids) const;

  // Removes the members of the existing groups (parallel lists) from
  // `free_osds`; stops at, and answers false for, the first osd it lacks.
  bool RmOsdsFromExistingGroups(const std::list<uint16_t>* masters, const std::list<uint16_t>* seconds);
  // Appends the new pairs and, at the same positions, their ids. 0: every
  // free osd paired cleanly; 20: done with a warning; 1: stopped early.
  ZarnErr GenerateGroups(std::list<uint16_t>* out_ids, std::list<OsdGroup>* out_groups,
                         const std::list<uint16_t>* used_ids);
  // Sends the groups in order (only for 0, or 20 with `force_create`, and
  // never in a dry run); false only when setting a group failed.
  bool CreateGroups(ZarnErr generate_result, const std::list<uint16_t>* ids, const std::list<OsdGroup>* groups);
  // 0 when the group was set, 1 otherwise.
  int AddGroup(uint16_t master, uint16_t second, uint16_t group_id);
  ZarnErr AddGroupComm(uint16_t master, uint16_t second, uint16_t group_id, uint16_t& new_group_id) const;
  uint16_t FindNextOsd(uint32_t avoid_node_id, uint16_t pool_id);

 protected:
  explicit PairGroupCreator(const PairKind& kind) : kind_(kind) {}
  // Orders a pair so that *first is the master: the member whose host has
  // fewer masters so far (ties keep the order); counts it.
  void choosePair(std::map<uint32_t, uint64_t>* master_counts, uint16_t* first, uint16_t* second,
                  bool by_address) const;
  // Mirror only: the root metadata server is a master when node type is 1.
  bool isRootSlave(uint16_t second) const;

  const PairKind& kind_;

 public:
  // Mirror only: 1 metadata servers, 2 storage servers.
  uint32_t node_type = 2;
  // Mirror only: the store whose root node must become a master (type 1).
  NodeStoreServers* meta_nodes = nullptr;
  // Standby only: ids from GenerateUniqueID.
  bool unique_ids = false;
};

class MirrorGroupCreator : public PairGroupCreator {
 public:
  MirrorGroupCreator() : PairGroupCreator(kMirrorPairKind) {}
  bool CheckSizeOfOsds() const;
  void ChooseMasterOsd(std::map<uint32_t, uint64_t>* master_counts, uint16_t* first, uint16_t* second,
                       bool by_address) const {
    choosePair(master_counts, first, second, by_address);
  }
};

class StandbyGroupCreator : public PairGroupCreator {
 public:
  StandbyGroupCreator() : PairGroupCreator(kStandbyPairKind) {}
  bool RmOsdsFromExistingStandby(const std::list<uint16_t>* masters, const std::list<uint16_t>* standbys) {
    return RmOsdsFromExistingGroups(masters, standbys);
  }
  ZarnErr GenerateStandbys(std::list<uint16_t>* out_ids, std::list<OsdGroup>* out_groups,
                           const std::list<uint16_t>* used_ids) {
    return GenerateGroups(out_ids, out_groups, used_ids);
  }
  bool CreateStandbys(ZarnErr generate_result, const std::list<uint16_t>* ids,
                      const std::list<OsdGroup>* groups) {
    return CreateGroups(generate_result, ids, groups);
  }
  void ChooseMasterOsd(std::map<uint32_t, uint64_t>* master_counts, uint16_t* first, uint16_t* second) const {
    choosePair(master_counts, first, second, true);
  }
};
