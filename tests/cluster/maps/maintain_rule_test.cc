#include "cluster/maps/maintain_rule.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using M = MaintainOutcome;

TEST(MaintainRule, PreviousAndReportedToResult) {
  struct Case {
    const char* name;
    std::optional<CombinedOsdState> previous;  // empty: the osd is not held
    OsdReachState reach;
    OsdConsistencyState consistency;
    bool keep_on_maintain;
    bool keep_consistency;
    MaintainResult expected;
  };
  const CombinedOsdState down_dirty(OsdReachState_Down, OsdConsistencyState_Dirty);
  const CombinedOsdState held_maint(OsdReachState_Maint, OsdConsistencyState_Warning);
  const Case cases[] = {
      {"not maint, held: as reported whatever the flags",
       down_dirty,
       OsdReachState_Up,
       OsdConsistencyState_Clean,
       true,
       true,
       {OsdReachState_Up, OsdConsistencyState_Clean, M::AsReported}},
      {"not maint, not held: as reported",
       std::nullopt,
       OsdReachState_Pend,
       OsdConsistencyState_Warning,
       true,
       true,
       {OsdReachState_Pend, OsdConsistencyState_Warning, M::AsReported}},
      {"a value above maint is no maint",
       down_dirty,
       static_cast<OsdReachState>(7),
       OsdConsistencyState_Clean,
       true,
       true,
       {static_cast<OsdReachState>(7), OsdConsistencyState_Clean, M::AsReported}},
      {"maint, held: previous reach, reported consistency",
       down_dirty,
       OsdReachState_Maint,
       OsdConsistencyState_Clean,
       false,
       false,
       {OsdReachState_Down, OsdConsistencyState_Clean, M::KeptPrevious}},
      {"maint, held, keep on maintain alone: consistency still as reported",
       down_dirty,
       OsdReachState_Maint,
       OsdConsistencyState_Clean,
       true,
       false,
       {OsdReachState_Down, OsdConsistencyState_Clean, M::KeptPrevious}},
      {"maint, held, keep consistency: both previous",
       down_dirty,
       OsdReachState_Maint,
       OsdConsistencyState_Clean,
       true,
       true,
       {OsdReachState_Down, OsdConsistencyState_Dirty, M::KeptPrevious}},
      {"maint, held as maint: stays maint",
       held_maint,
       OsdReachState_Maint,
       OsdConsistencyState_Clean,
       false,
       false,
       {OsdReachState_Maint, OsdConsistencyState_Clean, M::KeptPrevious}},
      {"maint, not held, keep off: forced pend",
       std::nullopt,
       OsdReachState_Maint,
       OsdConsistencyState_Warning,
       false,
       true,
       {OsdReachState_Pend, OsdConsistencyState_Warning, M::Forced}},
      {"maint, not held, keep on: forced maint",
       std::nullopt,
       OsdReachState_Maint,
       OsdConsistencyState_Warning,
       true,
       true,
       {OsdReachState_Maint, OsdConsistencyState_Warning, M::Forced}},
  };
  for (const auto& c : cases) {
    const CombinedOsdState* previous = c.previous ? &*c.previous : nullptr;
    MaintainResult got =
        ApplyMaintainRule(previous, c.reach, c.consistency, c.keep_on_maintain, c.keep_consistency);
    EXPECT_EQ(got.reach, c.expected.reach) << c.name;
    EXPECT_EQ(got.consistency, c.expected.consistency) << c.name;
    EXPECT_EQ(got.outcome, c.expected.outcome) << c.name;
  }
}

}  // namespace
