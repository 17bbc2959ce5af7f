#include "cluster/sync/local_node.h"

#include <mutex>

#include "cluster/sync/heartbeat_msg.h"
#include "common/bit_store.h"
#include "net/server/local_node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "nodes/store_attachments.h"

std::shared_ptr<LocalNode> MakeLocalNode(const LocalNodeSpec& spec) {
  auto node = std::make_shared<LocalNode>(spec.name, spec.id, spec.port_udp, spec.port_tcp);
  node->conn_pool = std::make_unique<LocalNodeConnPool>(*node, spec.nics);
  node->sync_pool =
      std::make_unique<LocalNodeConnPool>(*node, spec.sync_nics.empty() ? spec.nics : spec.sync_nics);
  node->type = NODETYPE_Oss;
  {
    std::lock_guard<std::mutex> lk(node->mutex);
    node->version_code = HeartbeatMsg::kVersionNumber;
    node->version_text = spec.version_text;
  }
  BitStore features;
  features.SetSize(32);
  for (uint32_t bit : spec.features) features.SetBit(bit, true);
  node->SetFeatureFlags(&features);
  return node;
}

void AddLocalNode(NodeStoreServers& oss, const std::shared_ptr<Node>& node) {
  oss.SetLocalNode(node);
  // Pool type 1 ("Low"); this daemon attaches no such pools to its oss store.
  if (CapacityPoolsView* pools = oss.capacity_pools())
    (void)pools->AddIfNotExists(static_cast<uint16_t>(node->num_id), 1);  // one already there is no error
}

void FillLocalHeartbeat(const LocalNodeSpec& spec, HeartbeatMsg* hb) {
  hb->node_name = spec.name;
  hb->node_id = spec.id;
  hb->version_text = spec.version_text;
  hb->port_udp = spec.port_udp;
  hb->port_tcp = spec.port_tcp;
  hb->own_features.SetSize(32);
  for (uint32_t bit : spec.features) hb->own_features.SetBit(bit, true);
  hb->features = &hb->own_features;
  hb->nics = spec.nics;
  hb->sync_nics =
      spec.sync_nics.empty() ? std::list<NicAddress>(hb->nics.rbegin(), hb->nics.rend()) : spec.sync_nics;
}
