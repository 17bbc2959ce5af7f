// What the registration and the downloads read and feed on this node: the
// local node's id, the local osds and their directories, the maps and the
// pool store, and the osd store's own views of the groups. The application
// fills one at start-up and keeps it for the life of the process; the stores
// guard themselves, the hooks are called without any store lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "cluster/maps/ec_group.h"
#include "common/osd_fd_type.h"
#include "common/unique_fd.h"

class ECMapper;
class MirrorMapper;
class OsdMapper;
class PoolStore;
class StandbyMapper;

struct ClusterView {
  uint32_t local_node_id = 0;

  // The local osds in ascending id with their directories (an osd whose
  // directory is unknown comes with an empty path). Copied under the osd
  // store's lock, used without it.
  std::function<std::vector<std::pair<uint16_t, std::string>>()> local_osds;

  OsdMapper* osd_map = nullptr;
  MirrorMapper* mirror_map = nullptr;
  StandbyMapper* standby_map = nullptr;
  ECMapper* ec_map = nullptr;
  PoolStore* pool_store = nullptr;

  // The osd store's group views and reactions; any may be left empty.
  std::function<void(const std::list<uint16_t>&, const std::list<uint16_t>&, const std::list<uint16_t>&)>
      sync_osd_store_mirror_groups;
  std::function<void(const std::list<uint16_t>&, const std::list<uint16_t>&, const std::list<uint16_t>&)>
      sync_osd_store_standby_groups;
  std::function<void(const std::list<uint16_t>&, const std::list<ECGroup>&)> sync_osd_store_ec_groups;
  std::function<void(const std::list<uint16_t>&)> reset_master_osd_rpc_err;
  std::function<void(const std::list<uint16_t>&)> reset_ec_master_osd_rpc_err;
  std::function<void()> check_local_osd_nonblock_for_ec;
  // Restarts the path-lock sequence counter at `value`.
  std::function<void(int64_t value)> restart_path_lock_sequence;
  // The group commands' way to a local osd's directory of a kind: a
  // descriptor of the caller's own, invalid when there is none.
  std::function<UniqueFd(uint16_t osd, OsdFDType kind)> osd_dir_fd;

  std::vector<uint16_t> LocalOsdIds() const {
    std::vector<uint16_t> ids;
    if (local_osds)
      for (auto& [id, path] : local_osds()) ids.push_back(id);
    return ids;
  }
};
