// Consistency and reach states of an osd and their pair, as the mgr and the
// local osd store both know them. One definition, shared by the osd store and
// the cluster maps. Plain values: owners guard them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

enum OsdConsistencyState : uint32_t {
  OsdConsistencyState_Clean = 0,
  OsdConsistencyState_Dirty = 1,
  OsdConsistencyState_Warning = 2,
  OsdConsistencyState_FullResync = 3,
};

// One byte per osd in the mgr's lists; values above 3 are kept as received.
enum OsdReachState : uint32_t {
  OsdReachState_Up = 0,
  OsdReachState_Pend = 1,
  OsdReachState_Down = 2,
  OsdReachState_Maint = 3,
};

struct CombinedOsdState {
  CombinedOsdState() = default;
  CombinedOsdState(OsdReachState reach, OsdConsistencyState consistency)
      : reachState(reach), consistencyState(consistency) {}

  OsdReachState reachState = OsdReachState_Pend;
  // Filled by no operation of this daemon; copied out whole by GetState.
  std::map<std::string, OsdReachState> keyedReachStates;
  OsdConsistencyState consistencyState = OsdConsistencyState_Dirty;
  std::string stateText;
};

// The names of the log lines: the fourth consistency value reads as "dirty",
// an unknown value of either as "err".
inline const char* ConsistencyStateName(uint32_t state) {
  switch (state) {
    case OsdConsistencyState_Clean: return "clean";
    case OsdConsistencyState_Dirty: return "dirty";
    case OsdConsistencyState_Warning: return "warning";
    case OsdConsistencyState_FullResync: return "dirty";
  }
  return "err";
}

inline const char* ReachStateName(uint32_t reach) {
  switch (reach) {
    case OsdReachState_Up: return "up";
    case OsdReachState_Pend: return "pend";
    case OsdReachState_Down: return "down";
    case OsdReachState_Maint: return "maint";
  }
  return "err";
}
