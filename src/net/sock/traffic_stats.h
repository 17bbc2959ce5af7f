// The statistics record that sockets count their traffic into. The work
// engine owns HighResolutionStats; until it is in the tree this stand-in
// carries the two counters sockets add to, under the same names.
#pragma once

#include <cstdint>

#if __has_include("common/high_resolution_stats.h")
#include "common/high_resolution_stats.h"
#else
struct HighResolutionStats {
  uint64_t net_bytes_sent = 0;
  uint64_t net_bytes_received = 0;
};
#endif
