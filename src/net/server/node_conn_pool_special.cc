// Special streams, the idle sweep and the low-priority expiry of the node
// connection pool.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/process_registry.h"
#include "common/socket_tk.h"
#include "net/server/net_filter.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"

namespace {

constexpr LogTopic kTopic = LogTopic::General;
// Local NICs younger than this still count as settling: every route over
// them stays preferred.
constexpr int64_t kSettledNicMs = 5000;

bool SameRoute(const NicAddress& a, const NicAddress& b) {
  if (a.nic_type != b.nic_type || a.ip.type != b.ip.type) return false;
  return std::memcmp(a.ip.addr, b.ip.addr, a.ip.type == IpAddrType_V6 ? 16 : 4) == 0;
}

}  // namespace

Socket* NodeConnPool::AcquireSpecialSocket(const std::string& name) {
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  const bool multi = env.settings.enable_multi_channel.load();
  const ConnPoolOwner* local_node = ProcessRegistry::Get().local_node.load(std::memory_order_acquire);
  std::shared_ptr<PeerNicList> snapshot;
  int port;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = special_streams_.find(name);
    if (it != special_streams_.end()) {
      for (Socket* s : it->second) {
        auto* ps = static_cast<PooledSocket*>(s);
        if (!ps->available) continue;
        ps->is_active = true;
        ps->available = false;
        ps->first_used_ = false;
        ZLOG_CTX(kTopic, "Get pool sock local={} peer={} cidr={} create_time={}(s)", ps->local_endpoint,
                 ps->peer_name, name, AgeMs(ps) / 1000);
        return ps;
      }
    }
    port = port_;
    snapshot = peer_nics_;
  }

  const std::list<NicAddress> no_nics;
  const std::list<NicAddress>& local_list = local_nics_ ? *local_nics_ : no_nics;
  PooledSocket* sock = nullptr;
  bool first = true;
  for (const NicAddress& p : *snapshot) {
    bool is_first = first;
    first = false;
    if (env.QueryCidrByIp(p.ip) != name) continue;
    if (p.nic_type == NICADDRTYPE_RDMA && !rdma_allowed_.load()) continue;
    if (NicStateOf(p) != 0) {
      ZLOG_DBG(kTopic, "Peer nic is down and try next peer={}", SocketTk::IpAddrToStr(p.ip));
      continue;
    }
    if (env.net_filter && env.net_filter->GetNumFilterEntries() > 0 && !env.net_filter->IsContained(p.ip)) {
      ZLOG_DBG(kTopic, "Couldn't conn to {}:{} cause net filter", p.TypeToStr(), SocketTk::IpAddrToStr(p.ip));
      continue;
    }
    if (p.nic_type != NICADDRTYPE_STANDARD && env.tcp_filter && env.tcp_filter->GetNumFilterEntries() > 0 &&
        env.tcp_filter->IsContained(p.ip))
      continue;
    std::list<const NicAddress*> cands = FindGoodLocalNics(p, multi);
    if (cands.empty()) {
      if (!multi) ZLOG_DBG(kTopic, "local_nic_list={}", 0);
      continue;
    }
    if (!multi && snapshot->IsUnreachable(&p, nullptr)) {
      ZLOG_DBG(kTopic, "local_nic_list={}", cands.size());
      continue;
    }
    for (const NicAddress* l : cands) {
      try {
        sock = DoConnect(p, l, port, is_first, local_node, local_list, snapshot);
      } catch (const std::exception& e) {
        // A caller of special streams is promised no throw for a connect.
        ZLOG_DBG(kTopic, "Special stream connect failed peer={} err={}", SocketTk::IpAddrToStr(p.ip), e.what());
        sock = nullptr;
      }
      if (sock) break;
    }
    if (sock) break;
  }

  std::lock_guard<std::mutex> lk(mutex_);
  if (!sock) return nullptr;
  sock->available = false;
  sock->first_used_ = true;
  special_streams_[name].push_back(sock);
  {
    std::unique_lock<std::shared_mutex> wl(error_state_.lock);
    error_state_.peer = SocketTk::IpAddrToStr(sock->peer_addr);
    error_state_.in_error = false;
    error_state_.type = sock->nic_type;
  }
  ZLOG_CTX(kTopic, "Get new sock local={} peer={} cidr={}", sock->local_endpoint, sock->peer_name, name);
  return sock;
}

void NodeConnPool::ReleaseSpecialStreamSocket(const std::string& name, Socket* s) {
  auto* sock = static_cast<PooledSocket*>(s);
  if (!sock) return;
  const int64_t limit = static_cast<int64_t>(NodeConnPoolEnv::Get().settings.conn_fallback_secs.load()) * 1000;
  // The expiry mark and the age are read under the mutex: the expiry writes
  // the mark on sockets that are handed out.
  bool drop;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    drop = sock->expire_force || (sock->create_time_ms != 0 && limit < AgeMs(sock));
    if (!drop) {
      auto it = special_streams_.find(name);
      bool held =
          it != special_streams_.end() && std::find(it->second.begin(), it->second.end(), s) != it->second.end();
      if (!held) {
        ZLOG_ERR(kTopic, "Tried to release a socket not found in the pool. peer={}", s->peer_name);
        return;
      }
      sock->available = true;
      return;
    }
  }
  InvalidateSpecificSpecialStreamSocket(name, sock);
}

void NodeConnPool::InvalidateSpecialStreamSocket(const std::string& name, Socket* sock) {
  InvalidateAllAvailableSpecialStreams(false);
  InvalidateSpecificSpecialStreamSocket(name, sock);
}

void NodeConnPool::InvalidateSpecificSpecialStreamSocket(const std::string& name, Socket* sock) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = special_streams_.find(name);
    auto pos = it == special_streams_.end() ? std::list<Socket*>::iterator()
                                            : std::find(it->second.begin(), it->second.end(), sock);
    if (it == special_streams_.end() || pos == it->second.end()) {
      ZLOG_ERR(kTopic, "Tried to remove a socket not found in the pool. peer={}", sock->peer_name);
      return;
    }
    it->second.erase(pos);
  }
  CloseSpecialStream(sock);
}

void NodeConnPool::CloseSpecialStream(Socket* sock) {
  const std::string owner_type = NodeTypeToStr(static_cast<int64_t>(owner_.type));
  try {
    sock->ShutdownAndRecvDisconnect(500);
  } catch (const SocketException&) {
  } catch (const std::exception& e) {
    ZLOG_INFO(kTopic, "Catch an unknown exception err='{}' peer={}@{}", e.what(), owner_type, sock->peer_name);
  }
  ZLOG_CTX(kTopic, "Disconnected to node. peer={}@{} local_conn_addr={} type={}", owner_type, sock->peer_name,
           sock->local_endpoint, static_cast<uint32_t>(sock->nic_type));
  delete sock;
}

uint32_t NodeConnPool::InvalidateAllAvailableSpecialStreams(bool only_unmarked) {
  std::vector<std::pair<std::string, Socket*>> picked;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    for (auto& [name, list] : special_streams_)
      for (Socket* s : list) {
        auto* ps = static_cast<PooledSocket*>(s);
        if (!ps->available || (only_unmarked && ps->is_active)) continue;
        ps->available = false;
        picked.emplace_back(name, s);
      }
  }
  for (auto& [name, s] : picked) InvalidateSpecificSpecialStreamSocket(name, s);
  return static_cast<uint32_t>(picked.size());
}

size_t NodeConnPool::num_special_streams(const std::string& name) {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = special_streams_.find(name);
  return it == special_streams_.end() ? 0 : it->second.size();
}

void NodeConnPool::CloseAllSpecialStreams() {
  std::vector<Socket*> all;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    for (auto& [name, list] : special_streams_) all.insert(all.end(), list.begin(), list.end());
    special_streams_.clear();
  }
  for (Socket* s : all) CloseSpecialStream(s);
}

uint32_t NodeConnPool::DisconnAndResetIdleStreams() {
  uint32_t n = InvalidateAllAvailSocks(true);
  n += InvalidateAllAvailableSpecialStreams(true);
  ResetStreamsIdleFlag();
  return n;
}

void NodeConnPool::ResetStreamsIdleFlag() {
  std::lock_guard<std::mutex> lk(mutex_);
  for (PooledSocket* s : socks_)
    if (s->available) s->is_active = false;
}

uint32_t NodeConnPool::ExpireLowPriorityStreams() {
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  std::shared_ptr<PeerNicList> snapshot = nic_list_ptr();
  PreferredRoutes routes;
  const int64_t now = env.now_ms();
  for (NicAddress& p : *snapshot) {
    if (p.nic_type == NICADDRTYPE_RDMA && !rdma_allowed_.load()) continue;
    if (NicStateOf(p) != 0) {
      ZLOG_CTX(kTopic, "Peer nic is down and try next peer={}", SocketTk::IpAddrToStr(p.ip));
      continue;
    }
    if (env.net_filter && env.net_filter->GetNumFilterEntries() > 0 && !env.net_filter->IsContained(p.ip)) {
      ZLOG_CTX(kTopic, "Couldn't conn to {}:{} cause net filter", p.TypeToStr(), SocketTk::IpAddrToStr(p.ip));
      continue;
    }
    if (p.nic_type != NICADDRTYPE_STANDARD && env.tcp_filter && env.tcp_filter->GetNumFilterEntries() > 0 &&
        env.tcp_filter->IsContained(p.ip))
      continue;
    const std::string net = env.QueryCidrByIp(p.ip);
    std::unordered_set<NicAddress*> preferred;
    if (local_nics_) {
      for (NicAddress& l : *local_nics_) {
        if (NicStateOf(l) != 0 || l.nic_type != p.nic_type) continue;
        if (snapshot->IsUnreachable(&p, &l)) continue;
        if (env.QueryCidrByIp(l.ip) != net) continue;
        preferred.insert(&l);
        // Signed milliseconds: a stamp ahead of the clock counts as young.
        int64_t stamp = 0;
        (void)NicStateAndTime(l, &stamp);  // only the stamp
        if (now - stamp > kSettledNicMs) {
          routes.emplace_back(&p, std::move(preferred));
          return ExpireLowPriorityStreams(routes);
        }
      }
    }
    if (!preferred.empty()) routes.emplace_back(&p, std::move(preferred));
  }
  return ExpireLowPriorityStreams(routes);
}

uint32_t NodeConnPool::ExpireLowPriorityStreams(PreferredRoutes& routes) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (avail_conns_ > 0) ZLOG_CTX(kTopic, "Currently available connections: {}", avail_conns_);
  uint32_t marked = 0;
  for (PooledSocket* s : socks_) {
    if (!s->cidr_local_nic) continue;
    const std::unordered_set<NicAddress*>* locals = nullptr;
    for (auto& [peer, set] : routes)
      if (SameRoute(*peer, s->cidr_peer_nic)) {
        locals = &set;
        break;
      }
    if (locals && locals->count(s->cidr_local_nic) != 0) {
      s->expire_force = false;
      continue;
    }
    s->expire_force = true;
    ++marked;
    ZLOG_CTX(kTopic, "SetExpiredForce {} {}=>{}", s->cidr_local_nic->TypeToStr(),
             SocketTk::IpAddrToStr(s->cidr_local_nic->ip), SocketTk::IpAddrToStr(s->cidr_peer_nic.ip));
  }
  return marked;
}
