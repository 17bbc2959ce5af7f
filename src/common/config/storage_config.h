// The storage-server role's settings: the common table plus the storage key
// table (48 keys registered before the command line is read, 6 late keys after
// it). Owned by the application; items are read from any thread.
#pragma once

#include <set>
#include <string>

#include "common/config/abstract_config.h"

class StorageConfig : public AbstractConfig {
 public:
  // Every key at its default; reads no command line and no file.
  StorageConfig();
  // Builds only the items; the caller runs the load sequence.
  StorageConfig(int argc, char** argv) : AbstractConfig(argc, argv) {}
  ~StorageConfig() override = default;

  void LoadDefaults(bool dashKeys) override;
  void InitEtcdDefaults() override;

  DynamicConfig<unsigned> nr_conn_listeners;
  StaticConfig<unsigned> nr_work_queues;
  DynamicConfig<unsigned> nr_workers;
  StaticConfig<int> numa_zone_bind;
  DynamicConfig<bool> enable_polling_mode;
  StaticConfig<std::string> sync_ip_whitelist_file;
  StaticConfig<std::string> osd_data_dirs;
  StaticConfig<std::string> mount_args_file;
  DynamicConfig<unsigned> nr_threads_control;
  DynamicConfig<unsigned> nr_threads_s3_get;
  DynamicConfig<unsigned> nr_threads_s3_put;
  DynamicConfig<unsigned> nr_threads_unlink;
  DynamicConfig<unsigned> nr_threads_s3_unlink;
  DynamicConfig<unsigned> nr_threads_ec_redo;
  StaticConfig<unsigned> worker_bufsize;
  StaticConfig<unsigned> worker_extra_bufsize;
  StaticConfig<bool> enable_worker_numa_affinity;
  StaticConfig<bool> enable_listener_numa_affinity;
  StaticConfig<std::set<int>> cpu_whitelist;
  DynamicConfig<long> file_read_size;
  DynamicConfig<long> file_readahead_trigger_size;
  DynamicConfig<long> file_readahead_size;
  DynamicConfig<long> file_write_size;
  DynamicConfig<long> file_write_sync_size;
  StaticConfig<bool> enable_file_write_sync;
  StaticConfig<bool> enable_user_msg_queue;
  DynamicConfig<unsigned> dir_cache_limit;
  DynamicConfig<unsigned> nr_threads_resync;
  DynamicConfig<unsigned> nr_threads_treewalk;
  DynamicConfig<bool> enable_resync_qos;
  DynamicConfig<unsigned> resync_qos_iops;
  DynamicConfig<long> resync_qos_bw;
  DynamicConfig<bool> enable_read_cache;
  DynamicConfig<bool> enable_write_cache;
  DynamicConfig<bool> enable_dio_read;
  DynamicConfig<long> resync_safety_threshold_min;
  DynamicConfig<unsigned> osd_down_timeout_sec;
  DynamicConfig<bool> enable_s3_compress_gzip;
  DynamicConfig<bool> enable_down_when_stop;
  DynamicConfig<long> sync_batch_size;
  StaticConfig<unsigned long> localchunk_block_size;
  DynamicConfig<unsigned> clientstats_payload_limit;
  StaticConfig<unsigned> nr_polling_workers;
  DynamicConfig<unsigned> quota_query_max_ids;

  // Late keys: unknown while the command line and the file are applied.
  DynamicConfig<double> inode_full_ratio;
  DynamicConfig<double> space_full_ratio;
  DynamicConfig<bool> enable_space_with_ratio;
  DynamicConfig<bool> enable_fast_rpc;
  DynamicConfig<bool> enable_rdma_zcopy;
};
