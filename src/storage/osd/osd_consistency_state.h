// Consistency state of an osd as the mgr and the local osd store both know it.
// One definition, shared by the osd store and the cluster maps.
#pragma once

#include <cstdint>

enum OsdConsistencyState : uint32_t {
  OsdConsistencyState_Clean = 0,
  OsdConsistencyState_Dirty = 1,
  OsdConsistencyState_Warning = 2,
  OsdConsistencyState_FullResync = 3,
};
