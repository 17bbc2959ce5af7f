// Who counts as a node of the cluster for the requests that show the
// daemon's inner state (the debug console, the NIC status dump): the mgr,
// the storage servers the oss gate admits, and the metadata servers and
// clients of the stores that the mgr's downloads fill, and this host itself
// over its loopback address (the operator's tools on the node they inspect).
#include "app/app.h"
#include "cluster/sync/oss_gate.h"
#include "common/ip_addr.h"
#include "common/socket_tk.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_clients.h"
#include "nodes/node_store_servers.h"

namespace {

bool NodeHasAddr(const Node& n, const IpAddr& plain) {
  for (NodeConnPool* pool : {n.conn_pool.get(), n.sync_pool.get()})
    if (pool != nullptr)
      for (const NicAddress& nic : pool->nic_list())
        if (nic.ip.Plain() == plain) return true;
  return false;
}

}  // namespace

bool App::IsFromClusterNode(const NetMessage::RespCtx& ctx) {
  if (IsFromMgr(ctx) || OssGate::IsFromOssByInstance(ctx)) return true;
  const IpAddr from = OssGate::SenderOf(ctx).Plain();
  if (!from.IsValid()) return false;
  // The operator's tools on this host (exactly 127.0.0.1 or ::1).
  if (SocketTk::IsLoopbackAddr(from)) return true;
  if (NodeStoreServers* mds = getAbstractNodeMapFromType(NODETYPE_Mds))
    for (const auto& n : mds->RefAllNodes())
      if (NodeHasAddr(*n, from)) return true;
  if (NodeStoreClients* clients = getClientNodes())
    for (const auto& n : clients->RefAllNodes())
      if (NodeHasAddr(*n, from)) return true;
  return false;
}
