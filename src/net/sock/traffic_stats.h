// The statistics record that sockets count their traffic into: the work
// engine's HighResolutionStats, whose net_bytes_sent and net_bytes_received
// the sockets add to.
#pragma once

#include "common/high_resolution_stats.h"
