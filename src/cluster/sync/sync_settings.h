// The settings of the two sync threads from the configuration: the dynamic
// values are read afresh at each use, the rest once here. The configuration
// outlives the threads.
#pragma once

#include "cluster/sync/core_sync.h"
#include "cluster/sync/oss_state_sync.h"
#include "s3/aws_s3_client_pool.h"

class Config;

// Without the test intervals (CoreSyncSettings::interval_ms stays default).
CoreSyncSettings CoreSyncSettingsOf(const Config& c);
// Without the failure handler (OssStateSyncSettings::on_failure).
OssStateSyncSettings OssStateSyncSettingsOf(const Config& c);
// The tiering S3 client pool's, from the six s3_aws_* keys (the bucket
// settings in use); read once, when the pool is made.
s3::AwsS3ClientPoolSettings TieringS3PoolSettingsOf(const Config& c);
