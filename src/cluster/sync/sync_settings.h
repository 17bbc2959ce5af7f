// The settings of the two sync threads from the configuration: the dynamic
// values are read afresh at each use, the rest once here. The configuration
// outlives the threads.
#pragma once

#include "cluster/sync/core_sync.h"
#include "cluster/sync/oss_state_sync.h"

class Config;

// Without the test intervals (CoreSyncSettings::interval_ms stays default).
CoreSyncSettings CoreSyncSettingsOf(const Config& c);
// Without the failure handler (OssStateSyncSettings::on_failure).
OssStateSyncSettings OssStateSyncSettingsOf(const Config& c);
