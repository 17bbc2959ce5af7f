// The part of a cluster node that its connection pools read: identity, type,
// version text and the two pools themselves. `Node` (nodes/) derives from it,
// so the pools stay below the node stores. Identity fields are written before
// the node is published and then read without a lock; the version fields and
// the pools' NIC updates are guarded by `mutex` (taken before a pool mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/sock/node_type.h"

class NodeConnPool;

class ConnPoolOwner {
 public:
  // Out of line, as the destructor: both destroy the pools, whose type is
  // complete only in the .cc file.
  ConnPoolOwner(std::string node_name, uint32_t id);
  virtual ~ConnPoolOwner();
  ConnPoolOwner(const ConnPoolOwner&) = delete;
  ConnPoolOwner& operator=(const ConnPoolOwner&) = delete;

  // "<type>.<name>.<id>", e.g. oss.host7.12; the node's log name.
  std::string OwnerToStr() const;
  // The version text, read under `mutex`.
  std::string VersionText() const;
  // The pool a transfer between storage peers goes over: the sync pool where
  // the node has one, else the client pool; null for a node without pools.
  NodeConnPool* PeerPool() const { return sync_pool ? sync_pool.get() : conn_pool.get(); }

  mutable std::mutex mutex;
  NodeType type = NODETYPE_Invalid;
  std::string name;
  uint32_t num_id = 0;
  uint32_t version_code = 0;
  std::string version_text;
  // Owned; null for a node built without pools.
  std::unique_ptr<NodeConnPool> conn_pool;
  std::unique_ptr<NodeConnPool> sync_pool;
};
