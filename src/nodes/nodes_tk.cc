#include "nodes/nodes_tk.h"

#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <vector>

#include "common/logger.h"
#include "common/socket_tk.h"
#include "common/string_tk.h"
#include "common/thread.h"
#include "common/time.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/message/request_msgs.h"
#include "net/server/abstract_udp_server.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node_store_servers.h"

namespace {

int RandomNonNegative() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  unsigned seed = static_cast<unsigned>(tv.tv_usec);
  int r = rand_r(&seed);
  return r < 0 ? -r : r;
}

// One configured mgr address as a datagram destination.
class AddressPeer : public DatagramPeer {
 public:
  AddressPeer(const IpAddr& ip, uint16_t port) : port_(port) {
    nic_.ip = ip;
    nic_.name = "cluster_addr";
  }
  uint32_t NumId() const override { return 0; }
  NodeType GetNodeType() const override { return NODETYPE_Mgr; }
  std::string GetName() const override { return SocketTk::IpAddrToStr(nic_.ip); }
  uint16_t PortUdp() const override { return port_; }
  std::list<NicAddress> NicList() const override { return {nic_}; }
  // The request's feature bits stay as built: what the mgr may lack is not
  // known before its first heartbeat.
  bool HasFeature(unsigned) const override { return true; }
  std::string VersionText() const override { return ""; }

 private:
  NicAddress nic_;
  uint16_t port_;
};

}  // namespace

namespace NodesTk {

int GetRetryDelayMS(int elapsed_ms) {
  if (elapsed_ms < 3000) return 900 + RandomNonNegative() % 201;
  if (elapsed_ms < 10000) return 2000;
  if (elapsed_ms < 30000) return 5000;
  if (elapsed_ms < 60000) return 7000;
  if (elapsed_ms < 300000) return 10000;
  return 28000 + RandomNonNegative() % 4001;
}

bool WaitForMgrHeartbeats(Thread* thread, AbstractUDPServer* server, NodeStoreServers* mgrs,
                          const std::string& addresses, uint16_t port, uint32_t timeout_ms) {
  if (server == nullptr || mgrs == nullptr) return false;
  HeartbeatRequestMsg req;
  req.header.featureFlags = 0x1d;
  std::list<std::string> texts;
  StringTk::explode(addresses, ',', &texts);
  std::list<AddressPeer> peers;
  for (const std::string& t : texts) {
    IpAddr ip;
    if (SocketTk::IpstrToAddr(StringTk::trim(t), &ip)) peers.emplace_back(ip, port);
  }
  const int64_t start = MonoNowMs();
  int64_t last_send = start;
  int delay = 0;
  for (;;) {
    if (thread != nullptr && thread->IsTerminating()) return false;
    if (MonoNowMs() - last_send >= delay) {
      for (const AddressPeer& p : peers) {
        ZLOG_DBG(LogTopic::General, "Send HeartbeatRequestMsg to peer_ip={} port={}", p.GetName(), port);
        server->SendMsgToNode(p, &req);
      }
      last_send = MonoNowMs();
      delay = GetRetryDelayMS(static_cast<int>(last_send - start));
    }
    if (mgrs->WaitForMgr(750)) return true;
    if (timeout_ms != 0 && MonoNowMs() - start >= static_cast<int64_t>(timeout_ms)) {
      ZLOG_DBG(LogTopic::General, "got master mgr timeout");
      server->UdpSockIdxInc("");
      return false;
    }
  }
}

namespace {

std::vector<long> VersionParts(const std::string& text) {
  std::vector<long> parts;
  size_t at = 0;
  for (;;) {
    size_t dot = text.find('.', at);
    std::string part = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    parts.push_back(std::strtol(part.c_str(), nullptr, 10));
    if (dot == std::string::npos) return parts;
    at = dot + 1;
  }
}

}  // namespace

bool VerionSupport(const std::string& peer, const std::string& required) {
  std::vector<long> p = VersionParts(peer);
  std::vector<long> r = VersionParts(required);
  if (p.size() > 1) p.resize(p.size() - 2);
  for (size_t i = 0; i < p.size() && i < r.size(); ++i) {
    if (p[i] > r[i]) return true;
    if (p[i] < r[i]) return false;
  }
  return p.size() >= r.size();
}

bool NodeSupport(const NetMessage* msg, const std::string& peer_version, NodeType peer_type) {
  uint16_t features = msg->header.featureFlags;
  const char* required = nullptr;
  switch (msg->opcode()) {
    case OpCodes::kHeartbeatRequest:
      if (features & 0x30) required = "7.2.0";
      break;
    case OpCodes::kRefreshNicsStates: required = "7.2.0"; break;
    case OpCodes::kMirrorPing:
      if (features & 0x1) required = "7.3.0.0";
      break;
    case OpCodes::kSetOsdBlock:
      if (peer_type == NODETYPE_Mds || (peer_type == NODETYPE_Oss && (features & 0x2))) required = "7.2.0.2";
      break;
    case OpCodes::kReadChunk:
      if (msg->header.msgFlags & NetMessageHeader::kFlagPrefix) required = "7.3.0.0";
      break;
    default: break;
  }
  return !required || VerionSupport(peer_version, required);
}

}  // namespace NodesTk
