// Shorter intervals for process tests: the idle sweep, the NIC refresh and
// node downloads of the sync loop and the low-priority expiry job. Read once
// from ZARN_TEST_INTERVALS ("key=ms,..."; keys drop_idle_conns, mgr_nics,
// nodes, maps (osd mappings and groups), expiry_first, expiry_next); unset,
// every interval keeps its default. A malformed entry is ignored with a WARN
// line.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "cluster/sync/core_sync.h"
#include "cluster/sync/sync_schedule.h"

struct TestIntervals {
  std::array<uint32_t, static_cast<size_t>(SyncTask::kCount)> sync{};
  ExpiryJobTimes expiry;

  static TestIntervals Parse(const std::string& text);
  static TestIntervals FromEnv();
  static constexpr const char* kEnvVar = "ZARN_TEST_INTERVALS";
};
