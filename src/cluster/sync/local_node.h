// This storage server's own node as the cluster sees it: its record in the
// oss node store, whose pools carry requests the daemon addresses to itself
// over in-process connections, and the heartbeat that announces it to the
// mgr. The record is made once, on the main thread at start-up; the
// heartbeat is filled by whichever thread sends one.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "net/sock/nic_address.h"

class HeartbeatMsg;
class LocalNode;
class Node;
class NodeStoreServers;

struct LocalNodeSpec {
  std::string name;
  uint32_t id = 0;
  uint16_t port_udp = 0;
  uint16_t port_tcp = 0;
  std::list<NicAddress> nics;  // ordinary traffic
  std::list<NicAddress> sync_nics;  // synchronisation traffic; may be empty
  std::string version_text;
  std::vector<uint32_t> features;  // the feature bits announced
};

// An oss node with the heartbeat's version and features, its pools over
// the NICs (the sync pool over `nics` when there are no sync NICs). The
// pools' connections are built with the factory lent in the process
// registry at the time they are made.
std::shared_ptr<LocalNode> MakeLocalNode(const LocalNodeSpec& spec);
// The node becomes `oss`'s own node (never removed by a download), with a
// capacity pool of type 1 ("Low") when the store has pools attached.
void AddLocalNode(NodeStoreServers& oss, const std::shared_ptr<Node>& node);
// Without sync NICs of its own the node offers its NICs in reverse order.
void FillLocalHeartbeat(const LocalNodeSpec& spec, HeartbeatMsg* hb);
