#include "common/config/meta_config.h"

MetaConfig::MetaConfig() : AbstractConfig(0, nullptr) {
  LoadDefaults(false);
  InitEtcdDefaults();
}

// Out of line so the item members go in one place, in reverse order of
// declaration, before the common part.
MetaConfig::~MetaConfig() = default;

void MetaConfig::LoadDefaults(bool dashKeys) {
  (void)dashKeys;
  AbstractConfig::LoadDefaults(false);
  // log_file, nr_conn_socks_pernode and conn_ip_whitelist_file rebuild the
  // common items with the role's defaults: same item, same key.
  Register(log_file, "log_file", "/var/log/zarn-mds.log");
  Register(nr_conn_socks_pernode, "nr_conn_socks_pernode", "128");
  Register(nr_conn_listeners, "nr_conn_listeners", "2");
  Register(nr_work_queues, "nr_work_queues", "2");
  Register(nr_workers, "nr_workers", "0");
  Register(numa_zone_bind, "numa_zone_bind", "", Plain, ConfigConvert::NumaZoneBind);
  Register(enable_polling_mode, "enable_polling_mode", "false");
  Register(sync_ip_whitelist_file, "sync_ip_whitelist_file", "/etc/zarn/ipwhitelist-sync");
  Register(conn_ip_whitelist_file, "conn_ip_whitelist_file", "/etc/zarn/ipwhitelist");
  Register(mds_data_dir, "mds_data_dir", "/data/mds");
  Register(enable_client_xattr, "enable_client_xattr", "true");
  Register(enable_client_acl, "enable_client_acl", "true");
  Register(nr_threads_control, "nr_threads_control", "6");
  Register(nr_threads_comm, "nr_threads_comm", "0");
  Register(nr_threads_s3_get, "nr_threads_s3_get", "0");
  Register(nr_threads_close, "nr_threads_close", "0");
  Register(nr_threads_s3_put, "nr_threads_s3_put", "0");
  Register(s3_flush_limit, "s3_flush_limit", "4");
  Register(nr_bucketlink, "nr_bucketlink", "4");
  Register(nr_threads_unlink, "nr_threads_unlink", "0");
  Register(nr_threads_s3_unlink, "nr_threads_s3_unlink", "0");
  Register(nr_threads_s3_scan, "nr_threads_s3_scan", "10");
  Register(nr_parallel_strips_per_file, "nr_parallel_strips_per_file", "16");
  Register(conn_comm_bufsize, "conn_comm_bufsize", "1m", Human);
  Register(worker_bufsize, "worker_bufsize", "4m", Human);
  Register(stripe_size, "stripe_size", "512k", Human);
  Register(stripe_count, "stripe_count", "4");
  Register(enable_worker_numa_affinity, "enable_worker_numa_affinity", "false");
  Register(enable_listener_numa_affinity, "enable_listener_numa_affinity", "false");
  Register(meta_dir_cache_limit, "meta_dir_cache_limit", "1024000");
  Register(lock_grant_wait_ms, "lock_grant_wait_ms", "333");
  Register(lock_grant_nr_retries, "lock_grant_nr_retries", "15");
  Register(enable_user_msg_queue, "enable_user_msg_queue", "false");
  Register(nr_threads_treesync, "nr_threads_treesync", "6", Plain, ConfigConvert::NrThreadsTreesync);
  Register(nr_threads_logsync, "nr_threads_logsync", "0", Plain, ConfigConvert::NrThreadsTreesync);
  Register(enable_throttle_logsync, "enable_throttle_logsync", "true");
  Register(nr_threads_stale_clean, "nr_threads_stale_clean", "4");
  Register(osd_down_timeout_sec, "osd_down_timeout_sec", "30");
  Register(sync_batch_size, "sync_batch_size", "200000");
  Register(scan_batch_size, "scan_batch_size", "100000");
  Register(s3_scan_wait_sec, "s3_scan_wait_sec", "5");
  Register(nr_threads_gc, "nr_threads_gc", "8");
  Register(nr_threads_s3_gc, "nr_threads_s3_gc", "16");
  Register(nr_threads_redo, "nr_threads_redo", "4");
  Register(enable_redo_log, "enable_redo_log", "true");
  Register(gc_err_scan_interval_sec, "gc_err_scan_interval_sec", "3600");
  Register(dir_threshold, "dir_threshold", "10000000", Plain, ConfigConvert::DirThreshold);
  Register(support_standby, "support_standby", "false");
  Register(enable_export_link_cf, "enable_export_link_cf", "true");
  Register(master_switch_delay_ms, "master_switch_delay_ms", "120000");
  Register(enable_down_when_stop, "enable_down_when_stop", "false");
  Register(nr_max_gc_per_second, "nr_max_gc_per_second", "4000");
  Register(resync_oplog_worker_queue_size, "resync_oplog_worker_queue_size", "10000");
  Register(resync_oplog_distance_diff, "resync_oplog_distance_diff", "10000");
  Register(resync_oplog_check_interval_nr, "resync_oplog_check_interval_nr", "50000");
  Register(resync_oplog_delay_io_ms, "resync_oplog_delay_io_ms", "100");
  Register(clientstats_payload_limit, "clientstats_payload_limit", "1m", Human);
  Register(debug_resync_oplog_rpc_sleep_ms, "debug_resync_oplog_rpc_sleep_ms", "0");
  Register(lock_timeout_ms, "lock_timeout_ms", "3000");
  Register(nr_threads_migrate, "nr_threads_migrate", "8");

  // The role's S3 client sizes: values only. The items keep the common
  // default texts they report.
  (void)s3_aws_file_executor_nr.InitStr("1", true, nullptr);  // constant texts convert
  (void)s3_aws_sfile_size.InitStr("50M", true, nullptr);  // constant texts convert
  (void)s3_aws_multi_buffer_size.InitStr("5M", true, nullptr);  // constant texts convert
  (void)s3_aws_multi_executor_nr.InitStr("1", true, nullptr);  // constant texts convert
  (void)s3_aws_client_max_connections.InitStr("16", true, nullptr);  // constant texts convert
}

void MetaConfig::InitEtcdDefaults() {
  Register(inode_full_ratio, "inode_full_ratio", "0.95");
  Register(space_full_ratio, "space_full_ratio", "0.95");
  Register(gc_work_pause, "gc_work_pause", "false");
  Register(enable_rof, "enable_rof", "false");
  Register(gc_pefer_projquota_id, "gc_pefer_projquota_id", "0");
  Register(enable_rdma_send_notify_mode, "enable_rdma_send_notify_mode", "false");
}
