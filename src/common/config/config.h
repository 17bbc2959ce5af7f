// The storage daemon's configuration object: the storage settings plus the
// network-plane priority text, the sector size in use and the derived values.
// Built once on the main thread before any other thread exists (it throws
// InvalidConfigException for every configuration mistake); afterwards any
// thread reads items, the priority text under its lock, the sector size.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

#include "common/config/storage_config.h"
#include "common/sys_info.h"

// What the derived values ask of the host; tests give a fixed CPU count.
// Host files are reached below `root` (empty: the real host).
struct ConfigHost {
  std::function<int()> nr_online_cpu = [] { return SysInfo::NrOnlineCPU(); };
  std::string root;
};

class Config : public StorageConfig {
 public:
  Config(int argc, char** argv) : Config(argc, argv, ConfigHost{}) {}
  Config(int argc, char** argv, ConfigHost host);
  ~Config() override = default;

  void InitImplicitValues() override;
  void InitDynamicValues() override;
  // Turns on the synced copy of the six pool counts whose run-time changes the
  // application follows; loading only.
  void EnableDynamicDelayDisplay();
  // Marks every applied value as acted on.
  void DynamicSync();
  // The conventional configuration file below the host root when it is a
  // regular file, else "". Nothing reads it unless cfg_file names it.
  std::string createDefaultCfgFilename() const;
  static constexpr const char* kDefaultCfgFile = "/etc/zarn/zarn-oss.conf";
  // The last line of the error block of a refused configuration: the project
  // installs no file at kDefaultCfgFile, so the operator is sent to the
  // commented sample of the source tree and to the key listing.
  static constexpr const char* kSampleCfgHint =
      "Refer to the sample config file (conf/zarn-oss.conf in the source tree); zarn-oss --help lists every key";

  std::string CidrPriority() const {
    std::shared_lock lock(cidr_priority_lock);
    return cidr_priority;
  }
  void SetCidrPriority(std::string text) {
    std::unique_lock lock(cidr_priority_lock);
    cidr_priority = std::move(text);
  }

  // The mgr's configuration map for this node: "cidr_priority" into the
  // priority text (taken out of `kv`), the rest through DynamicSetConfig.
  void ApplyDownloaded(std::map<std::string, std::string>& kv);

  // The sector size in use; the osd store replaces it after querying disks.
  std::atomic<uint32_t> sector_size{512};

 private:
  ConfigHost host_;
  std::string cidr_priority;
  mutable std::shared_mutex cidr_priority_lock;
};
