#include "nodes/nodes_tk.h"

#include <sys/time.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/socket_tk.h"
#include "common/string_tk.h"
#include "common/thread.h"
#include "common/time.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/message/request_msgs.h"
#include "net/server/abstract_udp_server.h"
#include "net/server/msg_buf.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"
#include "nodes/node_datagram_peer.h"
#include "nodes/node_list_msgs.h"
#include "nodes/node_store_servers.h"

namespace {

int RandomNonNegative() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  unsigned seed = static_cast<unsigned>(tv.tv_usec);
  int r = rand_r(&seed);
  return r < 0 ? -r : r;
}

// The addresses of a comma-separated list that parse as IPv4 or IPv6; the
// others are left out without a word.
std::list<IpAddr> ParseAddresses(const std::string& addresses) {
  std::list<std::string> texts;
  StringTk::explode(addresses, ',', &texts);
  std::list<IpAddr> out;
  for (const std::string& t : texts) {
    IpAddr ip;
    if (SocketTk::IpstrToAddr(StringTk::trim(t), &ip)) out.push_back(ip);
  }
  return out;
}

// One pass of an encoded datagram over the addresses. A socket failure on
// one address moves that network's socket on (inside the server) and the
// next address follows.
template <class LogSend>
void SendToAddresses(AbstractUDPServer* server, const std::list<IpAddr>& ips, uint16_t port,
                     const std::vector<char>& buf, LogSend log_send) {
  for (const IpAddr& ip : ips) {
    log_send(SocketTk::IpAddrToStr(ip));
    std::string error = server->SendBufToAddr(ip, port, buf.data(), buf.size());
    if (!error.empty()) ZLOG_INFO(LogTopic::General, "Socket Exception: {}", error);
  }
}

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

std::shared_ptr<Node> RefMasterMgr(NodeStoreServers& mgrs, Thread* thread, AbstractUDPServer* server,
                                   const std::function<std::string()>& addresses, uint16_t port,
                                   const std::function<void()>& download) {
  std::shared_ptr<Node> mgr = mgrs.RefFirstNode();
  if (mgr) return mgr;
  if (server != nullptr) {
    // A mgr that heartbeats but takes no connection (this daemon out of
    // descriptors) is marked slave by every failed call and found again
    // here: the lookup's lines are limited.
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Failed to ref master mgr and wait for its heartbeat");
    (void)WaitForMgrHeartbeats(thread, server, &mgrs, addresses(), port, 3000);  // logged; the caller retries
  } else {
    ZLOG_INFO(LogTopic::General, "Failed to ref master mgr and do UpdateMgrNodes retry");
    download();
    ZLOG_INFO(LogTopic::General, "Ref master mgr again after UpdateMgrNodes");
  }
  mgr = mgrs.RefFirstNode();
  if (!mgr) ZLOG_WARN(LogTopic::General, "Failed to ref master mgr at last");
  return mgr;
}

bool WaitForMgrHeartbeats(Thread* thread, AbstractUDPServer* server, NodeStoreServers* mgrs,
                          const std::string& addresses, uint16_t port, uint32_t timeout_ms) {
  if (server == nullptr || mgrs == nullptr) return false;
  HeartbeatRequestMsg req;
  req.header.featureFlags = 0x1d;
  // What the mgr may lack is not known before its first heartbeat: the
  // request goes as built, encoded once for every pass.
  const std::vector<char> buf = MsgBuf::CreateMsgBuf(req);
  if (buf.empty()) return false;
  const std::list<IpAddr> ips = ParseAddresses(addresses);
  const int64_t start = MonoNowMs();
  int64_t last_send = start;
  int delay = 0;
  for (;;) {
    if (thread != nullptr && thread->IsTerminating()) return false;
    if (MonoNowMs() - last_send >= delay) {
      SendToAddresses(server, ips, port, buf, [port](const std::string& ip) {
        ZLOG_DBG(LogTopic::General, "Send HeartbeatRequestMsg to peer_ip={} port={}", ip, port);
      });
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

bool SearchMasterMgr(const MasterMgrSearch& s) {
  unsigned retries = 0;
  for (;;) {
    if (s.thread != nullptr && s.thread->IsTerminating()) return false;
    const std::string addrs = s.addresses();
    const uint16_t port = s.port();
    {
      std::atomic<bool> done{false};
      std::thread watcher;
      if (s.watch) {
        watcher = std::thread([&s, &done] {
          while (!done.load()) s.watch();
        });
      }
      try {
        (void)WaitForMgrHeartbeats(s.thread, s.server, s.mgrs, addrs, port, s.round_ms);  // the loop waits again
      } catch (const SocketException& e) {
        ZLOG_WARN(LogTopic::General, "Exception: {}", e.what());
      }
      done.store(true);
      if (watcher.joinable()) watcher.join();
    }
    std::shared_ptr<Node> master = s.mgrs->RefFirstNode();
    if (master) {
      ZLOG_INFO(LogTopic::General, "Found master mgr={}", master->name);
      return true;
    }
    int level = retries % 5 == 0 ? LogWarn : LogDbg;
    ZLOG(LogTopic::General, level, "Cant find master mgr from={} nr={}", addrs, s.mgrs->GetSize());
    retries++;
    if (s.pause(1000)) return false;
  }
}

void BindConnPools(NodeConnPoolEnv& pools, std::shared_ptr<std::list<NicAddress>> local_nics,
                   std::shared_ptr<std::list<NicAddress>> sync_nics, const NetFilter* net_filter,
                   const NetFilter* tcp_filter, std::function<std::string(const IpAddr&)> query_cidr) {
  pools.local_nics = std::move(local_nics);
  pools.sync_nics = std::move(sync_nics);
  pools.net_filter = net_filter;
  pools.tcp_filter = tcp_filter;
  pools.query_cidr = std::move(query_cidr);
  pools.probe_supported = [](const std::string& version, NodeType type) {
    MirrorPingMsg ping;
    ping.header.featureFlags = 0x1;
    return NodeSupport(&ping, version, type);
  };
}

void SendGetAllMgrIpMsg(const std::string& addresses, uint16_t port, AbstractUDPServer* server, bool ipv6) {
  if (server == nullptr) return;
  GetAllMgrIpMsg req;
  req.header.featureFlags = ipv6 ? 0x1 : 0;
  const std::vector<char> buf = MsgBuf::CreateMsgBuf(req);
  if (buf.empty()) return;
  SendToAddresses(server, ParseAddresses(addresses), port, buf, [](const std::string& ip) {
    ZLOG_DBG(LogTopic::General, "Send GetAllMgrIpMsg. peer_ip={}", ip);
  });
}

namespace {

// The dotted components of a version text.
std::vector<std::string> Components(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t dot = text.find('.', at);
    out.push_back(text.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) return out;
    at = dot + 1;
  }
}

// Each component as a number by its leading digits; false when one has no
// leading digit (an empty text among them), which the gate reads as older
// than any required version.
bool Numbers(const std::vector<std::string>& parts, std::vector<long>* out) {
  for (const std::string& c : parts) {
    long v = 0;
    auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), v);
    if (ec != std::errc() || p == c.data()) return false;
    out->push_back(v);
  }
  return true;
}

}  // namespace

bool VerionSupport(const std::string& peer, const std::string& required) {
  std::vector<std::string> pc = Components(peer);
  // A build date and a commit id follow the numeric version.
  if (pc.size() > 1) pc.resize(pc.size() - 2);
  std::vector<long> p, r;
  if (!Numbers(pc, &p) || !Numbers(Components(required), &r)) return false;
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

void NodeMsgPreProcess(NetMessage* msg, const std::string& peer_version) {
  if (msg->opcode() != OpCodes::kHeartbeat) return;
  // NIC states and link layer in the heartbeat's NIC lists.
  if (VerionSupport(peer_version, "7.2.0")) msg->header.featureFlags |= 0x60;
}

bool UpdateMgrMasterNicsStates(const std::shared_ptr<Node>& master, AbstractUDPServer* server, bool client_app) {
  if (!master || server == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to ref mgr");
    return false;
  }
  HeartbeatRequestMsg req;
  req.header.featureFlags = client_app ? 0x3d : 0x1d;
  server->SendToNodes({std::make_shared<NodeDatagramPeer>(master)}, &req, 0, 0);
  return true;
}

void MoveNodesFromListToStore(std::vector<std::shared_ptr<Node>>& nodes, AbstractNodeMap* store) {
  for (std::shared_ptr<Node>& n : nodes) (void)store->AddNode(std::move(n));  // a known node is refreshed
  nodes.clear();
}

void ApplyLocalNicCapsToList(Node& local, const std::vector<std::shared_ptr<Node>>& nodes) {
  bool rdma = local.conn_pool && NicListSupportsRdma(local.conn_pool->nic_list());
  for (const std::shared_ptr<Node>& n : nodes)
    if (n && n->conn_pool) n->conn_pool->set_rdma_allowed(rdma);
}

}  // namespace NodesTk
