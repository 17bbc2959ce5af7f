#include "cluster/sync/cluster_member.h"

#include "cluster/sync/oss_gate.h"
#include "common/ip_addr.h"
#include "common/socket_tk.h"
#include "nodes/node.h"
#include "nodes/node_store_clients.h"
#include "nodes/node_store_servers.h"

bool IsFromClusterNode(const NetMessage::RespCtx& ctx, bool from_mgr, NodeStoreServers* mds,
                       NodeStoreClients* clients) {
  if (from_mgr || OssGate::IsFromOssByInstance(ctx)) return true;
  const IpAddr from = OssGate::SenderOf(ctx).Plain();
  if (!from.IsValid()) return false;
  // The operator's tools on this host (exactly 127.0.0.1 or ::1).
  if (SocketTk::IsLoopbackAddr(from)) return true;
  if (mds != nullptr)
    for (const auto& n : mds->RefAllNodes())
      if (n->HasAddr(from)) return true;
  if (clients != nullptr)
    for (const auto& n : clients->RefAllNodes())
      if (n->HasAddr(from)) return true;
  return false;
}
