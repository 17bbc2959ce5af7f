#include "nic/nic_detector_v2.h"

#include <memory>

#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

uint32_t NicDetectorV2::ExpireLowPriorityStreamsByRole(NodeStoreServers* store) {
  if (store == nullptr) return 0;
  std::shared_ptr<Node> local = store->local_node();
  uint32_t n = 0;
  for (const std::shared_ptr<Node>& node : store->RefAllNodes()) {
    if (!node || node == local) continue;
    if (node->conn_pool) n += node->conn_pool->ExpireLowPriorityStreams();
    if (node->sync_pool) n += node->sync_pool->ExpireLowPriorityStreams();
  }
  return n;
}
