#include "common/config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <list>

#include "common/logger.h"
#include "common/string_tk.h"

namespace {
std::string InvalidValue(const std::string& key) { return "The value of cfg argument '" + key + "' is invalid"; }

// A settings file's step with the key that names the file added to its
// refusal ("Failed to open file: " and the path, or the parser's word), so
// that the operator knows which setting to correct.
template <typename Step>
void NamingKey(const char* key, const char* what, Step&& step) {
  try {
    step();
  } catch (const InvalidConfigException& e) {
    throw InvalidConfigException(std::string(e.what()) + " (" + key + " names " + what + ")");
  }
}
}  // namespace

Config::Config(int argc, char** argv, ConfigHost host) : StorageConfig(argc, argv), host_(std::move(host)) {
  Init(argc, argv, true, false);
}

void Config::InitImplicitValues() {
  unsigned queues = nr_work_queues.Val();
  if (queues == 0) nr_work_queues.SetUnlocked(1);
  if (queues > 16) nr_work_queues.SetUnlocked(16);
  InitDynamicValues();
  EnableDynamicDelayDisplay();
  NamingKey("conn_auth_file", "the connection-authentication file",
            [this] { InitConnAuthHash(conn_auth_file.Val(), &conn_auth_hash); });
  std::string text;
  NamingKey("cidr_priority_file", "the network-plane file, which is required; a sample is conf/net_plane.yaml",
            [&] { InitCidrInfo(cidr_priority_file.Val(), net_plane_map, text); });
  SetCidrPriority(std::move(text));
  NamingKey("yaml_cfg_file", "the YAML settings file",
            [this] { InitYamlCfgFile(yaml_cfg_file.Val(), yaml_cfg); });

  // file_write_size is rounded up to whole RDMA buffers; 0 would divide by
  // zero and a size near the limit would overflow, so both are refused.
  const int64_t buf = rdma_buf_size.Val();
  if (buf == 0) throw InvalidConfigException(InvalidValue("rdma_buf_size"));
  int64_t size = file_write_size.Val();
  if (size > std::numeric_limits<int64_t>::max() - (buf - 1)) {
    throw InvalidConfigException(InvalidValue("file_write_size"));
  }
  file_write_size.StoreDerived((size + buf - 1) / buf * buf);
  // The RDMA per-step wait slices every receive wait; a zero slice never runs
  // down and turns the wait into a busy spin.
  if (rdma_timeout_ms.Val() == 0) throw InvalidConfigException(InvalidValue("rdma_timeout_ms"));
}

void Config::InitDynamicValues() {
  size_t dirs = 0;
  if (!osd_data_dirs.Val().empty()) {
    std::list<std::string> pieces;
    StringTk::explode(osd_data_dirs.Val(), ',', &pieces);
    dirs = pieces.size();
  }

  if (nr_workers.Val() == 0 || nr_workers.LastSetVal() == 0) {
    unsigned cpus = static_cast<unsigned>(std::max(host_.nr_online_cpu(), 1));
    unsigned n = dirs == 0 ? 2 * cpus : 4 * cpus / static_cast<unsigned>(dirs);
    n = std::clamp(n, 16u, 64u);
    nr_workers.StoreDerived(n);
  }
  if (nr_workers.Val() < nr_work_queues.Val()) nr_workers.StoreDerived(nr_work_queues.Val());

  const unsigned workers = nr_workers.Val();
  for (DynamicConfig<unsigned>* item :
       {&nr_threads_s3_get, &nr_threads_s3_put, &nr_threads_unlink, &nr_threads_s3_unlink}) {
    if (item->Val() == 0 || item->LastSetVal() == 0) {
      item->StoreDerived(workers >= 16 ? workers / 8 : 2);
    }
  }

  if (file_readahead_size.Val() > file_readahead_trigger_size.Val()) {
    file_readahead_trigger_size.StoreDerived(file_readahead_size.Val());
  }
}

void Config::EnableDynamicDelayDisplay() {
  for (DynamicConfig<unsigned>* item : {&nr_conn_listeners, &nr_workers, &nr_threads_s3_get, &nr_threads_s3_put,
                                        &nr_threads_unlink, &nr_threads_s3_unlink}) {
    item->EnableDelayDisplay();
  }
}

void Config::DynamicSync() {
  if (nr_workers.IsChanging() || nr_threads_s3_get.IsChanging() || nr_threads_s3_put.IsChanging() ||
      nr_threads_unlink.IsChanging() || nr_threads_s3_unlink.IsChanging()) {
    ZLOG_INFO(LogTopic::General, "Current workers nr_workers={} s3get={} s3put={} unlink={} s3unlink={}",
              nr_workers.Val(), nr_threads_s3_get.Val(), nr_threads_s3_put.Val(), nr_threads_unlink.Val(),
              nr_threads_s3_unlink.Val());
  }
  for (auto& [key, item] : items) item->Sync();
}

std::string Config::createDefaultCfgFilename() const {
  std::string path = host_.root + kDefaultCfgFile;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  return "";
}

void Config::ApplyDownloaded(std::map<std::string, std::string>& kv) {
  auto it = kv.find("cidr_priority");
  if (it != kv.end()) {
    SetCidrPriority(it->second);
    kv.erase(it);
  }
  DynamicSetConfig(kv);
}
