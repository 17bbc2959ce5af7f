// The usage of one project on one osd, as the project-usage answer carries
// it (seven signed 64-bit values in this order). Plain value.
#pragma once

#include <cstdint>

struct ProjectQuotaDataUsed {
  int64_t project_id = 0;
  // What the answer reports: local_used, or a mirror slave's larger figure.
  int64_t used_count = 0;
  int64_t reserved_used = 0;
  int64_t reserved_count = 0;
  // Bytes counted under the project id, times the multiplier.
  int64_t local_used = 0;
  int64_t s3_used = 0;
  // Bytes counted under the project id + kMixedProjectIdOffset, times the multiplier.
  int64_t mixed_used = 0;

  bool operator==(const ProjectQuotaDataUsed&) const = default;
};

// Files counted as mixed carry their project id plus this offset.
inline constexpr uint64_t kMixedProjectIdOffset = 100000000;
