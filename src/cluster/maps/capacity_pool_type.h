// The capacity layers that pools sort their members into, and the limits that
// would move members between them. Plain values.
#pragma once

#include <cstdint>

enum CapacityPoolType : uint32_t {
  CapacityPoolType_Normal = 0,
  CapacityPoolType_Low = 1,
  CapacityPoolType_Emergency = 2,
  CapacityPoolType_Abnormal = 3,
};

constexpr int kNumCapacityPoolTypes = 4;

struct DynamicPoolLimits {
  int64_t lowLimit = 0;
  int64_t emergencyLimit = 0;
  int64_t normalSpreadThreshold = 0;
  int64_t lowSpreadThreshold = 0;
  int64_t lowDynamicLimit = 0;
  int64_t emergencyDynamicLimit = 0;
};
