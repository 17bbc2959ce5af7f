// What the server node stores use of the cluster maps (osd map, mirror map,
// capacity pools, osd state store) and of the application (NIC detector,
// client statistics). The maps implement these views; the application fills
// NodeStoreHooks at start-up, before the stores are used, and leaves it alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Node;

class OsdMapperView {
 public:
  virtual ~OsdMapperView() = default;
  // The node id of `osd` under the mapper's reader lock; false when unmapped.
  virtual bool GetNodeId(uint16_t osd, uint32_t* node_id) const = 0;
  virtual void UnmapByNodeID(uint32_t node_id) = 0;
};

class MirrorMapperView {
 public:
  virtual ~MirrorMapperView() = default;
  // The master member of group `id`; false when the group is unknown.
  virtual bool GetMaster(uint16_t id, uint32_t* master) const = 0;
};

class CapacityPoolsView {
 public:
  virtual ~CapacityPoolsView() = default;
  virtual void remove(uint16_t id) = 0;
  // Enters `id` in the pools with `type` unless it is in one already; the
  // views that only remove ids answer false.
  virtual bool AddIfNotExists(uint16_t /*id*/, uint32_t /*type*/) { return false; }
};

class OsdStateStoreView {
 public:
  virtual ~OsdStateStoreView() = default;
  virtual void RmOsd(uint16_t id) = 0;
};

struct NodeStoreHooks {
  // The NIC detector's keeper of removed nodes; unset when there is none.
  std::function<void(std::shared_ptr<Node>)> backup_del_node;
  // Client statistics: relabel and remove a client's record.
  std::function<void(uint32_t id, const std::string& uuid)> update_client_uuid;
  std::function<void(uint32_t id)> delete_stats_record;

  // The App's hooks while one lives, else a default (empty) set.
  static NodeStoreHooks& Get();
};
