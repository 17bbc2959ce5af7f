#include "cluster/maps/maintain_rule.h"

MaintainResult ApplyMaintainRule(const CombinedOsdState* previous, OsdReachState reach,
                                 OsdConsistencyState consistency, bool keep_on_maintain, bool keep_consistency) {
  if (reach != OsdReachState_Maint) return {reach, consistency, MaintainOutcome::AsReported};
  if (previous == nullptr) {
    return {keep_on_maintain ? OsdReachState_Maint : OsdReachState_Pend, consistency, MaintainOutcome::Forced};
  }
  return {previous->reachState, keep_consistency ? previous->consistencyState : consistency,
          MaintainOutcome::KeptPrevious};
}

const char* ForcedReachName(bool keep_on_maintain) { return keep_on_maintain ? "MAINTAIN" : "PENDING"; }
