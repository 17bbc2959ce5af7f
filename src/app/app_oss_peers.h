// The sender check of requests that only a storage-server node may send.
#pragma once

#include <list>

#include "net/message/net_message.h"
#include "net/sock/nic_address.h"

class NodeStoreServers;

// True when `ctx`'s connected peer has an address of a known oss node or of
// this daemon (`own_nics`); false for datagrams and unknown senders.
bool IsFromOssNode(const NetMessage::RespCtx& ctx, NodeStoreServers& oss_nodes,
                   const std::list<NicAddress>& own_nics);
