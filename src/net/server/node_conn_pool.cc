#include "net/server/node_conn_pool.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "common/socket_tk.h"
#include "net/message/op_codes.h"
#include "net/message/request_msgs.h"
#include "net/server/channel_setup_msgs.h"
#include "net/server/msg_buf.h"
#include "net/server/net_filter.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/socket_conn_detector.h"
#include "net/sock/rdma_socket.h"
#include "net/sock/standard_socket.h"

namespace {

// An idle TCP connection has nothing to read: a hang-up or an error on it
// means the peer closed it (or restarted). Other transports are not polled.
bool PeerHungUp(const PooledSocket& s) {
  if (s.nic_type != NICADDRTYPE_STANDARD) return false;
  pollfd p{s.GetFD(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

constexpr LogTopic kTopic = LogTopic::General;

std::string StateText(uint32_t s) { return s == 0 ? "UP" : "DOWN"; }

std::string NicTypeText(NicAddrType t) {
  NicAddress n;
  n.nic_type = t;
  return n.TypeToStr();
}

// Leading dotted numbers of a version text; a part that does not parse ends
// the list, so an empty or odd text compares as older than any version.
std::vector<uint32_t> VersionParts(const std::string& v) {
  std::vector<uint32_t> out;
  const char* p = v.data();
  const char* end = p + v.size();
  while (p < end) {
    uint32_t n = 0;
    auto [q, ec] = std::from_chars(p, end, n);
    if (ec != std::errc() || q == p) break;
    out.push_back(n);
    if (q == end || *q != '.') break;
    p = q + 1;
  }
  return out;
}

bool VersionAtLeast(const std::string& have, const std::vector<uint32_t>& need) {
  std::vector<uint32_t> h = VersionParts(have);
  if (h.empty()) return false;
  for (size_t i = 0; i < need.size(); ++i) {
    uint32_t x = i < h.size() ? h[i] : 0;
    if (x != need[i]) return x > need[i];
  }
  return true;
}

IpAddr LocalAddrOf(Socket* sock, uint16_t* port) {
  sockaddr_storage ss;
  socklen_t len = 28;
  std::memset(&ss, 0, sizeof(ss));
  IpAddr out = ZeroIpv4Addr();
  *port = 0;
  if (auto* rs = dynamic_cast<RDMASocket*>(sock)) {
    // The descriptor of an RDMA socket is its completion channel's; the
    // local end is the source address of the connection's route (IPv4).
    const sockaddr* la = rs->GetLocalAddr();
    if (la == nullptr) return out;
    std::memcpy(&ss, la, sizeof(sockaddr_in));
    len = sizeof(sockaddr_in);
  } else if (getsockname(sock->GetFD(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return out;
  }
  if (len == 28) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    out.type = IpAddrType_V6;
    std::memcpy(out.addr, &s6->sin6_addr, 16);
    out.scope_id = s6->sin6_scope_id;
    *port = ntohs(s6->sin6_port);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    std::memcpy(out.addr, &s4->sin_addr, 4);
    *port = ntohs(s4->sin_port);
  }
  return out;
}

}  // namespace

NodeConnPoolEnv& NodeConnPoolEnv::Get() {
  if (NodeConnPoolEnv* lent = ProcessRegistry::Get().conn_pools.load(std::memory_order_acquire)) return *lent;
  static NodeConnPoolEnv defaults;
  return defaults;
}

ConnPoolOwner::ConnPoolOwner(std::string node_name, uint32_t id) : name(std::move(node_name)), num_id(id) {}

ConnPoolOwner::~ConnPoolOwner() = default;

std::string ConnPoolOwner::OwnerToStr() const {
  return fmt::format("{}.{}.{}", NodeTypeToStr(static_cast<int64_t>(type)), name, num_id);
}

std::string ConnPoolOwner::VersionText() const {
  std::lock_guard<std::mutex> lk(mutex);
  return version_text;
}

bool NodeConnPoolErrorState::ShouldPrintConnectedLogMsg(const std::string& peer_text, NicAddrType kind) const {
  std::shared_lock<std::shared_mutex> lk(lock);
  if (in_error) return true;
  if (peer.empty()) return true;
  return peer != peer_text || type != kind;
}

NodeConnPool::NodeConnPool(ConnPoolOwner& owner, uint16_t port, const std::list<NicAddress>& nics,
                           std::shared_ptr<std::list<NicAddress>> local_nics)
    : owner_(owner),
      peer_nics_(std::make_shared<PeerNicList>(nics)),
      port_(port),
      local_nics_(std::move(local_nics)) {
  cur_peer_nics_.store(peer_nics_.get());
}

NodeConnPool::NodeConnPool(ConnPoolOwner& owner, std::string local_name)
    : owner_(owner),
      peer_nics_(std::make_shared<PeerNicList>()),
      local_name_(std::move(local_name)),
      local_nics_(std::make_shared<std::list<NicAddress>>()) {
  cur_peer_nics_.store(peer_nics_.get());
}

NodeConnPool::~NodeConnPool() {
  size_t n;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    n = socks_.size();
  }
  if (n != 0) ZLOG_DBG(kTopic, "Closing connections size={}", n);
  while (true) {
    PooledSocket* s = nullptr;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      if (socks_.empty()) break;
      s = socks_.front();
    }
    NodeConnPool::InvalidateThisSock(s);
  }
  // Special streams go with the pool too; nobody holds one any more.
  CloseAllSpecialStreams();
}

uint16_t NodeConnPool::port() {
  std::lock_guard<std::mutex> lk(mutex_);
  return port_;
}

uint32_t NodeConnPool::estab_conns() {
  std::lock_guard<std::mutex> lk(mutex_);
  return estab_conns_;
}

uint32_t NodeConnPool::avail_conns() {
  std::lock_guard<std::mutex> lk(mutex_);
  return avail_conns_;
}

size_t NodeConnPool::num_socks() {
  std::lock_guard<std::mutex> lk(mutex_);
  return socks_.size();
}

bool NodeConnPool::IsEnableMultiChannelNode() const {
  return owner_.type == NODETYPE_Mds || owner_.type == NODETYPE_Oss || owner_.type == NODETYPE_Mgr;
}

int64_t NodeConnPool::AgeMs(const PooledSocket* s) const {
  if (s->create_time_ms == 0) return 0;
  return NodeConnPoolEnv::Get().now_ms() - s->create_time_ms;
}

Socket* NodeConnPool::AcquireSocket(const ConnPoolOwner* local_node, const std::list<NicAddress>& local_nics,
                                    bool wait) {
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  bool multi = env.settings.enable_multi_channel.load();
  std::shared_ptr<PeerNicList> snapshot;
  int port;
  {
    std::unique_lock<std::mutex> lk(mutex_);
    uint32_t cap = env.settings.nr_conn_socks_pernode.load();
    while (true) {
      if (closed_) throw SocketConnectException("Connection pool closed for the stop");
      PooledSocket* hung_up = nullptr;
      if (avail_conns_ > 0) {
        for (PooledSocket* s : socks_) {
          if (!s->available) continue;
          if (PeerHungUp(*s)) {
            // Taken out of the idle set before the lock goes, so no other
            // caller gets it while it is dropped.
            s->available = false;
            --avail_conns_;
            hung_up = s;
            break;
          }
          s->is_active = true;
          s->available = false;
          s->first_used_ = false;
          --avail_conns_;
          ZLOG_CTX(kTopic, "Get pool sock local={} peer={} create_time={}s first_used={}", s->local_endpoint,
                   s->peer_name, AgeMs(s) / 1000, s->first_used_);
          return s;
        }
      }
      if (hung_up != nullptr) {
        // A restarted or stopped peer closed its end while the connection
        // sat idle: drop it and look again (an idle one, or a new one),
        // rather than fail the caller's request on it.
        lk.unlock();
        ZLOG_DBG(kTopic, "Dropping an idle pool sock the peer closed local={} peer={}", hung_up->local_endpoint,
                 hung_up->peer_name);
        InvalidateThisSock(hung_up);
        lk.lock();
        continue;
      }
      if (estab_conns_ < cap) break;
      if (!wait) return nullptr;
      cond_.wait(lk);
    }
    port = port_;
    snapshot = peer_nics_;
    ++estab_conns_;
  }

  PooledSocket* sock = nullptr;
  struct MarkedRoute {
    const NicAddress* peer;
    std::list<const NicAddress*> locals;
    bool first;
  };
  std::vector<MarkedRoute> marked;
  try {
    bool first = true;
    for (const NicAddress& p : *snapshot) {
      bool is_first = first;
      first = false;
      if (p.nic_type == NICADDRTYPE_RDMA && !rdma_allowed_.load()) continue;
      if (NicStateOf(p) != 0) {
        ZLOG_DBG(kTopic, "Peer nic is down and try next peer={}", SocketTk::IpAddrToStr(p.ip));
        continue;
      }
      if (env.net_filter && env.net_filter->GetNumFilterEntries() > 0 && !env.net_filter->IsContained(p.ip)) {
        ZLOG_DBG(kTopic, "Couldn't conn to {}:{} cause net filter", SocketTk::IpAddrToStr(p.ip), p.TypeToStr());
        continue;
      }
      if (p.nic_type != NICADDRTYPE_STANDARD && env.tcp_filter && env.tcp_filter->GetNumFilterEntries() > 0 &&
          env.tcp_filter->IsContained(p.ip))
        continue;
      std::list<const NicAddress*> marked_locals;
      std::list<const NicAddress*> cands = FindGoodLocalNics(p, multi, &marked_locals);
      if (!marked_locals.empty()) marked.push_back({&p, std::move(marked_locals), is_first});
      if (cands.empty()) continue;
      if (!multi && snapshot->IsUnreachable(&p, nullptr)) {
        marked.push_back({&p, std::move(cands), is_first});
        continue;
      }
      for (const NicAddress* l : cands) {
        sock = DoConnect(p, l, port, is_first, local_node, local_nics, snapshot);
        if (sock) break;
      }
      if (sock) break;
    }
    // A route marked unreachable (a peer address, or with several channels
    // one local address towards it) is skipped while another one works;
    // when none does, the marked ones are tried before giving up, so a peer
    // that came back is reached at once instead of after the detector's
    // next probe.
    for (const MarkedRoute& m : marked) {
      if (sock) break;
      for (const NicAddress* l : m.locals) {
        sock = DoConnect(*m.peer, l, port, m.first, local_node, local_nics, snapshot);
        if (sock) break;
      }
    }
  } catch (...) {
    std::lock_guard<std::mutex> lk(mutex_);
    --estab_conns_;
    cond_.notify_one();
    throw;
  }

  std::unique_lock<std::mutex> lk(mutex_);
  if (sock) {
    socks_.push_back(sock);
    // A connection made while the stop closed the pool must not start a
    // long wait either.
    if (closed_) shutdown(sock->GetFD(), SHUT_RDWR);
    {
      std::unique_lock<std::shared_mutex> wl(error_state_.lock);
      error_state_.peer = SocketTk::IpAddrToStr(sock->peer_addr);
      error_state_.in_error = false;
      error_state_.type = sock->nic_type;
    }
    lk.unlock();
    ZLOG_CTX(kTopic, "Get new sock local={} peer={}", sock->local_endpoint, sock->peer_name);
    return sock;
  }
  --estab_conns_;
  bool was_in_error;
  {
    std::unique_lock<std::shared_mutex> wl(error_state_.lock);
    was_in_error = error_state_.in_error;
    error_state_.peer.clear();
    error_state_.in_error = true;
  }
  if (!was_in_error) ZLOG_ERR(kTopic, "Failed to connect by all nics peer={}", OwnerNodeToStr());
  cond_.notify_one();
  lk.unlock();
  // Written on every failed attempt: a daemon out of descriptors (which a
  // flood of clients brings about) fails every call of its sync loops here.
  ZLOG_LIMITED(kTopic, LogErr, "Failed to connect by all available routes");
  throw SocketConnectException("Connect failed on all available routes");
}

PooledSocket* NodeConnPool::DoConnect(const NicAddress& peer, const NicAddress* local, int port, bool first,
                                      const ConnPoolOwner* local_node, const std::list<NicAddress>& local_nics,
                                      const std::shared_ptr<PeerNicList>& snapshot) {
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  bool multi = env.settings.enable_multi_channel.load();
  uint16_t p16 = static_cast<uint16_t>(port);
  std::string target =
      NodeTypeToStr(static_cast<int64_t>(owner_.type)) + "@" + SocketTk::EndpointAddrToStr(peer.ip, p16);
  PooledSocket* sock = nullptr;
  try {
    if (peer.nic_type == NICADDRTYPE_STANDARD) {
      ZLOG_CTX(kTopic, "Establishing new tcp connection to={}", target);
      sock = new StandardSocket(peer.ip.type == IpAddrType_V6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0, local_nics);
    } else if (peer.nic_type == NICADDRTYPE_RDMA && env.rdma_socket_factory) {
      ZLOG_CTX(kTopic, "Establishing new rdma connection to={}", target);
      sock = env.rdma_socket_factory(peer, local_nics);
      if (!sock) return nullptr;
    } else {
      ZLOG_WARN(kTopic, "Skipping unknown connection type to={}", target);
      return nullptr;
    }
  } catch (const SocketException& e) {
    // Out of descriptors, every attempt of every pool fails here.
    ZLOG_LIMITED(kTopic, LogInfo, "Failed to init socket to={} err={}", target, e.what());
    return nullptr;
  }

  try {
    auto* ss = dynamic_cast<StandardSocket*>(sock);
    if (ss) ApplySocketOptionsPreConnect(ss);
    if (local) BindToLocalNic(sock, local);
    sock->Connect(peer.ip, p16);
    ZLOG_DBG(kTopic, "Connected peer={}", target);
    if (error_state_.ShouldPrintConnectedLogMsg(SocketTk::IpAddrToStr(sock->peer_addr), sock->nic_type))
      ZLOG_INFO(kTopic, "Connected peer={} protocol={}", target,
                NicTypeText(sock->nic_type) + (first ? "" : "+fallback_route"));
    if (ss) ApplySocketOptionsConnected(ss);
    if (env.settings.conn_auth_value.load() != 0) AuthChannel(sock);
    if (!direct_.load()) MakeChannelIndirect(sock);
    if (local_node) SetPeerInfo(sock, local_node);
    sock->create_time_ms = env.now_ms();
    if (sock->create_time_ms == 0) sock->create_time_ms = 1;
    uint16_t lport = 0;
    IpAddr kaddr = LocalAddrOf(sock, &lport);
    sock->local_addr = local ? local->ip : kaddr;
    sock->local_endpoint = SocketTk::EndpointAddrToStr(sock->local_addr, lport);
    if (multi) {
      sock->cidr_peer_nic = peer;
      sock->cidr_local_nic = const_cast<NicAddress*>(local);
    }
    sock->nic_list_ref = snapshot;
    sock->peer_nic = peer;
    sock->local_nic = const_cast<NicAddress*>(local);
    return sock;
  } catch (const SocketConnectRejectException& e) {
    HandleConnException(peer, local, port, snapshot, sock, e, false);
  } catch (const SocketException& e) {
    HandleConnException(peer, local, port, snapshot, sock, e, true);
  } catch (...) {
    delete sock;
    throw;
  }
  delete sock;
  return nullptr;
}

void NodeConnPool::ApplySocketOptionsPreConnect(StandardSocket* sock) {
  sock->SetSoRcvBuf(static_cast<int>(NodeConnPoolEnv::Get().settings.tcp_buf_size.load()));
}

void NodeConnPool::ApplySocketOptionsConnected(StandardSocket* sock) {
  const ConnPoolSettings& st = NodeConnPoolEnv::Get().settings;
  try {
    sock->SetTcpCork(false);
  } catch (const SocketException&) {
    ZLOG_INFO(kTopic, "Failed to disable TcpCork");
  }
  try {
    sock->SetTcpNoDelay(true);
  } catch (const SocketException&) {
    ZLOG_INFO(kTopic, "Failed to enable TcpNoDelay");
  }
  try {
    sock->SetSoKeepAlive(true);
  } catch (const SocketException&) {
    ZLOG_INFO(kTopic, "Failed to enable SoKeepAlive");
  }
  if (sock->domain() == AF_INET || sock->domain() == AF_INET6) {
    try {
      sock->SetSendTimeo(st.timeout_sock_send.load());
      sock->SetRecvTimeo(st.timeout_sock_recv.load());
    } catch (const SocketException&) {
      ZLOG_WARN(kTopic, "Failed to set send/recv timeout");
    }
  }
}

namespace {
void SendSetupMsg(Socket* sock, const NetMessage& msg) {
  std::vector<char> buf = MsgBuf::CreateMsgBuf(msg);
  sock->Sendto(buf.data(), buf.size(), 0, nullptr, 0);
}
}  // namespace

void NodeConnPool::AuthChannel(Socket* sock) {
  SendSetupMsg(
      sock, AuthenticateChannelMsg(static_cast<int64_t>(NodeConnPoolEnv::Get().settings.conn_auth_value.load())));
}

void NodeConnPool::MakeChannelIndirect(Socket* sock) { SendSetupMsg(sock, SetChannelDirectMsg(0)); }

void NodeConnPool::SetPeerInfo(Socket* sock, const ConnPoolOwner* local_node) {
  SendSetupMsg(sock, PeerInfoMsg(static_cast<uint32_t>(local_node->type), local_node->num_id));
}

void NodeConnPool::BindToLocalNic(Socket* sock, const NicAddress* local) {
  if (!local) return;
  if (auto* ss = dynamic_cast<StandardSocket*>(sock)) {
    if (ss->domain() == AF_UNIX) return;
    ss->Bind(local->ip, 0);
  } else if (auto* rs = dynamic_cast<RDMASocket*>(sock)) {
    // RDMA binds the IPv4 address only (network byte order), which also
    // picks the device that owns it.
    uint32_t v4 = 0;
    std::memcpy(&v4, local->ip.addr, 4);
    rs->BindToAddr(v4, 0);
  }
}

void NodeConnPool::ReleaseSocket(Socket* s) {
  auto* sock = dynamic_cast<PooledSocket*>(s);
  if (!sock) return;
  // Read the expiry mark under the mutex: the low-priority sweep sets it on
  // sockets that are handed out.
  bool force;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    force = sock->expire_force;
  }
  if (force) {
    InvalidateThisSock(sock);
    return;
  }
  if (sock->create_time_ms != 0) {
    // Signed 64-bit milliseconds of the monotonic clock: never wraps.
    int64_t age = AgeMs(sock);
    int64_t limit = static_cast<int64_t>(NodeConnPoolEnv::Get().settings.conn_fallback_secs.load()) * 1000;
    if (limit < age) {
      InvalidateThisSock(sock);
      return;
    }
  }
  std::lock_guard<std::mutex> lk(mutex_);
  ++avail_conns_;
  sock->available = true;
  cond_.notify_one();
}

void NodeConnPool::InvalidateSock(Socket* sock) {
  InvalidateAllAvailSocks(false);
  InvalidateThisSock(sock);
}

void NodeConnPool::InvalidateThisSock(Socket* s) {
  if (!s) return;
  auto* sock = dynamic_cast<PooledSocket*>(s);
  {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = sock ? std::find(socks_.begin(), socks_.end(), sock) : socks_.end();
    if (it == socks_.end()) {
      ZLOG_ERR(kTopic, "Failed to remove a missing socket peer={} local_conn_addr={}", s->peer_name,
               s->local_endpoint);
      return;
    }
    if ((*it)->available) {
      (*it)->available = false;
      --avail_conns_;
    }
    --estab_conns_;
    socks_.erase(it);
    cond_.notify_one();
  }
  try {
    sock->ShutdownAndRecvDisconnect(500);
  } catch (const SocketException&) {
  } catch (const std::exception& e) {
    ZLOG_INFO(kTopic, "Catch an unknown exception err='{}' peer={}@{}", e.what(),
              NodeTypeToStr(static_cast<int64_t>(owner_.type)), sock->peer_name);
  }
  ZLOG_DBG(kTopic, "Disconnected sock={} peer={}@{} local_conn_addr={} type={}", sock->GetFD(),
           NodeTypeToStr(static_cast<int64_t>(owner_.type)), sock->peer_name, sock->local_endpoint,
           static_cast<uint32_t>(sock->nic_type));
  delete sock;
}

std::shared_ptr<PeerNicList> NodeConnPool::nic_list_ptr() {
  std::lock_guard<std::mutex> lk(mutex_);
  return peer_nics_;
}

std::list<NicAddress> NodeConnPool::nic_list() {
  std::shared_ptr<PeerNicList> p = nic_list_ptr();
  return std::list<NicAddress>(p->begin(), p->end());
}

uint32_t NodeConnPool::CloseForStop() {
  std::lock_guard<std::mutex> lk(mutex_);
  closed_ = true;
  uint32_t n = 0;
  // Sockets leave `socks_` under `mutex_` before they are closed, so every
  // descriptor here is still open and still this socket's.
  for (PooledSocket* s : socks_) {
    if (shutdown(s->GetFD(), SHUT_RDWR) == 0) ++n;
  }
  cond_.notify_all();
  return n;
}

bool NodeConnPool::closed_for_stop() {
  std::lock_guard<std::mutex> lk(mutex_);
  return closed_;
}

uint32_t NodeConnPool::InvalidateAllAvailSocks(bool only_unused) {
  std::vector<PooledSocket*> picked;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (avail_conns_ > 0) ZLOG_CTX(kTopic, "Currently available connections: {}", avail_conns_);
    for (PooledSocket* s : socks_) {
      if (!s->available) continue;
      if (only_unused && s->is_active) continue;
      s->available = false;
      --avail_conns_;
      picked.push_back(s);
    }
  }
  for (PooledSocket* s : picked) InvalidateThisSock(s);
  return static_cast<uint32_t>(picked.size());
}

void NodeConnPool::InvalidateConnStreamSocket(Socket* sock) {
  if (!sock) return;
  InvalidateSameAddrSocketStreams(sock->local_addr, sock->peer_addr, sock->nic_type);
  InvalidateThisSock(sock);
}

std::string NodeConnPool::SocketConn(bool per_pair, bool with_ages) {
  std::lock_guard<std::mutex> lk(mutex_);
  std::string out =
      fmt::format("max_conn={} estab_conns={} avail_conns={}\n", max_conn_, estab_conns_, avail_conns_);
  if (!per_pair) return out;
  struct Group {
    uint32_t n = 0, avail = 0;
    std::string ages;
  };
  std::map<std::string, Group> groups;
  for (PooledSocket* s : socks_) {
    Group& g = groups[fmt::format("{} to {}", SocketTk::IpAddrToStr(s->local_addr), s->peer_name)];
    ++g.n;
    if (s->available) ++g.avail;
    if (with_ages) g.ages += std::to_string(AgeMs(s) / 1000) + " ";
  }
  for (const auto& [key, g] : groups) out += fmt::format("{} {} {} {}\n", key, g.n, g.avail, g.ages);
  return out;
}

// ---- Unreachable pairs ----

const NicAddress* NodeConnPool::FindLocalTcpTwin(const NicAddress* local) const {
  if (!local || !local_nics_) return nullptr;
  for (const NicAddress& n : *local_nics_)
    if (n.nic_type == NICADDRTYPE_STANDARD && SameIp(n.ip, local->ip)) return &n;
  return nullptr;
}

void NodeConnPool::MarkTcpTwin(PeerNicList& list, const NicAddress& peer, const NicAddress* local) {
  const NicAddress* ltwin = FindLocalTcpTwin(local);
  for (const NicAddress& n : list)
    if (n.nic_type == NICADDRTYPE_STANDARD && SameIp(n.ip, peer.ip)) {
      list.AddUnreachable(&n, ltwin);
      return;
    }
}

void NodeConnPool::AddUnreachable(const std::shared_ptr<PeerNicList>& snapshot, const NicAddress& peer,
                                  const NicAddress* local, bool tcp_too, bool lookup) {
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  PoolNicDetector* det = env.nic_detector.load();
  if (!det || !snapshot) return;
  const NicAddress* target = &peer;
  if (lookup) {
    target = nullptr;
    for (const NicAddress& n : *snapshot)
      if (SameNic(n, peer)) {
        target = &n;
        break;
      }
    if (!target) return;
  }
  snapshot->AddUnreachable(target, local);
  bool rdma = peer.nic_type == NICADDRTYPE_RDMA;
  if (rdma && tcp_too) MarkTcpTwin(*snapshot, peer, local);
  if (snapshot.get() == cur_peer_nics_.load()) {
    det->AddPoolToDetect(this);
    return;
  }
  std::lock_guard<std::mutex> lk(mutex_);
  for (const NicAddress& n : *peer_nics_) {
    if (!SameNic(n, peer)) continue;
    if (rdma && tcp_too) MarkTcpTwin(*peer_nics_, peer, local);
    peer_nics_->AddUnreachable(&n, local);
    det->AddPoolToDetect(this);
    return;
  }
}

void NodeConnPool::AddUnreachable(Socket* sock) {
  if (!sock || !sock->nic_list_ref) return;
  // Only pools fill the snapshot, always with their own PeerNicList.
  auto snap = std::static_pointer_cast<PeerNicList>(sock->nic_list_ref);
  AddUnreachable(snap, sock->peer_nic, sock->local_nic, false, true);
  sock->nic_list_ref.reset();
  sock->local_nic = nullptr;
}

void NodeConnPool::DeleteUnreachable(const std::shared_ptr<PeerNicList>& snapshot, const NicAddress& peer,
                                     const NicAddress* local) {
  if (!snapshot) return;
  const NicAddress* target = &peer;
  bool in_list = false;
  for (const NicAddress& n : *snapshot) in_list = in_list || &n == &peer;
  if (!in_list) {
    target = nullptr;
    for (const NicAddress& n : *snapshot)
      if (SameNic(n, peer)) target = target ? target : &n;
  }
  if (target) snapshot->DeleteUnreachable(target, local);
  if (snapshot.get() == cur_peer_nics_.load()) return;
  std::lock_guard<std::mutex> lk(mutex_);
  for (const NicAddress& n : *peer_nics_)
    if (SameNic(n, peer)) {
      peer_nics_->DeleteUnreachable(&n, local);
      break;
    }
}

void NodeConnPool::HandleConnException(const NicAddress& peer, const NicAddress* local, int port,
                                       const std::shared_ptr<PeerNicList>& snapshot, Socket* sock,
                                       const SocketException& e, bool tcp_too) {
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  if (!local_nics_)
    ZLOG_ERR(kTopic, "Unexpected local_nic_list is null local_node={} peer_node={}", env.local_node_str,
             OwnerNodeToStr());
  if (PoolNicDetector* det = env.nic_detector.load()) {
    if (env.settings.enable_multi_channel.load() && local) {
      auto* l = const_cast<NicAddress*>(local);
      if (local_nics_ && det->DetectLocalNic(*local_nics_, *l) == 1) {
        ZLOG_WARN(kTopic, "Local {}({}) is not work", SocketTk::IpAddrToStr(local->ip), local->TypeToStr());
        SetNicState(*l, 1);
        goto failure_line;
      }
    }
    ZLOG_WARN(kTopic, "Local {} can't conn to peer={}({})", local ? SocketTk::IpAddrToStr(local->ip) : "0.0.0.0",
              SocketTk::IpAddrToStr(peer.ip), peer.TypeToStr());
    AddUnreachable(snapshot, peer, local, tcp_too, false);
  }
failure_line:
  bool print;
  {
    std::shared_lock<std::shared_mutex> rl(error_state_.lock);
    print = !error_state_.in_error &&
            (error_state_.peer.empty() || (error_state_.peer == SocketTk::IpAddrToStr(sock->peer_addr) &&
                                           error_state_.type == sock->nic_type));
  }
  if (print)
    ZLOG_WARN(kTopic, "Failed to connnect peer={} protocol={} err=<{}>",
              NodeTypeToStr(static_cast<int64_t>(owner_.type)) + "@" +
                  SocketTk::EndpointAddrToStr(peer.ip, static_cast<uint16_t>(port)),
              NicTypeText(sock->nic_type), e.what());
}

bool NodeConnPool::ProbeSupported() const {
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  std::string v = owner_.VersionText();
  if (env.probe_supported) return env.probe_supported(v, owner_.type);
  // The pair probe with feature bit 0x1 is known from version 7.3.0.0 on.
  return VersionAtLeast(v, {7, 3, 0, 0});
}

bool NodeConnPool::SendReqSpecifySock(const NetMessage& msg, Socket* sock, char* bufin, uint32_t lenin,
                                      char* bufout, uint32_t lenout, uint16_t* answer_op) {
  try {
    uint32_t n = 0;
    const char* head = nullptr;
    std::vector<char> own_req;
    bool fits = false;
    if (bufin != nullptr && bufout != nullptr) {
      Encoder enc = msg.EncodeMessage(bufin, lenin);
      fits = !enc.Failed() && enc.length() <= lenin;
      if (fits) sock->Send(bufin, enc.length(), 0);
    }
    if (fits) {
      n = MsgBuf::RecvMsgBuf(sock, bufout, lenout, 3000);
      head = bufout;
    } else {
      // No buffers, or a request larger than the caller's: a buffer of its own.
      own_req = MsgBuf::CreateMsgBuf(msg);
      sock->Send(own_req.data(), own_req.size(), 0);
      RpcTimeoutCfg cfg;
      cfg.timeout_ms = 3000;
      cfg.use_custom = true;
      MsgBuf::RecvBuf got = MsgBuf::RecvMsgBuf(sock, cfg);
      n = got.len;
      if (got.buf != nullptr && n >= NetMessageHeader::kLength) {
        own_req.assign(got.buf, got.buf + NetMessageHeader::kLength);
        head = own_req.data();
      }
      std::free(got.buf);
    }
    if (n == 0) {
      ZLOG_WARN(kTopic, "Failed to receive response from={} local={}", sock->peer_name, sock->local_endpoint);
      return false;
    }
    if (answer_op != nullptr) {
      NetMessageHeader h;
      *answer_op = head != nullptr && NetMessageHeader::Parse(head, NetMessageHeader::kLength, &h) ? h.opcode : 0;
    }
    return true;
  } catch (const SocketConnectException& e) {
    ZLOG_WARN(kTopic, "Failed to connect peer={} err={}", sock->peer_name, e.what());
  } catch (const SocketException& e) {
    ZLOG_WARN(kTopic, "Failed to send/recv peer={} err={}", sock->peer_name, e.what());
  }
  return false;
}

bool NodeConnPool::ProbeExchange(Socket* sock, char* req_buf, uint32_t req_len, char* resp_buf,
                                 uint32_t resp_len) {
  MirrorPingMsg ping;
  ping.header.featureFlags = 0x1;
  uint16_t op = 0;
  return SendReqSpecifySock(ping, sock, req_buf, req_len, resp_buf, resp_len, &op) && op == OpCodes::kMirrorPong;
}

void NodeConnPool::ClearPairMark(Socket* sock) {
  if (!sock || !sock->nic_list_ref) return;
  auto snap = std::static_pointer_cast<PeerNicList>(sock->nic_list_ref);
  DeleteUnreachable(snap, sock->peer_nic, sock->local_nic);
}

bool NodeConnPool::CheckPair(const std::shared_ptr<PeerNicList>& snapshot, const NicAddress& peer,
                             const NicAddress* local, char* req_buf, uint32_t req_len, char* resp_buf,
                             uint32_t resp_len) {
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  std::string local_text = "0.0.0.0";
  if (local) {
    if (env.QueryCidrByIp(peer.ip) != env.QueryCidrByIp(local->ip)) return false;
    if (NicStateOf(*local) != 0) {
      DeleteUnreachable(snapshot, peer, local);
      return true;
    }
    local_text = SocketTk::IpAddrToStr(local->ip);
  } else if (FindGoodLocalNics(peer, false).empty()) {
    ZLOG_WARN(kTopic, "Not find good local nic cidr={}", env.QueryCidrByIp(peer.ip));
    return false;
  }
  std::string target = SocketTk::EndpointAddrToStr(peer.ip, port());
  PooledSocket* sock = nullptr;
  try {
    if (peer.nic_type == NICADDRTYPE_STANDARD) {
      auto* ss = new StandardSocket(peer.ip.type == IpAddrType_V6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0,
                                    local_nics_ ? *local_nics_ : std::list<NicAddress>());
      sock = ss;
      ss->set_conn_timeout_ms(1000);
      ss->SetSoRcvBuf(static_cast<int>(env.settings.tcp_buf_size.load()));
    } else if (peer.nic_type == NICADDRTYPE_RDMA && env.rdma_socket_factory) {
      sock = env.rdma_socket_factory(peer, local_nics_ ? *local_nics_ : std::list<NicAddress>());
      if (!sock) return false;
    } else {
      ZLOG_WARN(kTopic, "Not support nic_type={}", peer.TypeToStr());
      return false;
    }
  } catch (const SocketException& e) {
    ZLOG_DBG(kTopic, "Failed to init socket when detect peer nic. peer={} err={}", target, e.what());
    delete sock;
    return false;
  }
  bool ok = false;
  try {
    if (local) BindToLocalNic(sock, local);
    sock->Connect(peer.ip, port());
    bool exchanged = ProbeSupported() ? ProbeExchange(sock, req_buf, req_len, resp_buf, resp_len) : true;
    if (exchanged) {
      DeleteUnreachable(snapshot, peer, local);
      ZLOG_INFO(kTopic, "{}: {} -> {} is recovered", peer.TypeToStr(), local_text, target);
      ok = true;
    } else {
      ZLOG_INFO(kTopic, "{}: {} -> {} connect success but tx/rx msg failed", peer.TypeToStr(), local_text,
                target);
    }
    sock->ShutdownAndRecvDisconnect(500);
  } catch (const SocketException& e) {
    ZLOG_DBG(kTopic, "Failed to connnect to node with {} when detect peer nic. peer={} local={} err={}",
             peer.TypeToStr(), target, local_text, e.what());
  }
  delete sock;
  return ok;
}

// ---- NIC lists and states ----

void NodeConnPool::UpdateNics(uint16_t new_port, const std::list<NicAddress>& nics,
                              std::set<const NicAddress*>& changed) {
  bool port_changed = false;
  size_t carried = 0;
  std::shared_ptr<PeerNicList> old;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (new_port != 0 && new_port != port_) {
      port_ = new_port;
      port_changed = true;
    }
    old = peer_nics_;
    auto fresh = std::make_shared<PeerNicList>(nics);
    cur_peer_nics_.store(fresh.get());
    if (IsEnableMultiChannelNode()) {
      for (const NicAddress& n : *fresh) {
        const NicAddress* o = nullptr;
        for (const NicAddress& x : *old)
          if (SameNic(x, n)) {
            o = &x;
            break;
          }
        if (!o) continue;
        uint32_t ns = NicStateOf(n), os = NicStateOf(*o);
        if (ns == 0) carried += fresh->AddMarks(&n, old->GetMarks(o));
        if (ns != 0 && os == 0) changed.insert(&n);
        if (ns != os)
          ZLOG_INFO(kTopic, "Nic state update node={}.{}.{} ip={} type={} state {} -> {}",
                    NodeTypeToStr(static_cast<int64_t>(owner_.type)), owner_.name, owner_.num_id,
                    SocketTk::IpAddrToStr(n.ip), n.TypeToStr(), StateText(os), StateText(ns));
      }
    }
    peer_nics_ = fresh;
  }
  if (carried > 0)
    if (PoolNicDetector* det = NodeConnPoolEnv::Get().nic_detector.load()) det->AddPoolToDetect(this);
  if (port_changed) InvalidateAllAvailSocks(false);
  if (port_changed) InvalidateAllAvailableSpecialStreams(false);
}

void NodeConnPool::UpdateNicsStatus(const NicAddress& nic, uint32_t state) {
  std::lock_guard<std::mutex> lk(mutex_);
  for (NicAddress& n : *peer_nics_)
    if (SameNic(n, nic)) {
      SetNicState(n, state);
      return;
    }
}

std::list<const NicAddress*> NodeConnPool::FindGoodLocalNics(const NicAddress& peer, bool multi_channel,
                                                             std::list<const NicAddress*>* marked) {
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  std::list<const NicAddress*> out;
  if (!local_nics_) return out;
  std::string net = env.QueryCidrByIp(peer.ip);
  std::shared_ptr<PeerNicList> cur = nic_list_ptr();
  const PeerNicList* owner_list = nullptr;
  for (const NicAddress& n : *cur) owner_list = owner_list ? owner_list : (&n == &peer ? cur.get() : nullptr);
  for (const NicAddress& l : *local_nics_) {
    if (NicStateOf(l) != 0 || l.nic_type != peer.nic_type) continue;
    if (env.QueryCidrByIp(l.ip) != net) continue;
    if (!multi_channel) {
      out.push_back(nullptr);
      return out;
    }
    if (owner_list && owner_list->IsUnreachable(&peer, &l)) {
      if (marked != nullptr) marked->push_back(&l);
      continue;
    }
    out.push_back(&l);
  }
  return out;
}

std::set<std::string> NodeConnPool::GetUpRdmaCidr() {
  std::set<std::string> out;
  std::shared_ptr<PeerNicList> cur = nic_list_ptr();
  for (const NicAddress& n : *cur)
    if (n.nic_type == NICADDRTYPE_RDMA && NicStateOf(n) == 0)
      out.insert(NodeConnPoolEnv::Get().QueryCidrByIp(n.ip));
  return out;
}

uint32_t NodeConnPool::DetectPeerNicStatus(const NicAddress& peer) {
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  std::string target = SocketTk::EndpointAddrToStr(peer.ip, port());
  if (!local_nics_ || !env.rdma_socket_factory) return 1;
  for (const NicAddress& l : *local_nics_) {
    if (NicStateOf(l) != 0 || l.nic_type != NICADDRTYPE_RDMA) continue;
    PooledSocket* sock = nullptr;
    try {
      sock = env.rdma_socket_factory(peer, *local_nics_);
    } catch (const SocketException& e) {
      ZLOG_DBG(kTopic, "Failed to init socket when detect peer nic. peer={}, err={}", target, e.what());
      continue;
    }
    if (!sock) continue;
    try {
      BindToLocalNic(sock, &l);
      sock->Connect(peer.ip, port());
      sock->ShutdownAndRecvDisconnect(500);
      delete sock;
      return 0;
    } catch (const SocketException& e) {
      ZLOG_DBG(kTopic, "Failed to connnect to node with rdma when detect peer nic. peer={}, err={}", target,
               e.what());
    }
    delete sock;
  }
  return 1;
}

bool NodeConnPool::GetFirstPeerName(NicAddrType kind, std::string* out_name, bool* has_time) {
  std::lock_guard<std::mutex> lk(mutex_);
  for (PooledSocket* s : socks_)
    if (s->available && s->nic_type == kind) {
      *out_name = s->peer_name;
      *has_time = s->create_time_ms != 0;
      return true;
    }
  *out_name = "busy";
  *has_time = false;
  return false;
}

uint32_t NodeConnPool::InvalidateAllNicsErrStreams(const SimpleNicAddressSet& local_err,
                                                   const SimpleNicAddressSet& peer_err) {
  std::vector<PooledSocket*> picked;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (avail_conns_ > 0) ZLOG_CTX(kTopic, "Currently available connections: {}", avail_conns_);
    for (PooledSocket* s : socks_) {
      if (!s->available || !s->is_active) continue;
      bool hit = local_err.count(SimpleNicAddress(s->local_addr, s->nic_type)) != 0 ||
                 peer_err.count(SimpleNicAddress(s->peer_addr, s->nic_type)) != 0;
      if (!hit) continue;
      s->available = false;
      --avail_conns_;
      picked.push_back(s);
    }
  }
  for (PooledSocket* s : picked) InvalidateThisSock(s);
  return static_cast<uint32_t>(picked.size());
}

uint32_t NodeConnPool::InvalidateSameAddrSocketStreams(IpAddr local, IpAddr peer, NicAddrType kind) {
  std::vector<PooledSocket*> picked;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (avail_conns_ > 0) ZLOG_CTX(kTopic, "Currently available connections: {}", avail_conns_);
    for (PooledSocket* s : socks_) {
      if (!s->available || !s->is_active || s->nic_type != kind) continue;
      if (!SameIp(s->local_addr, local) || !SameIp(s->peer_addr, peer)) continue;
      s->available = false;
      --avail_conns_;
      picked.push_back(s);
    }
  }
  for (PooledSocket* s : picked) InvalidateThisSock(s);
  return 0;
}
