// The daemon's copy of the reach and consistency state of every osd of the
// cluster. The App owns one; any thread reads it, the osd state thread and the
// start-up thread replace it, the osd map adds and removes entries. One
// reader/writer lock; it comes after the osd map's lock and before the mirror
// and erasure-coded maps' locks (the combined sync takes them inside it).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <shared_mutex>
#include <string>

#include "cluster/maps/osd_state.h"
#include "common/time.h"

class ECMapper;
class MirrorMapper;

class OsdStateStore {
 public:
  // `node_type` only names the osds in log lines ("oss:12" for 2).
  explicit OsdStateStore(uint32_t node_type);

  static const char* StateToStr(OsdReachState state);
  static const char* StateToStr(OsdConsistencyState state);
  static std::string StateToStr(const CombinedOsdState& state);

  // Copies all four fields; false (out untouched) for an osd not held.
  bool GetState(uint16_t osd, CombinedOsdState& out) const;
  // True only for a held osd that is up and clean; an osd not held counts as
  // pend/dirty.
  bool IsStateUpClean(uint16_t osd) const;
  bool IsOsdStateDown(uint16_t osd) const;
  size_t GetSize() const;

  void AddIfNotExists(uint16_t osd, const CombinedOsdState& state);
  void RmOsd(uint16_t osd);
  void MarkAllPend();

  // Replaces the whole store from three parallel lists. Lists of unequal
  // length are refused as a whole (ERR line, store untouched, false): a
  // truncated list would otherwise drop the states of the osds it misses.
  bool SyncStatesFromLists(const std::list<uint16_t>& osd_ids, const std::list<uint8_t>& reach_states,
                           const std::list<uint8_t>& consistency_states, bool keep_on_maintain);

  // Replaces the store and the mirror map's groups in one step (readers never
  // see new states with old groups); appends to `promoted` the local osds that
  // became master of the group in which they were the slave, and to `warned`
  // the osds that turned to warning while not being a group master. Unequal
  // parallel lists are refused as a whole: nothing changes, false.
  bool SyncSvrStatesAndGroupInfosByLists(MirrorMapper* mirror_mapper, const std::list<uint16_t>& osd_ids,
                                         const std::list<uint8_t>& reach_states,
                                         const std::list<uint8_t>& consistency_states,
                                         const std::list<uint16_t>& group_ids, const std::list<uint16_t>& masters,
                                         const std::list<uint16_t>& slaves, uint32_t local_node_id,
                                         std::list<uint16_t>& promoted, bool keep_on_maintain,
                                         bool states_published_once, std::list<uint16_t> local_osds,
                                         const std::string* state_texts, std::list<uint16_t>* warned,
                                         ECMapper* ec_mapper);

  // Export in ascending osd order, each state cut to one byte; with `with_text`
  // `out` gets, per osd, the keyed reach state of each ','-separated key (3 for
  // a key not held) joined by ',', the osds' parts joined by ':'.
  void GetStatesAsListsUnlocked(std::list<uint16_t>& osd_ids, std::list<uint8_t>& reach_states,
                                std::list<uint8_t>& consistency_states, std::string& out, bool with_text,
                                const std::string& keys) const;
  void GetStatesAsLists(std::list<uint16_t>& osd_ids, std::list<uint8_t>& reach_states,
                        std::list<uint8_t>& consistency_states, std::string& out, bool with_text,
                        const std::string& keys) const;
  // The states and the mirror map's groups under both locks (store first).
  void GetStatesAndGroupsAsLists(MirrorMapper* mirror_mapper, std::list<uint16_t>& osd_ids,
                                 std::list<uint8_t>& reach_states, std::list<uint8_t>& consistency_states,
                                 std::list<uint16_t>& group_ids, std::list<uint16_t>& masters,
                                 std::list<uint16_t>& slaves, std::string& out, bool with_text,
                                 const std::string& keys) const;

 private:
  struct OsdStateInfo {
    CombinedOsdState state;
    Time changeTime;
    std::map<std::string, Time> keyedChangeTimes;
  };

  std::string NodeTypeName() const;

  mutable std::shared_mutex lock_;
  std::map<uint16_t, OsdStateInfo> osdStates_;
  uint32_t nodeType_;
};
