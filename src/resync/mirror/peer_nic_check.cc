#include "resync/mirror/peer_nic_check.h"

#include "net/server/node_conn_pool.h"
#include "nic/nic_detector_v2.h"
#include "nodes/node.h"

namespace resync {

PeerNicCheck MakePeerNicCheck(NicDetectorV2* detector) {
  if (detector == nullptr) return nullptr;
  return [detector](const std::shared_ptr<Node>& node) {
    if (!node) return;
    if (node->conn_pool) detector->SyncDetectPool(node->conn_pool.get());
    if (node->sync_pool) detector->SyncDetectPool(node->sync_pool.get());
  };
}

}  // namespace resync
