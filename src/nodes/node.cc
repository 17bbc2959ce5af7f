#include "nodes/node.h"

#include <time.h>

#include <chrono>

#include <fmt/format.h>

#include "common/time.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/socket_conn_detector.h"

void Node::InitCommon() {
  feature_flags.SetSize(32);
  feature_flags.ClearBits();
  last_heartbeat_ = CoarseNowNs();
}

Node::Node(std::string node_name, uint32_t id, uint16_t udp, uint16_t tcp, const std::list<NicAddress>& nics,
           const std::list<NicAddress>* sync_nics)
    : ConnPoolOwner(std::move(node_name), id), port_udp(udp) {
  InitCommon();
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  std::shared_ptr<std::list<NicAddress>> local = env.local_nics;
  std::shared_ptr<std::list<NicAddress>> sync_local = env.sync_nics ? env.sync_nics : local;
  conn_pool = std::make_unique<NodeConnPool>(*this, tcp, nics, local);
  sync_pool = std::make_unique<NodeConnPool>(*this, tcp, sync_nics ? *sync_nics : nics, sync_local);
}

Node::Node(std::string node_name, uint32_t id, uint16_t udp)
    : ConnPoolOwner(std::move(node_name), id), port_udp(udp) {
  InitCommon();
}

Node::~Node() {
  conn_pool.reset();
  sync_pool.reset();
}

uint16_t Node::port_tcp() const { return conn_pool ? conn_pool->port() : 0; }

std::string Node::SocketConn(bool per_pair, bool with_ages) {
  std::string out = fmt::format("node_id={} node_type={}\n", num_id, NodeTypeToStr(static_cast<int64_t>(type)));
  std::lock_guard<std::mutex> lk(mutex);
  if (conn_pool) out += "conn_pool\n" + conn_pool->SocketConn(per_pair, with_ages) + "\n";
  if (sync_pool) out += "sync_pool\n" + sync_pool->SocketConn(per_pair, with_ages) + "\n";
  return out;
}

bool Node::HasFeature(unsigned bit) const {
  std::lock_guard<std::mutex> lk(mutex);
  if (bit >= feature_flags.num_bits()) return false;
  return feature_flags.GetBit(bit);
}

void Node::SetFeatureFlags(const BitStore* flags) {
  std::lock_guard<std::mutex> lk(mutex);
  feature_flags = *flags;
}

BitStore Node::GetFeatureFlags() const {
  std::lock_guard<std::mutex> lk(mutex);
  return feature_flags;
}

uint16_t Node::GetPortUdp() const {
  std::lock_guard<std::mutex> lk(mutex);
  return port_udp;
}

void Node::UpdateLastHeartbeatTime() {
  std::lock_guard<std::mutex> lk(mutex);
  UpdateLastHeartbeatTimeUnlocked();
}

void Node::UpdateLastHeartbeatTimeUnlocked() {
  int64_t now = CoarseNowNs();
  // The coarse clock may not have ticked since the last update; a waiter
  // still has to see a new value.
  last_heartbeat_ = now > last_heartbeat_ ? now : last_heartbeat_ + 1;
  heartbeat_cond_.notify_all();
}

int64_t Node::GetLastHeartbeatTime() const {
  std::lock_guard<std::mutex> lk(mutex);
  return last_heartbeat_;
}

bool Node::WaitForNewHeartbeat(const int64_t* last_seen, int timeout_ms) {
  // Every read of the heartbeat time is under the node mutex.
  std::unique_lock<std::mutex> lk(mutex);
  if (timeout_ms <= 0) return last_heartbeat_ != *last_seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  heartbeat_cond_.wait_until(lk, deadline, [&] { return last_heartbeat_ != *last_seen; });
  return last_heartbeat_ != *last_seen;
}

void Node::UpdateNics(uint16_t new_port_udp, uint16_t new_port_tcp, const std::list<NicAddress>& nics,
                      const std::list<NicAddress>& sync_nics) {
  std::lock_guard<std::mutex> lk(mutex);
  if (new_port_udp != 0) port_udp = new_port_udp;
  std::set<const NicAddress*> changed;
  if (conn_pool) conn_pool->UpdateNics(new_port_tcp, nics, changed);
  if (sync_pool) sync_pool->UpdateNics(new_port_tcp, sync_nics, changed);
  if (SocketConnDetector* det = NodeConnPoolEnv::Get().conn_detector.load()) det->ReportPeerNicErrs(changed);
}

void Node::RefreshAnnounced(uint32_t vcode, const std::string& vtext, const BitStore& flags) {
  std::lock_guard<std::mutex> lk(mutex);
  version_code = vcode;
  version_text = vtext;
  feature_flags = flags;
  UpdateLastHeartbeatTimeUnlocked();
}

std::vector<IpAddr> Node::Addrs() {
  std::vector<IpAddr> out;
  for (NodeConnPool* pool : {conn_pool.get(), sync_pool.get()}) {
    if (pool == nullptr) continue;
    const std::shared_ptr<PeerNicList> nics = pool->nic_list_ptr();
    for (const NicAddress& nic : *nics) out.push_back(nic.ip);
  }
  return out;
}

bool Node::HasAddr(const IpAddr& plain) {
  for (NodeConnPool* pool : {conn_pool.get(), sync_pool.get()}) {
    if (pool == nullptr) continue;
    const std::shared_ptr<PeerNicList> nics = pool->nic_list_ptr();
    for (const NicAddress& nic : *nics)
      if (nic.ip.Plain() == plain) return true;
  }
  return false;
}

void Node::TakeUpdateFrom(Node& src) {
  std::list<NicAddress> nics = src.conn_pool ? src.conn_pool->nic_list() : std::list<NicAddress>();
  std::list<NicAddress> sync = src.sync_pool ? src.sync_pool->nic_list() : std::list<NicAddress>();
  UpdateLastHeartbeatTime();
  std::string vtext = src.VersionText();
  uint32_t vcode;
  {
    std::lock_guard<std::mutex> nl(src.mutex);
    vcode = src.version_code;
  }
  {
    std::lock_guard<std::mutex> el(mutex);
    version_text = vtext;
    version_code = vcode;
  }
  UpdateNics(src.GetPortUdp(), src.port_tcp(), nics, sync);
  BitStore flags = src.GetFeatureFlags();
  SetFeatureFlags(&flags);
}
