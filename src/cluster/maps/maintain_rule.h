// What a reach state of maint in the mgr's state lists means for one osd:
// "keep what you had". Both syncs of OsdStateStore apply it; pure, any thread.
#pragma once

#include "cluster/maps/osd_state.h"

enum class MaintainOutcome {
  AsReported,  // not maint: the reported states stand
  KeptPrevious,  // maint for a held osd: its previous reach state stays
  Forced,  // maint for an osd not held: the forced reach state
};

struct MaintainResult {
  OsdReachState reach;
  OsdConsistencyState consistency;
  MaintainOutcome outcome;
};

// `previous` is the held state, null when the osd is not held. A held osd
// keeps its previous reach state, and its previous consistency state too when
// `keep_consistency`; one not held is forced to maint when `keep_on_maintain`,
// else to pend, with the reported consistency state.
MaintainResult ApplyMaintainRule(const CombinedOsdState* previous, OsdReachState reach,
                                 OsdConsistencyState consistency, bool keep_on_maintain, bool keep_consistency);

// How log lines name the forced reach state: "MAINTAIN" or "PENDING".
const char* ForcedReachName(bool keep_on_maintain);
