#include "common/config/config_key_check.h"

#include <cstdlib>
#include <limits>
#include <memory>

#include "common/config/agent_config.h"
#include "common/config/meta_config.h"
#include "common/config/storage_config.h"
#include "common/string_tk.h"
#include "common/unit_tools.h"

namespace ConfigTk {
namespace {

constexpr uint32_t kMds = 1;
constexpr uint32_t kOss = 2;
constexpr uint32_t kClient = 3;
constexpr uint32_t kMgr = 4;
constexpr uint32_t kAgent = 5;

// The range table; a key not listed is accepted.
ZarnErr CheckRange(const std::string& key, const std::string& value, std::string& msg) {
  auto uint_in = [&](unsigned low, unsigned high) {
    return RangeCheck<unsigned>(StringTk::StrToUInt(value), low, high, msg);
  };
  if (key == "log_level") return RangeCheck<int>(StringTk::StrToInt(value), 0, 5, msg);
  if (key == "resync_qos_iops") return uint_in(1, std::numeric_limits<unsigned>::max());
  if (key == "resync_qos_bw") {
    return RangeCheck<int64_t>(UnitTools::HumanStrToInt64(value), 1, std::numeric_limits<int64_t>::max(), msg);
  }
  if (key == "resync_timeout_sec") return uint_in(120, 2147483);
  if (key == "inode_full_ratio" || key == "space_full_ratio") {
    return RangeCheck<double>(strtod(value.c_str(), nullptr), 0.001, 1, msg);
  }
  if (key == "nr_conn_socks_pernode") return uint_in(1, 1024);
  if (key == "nr_conn_listeners") return uint_in(1, 64);
  if (key == "nr_workers") return uint_in(0, 512);
  if (key == "rdma_timeout_ms") return uint_in(100, 5000);
  if (key == "rdma_conn_timeout_ms") return uint_in(1000, 5000);
  if (key == "rdma_submit_size_kb") {
    if (StringTk::StrToUInt(value) == 0) return ZarnErr_OK;
    return uint_in(16, 256);
  }
  if (key == "tiering_task_limit" || key == "bucketlink_task_limit") return uint_in(1, 4);
  return ZarnErr_OK;
}

// The role's own verdict, then the range table when strict.
std::pair<ZarnErr, std::string> CheckWithRole(const AbstractConfig& role, const std::string& key,
                                              std::string& value, bool strict) {
  ZarnErr err = role.DynamicCheck(key, value, strict);
  if (err != ZarnErr_OK) {
    const std::string shown = AbstractConfig::IsSecretKey(key) ? AbstractConfig::kSecretMask : value;
    return {err, fmt::format("Invalid config: key={}, value={}, err={}", key, shown, err)};
  }
  if (!strict) return {ZarnErr_OK, ""};
  std::string msg;
  err = CheckRange(key, value, msg);
  return {err, msg};
}

std::pair<ZarnErr, std::string> Unsupported(const std::string& key, const char* role) {
  return {ZarnErr_NotSupported, fmt::format("Unsupport set key={} type={}", key, role)};
}

}  // namespace

std::pair<ZarnErr, std::string> CheckKeyValueValid(uint32_t type, const std::string& key, std::string& value,
                                                   bool strict) {
  switch (type) {
    case kMds: {
      if (key == "cidr_priority") {
        if (strict) return Unsupported(key, "mds");
        return {ZarnErr_OK, ""};
      }
      if (key == "resync_oplog_check_interval_nr") {
        if (!strict) return {ZarnErr_OK, ""};
        if (StringTk::StrToInt64(value) <= 0) {
          return {ZarnErr_InvalidArgument,
                  fmt::format("set key={} value={} value must greater than 0", key, value)};
        }
        std::string msg;
        ZarnErr err = CheckRange(key, value, msg);
        return {err, msg};
      }
      auto role = std::make_unique<MetaConfig>();
      return CheckWithRole(*role, key, value, strict);
    }
    case kOss: {
      if (key == "cidr_priority") {
        if (strict) return Unsupported(key, "oss");
        return {ZarnErr_OK, ""};
      }
      auto role = std::make_unique<StorageConfig>();
      return CheckWithRole(*role, key, value, strict);
    }
    case kClient: return {ZarnErr_NotSupported, "Unsupport node type. type=client"};
    case kMgr: {
      if (!strict) return {ZarnErr_OK, ""};
      std::string msg;
      ZarnErr err = CheckRange(key, value, msg);
      return {err, msg};
    }
    case kAgent: {
      auto role = std::make_unique<AgentConfig>();
      return CheckWithRole(*role, key, value, strict);
    }
    default: return {ZarnErr_NotSupported, fmt::format("Unsupport node type. type={}", type)};
  }
}

}  // namespace ConfigTk
