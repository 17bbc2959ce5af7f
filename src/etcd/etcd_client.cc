#include "etcd/etcd_client.h"

namespace etcd {

const std::vector<ETCDClient::KeyName>& ETCDClient::KeyTable() {
  static const std::vector<KeyName> table = {
      {"osd_map_key", &ETCDClient::osd_map_key, "/zarn/oss/osd_map"},
      {"osd_map_legacy_key", &ETCDClient::osd_map_legacy_key, "/zarn/osd_map"},
      {"osd_capacity_key", &ETCDClient::osd_capacity_key, "/zarn/oss/osd_capacity"},
      {"oss_ec_key", &ETCDClient::oss_ec_key, "/zarn/oss/ec_groups"},
      {"oss_ec_snapshot_key", &ETCDClient::oss_ec_snapshot_key, "/zarn/oss/ec_groups_snapshot"},
      {"mds_mirror_key", &ETCDClient::mds_mirror_key, "/zarn/mds/mirror_groups"},
      {"mds_mirror_legacy_key", &ETCDClient::mds_mirror_legacy_key, "/zarn/mds_mirror_groups"},
      {"oss_mirror_key", &ETCDClient::oss_mirror_key, "/zarn/oss/mirror_groups"},
      {"oss_mirror_legacy_key", &ETCDClient::oss_mirror_legacy_key, "/zarn/oss_mirror_groups"},
      {"oss_groups_snapshot_key", &ETCDClient::oss_groups_snapshot_key, "/zarn/oss/mirror_groups_snapshot"},
      {"oss_standby_key", &ETCDClient::oss_standby_key, "/zarn/oss/standby_groups"},
      {"oss_standby_snapshot_key", &ETCDClient::oss_standby_snapshot_key, "/zarn/oss/standby_groups_snapshot"},
      {"pool_key", &ETCDClient::pool_key, "/zarn/oss/pools"},
      {"pool_legacy_key", &ETCDClient::pool_legacy_key, "/zarn/pools"},
      {"quota_data_key_a", &ETCDClient::quota_data_key_a, "/zarn/oss/quota_data_a"},
      {"quota_data_key_b", &ETCDClient::quota_data_key_b, "/zarn/oss/quota_data_b"},
  };
  return table;
}

ETCDClient::ETCDClient() {
  for (const auto& k : KeyTable()) this->*(k.member) = k.default_value;
}

ETCDClient::ETCDClient(std::shared_ptr<Client> client) : ETCDClient() { etcd_client = std::move(client); }

bool ETCDClient::SetKey(const std::string& name, const std::string& value) {
  for (const auto& k : KeyTable()) {
    if (name == k.name) {
      this->*(k.member) = value;
      return true;
    }
  }
  return false;
}

}  // namespace etcd
