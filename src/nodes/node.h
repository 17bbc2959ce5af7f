// One member of the cluster as this daemon knows it: identity, type, what it
// announced (version, feature bits, client attributes), how to reach it (UDP
// port; TCP port and NIC lists inside its two pools) and its liveness.
// Shared by reference count between the node stores and their callers. The
// node mutex guards the UDP port, the feature bits, the version fields, the
// heartbeat time and the pools' NIC updates; identity fields are written
// before the node is published; `is_master` is atomic. Any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/bit_store.h"
#include "net/server/conn_pool_owner.h"
#include "net/sock/nic_address.h"

class Encoder;
class Decoder;

class Node : public ConnPoolOwner {
 public:
  // A node of another member with both pools: the sync pool runs over
  // `sync_nics`, or over `nics` when the node has no sync list.
  Node(std::string name, uint32_t id, uint16_t port_udp, uint16_t port_tcp, const std::list<NicAddress>& nics,
       const std::list<NicAddress>* sync_nics);
  // A node without pools (the daemon's own node, whose pools come later).
  Node(std::string name, uint32_t id, uint16_t port_udp);
  ~Node() override;

  virtual uint16_t port_tcp() const;

  // "<type>.<name>.<id>": oss.host7.12; an unnamed type prints as its number.
  std::string ToStr() const { return OwnerToStr(); }
  std::string SocketConn(bool per_pair, bool with_ages);
  bool HasFeature(unsigned bit) const;
  void SetFeatureFlags(const BitStore* flags);
  BitStore GetFeatureFlags() const;
  void UpdateLastHeartbeatTime();
  // For a caller that holds `mutex`.
  void UpdateLastHeartbeatTimeUnlocked();
  // Coarse monotonic nanoseconds of the last heartbeat (construction time
  // until the first one).
  int64_t GetLastHeartbeatTime() const;
  // Waits up to `timeout_ms` for a heartbeat time other than `*last_seen`.
  bool WaitForNewHeartbeat(const int64_t* last_seen, int timeout_ms);
  void UpdateNics(uint16_t new_port_udp, uint16_t new_port_tcp, const std::list<NicAddress>& nics,
                  const std::list<NicAddress>& sync_nics);
  uint16_t GetPortUdp() const;
  // What a store takes over from a newer record of this node (heartbeat
  // time, version, ports, NIC lists, feature flags). `src` is not this node.
  void TakeUpdateFrom(Node& src);
  // What a heartbeat may refresh without the mgr: the heartbeat time, the
  // version and the feature flags. Ports, NIC lists and the master mark
  // stay as the mgr gave them.
  void RefreshAnnounced(uint32_t version_code, const std::string& version_text, const BitStore& flags);
  // The addresses of the NICs of both pools (client, then sync); none for a
  // node without pools.
  std::vector<IpAddr> Addrs();
  // Whether `plain` (an address in its plain form) is one of Addrs(),
  // without copying the NIC lists.
  bool HasAddr(const IpAddr& plain);

  // The node record of the node lists.
  static void EncodeNode(Node& node, bool full_nics, bool ipv6, bool sync_nics, bool version_info,
                         bool client_attrs, bool no_nics, bool nic_states, bool nic_link_layer, bool client_ident,
                         Encoder& enc);
  static Decoder& DecodeVec(std::vector<std::shared_ptr<Node>>& out, bool full_nics, bool ipv6, bool sync_nics,
                            bool version_info, bool client_attrs, bool no_nics, bool nic_states,
                            bool nic_link_layer, bool client_ident, Decoder& dec);

  std::string client_attr1;
  std::string client_attr2;
  std::string client_attr3;
  uint32_t client_attr4 = 0;
  std::string client_uuid;
  BitStore feature_flags;
  uint16_t port_udp = 0;
  std::atomic<bool> is_master{false};

 private:
  void InitCommon();

  std::condition_variable heartbeat_cond_;
  int64_t last_heartbeat_ = 0;
};

// The daemon's own node: its TCP port is its own field.
class LocalNode : public Node {
 public:
  LocalNode(std::string name, uint32_t id, uint16_t port_udp, uint16_t port_tcp)
      : Node(std::move(name), id, port_udp), port_tcp_(port_tcp) {}
  uint16_t port_tcp() const override { return port_tcp_; }

 private:
  uint16_t port_tcp_;
};
