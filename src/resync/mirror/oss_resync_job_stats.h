// One mirror resync job's figures, as the statistics query (2093) answers
// them field by field. A plain value filled by MirrorResyncJob::job_stats;
// all zero for an osd without a job.
#pragma once

#include <cstdint>

struct OssResyncJobStats {
  int32_t status = 0;  // ResyncJobState
  int64_t start_time = 0;  // seconds since the epoch
  int64_t end_time = 0;  // 0 while a run goes on
  uint64_t discovered_files = 0;
  uint64_t discovered_dirs = 0;
  uint64_t queued_files = 0;
  uint64_t queued_dirs = 0;
  uint64_t synced_files = 0;
  uint64_t synced_dirs = 0;
  uint64_t failed_files = 0;
  uint64_t failed_dirs = 0;
  uint64_t kv_fetched = 0;
  uint64_t kv_synced = 0;
  int64_t kv_failed = 0;  // 1 when the last key-value stream failed
  int64_t resync_start_ts = 0;
  bool is_fullresync = false;
};
