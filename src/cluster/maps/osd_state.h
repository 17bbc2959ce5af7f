// The two states the master mgr decides for every osd and their pair, passed
// around by the maps, the sync and the data path. Plain values: owners guard them.
#pragma once

#include "storage/osd/osd_consistency_state.h"

#include <cstdint>
#include <map>
#include <string>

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
