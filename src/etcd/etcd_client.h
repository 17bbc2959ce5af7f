// The handle through which the maps, the pool store and the quota data reach
// etcd: the client and one key name per stored record. Whoever builds the
// handle names the keys (SetKey, with the defaults of KeyTable); the storage
// daemon hands every holder an empty handle. Filled before it is shared, read
// only afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "etcd/client.h"

namespace etcd {

class ETCDClient {
 public:
  // Every member default-named (see KeyTable).
  ETCDClient();
  explicit ETCDClient(std::shared_ptr<Client> client);

  std::shared_ptr<Client> etcd_client;

  std::string osd_map_key;
  std::string osd_map_legacy_key;
  std::string osd_capacity_key;
  std::string oss_ec_key;
  std::string oss_ec_snapshot_key;
  std::string mds_mirror_key;
  std::string mds_mirror_legacy_key;
  std::string oss_mirror_key;
  std::string oss_mirror_legacy_key;
  // The mirror snapshot's; the standby snapshot has a key of its own, so
  // that neither save overwrites the other.
  std::string oss_groups_snapshot_key;
  std::string oss_standby_key;
  std::string oss_standby_snapshot_key;
  std::string pool_key;
  std::string pool_legacy_key;
  std::string quota_data_key_a;
  std::string quota_data_key_b;

  struct KeyName {
    const char* name;  // the member's name, as `--key NAME=VALUE` takes it
    std::string ETCDClient::*member;
    const char* default_value;
  };
  static const std::vector<KeyName>& KeyTable();
  // False for a name the table does not hold.
  bool SetKey(const std::string& name, const std::string& value);
};

}  // namespace etcd
