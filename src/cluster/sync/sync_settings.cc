#include "cluster/sync/sync_settings.h"

#include <algorithm>

#include "common/config/config.h"

namespace {

// A pause of 0 would make both sync loops spin on the CPU and flood the mgr.
unsigned LoopSleepSeconds(const Config& c) { return std::max(1u, c.timeout_loop_sleep.Val()); }

}  // namespace

CoreSyncSettings CoreSyncSettingsOf(const Config& c) {
  const Config* cfg = &c;
  CoreSyncSettings s;
  s.loop_sleep_ms = [cfg] { return LoopSleepSeconds(*cfg) * 1000u; };
  s.interval_update_osd_states = [cfg] { return cfg->interval_update_osd_states.Val(); };
  s.osd_down_timeout_sec = [cfg] { return cfg->osd_down_timeout_sec.Val(); };
  s.timeout_osd_pending = c.timeout_osd_pending.Val();
  return s;
}

OssStateSyncSettings OssStateSyncSettingsOf(const Config& c) {
  const Config* cfg = &c;
  OssStateSyncSettings s;
  s.timeout_loop_sleep_s = LoopSleepSeconds(c);
  s.interval_update_osd_states = [cfg] { return cfg->interval_update_osd_states.Val(); };
  s.osd_down_timeout_sec = [cfg] { return cfg->osd_down_timeout_sec.Val(); };
  s.enable_down_when_stop = [cfg] { return cfg->enable_down_when_stop.Val(); };
  return s;
}

s3::AwsS3ClientPoolSettings TieringS3PoolSettingsOf(const Config& c) {
  return s3::AwsS3ClientPoolSettings{true,
                                     c.s3_aws_file_executor_nr.Val(),
                                     c.s3_aws_sfile_size.Val(),
                                     c.s3_aws_multi_buffer_size.Val(),
                                     c.s3_aws_multi_executor_nr.Val(),
                                     c.s3_aws_client_max_connections.Val(),
                                     c.s3_aws_client_request_timeout_ms.Val()};
}
