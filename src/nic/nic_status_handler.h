// Handler of the NIC status dump (DumpNicStatusMsg 1228): the broken paths
// of each node store and this daemon's own NIC lists. The map is for the
// operator's tools and the mgr, which run on nodes of the cluster; any other
// sender is answered PermissionDenied and learns nothing. It keeps no state
// and reaches the node stores through the environment the application lends
// while its NIC modules exist (none lent: every dump is refused). Any
// worker thread.
#pragma once

#include <functional>
#include <memory>

#include "net/message/net_message.h"

class NetMessageFactory;
class NodeStoreServers;

struct NicStatusEnv {
  // Whether the sender is a node of the cluster; unset refuses all.
  std::function<bool(const NetMessage::RespCtx&)> from_cluster_node;
  // The node stores dumped; a null one dumps as empty.
  NodeStoreServers* mgr_nodes = nullptr;
  NodeStoreServers* mds_nodes = nullptr;
  NodeStoreServers* oss_nodes = nullptr;

  // The one the App lent (ProcessRegistry::nic_status); null without one.
  static std::shared_ptr<const NicStatusEnv> Current();
};

// The environment over the live node stores; any may be null.
std::shared_ptr<NicStatusEnv> MakeLiveNicStatusEnv(
    std::function<bool(const NetMessage::RespCtx&)> from_cluster_node, NodeStoreServers* mgr_nodes,
    NodeStoreServers* mds_nodes, NodeStoreServers* oss_nodes);

// Enters the dump and its answer in the daemon's factory.
void RegisterNicStatusHandler(NetMessageFactory& f);
