// The metadata-server role's settings: the common table, three common keys
// with the role's own defaults, and the role's key table (60 keys registered
// by LoadDefaults, 6 late keys). The configuration code is shared by the
// roles; the storage daemon builds one only to ask whether an mds would take
// a key and value (the management-side key check).
#pragma once

#include <string>

#include "common/config/abstract_config.h"

class MetaConfig : public AbstractConfig {
 public:
  // Every key at its default; reads no command line and no file.
  MetaConfig();
  ~MetaConfig() override;

  // The flag is ignored: the role's keys are always bare.
  void LoadDefaults(bool dashKeys) override;
  void InitEtcdDefaults() override;

  DynamicConfig<unsigned> nr_conn_listeners;
  StaticConfig<unsigned> nr_work_queues;
  DynamicConfig<unsigned> nr_workers;
  StaticConfig<int> numa_zone_bind;
  DynamicConfig<bool> enable_polling_mode;
  StaticConfig<std::string> sync_ip_whitelist_file;
  StaticConfig<std::string> mds_data_dir;
  StaticConfig<bool> enable_client_xattr;
  StaticConfig<bool> enable_client_acl;
  DynamicConfig<unsigned> nr_threads_control;
  DynamicConfig<unsigned> nr_threads_comm;
  DynamicConfig<unsigned> nr_threads_s3_get;
  DynamicConfig<unsigned> nr_threads_close;
  DynamicConfig<unsigned> nr_threads_s3_put;
  DynamicConfig<unsigned> s3_flush_limit;
  DynamicConfig<unsigned> nr_bucketlink;
  DynamicConfig<unsigned> nr_threads_unlink;
  DynamicConfig<unsigned> nr_threads_s3_unlink;
  StaticConfig<unsigned> nr_threads_s3_scan;
  DynamicConfig<unsigned> nr_parallel_strips_per_file;
  StaticConfig<unsigned> conn_comm_bufsize;
  StaticConfig<unsigned> worker_bufsize;
  StaticConfig<unsigned> stripe_size;
  StaticConfig<unsigned> stripe_count;
  StaticConfig<bool> enable_worker_numa_affinity;
  StaticConfig<bool> enable_listener_numa_affinity;
  DynamicConfig<unsigned> meta_dir_cache_limit;
  DynamicConfig<unsigned> lock_grant_wait_ms;
  DynamicConfig<unsigned> lock_grant_nr_retries;
  StaticConfig<bool> enable_user_msg_queue;
  DynamicConfig<unsigned> nr_threads_treesync;
  DynamicConfig<unsigned> nr_threads_logsync;
  DynamicConfig<bool> enable_throttle_logsync;
  DynamicConfig<unsigned> nr_threads_stale_clean;
  DynamicConfig<unsigned> osd_down_timeout_sec;
  DynamicConfig<long> sync_batch_size;
  DynamicConfig<unsigned> scan_batch_size;
  DynamicConfig<unsigned> s3_scan_wait_sec;
  DynamicConfig<unsigned> nr_threads_gc;
  DynamicConfig<unsigned> nr_threads_s3_gc;
  DynamicConfig<unsigned> nr_threads_redo;
  DynamicConfig<bool> enable_redo_log;
  DynamicConfig<long> gc_err_scan_interval_sec;
  DynamicConfig<unsigned> dir_threshold;
  StaticConfig<bool> support_standby;
  DynamicConfig<bool> enable_export_link_cf;
  StaticConfig<unsigned> master_switch_delay_ms;
  DynamicConfig<bool> enable_down_when_stop;
  DynamicConfig<unsigned> nr_max_gc_per_second;
  StaticConfig<int> resync_oplog_worker_queue_size;
  DynamicConfig<unsigned long> resync_oplog_distance_diff;
  DynamicConfig<unsigned long> resync_oplog_check_interval_nr;
  DynamicConfig<unsigned> resync_oplog_delay_io_ms;
  DynamicConfig<unsigned> clientstats_payload_limit;
  DynamicConfig<unsigned> debug_resync_oplog_rpc_sleep_ms;
  DynamicConfig<unsigned long> lock_timeout_ms;
  DynamicConfig<unsigned> nr_threads_migrate;

  // Late keys (enable_rdma_send_notify_mode is the common member).
  DynamicConfig<double> inode_full_ratio;
  DynamicConfig<double> space_full_ratio;
  DynamicConfig<bool> gc_work_pause;
  DynamicConfig<bool> enable_rof;
  DynamicConfig<unsigned long> gc_pefer_projquota_id;
};
