#include "common/config/abstract_config.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/config/serde.h"
#include "common/config/super_fast_hash.h"
#include "common/logger.h"
#include "common/string_tk.h"

void AbstractConfig::Init(int argc, char** argv, bool strict, bool dashKeys) {
  LoadDefaults(dashKeys);
  LoadFromArgs(argc, argv);
  ApplyKVMap(strict);
  std::string file = cfg_file.Val();
  if (!file.empty()) {
    std::string tmp = file + ".tmpfile";
    // A left-over temporary file means an interrupted rewrite of the file.
    if (strict && access(tmp.c_str(), F_OK) == 0) {
      throw InvalidConfigException("Temp config file '" + tmp + "' exists!");
    }
    key_values.clear();
    LoadFromFile(file.c_str(), dashKeys);
    LoadFromArgs(argc, argv);
    ApplyKVMap(strict);
  }
  InitEtcdDefaults();
  InitImplicitValues();
}

void AbstractConfig::LoadFromArgs(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::map<std::string, std::string> one;
    serde::FromStr(argv[i], one, true);
    for (auto& [k, v] : one) {
      if (IsSecretKey(k)) secret_on_command_line = true;
      key_values[k] = std::move(v);
    }
  }
}

void AbstractConfig::LoadFromFile(const char* path, bool dashKeys) {
  if (!dashKeys) {
    serde::FromFile(path, key_values);
    return;
  }
  std::map<std::string, std::string> read;
  serde::FromFile(path, read);
  for (auto& [k, v] : read) key_values["--" + k] = v;
}

void AbstractConfig::ApplyKVMap(bool strict) {
  for (auto it = key_values.begin(); it != key_values.end();) {
    ConfigItem* item = FindItem(it->first);
    if (item == nullptr) {
      if (strict) throw InvalidConfigException("The config argument '" + it->first + "' is invalid");
      ++it;
      continue;
    }
    (void)item->InitStr(it->second, strict, nullptr);  // strict throws; else the default stays
    it = key_values.erase(it);
  }
}

void AbstractConfig::LoadDefaults(bool dashKeys) {
  const std::string dash = dashKeys ? "--" : "";
  const std::string bare;
  // A key that nothing in this daemon reads says so at its row. Dynamic keys
  // take the files' values at start-up and then whatever the mgr's
  // configuration for this node sets: it is downloaded 1 s after the start,
  // 10 s after the end of each download, and at once after the mgr's refresh
  // notice. Each download also updates the copies that the transport, the
  // data path and the resync hold.
  Register(cfg_file, "cfg_file", "", Plain, {}, dash);
  Register(log_level, "log_level", "3", Plain, {}, dash);
  Register(log_file, "log_file", "", Plain, {}, dash);
  // Unused: the mgr's stream port comes with its node record.
  Register(conn_mgr_port, "conn_mgr_port", "7000", Plain, {}, dash);
  Register(conn_mgr_port_udp, "conn_mgr_port_udp", "7000", Plain, {}, dash);
  // Unused: the ports of other roles reach this daemon in their node records.
  Register(conn_mds_port, "conn_mds_port", "7001", Plain, {}, dash);
  Register(conn_mds_port_udp, "conn_mds_port_udp", "7001", Plain, {}, dash);
  Register(conn_oss_port, "conn_oss_port", "7002", Plain, {}, dash);
  Register(conn_oss_port_udp, "conn_oss_port_udp", "7002", Plain, {}, dash);
  // Unused by the storage role: ports of agents, clients and user links.
  Register(conn_agent_port_udp, "conn_agent_port_udp", "7003", Plain, {}, dash);
  Register(conn_client_port_udp_base, "conn_client_port_udp_base", "7004", Plain, {}, dash);
  Register(conn_user_port_udp_base, "conn_user_port_udp_base", "7100", Plain, {}, dash);
  Register(conn_user_port_udp_shift, "conn_user_port_udp_shift", "60", Plain, {}, dash);
  Register(nr_conn_socks_pernode, "nr_conn_socks_pernode", "6", Plain, {}, dash);
  Register(conn_fallback_secs, "conn_fallback_secs", "900", Plain, {}, dash);
  // Read by the RDMA sockets (buffer count and size of each connection); the
  // buffer size also rounds file_write_size.
  Register(rdma_buf_size, "rdma_buf_size", "32768", Plain, {}, dash);
  Register(rdma_buf_num, "rdma_buf_num", "40", Plain, {}, dash);
  Register(tcp_buf_size, "tcp_buf_size", "4194304", Plain, {}, dash);
  // Read by the RDMA connections: the type of service of their packets.
  Register(rdma_tos, "rdma_tos", "0", Plain, {}, dash);
  Register(conn_subnet_filter_file, "conn_subnet_filter_file", "/etc/zarn/net", Plain, {}, dash);
  Register(conn_ip_whitelist_file, "conn_ip_whitelist_file", "", Plain, {}, dash);
  // Unused: the connection white list is read from conn_ip_whitelist_file.
  Register(conn_ip_whitelist, "conn_ip_whitelist", "", Plain, {}, dash);
  Register(conn_auth_file, "conn_auth_file", "", Plain, {}, dash);
  Register(conn_rdma_excluded_ips, "conn_rdma_excluded_ips", "", Plain, {}, dash);
  Register(cluster_addr, "cluster_addr", "", Plain, {}, dash);
  // Unused: the zone registered at the mgr is each osd's "zoneid" file.
  Register(zone_id, "zone_id", "0", Plain, {}, dash);
  Register(interval_update_osd_states, "interval_update_osd_states", "0", Plain, {}, dash);
  // Unused: the storage role's UDP servers take no local address.
  Register(local_ip, "local_ip", "", Plain, {}, dash);
  Register(timeout_osd_pending, "timeout_osd_pending", "15", Plain, {}, dash);
  // Unused: the node id is the "nodeid" file's, or the one the mgr grants.
  Register(local_node_id, "local_node_id", "0", Plain, {}, dash);
  Register(timeout_loop_sleep, "timeout_loop_sleep", "3", Plain, {}, dash);
  Register(timeout_sock_send, "timeout_sock_send", "0", Plain, {}, dash);
  Register(timeout_sock_recv, "timeout_sock_recv", "0", Plain, {}, dash);
  Register(timeout_sock_conn_ms, "timeout_sock_conn_ms", "5000", Plain, {}, dash);
  // Unused: no receive of the storage role polls with this time-out.
  Register(timeout_recv_polling_ms, "timeout_recv_polling_ms", "5000", Plain, {}, dash);
  // Read by the RDMA sockets: the step of every receive wait, and the
  // connect wait.
  Register(rdma_timeout_ms, "rdma_timeout_ms", "1000", Plain, {}, bare);
  Register(rdma_conn_timeout_ms, "rdma_conn_timeout_ms", "1000", Plain, {}, bare);
  Register(tcp_keep_idle_secs, "tcp_keep_idle_secs", "3", Plain, {}, dash);
  Register(tcp_keep_interval_secs, "tcp_keep_interval_secs", "1", Plain, {}, dash);
  Register(tcp_keep_count, "tcp_keep_count", "3", Plain, {}, dash);
  Register(prefer_ipv6, "prefer_ipv6", "false", Plain, {}, dash);
  // Read by the tiering S3 client pool as its own values; with a valid bucket
  // record, the record's non-zero executor counts, part size and connection
  // count replace them. Either executor count is cut to 512 threads.
  Register(s3_aws_file_executor_nr, "s3_aws_file_executor_nr", "32", Plain, {}, bare);
  Register(s3_aws_sfile_size, "s3_aws_sfile_size", "50M", Human, ConfigConvert::HumanStrToUInt64Limit, bare);
  Register(s3_aws_multi_buffer_size, "s3_aws_multi_buffer_size", "8M", Human, ConfigConvert::S3AwsSfileBufferSize,
           bare);
  Register(s3_aws_multi_executor_nr, "s3_aws_multi_executor_nr", "32", Plain, {}, bare);
  Register(s3_aws_client_max_connections, "s3_aws_client_max_connections", "256", Plain, {}, bare);
  Register(s3_aws_client_request_timeout_ms, "s3_aws_client_request_timeout_ms", "300000", Plain, {}, bare);
  Register(enable_multi_channel, "enable_multi_channel", "false", Plain, {}, dash);
  Register(queue_threshold_ms, "queue_threshold_ms", "500", Plain, {}, bare);
  Register(calc_threshold_ms, "calc_threshold_ms", "1500", Plain, {}, bare);
  // The etcd client's; no flow of the storage role uses etcd.
  Register(etcd_user_name, "etcd_user_name", "", Plain, {}, dash);
  Register(etcd_user_password, "etcd_user_password", "", Plain, {}, dash);
  Register(resync_oplog_delay_ignore_readonly_io, "resync_oplog_delay_ignore_readonly_io", "true", Plain, {},
           bare);
  Register(rlimit_nofile, "rlimit_nofile", "50000000", Plain, {}, bare);
  Register(cidr_priority_file, "cidr_priority_file", "/etc/zarn/net_plane.yaml", Plain, {}, bare);
  Register(yaml_cfg_file, "yaml_cfg_file", "", Plain, {}, bare);
  // The same item once more; only the dash form tells the two apart.
  Register(s3_aws_client_request_timeout_ms, "s3_aws_client_request_timeout_ms", "300000", Plain, {}, dash);
}

bool AbstractConfig::IsSecretKey(const std::string& key) {
  std::string bare = key.rfind("--", 0) == 0 ? key.substr(2) : key;
  return bare == "etcd_user_password";
}

std::string AbstractConfig::DisplayValue(const std::string& key, const ConfigItem& item) {
  if (IsSecretKey(key)) return kSecretMask;
  return item.StrVal();
}

void AbstractConfig::PrintConfig() const {
  ZLOG_INFO(LogTopic::General, "The config item size is {}", items.size());
  // Every local user can read a process's arguments.
  if (secret_on_command_line) {
    ZLOG_WARN(LogTopic::General, "etcd_user_password is given on the command line; put it in the config file");
  }
  for (const auto& [key, item] : items) {
    ZLOG_INFO(LogTopic::General, "{}: {}", key, DisplayValue(key, *item));
  }
}

void AbstractConfig::DynamicSetConfig(std::map<std::string, std::string>& kv) {
  for (const auto& [key, text] : kv) {
    ConfigItem* item = FindItem(key);
    if (item == nullptr) {
      if (key != "log_audit" && key != "cidr_priority") {
        ZLOG_WARN(LogTopic::General, "No such config key={}", key);
      }
      continue;
    }
    bool changed = false;
    ZarnErr err = item->SetStr(text, &changed);
    if (err != ZarnErr_OK || changed) {
      ZLOG_INFO(LogTopic::General, "Set config key={} value={} err={}", key,
                IsSecretKey(key) ? std::string(kSecretMask) : text, err);
    } else {
      ZLOG_CTX(LogTopic::General, "Config not changed key={}", key);
    }
  }
  InitDynamicValues();
  if (Logger::logger_) {
    int level = log_level.Val();
    for (int t = 0; t < Logger::kNumTopics; t++) {
      Logger::logger_->SetLogLevel(static_cast<LogTopic>(t), level);
    }
  }
}

ZarnErr AbstractConfig::DynamicCheck(const std::string& key, std::string& value, bool strict) const {
  ConfigItem* item = FindItem(key);
  if (item == nullptr) return ZarnErr_DontExist;
  if (!strict) return ZarnErr_OK;
  if (!item->IsDynamic() && key != "cidr_priority") return ZarnErr_NotSupported;
  if (!item->FormatCheck(value)) return ZarnErr_InvalidArgument;
  return ZarnErr_OK;
}

// ---- settings files ----

void AbstractConfig::InitCidrInfo(const std::string& path,
                                  std::map<std::string, std::pair<std::string, std::string>>& networks,
                                  std::string& text) {
  std::ifstream in(path);
  if (!in.is_open()) throw InvalidConfigException("Failed to open file: " + path);
  std::map<std::string, std::pair<std::string, std::string>> read;
  std::string names;
  try {
    YAML::Node doc = YAML::Load(in);
    YAML::Node list = doc["net_configs"];
    if (list) {
      for (const auto& net : list) {
        std::string name = net["net_name"].as<std::string>();
        std::string v4 = net["cidr"]["ipv4"].as<std::string>();
        std::string v6 = net["cidr"]["ipv6"].as<std::string>();
        read[name] = {v4, v6};
        names += "," + name;
      }
    }
  } catch (const YAML::Exception& e) {
    throw InvalidConfigException(e.what());
  }
  if (!names.empty()) names.erase(0, 1);
  networks = std::move(read);
  text = std::move(names);
}

void AbstractConfig::InitYamlCfgFile(const std::string& path, YAML::Node& node) {
  if (path.empty()) return;
  std::ifstream in(path);
  if (!in.is_open()) throw InvalidConfigException("Failed to open file: " + path);
  try {
    node = YAML::Load(in);
  } catch (const YAML::Exception& e) {
    throw InvalidConfigException(e.what());
  }
}

namespace {

// A root-owned, non-world-readable auth file may sit on a file system that
// checks the file-system ids rather than the effective ones: retry with those
// set to the effective ids, and restore them.
int OpenAuthFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
  int old_uid = setfsuid(geteuid());
  int old_gid = setfsgid(getegid());
  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int saved = errno;
  setfsuid(static_cast<uid_t>(old_uid));
  setfsgid(static_cast<gid_t>(old_gid));
  errno = saved;
  return fd;
}

}  // namespace

void AbstractConfig::InitConnAuthHash(const std::string& path, uint64_t* value) {
  if (path.empty()) {
    *value = 0;
    return;
  }
  int fd = OpenAuthFile(path);
  if (fd < 0) {
    throw InvalidConfigException("Unable to open " + path + " (SysErr: " + strerror(errno) + ")");
  }
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof(buf));
  int saved = errno;
  close(fd);
  if (n < 0) {
    throw InvalidConfigException("Unable to read " + path + " (SysErr: " + strerror(saved) + ")");
  }
  if (n < 4) throw InvalidConfigException("Auth file is empty: " + path);
  size_t len = static_cast<size_t>(n);
  size_t first = len / 2;
  uint64_t high = SuperFastHash(buf, first);
  uint64_t low = SuperFastHash(buf + first, len - first);
  *value = (high << 32) | low;
}

std::string AbstractConfig::ReplaceValue(const std::string& line, const std::string& key,
                                         const std::string& newValue, bool& changed) {
  if (line.compare(0, key.size(), key) != 0) return line;
  size_t p = key.size();
  while (p < line.size() && line[p] == ' ') p++;
  if (p >= line.size() || line[p] != '=') return line;
  size_t eq = p;
  p++;
  while (p < line.size() && (line[p] == ' ' || line[p] == '#')) p++;
  size_t end = line.find_first_of(" #", p);
  if (end == std::string::npos) end = line.size();
  changed = true;
  return line.substr(0, eq + 1) + " " + newValue + line.substr(end);
}

void AbstractConfig::SaveChangeToFile(const std::string& key, const std::string& value) const {
  const std::string path = cfg_file.Val();
  const std::string tmp = path + ".tmpfile";
  std::ifstream in(path);
  std::ofstream out(tmp, std::ios::trunc);
  if (!in.is_open() || !out.is_open()) {
    throw InvalidConfigException("Failed to open map file: " + path);
  }
  bool changed = false;
  std::string line;
  // getline takes lines of any length, so a long line is neither cut nor looped on.
  while (std::getline(in, line)) out << ReplaceValue(line, key, value, changed) << "\n";
  if (!changed) out << key << " = " << value << "\n";
  in.close();
  out.close();
  if (!out || rename(tmp.c_str(), path.c_str()) != 0) {
    throw InvalidConfigException("Failed to open map file: " + path);
  }
}

void AbstractConfig::InitNics(const std::string& listFile, std::string& listText) {
  if (!listFile.empty() && !listText.empty()) {
    throw InvalidConfigException("nic_file and nic_list cannot be used together");
  }
  if (listFile.empty() || access(listFile.c_str(), F_OK) != 0) return;
  std::list<std::string> lines;
  LoadFileToStrings(listFile.c_str(), lines);
  listText = StringTk::implode(',', lines, true);
}
