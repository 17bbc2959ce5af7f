// The settings every server role shares: one item member per common key, the
// values derived from the settings files, and the lock of `cluster_addr`.
// Built once on the main thread; afterwards any thread reads the items.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "common/config/config_item.h"

class ICommonConfig {
 public:
  virtual ~ICommonConfig() = default;

  // Appends the trimmed lines of a small text file, skipping empty lines and
  // lines that begin with "#". Throws InvalidConfigException when it cannot
  // open the file.
  static void LoadFileToStrings(const char* path, std::list<std::string>& lines);

  // `cluster_addr` is replaced at run time: copy it through these.
  std::string ClusterAddr() const {
    std::shared_lock lock(cluster_addr_lock);
    return cluster_addr.Val();
  }
  void SetClusterAddr(const std::string& text) {
    std::unique_lock lock(cluster_addr_lock);
    cluster_addr.SetUnlocked(text);
  }

  DynamicConfig<int> log_level;
  StaticConfig<std::string> log_file;
  StaticConfig<int> conn_client_port_udp_base;
  StaticConfig<int> conn_oss_port_udp;
  StaticConfig<int> conn_mds_port_udp;
  StaticConfig<int> conn_agent_port_udp;
  StaticConfig<int> conn_mgr_port_udp;
  StaticConfig<int> conn_user_port_udp_base;
  StaticConfig<int> conn_user_port_udp_shift;
  StaticConfig<int> conn_oss_port;
  StaticConfig<int> conn_mds_port;
  StaticConfig<int> conn_mgr_port;
  StaticConfig<bool> enable_multi_channel;
  DynamicConfig<unsigned> nr_conn_socks_pernode;
  DynamicConfig<unsigned> conn_fallback_secs;
  StaticConfig<unsigned> rdma_buf_size;
  StaticConfig<unsigned> rdma_buf_num;
  DynamicConfig<bool> enable_rdma_send_notify_mode;
  DynamicConfig<unsigned> rdma_timeout_ms;
  DynamicConfig<unsigned> rdma_conn_timeout_ms;
  DynamicConfig<unsigned> rdma_submit_size_kb;
  StaticConfig<unsigned> tcp_buf_size;
  StaticConfig<unsigned> rdma_tos;
  StaticConfig<std::string> conn_rdma_excluded_ips;
  StaticConfig<std::string> conn_subnet_filter_file;
  StaticConfig<std::string> conn_ip_whitelist_file;
  StaticConfig<std::string> conn_ip_whitelist;
  StaticConfig<std::string> conn_auth_file;
  // Derived from the file named by conn_auth_file; 0 means no authentication.
  // A secret: never logged.
  uint64_t conn_auth_hash = 0;
  StaticConfig<std::string> cluster_addr;  // read through ClusterAddr()
  StaticConfig<unsigned> zone_id;
  DynamicConfig<unsigned> interval_update_osd_states;
  StaticConfig<unsigned> timeout_osd_pending;
  StaticConfig<std::string> local_ip;
  StaticConfig<unsigned short> local_node_id;
  DynamicConfig<unsigned> timeout_loop_sleep;
  DynamicConfig<unsigned> timeout_sock_send;
  DynamicConfig<unsigned> timeout_sock_recv;
  DynamicConfig<unsigned> timeout_sock_conn_ms;
  DynamicConfig<int> timeout_recv_polling_ms;
  DynamicConfig<unsigned> tcp_keep_idle_secs;
  DynamicConfig<unsigned> tcp_keep_interval_secs;
  DynamicConfig<unsigned> tcp_keep_count;
  StaticConfig<unsigned> s3_aws_file_executor_nr;
  StaticConfig<unsigned long> s3_aws_sfile_size;
  StaticConfig<unsigned long> s3_aws_multi_buffer_size;
  StaticConfig<unsigned> s3_aws_multi_executor_nr;
  StaticConfig<unsigned> s3_aws_client_max_connections;
  StaticConfig<unsigned> s3_aws_client_request_timeout_ms;
  StaticConfig<bool> prefer_ipv6;
  DynamicConfig<unsigned long> queue_threshold_ms;
  DynamicConfig<unsigned long> calc_threshold_ms;
  StaticConfig<std::string> etcd_user_name;
  StaticConfig<std::string> etcd_user_password;  // a secret: always masked
  DynamicConfig<bool> resync_oplog_delay_ignore_readonly_io;
  DynamicConfig<unsigned> resync_timeout_sec;
  StaticConfig<unsigned long> rlimit_nofile;
  StaticConfig<std::string> cidr_priority_file;
  // Network name -> (IPv4 subnet text, IPv6 subnet text), from cidr_priority_file.
  std::map<std::string, std::pair<std::string, std::string>> net_plane_map;
  StaticConfig<std::string> yaml_cfg_file;
  YAML::Node yaml_cfg;  // the document of yaml_cfg_file; null when none

 protected:
  mutable std::shared_mutex cluster_addr_lock;
};
