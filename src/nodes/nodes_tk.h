// Helpers of the node downloads and of the start-up waits for the mgr: the
// retry delay table, and the wait for a master mgr's heartbeat over a UDP
// server. Stateless; any thread (the wait runs on the caller's).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "net/sock/nic_address.h"
#include "net/sock/node_type.h"

class AbstractNodeMap;
struct IpAddr;
class NetFilter;
struct NodeConnPoolEnv;
class AbstractUDPServer;
class Node;
class NetMessage;
class NodeStoreServers;
class Thread;

namespace NodesTk {

// Delay before the next attempt after `elapsed_ms` of waiting: 900-1100 below
// 3 s, 2000 below 10 s, 5000 below 30 s, 7000 below 60 s, 10000 below 300 s,
// then 28000-32000.
int GetRetryDelayMS(int elapsed_ms);

// Sends heartbeat requests to every address of the comma-separated list (at
// `port`) by the retry table until the mgr store holds a master mgr. False
// when `thread` is asked to stop or `timeout_ms` (0: none) passes first.
bool WaitForMgrHeartbeats(Thread* thread, AbstractUDPServer* server, NodeStoreServers* mgrs,
                          const std::string& addresses, uint16_t port, uint32_t timeout_ms);

// The master mgr of `mgrs`; when the store holds none it is looked for once
// more: over `server` when a UDP server of this daemon holds the UDP port (a
// lookup socket of its own could not bind it), by WaitForMgrHeartbeats to
// `addresses()` at `port` for at most 3 s, else by `download` (the mgr node
// download). Null when there is still none.
std::shared_ptr<Node> RefMasterMgr(NodeStoreServers& mgrs, Thread* thread, AbstractUDPServer* server,
                                   const std::function<std::string()>& addresses, uint16_t port,
                                   const std::function<void()>& download);

// The start-up's search for the master mgr: rounds of WaitForMgrHeartbeats
// until the store holds a master, with a pause after each round that found
// none (a warning every fifth round, else a debug line).
struct MasterMgrSearch {
  // Asked to stop: the search ends without a master.
  Thread* thread = nullptr;
  AbstractUDPServer* server = nullptr;
  NodeStoreServers* mgrs = nullptr;
  // The mgr list and port, read afresh for each round.
  std::function<std::string()> addresses;
  std::function<uint16_t()> port;
  uint32_t round_ms = 3000;
  // The pause of `ms` between rounds; true: stop searching.
  std::function<bool(int ms)> pause;
  // When set: called over and over on a second thread while a round waits
  // (the caller's thread is blocked then), until the round ends.
  std::function<void()> watch;
};
// Whether a master mgr was found.
bool SearchMasterMgr(const MasterMgrSearch& s);

// The node connection pools' view of this node: its NIC lists and filters,
// its client-network names, and the pair probe's check of the peer's version
// through the same gate as every other message. Before any node is made.
void BindConnPools(NodeConnPoolEnv& pools, std::shared_ptr<std::list<NicAddress>> local_nics,
                   std::shared_ptr<std::list<NicAddress>> sync_nics, const NetFilter* net_filter,
                   const NetFilter* tcp_filter, std::function<std::string(const IpAddr&)> query_cidr);

// Asks every address of the comma-separated list (at `port`) for the
// addresses of all mgr nodes (GetAllMgrIpMsg, feature bit 0x1 with `ipv6`);
// the answers come to `server` as datagrams. Waits for nothing.
void SendGetAllMgrIpMsg(const std::string& addresses, uint16_t port, AbstractUDPServer* server, bool ipv6);

// Whether a peer of version `peer` is at least `required`. The peer's last
// two components (a build date and a commit id) are dropped when it has more
// than one; components compare as decimal numbers by their leading digits (a
// component without any reads as 0); with all compared components equal the
// longer text wins, the peer on a tie.
bool VerionSupport(const std::string& peer, const std::string& required);

// Whether `msg` may go to a peer of that version and type: the few messages
// that older peers do not know need a minimum version; every other message
// may always go.
bool NodeSupport(const NetMessage* msg, const std::string& peer_version, NodeType peer_type);

// Adapts an outgoing datagram to its peer: a heartbeat to a peer of at
// least 7.2.0 carries its NIC states and link layers (feature bits 0x60).
void NodeMsgPreProcess(NetMessage* msg, const std::string& peer_version);

// Asks the master mgr for a heartbeat with its NIC states (a datagram, no
// acknowledgement). False, with a WARN line, when there is no master.
bool UpdateMgrMasterNicsStates(const std::shared_ptr<Node>& master, AbstractUDPServer* server, bool client_app);

// Hands every node to the store (its verdict is not looked at) and empties
// the vector.
void MoveNodesFromListToStore(std::vector<std::shared_ptr<Node>>& nodes, AbstractNodeMap* store);

// Lets the listed nodes' connection pools use RDMA exactly when the local
// node's connection pool has an RDMA NIC.
void ApplyLocalNicCapsToList(Node& local, const std::vector<std::shared_ptr<Node>>& nodes);

}  // namespace NodesTk
