// Who counts as a node of the cluster for the requests that show the
// daemon's inner state (the debug console, the NIC status dump): the mgr,
// the storage servers the oss gate lent in the process registry admits, the
// metadata servers and clients of the stores that the mgr's downloads fill,
// and this host itself over its loopback address (the operator's tools on
// the node they inspect). Any thread.
#pragma once

#include "net/message/net_message.h"

class NodeStoreClients;
class NodeStoreServers;

// `from_mgr`: the mgr gate's verdict on the request. Either store may be
// null: its nodes then count for nothing.
bool IsFromClusterNode(const NetMessage::RespCtx& ctx, bool from_mgr, NodeStoreServers* mds,
                       NodeStoreClients* clients);
