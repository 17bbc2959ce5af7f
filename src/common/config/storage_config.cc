#include "common/config/storage_config.h"

StorageConfig::StorageConfig() {
  LoadDefaults(false);
  InitEtcdDefaults();
}

void StorageConfig::LoadDefaults(bool dashKeys) {
  (void)dashKeys;  // storage keys are always bare
  AbstractConfig::LoadDefaults(false);
  // Pool sizes are bounded: a negative or huge text would otherwise ask the
  // pool adjustment for billions of threads.
  const auto pool = ConfigConvert::PoolThreads;
  const auto pool_nz = ConfigConvert::PoolThreadsNonZero;
  Register(nr_conn_socks_pernode, "nr_conn_socks_pernode", "256");
  Register(nr_conn_listeners, "nr_conn_listeners", "4", Plain, pool_nz);
  Register(nr_work_queues, "nr_work_queues", "4");
  Register(nr_workers, "nr_workers", "0", Plain, ConfigConvert::NrWorkers);
  Register(numa_zone_bind, "numa_zone_bind", "", Plain, ConfigConvert::NumaZoneBind);
  Register(enable_polling_mode, "enable_polling_mode", "false");
  Register(log_file, "log_file", "/var/log/zarn-oss.log");
  Register(sync_ip_whitelist_file, "sync_ip_whitelist_file", "/etc/zarn/ipwhitelist-sync");
  Register(conn_ip_whitelist_file, "conn_ip_whitelist_file", "/etc/zarn/ipwhitelist");
  Register(osd_data_dirs, "osd_data_dirs", "");
  // Read by the osd store when it mounts the devices of the osds.
  Register(mount_args_file, "mount_args_file", "");
  Register(nr_threads_control, "nr_threads_control", "6", Plain, pool_nz);
  Register(nr_threads_s3_get, "nr_threads_s3_get", "4", Plain, pool);
  Register(nr_threads_s3_put, "nr_threads_s3_put", "4", Plain, pool);
  Register(nr_threads_unlink, "nr_threads_unlink", "8", Plain, pool);
  Register(nr_threads_s3_unlink, "nr_threads_s3_unlink", "16", Plain, pool);
  Register(nr_threads_ec_redo, "nr_threads_ec_redo", "2", Plain, pool);
  Register(worker_bufsize, "worker_bufsize", "4m", Human);
  Register(worker_extra_bufsize, "worker_extra_bufsize", "16m", Human);
  Register(enable_worker_numa_affinity, "enable_worker_numa_affinity", "false");
  Register(enable_listener_numa_affinity, "enable_listener_numa_affinity", "false");
  Register(cpu_whitelist, "cpu_whitelist", "");
  Register(file_read_size, "file_read_size", "1m", Human);
  Register(file_readahead_trigger_size, "file_readahead_trigger_size", "4m", Human);
  Register(file_readahead_size, "file_readahead_size", "0", Human);
  Register(file_write_size, "file_write_size", "1m", Human);
  Register(file_write_sync_size, "file_write_sync_size", "0", Human);
  Register(enable_file_write_sync, "enable_file_write_sync", "false");
  Register(enable_user_msg_queue, "enable_user_msg_queue", "false");
  Register(dir_cache_limit, "dir_cache_limit", "102400");
  // Read by the mirror and EC resync jobs: their thread counts and the
  // rate limits of their pushes.
  Register(nr_threads_resync, "nr_threads_resync", "12", Plain, pool);
  Register(nr_threads_treewalk, "nr_threads_treewalk", "6", Plain, pool);
  Register(enable_resync_qos, "enable_resync_qos", "true");
  Register(resync_qos_iops, "resync_qos_iops", "1000");
  Register(resync_qos_bw, "resync_qos_bw", "1000M", Human);
  // Read by the chunk read and write handlers and the erasure-coded writes.
  Register(enable_read_cache, "enable_read_cache", "true");
  Register(enable_write_cache, "enable_write_cache", "false");
  Register(enable_dio_read, "enable_dio_read", "false");
  // Read by the RDMA sockets: the size of each of their submits.
  Register(rdma_submit_size_kb, "rdma_submit_size_kb", "64");
  // Read by the EC resync: the wait for the answer to each pushed piece.
  Register(resync_timeout_sec, "resync_timeout_sec", "120");
  // Read by the mirror and EC resync jobs.
  Register(resync_safety_threshold_min, "resync_safety_threshold_min", "30");
  // Read by the osd store's wait for down osds and by the osd state sync.
  Register(osd_down_timeout_sec, "osd_down_timeout_sec", "30");
  // Nothing in this daemon reads this key: chunk data goes to S3 as it is,
  // never compressed; the key is accepted and shown, and changes nothing.
  Register(enable_s3_compress_gzip, "enable_s3_compress_gzip", "false");
  // Read by the stop: whether the mgr is told that this node's osds go
  // down before the stop closes the connections to it.
  Register(enable_down_when_stop, "enable_down_when_stop", "false");
  // Read by the key-value part of the mirror resync: records per batch.
  Register(sync_batch_size, "sync_batch_size", "200000");
  // Nothing in this daemon reads this key: a tiered chunk's block size is
  // the one its placement or its record carries. The key is accepted (its
  // converter still checks the text) and changes nothing.
  Register(localchunk_block_size, "localchunk_block_size", "32m", Human, ConfigConvert::LocalchunkBlockSize);
  // Read by the client statistics query: the largest answer it sends.
  Register(clientstats_payload_limit, "clientstats_payload_limit", "1m", Human);
  // Unused: nothing of the storage role has polling workers of this count.
  Register(nr_polling_workers, "nr_polling_workers", "0", Plain, pool);
  // The most ids one user or group usage query asks the kernel about; the
  // rest of a longer range is left out.
  Register(quota_query_max_ids, "quota_query_max_ids", "65536");
}

void StorageConfig::InitEtcdDefaults() {
  Register(inode_full_ratio, "inode_full_ratio", "0.95");
  Register(space_full_ratio, "space_full_ratio", "0.95");
  // Read by the osd space query: whether its answer scales the space
  // figures by space_full_ratio.
  Register(enable_space_with_ratio, "enable_space_with_ratio", "true");
  // Read by the erasure-coded write master: the fast commit of its writes.
  Register(enable_fast_rpc, "enable_fast_rpc", "false");
  // Read by the stream server for each RDMA connection it accepts.
  Register(enable_rdma_send_notify_mode, "enable_rdma_send_notify_mode", "false");
  // Read by the erasure-coded write master: whether data on an RDMA
  // connection is received without a copy.
  Register(enable_rdma_zcopy, "enable_rdma_zcopy", "true");
}
