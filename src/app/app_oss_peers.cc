// Whether a request comes from a storage-server node: its source address is
// one of the known oss nodes' addresses (both NIC lists) or one of this
// daemon's own. Used for the forwarded copies of mirror writes, which skip
// the range lock and the consistency check.
#include "app/app_oss_peers.h"

#include "net/message/response_sink.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

bool IsFromOssNode(const NetMessage::RespCtx& ctx, NodeStoreServers& oss_nodes,
                   const std::list<NicAddress>& own_nics) {
  IpAddr peer;
  if (ctx.sock == nullptr || !ctx.sock->PeerIp(&peer)) return false;
  const IpAddr from = peer.Plain();
  if (!from.IsValid()) return false;
  for (const NicAddress& n : own_nics)
    if (n.ip.Plain() == from) return true;
  for (const std::shared_ptr<Node>& node : oss_nodes.RefAllNodes()) {
    for (const NodeConnPool* pool : {node->conn_pool.get(), node->sync_pool.get()}) {
      if (pool == nullptr) continue;
      for (const NicAddress& n : const_cast<NodeConnPool*>(pool)->nic_list())
        if (n.ip.Plain() == from) return true;
    }
  }
  return false;
}
