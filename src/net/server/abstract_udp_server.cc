#include "net/server/abstract_udp_server.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "common/abstract_app.h"
#include "common/exceptions.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/socket_tk.h"
#include "common/string_tk.h"
#include "common/time.h"
#include "net/message/op_codes.h"
#include "net/sock/socket_exception.h"

namespace {

// Ack ids are echoed by peers and matched here: a start value nobody can
// guess keeps an outsider from naming the id of a send in flight.
uint32_t RandomCounterStart() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof(v), GRND_NONBLOCK) == static_cast<ssize_t>(sizeof(v))) return v;
  std::random_device rd;
  return rd();
}

IpAddr SockaddrToIp(const sockaddr* sa, uint16_t* port) {
  IpAddr a;
  *port = 0;
  if (sa == nullptr) return a;
  if (sa->sa_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    a.type = IpAddrType_V4;
    memcpy(a.addr, &s4->sin_addr, 4);
    *port = ntohs(s4->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.type = IpAddrType_V6;
    memcpy(a.addr, &s6->sin6_addr, 16);
    a.scope_id = s6->sin6_scope_id;
    *port = ntohs(s6->sin6_port);
  }
  return a;
}

IpAddr Loopback4() {
  IpAddr a;
  a.type = IpAddrType_V4;
  a.addr[0] = 127;
  a.addr[3] = 1;
  return a;
}

bool IsLinkLocal(const IpAddr& a) {
  return a.type == IpAddrType_V6 && a.addr[0] == 0xfe && (a.addr[1] & 0xc0) == 0x80;
}

std::string NicAddrText(const IpAddr& a) {
  if (a.type == IpAddrType_V4 || a.type == IpAddrType_V6) return SocketTk::IpAddrToStr(a);
  return "UnknownAddrType";
}

// Content a peer cannot read is removed by its feature bits and node type.
void AdaptToNode(const DatagramPeer& node, NetMessage* msg) {
  switch (node.GetNodeType()) {
    case NODETYPE_Mds:
    case NODETYPE_Oss:
    case NODETYPE_Mgr:
      if (!node.HasFeature(1)) msg->RemoveIpv6Flag();
      if (!node.HasFeature(2)) msg->RemoveSyncNicFlag();
      if (!node.HasFeature(4)) msg->RemoveVersionInfo();
      break;
    case NODETYPE_Client:
      if (!node.HasFeature(1)) msg->RemoveIpv6Flag();
      msg->RemoveSyncNicFlag();
      if (!node.HasFeature(2)) msg->RemoveVersionInfo();
      break;
    default:
      ZLOG_WARN(LogTopic::General, "Failed to send msg because of unknown node type. msg_type={}, node_type={}",
                OpCodes::ToStr(msg->opcode()), NodeTypeToStr(static_cast<int64_t>(node.GetNodeType())));
      msg->RemoveIpv6Flag();
      msg->RemoveSyncNicFlag();
      msg->RemoveVersionInfo();
      break;
  }
}

}  // namespace

AbstractUDPServer::AbstractUDPServer(const std::string& name, UdpServerHost* host,
                                     const UdpServerSettings& settings, NetFilter* net_filter,
                                     const std::list<NicAddress>& nics, AckCache* ack_cache, uint16_t port,
                                     bool exclusive_bind, uint16_t port_shift, std::string local_ip)
    : Thread(name),
      host_(host),
      net_filter_(net_filter),
      ack_cache_(ack_cache),
      local_nics_(nics),
      local_ip_(std::move(local_ip)),
      ack_counter_(RandomCounterStart()),
      tcp_buf_size_(settings.tcp_buf_size) {
  loopback_addr_ = Loopback4();
  if (!local_ip_.empty()) {
    local_scope_id_ = GetScopeIdByIP(local_ip_);
    if (local_scope_id_ < 0) throw ModuleInitException("Failed to get scope id, local_ip=" + local_ip_);
  }
  epoll_fd_ = epoll_create(10);
  if (epoll_fd_ < 0) throw ModuleInitException(std::string("epoll_create failed: ") + strerror(errno));
  // The stop request's wake-up: the loop then sleeps in epoll_wait until a
  // datagram or a stop comes, not in 1 ms steps.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake_ev;
  memset(&wake_ev, 0, sizeof(wake_ev));
  wake_ev.events = EPOLLIN;
  wake_ev.data.ptr = nullptr;
  if (wake_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake_ev) != 0) {
    const std::string why = strerror(errno);
    if (wake_fd_ >= 0) close(wake_fd_);
    close(epoll_fd_);
    wake_fd_ = epoll_fd_ = -1;
    throw ModuleInitException("Failed to set up the stop wake-up: " + why);
  }
  ZLOG_DBG(LogTopic::General, "local_scope_id={} enable_mc={}", local_scope_id_, settings.enable_multi_channel);

  if (settings.enable_multi_channel) {
    for (const NicAddress& nic : host_->local_nic_list()) {
      if (nic.nic_type != NICADDRTYPE_STANDARD) continue;
      std::string text = NicAddrText(nic.ip);
      UdpSocket* s = InitSock(port, exclusive_bind, port_shift, text, nic.ip.type);
      if (s == nullptr) {
        ZLOG_INFO(LogTopic::General, "Unabled to initialize socket {}", NicAddrText(nic.ip));
        continue;
      }
      std::string network = host_->QueryCidrByIp(nic.ip);
      s->sock->cidr = network;
      s->sock->cidr_id = network.empty() ? -1 : host_->CidrToId(network);
      ZLOG_CTX(LogTopic::General, "Add udp socket cidr={} cidr_id={} bind_ip={}", s->sock->cidr, s->sock->cidr_id,
               s->sock->peer_name);
      udp_socks_.push_back(s);
      if (!network.empty()) {
        std::lock_guard<std::mutex> lk(socks_mutex_);
        auto [it, fresh] = cidr_sock_idx_.emplace(network, std::make_pair(0, 1));
        if (!fresh) it->second.second++;
      }
    }
  } else {
    UdpSocket* s = InitSock(port, exclusive_bind, port_shift, "", IpAddrType_V6);
    if (s == nullptr)
      ZLOG_INFO(LogTopic::General, "Unabled to initialize udp socket");
    else
      udp_socks_.push_back(s);
  }

  std::vector<UdpSocket*> socks = udp_socks_;
  for (UdpSocket* s : socks) HandleEpollEvents(s, EPOLL_CTL_ADD);
  if (udp_socks_.empty()) {
    close(epoll_fd_);
    close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
    throw ModuleInitException("Unable to initialize the socket");
  }
}

AbstractUDPServer::~AbstractUDPServer() {
  DeleteAllConns();
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void AbstractUDPServer::TerminateSelf() {
  Thread::TerminateSelf();
  // After the flag: the loop reads it once epoll_wait returns.
  const uint64_t one = 1;
  if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)) && errno != EAGAIN)
    ZLOG_WARN(LogTopic::General, "Failed to wake the udp server for its stop. sys_err={}", strerror(errno));
}

int AbstractUDPServer::EpollCtl(int op, int fd, struct epoll_event* ev) {
  return epoll_ctl(epoll_fd_, op, fd, ev);
}

UdpSocket* AbstractUDPServer::InitSock(uint16_t port, bool exclusive_bind, uint16_t port_shift,
                                       const std::string& ip, IpAddrType type) {
  StandardSocket* raw = nullptr;
  try {
    IpAddr addr = StrToIPAddr(ip, type);
    port_ = htons(port);
    if (type == IpAddrType_V6) {
      loopback_addr_ = SocketTk::Ipv4ToMappedIpv6(Loopback4());
      if (IsLinkLocal(addr)) addr.scope_id = GetScopeIdByIP(ip);
    } else {
      loopback_addr_ = Loopback4();
    }
    raw = new StandardSocket(type == IpAddrType_V6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0, local_nics_);
    if (type == IpAddrType_V4) raw->SetSoBroadcast(true);
    raw->SetSoReuseAddr(true);
    raw->SetSoRcvBuf(static_cast<int>(tcp_buf_size_ > INT32_MAX ? INT32_MAX : tcp_buf_size_));
    if (exclusive_bind) {
      raw->SetSoReuseAddr(false);
      raw->Bind(addr, port, port_shift);
    } else {
      raw->Bind(addr, port);
    }
    if (port == 0 || exclusive_bind) {
      sockaddr_storage ss;
      socklen_t len = sizeof(ss);
      if (getsockname(raw->GetFD(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        throw SocketException(std::string("getsockname() failed: ") + strerror(errno));
      uint16_t bound = 0;
      SockaddrToIp(reinterpret_cast<sockaddr*>(&ss), &bound);
      port_ = htons(bound);
    }
    ZLOG_INFO(LogTopic::General, "Listening for UDPserver fd={} ip={} port={} protocol={}", raw->GetFD(), ip,
              ntohs(port_), type == IpAddrType_V6 ? "ipv6" : (type == IpAddrType_V4 ? "ipv4" : "unknown"));
  } catch (const SocketException& e) {
    ZLOG_ERR(LogTopic::General, "UDP socket {}", e.what());
    delete raw;
    return nullptr;
  }
  auto* s = new UdpSocket(raw, this);
  if (!InitBuffers(s)) {
    // A socket without its buffers would read datagrams into nothing.
    ZLOG_ERR(LogTopic::General, "UDP socket {}", "buffer allocation failed");
    delete s;
    return nullptr;
  }
  return s;
}

bool AbstractUDPServer::InitBuffers(UdpSocket* sock) {
  long page = sysconf(_SC_PAGESIZE);
  size_t align = page > 0 ? static_cast<size_t>(page) : 4096;
  void* a = nullptr;
  void* b = nullptr;
  if (posix_memalign(&a, align, UdpSocket::kBufSize) != 0) a = nullptr;
  if (posix_memalign(&b, align, UdpSocket::kBufSize) != 0) b = nullptr;
  sock->send_buf = static_cast<char*>(a);
  sock->recv_buf = static_cast<char*>(b);
  return a != nullptr && b != nullptr;
}

IpAddr AbstractUDPServer::StrToIPAddr(const std::string& ip, IpAddrType type) {
  IpAddr wildcard;
  wildcard.type = type == IpAddrType_V6 ? IpAddrType_V6 : IpAddrType_V4;
  if (ip.empty()) return wildcard;
  IpAddr out;
  if (!SocketTk::IpstrToAddr(ip, &out)) {
    ZLOG_WARN(LogTopic::General, "IpstrToAddr failed. Local IP will not be bound");
    return wildcard;
  }
  return out;
}

int AbstractUDPServer::GetScopeIdByIP(const std::string& ip) {
  if (ip.empty()) return -1;
  IpAddr a;
  if (!SocketTk::IpstrToAddr(ip, &a)) {
    ZLOG_ERR(LogTopic::General, "Failed to exec IpstrToAddr, ip={}", ip);
    return -1;
  }
  for (const NicAddress& nic : local_nics_) {
    if (nic.ip.type != a.type) continue;
    size_t n = a.type == IpAddrType_V6 ? 16 : 4;
    if (memcmp(nic.ip.addr, a.addr, n) == 0) return static_cast<int>(nic.scope);
  }
  ZLOG_ERR(LogTopic::General, "Failed to get scope id in local nic list, ip={}", ip);
  return -1;
}

bool AbstractUDPServer::IsDGramFromSelf(const sockaddr* from) {
  uint16_t from_port = 0;
  IpAddr a = SockaddrToIp(from, &from_port);
  if (htons(from_port) != port_) return false;
  // Compared in one form, so an IPv4 sender seen through the IPv6 wildcard
  // socket (as an IPv4-mapped address) is still recognised.
  if (AckCache::SameHost(a, loopback_addr_)) return true;
  for (const NicAddress& nic : local_nics_)
    if (AckCache::SameHost(a, nic.ip)) return true;
  return false;
}

bool AbstractUDPServer::HandleEpollEvents(UdpSocket* sock, int op) {
  if (op != EPOLL_CTL_ADD && op != EPOLL_CTL_MOD) return true;
  epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN | EPOLLONESHOT | EPOLLET;
  ev.data.ptr = sock;
  int fd = sock->sock->GetFD();
  if (EpollCtl(op, fd, &ev) != 0) {
    int err = errno;
    if (err == ENOENT) return true;
    ZLOG_ERR(LogTopic::General, "Failed to re-arm sock in epoll set. fd={}, sock_type={}, sys_err={}", fd,
             static_cast<uint32_t>(sock->sock->nic_type), strerror(err));
    ZLOG_INFO(LogTopic::General, "Disconnecting to node. peer={}", sock->sock->peer_name);
    DropSocket(sock);
    return false;
  }
  poll_list_.add(sock->sock);
  return true;
}

void AbstractUDPServer::DropSocket(UdpSocket* sock) {
  poll_list_.remove(sock->sock);
  {
    // Senders use a socket only under send_mutex_, so once it is out of the
    // sets under both locks nobody can reach it any more.
    std::lock_guard<std::mutex> slk(send_mutex_);
    std::lock_guard<std::mutex> lk(socks_mutex_);
    for (auto it = udp_socks_.begin(); it != udp_socks_.end(); ++it) {
      if (*it != sock) continue;
      udp_socks_.erase(it);
      break;
    }
    if (sock_idx_ >= udp_socks_.size()) sock_idx_ = 0;
    auto c = cidr_sock_idx_.find(sock->sock->cidr);
    if (c != cidr_sock_idx_.end()) {
      if (--c->second.second <= 0)
        cidr_sock_idx_.erase(c);
      else
        c->second.first %= c->second.second;
    }
  }
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, sock->sock->GetFD(), nullptr);
  delete sock;
}

void AbstractUDPServer::DeleteAllConns() {
  std::lock_guard<std::mutex> slk(send_mutex_);
  std::lock_guard<std::mutex> lk(socks_mutex_);
  for (UdpSocket*& s : udp_socks_) {
    if (s == nullptr) continue;
    poll_list_.remove(s->sock);
    delete s;
    s = nullptr;
  }
  udp_socks_.clear();
  cidr_sock_idx_.clear();
  sock_idx_ = 0;
}

void AbstractUDPServer::Run() {
  RegSignalHandler();
  try {
    ListenLoop();
    ZLOG_DBG(LogTopic::General, "Module stopped");
  } catch (std::exception& e) {
    HandleRunException(e);
  }
}

void AbstractUDPServer::ListenLoop() {
  epoll_event events[kMaxEvents];
  for (;;) {
    if (IsTerminating()) return;
    int n = epoll_wait(epoll_fd_, events, kMaxEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      ZLOG_ERR(LogTopic::General, "Unrecoverable epoll_wait error. sys_err={}", strerror(errno));
      return;
    }
    for (int i = 0; i < n; i++) {
      // The stop wake-up stays readable; the next pass sees the flag.
      if (events[i].data.ptr == nullptr) continue;
      HandleNewData(static_cast<UdpSocket*>(events[i].data.ptr));
    }
  }
}

void AbstractUDPServer::HandleNewData(UdpSocket* sock) {
  std::unique_ptr<NetMessage> msg;
  try {
    sockaddr_storage from_ss;
    memset(&from_ss, 0, sizeof(from_ss));
    auto* from = reinterpret_cast<sockaddr*>(&from_ss);
    uint32_t from_len = 128;
    int64_t n = sock->sock->RecvfromT(sock->recv_buf, UdpSocket::kBufSize, 0, from, &from_len,
                                      static_cast<int>(recv_timeout_ms_));
    poll_list_.remove(sock->sock);
    if (!IsDGramFromSelf(from)) {
      // The header is checked before any object is built, so a malformed
      // datagram costs one log line and no allocation.
      NetMessageHeader header;
      bool sound = NetMessageHeader::Parse(sock->recv_buf, static_cast<size_t>(n), &header) &&
                   header.opcode != 0 && header.msgLength == static_cast<uint64_t>(n) && header.aux64a == 0 &&
                   header.aux64b == 0;
      if (sound) {
        msg.reset(host_->net_msg_factory()->CreateMessage(sock->recv_buf, static_cast<size_t>(n)));
        sound = msg->opcode() != 0;
      }
      uint16_t from_port = 0;
      if (!sound) {
        // Past the burst a refused datagram is dropped without a line, never
        // served: there is no message to serve.
        ZLOG_LIMITED(LogTopic::General, LogWarn,
                     "Received invalid msg. peer={}, msg_type={}, msg_length={}, recv_res is {}",
                     SocketTk::IpAddrToStr(SockaddrToIp(from, &from_port)), header.opcode, header.msgLength, n);
      } else {
        msg->cidr = sock->sock->cidr;
        sock->answer_limit = host_->IsKnownSender(from) ? SIZE_MAX : static_cast<size_t>(n);
        int64_t start = CoarseNowMs();
        try {
          HandleRequest(from, msg.get(), sock);
        } catch (const SocketException&) {
          throw;
        } catch (const std::exception& e) {
          // One bad request must not end the server that carries the
          // node's heartbeats.
          ZLOG_LIMITED(LogTopic::General, LogErr, "Failed to handle msg={} error={}",
                       OpCodes::ToStr(msg->opcode()), e.what());
        }
        int64_t used = CoarseNowMs() - start;
        if (used > 1000)
          ZLOG_INFO(LogTopic::WorkQueues, "Process used={}ms msg={}", used, OpCodes::ToStr(msg->opcode()));
      }
    }
  } catch (const SocketTimeoutException&) {
    ZLOG_WARN(LogTopic::General, "udp sock recv timeout should never happen");
  } catch (const SocketInterruptedPollException&) {
  } catch (const SocketException& e) {
    ZLOG_ERR(LogTopic::General, "Encountered an unrecoverable error. error={}", e.what());
  }
  msg.reset();
  HandleEpollEvents(sock, EPOLL_CTL_MOD);
}

void AbstractUDPServer::set_multi_channel(bool on) {
  std::lock_guard<std::mutex> lk(socks_mutex_);
  multi_channel_ = on;
}

uint16_t AbstractUDPServer::port() const { return ntohs(port_); }

size_t AbstractUDPServer::NumSockets() {
  std::lock_guard<std::mutex> lk(socks_mutex_);
  return udp_socks_.size();
}

UdpSocket* AbstractUDPServer::GetUdpSock(const std::string& cidr) {
  std::lock_guard<std::mutex> lk(socks_mutex_);
  if (udp_socks_.empty()) return nullptr;
  UdpSocket* fallback = udp_socks_[sock_idx_ < udp_socks_.size() ? sock_idx_ : 0];
  UdpSocket* chosen = fallback;
  if (multi_channel_ && !cidr.empty()) {
    auto it = cidr_sock_idx_.find(cidr);
    if (it == cidr_sock_idx_.end()) {
      ZLOG_DBG(LogTopic::General, "Failed to found udp socket cidr={}", cidr);
    } else {
      int32_t want = it->second.first;
      int32_t seen = 0;
      for (UdpSocket* s : udp_socks_) {
        if (s->sock->cidr != cidr) continue;
        if (seen++ == want) {
          chosen = s;
          break;
        }
      }
    }
  }
  ZLOG_CTX(LogTopic::General, "Get udp socket cidr={} bind_ip={}", chosen->sock->cidr, chosen->sock->peer_name);
  return chosen;
}

void AbstractUDPServer::UdpSockIdxInc(const std::string& cidr) {
  std::lock_guard<std::mutex> lk(socks_mutex_);
  if (multi_channel_ && !cidr.empty()) {
    auto it = cidr_sock_idx_.find(cidr);
    if (it != cidr_sock_idx_.end() && it->second.second > 0) {
      it->second.first = (it->second.first + 1) % it->second.second;
      ZLOG_DBG(LogTopic::General, "Try next udp socket cidr={} id={}", cidr, it->second.first);
    }
    return;
  }
  if (!udp_socks_.empty()) {
    sock_idx_ = sock_idx_ + 1 >= udp_socks_.size() ? 0 : sock_idx_ + 1;
    ZLOG_DBG(LogTopic::General, "Try next udp socket id={} total={}", sock_idx_, udp_socks_.size());
  }
  for (auto& [net, idx] : cidr_sock_idx_) {
    if (idx.second <= 0) continue;
    idx.first = (idx.first + 1) % idx.second;
    ZLOG_DBG(LogTopic::General, "Try next udp socket cidr={} id={} total={}", net, idx.first, idx.second);
  }
}

void AbstractUDPServer::SendBufToNode(const DatagramPeer& node, const char* buf, size_t len) {
  std::list<NicAddress> nics = node.NicList();
  uint16_t port_udp = node.PortUdp();
  bool reached = false;
  bool failed = false;
  std::string last_error;
  for (const NicAddress& nic : nics) {
    if (nic.nic_type != NICADDRTYPE_STANDARD) continue;
    std::string text = SocketTk::IpAddrToStr(nic.ip);
    if (net_filter_ != nullptr && net_filter_->GetNumFilterEntries() > 0 && !SocketTk::IsLoopbackAddr(nic.ip) &&
        !net_filter_->IsContained(nic.ip)) {
      ZLOG_DBG(LogTopic::General, "Couldn't sendmsg to {} cause net filter", text);
      continue;
    }
    ZLOG_CTX(LogTopic::General, "Send buf to peer_ip={} port={}", text, port_udp);
    try {
      std::lock_guard<std::mutex> lk(send_mutex_);
      std::string network = host_->QueryCidrByIp(nic.ip);
      UdpSocket* s = GetUdpSock(network);
      if (s == nullptr) throw SocketException("no udp socket left");
      try {
        if (s->sock->Sendto(buf, len, 0, nic.ip, port_udp, local_scope_id_) >= 0) reached = true;
      } catch (...) {
        UdpSockIdxInc(network);
        throw;
      }
    } catch (const SocketException& e) {
      failed = true;
      last_error = e.what();
    }
  }
  if (!reached && failed)
    ZLOG_WARN(LogTopic::General,
              "Failed to send udpmsg by all routes. node_id={}, node_name={}, node_type={}, error={}",
              node.NumId(), node.GetName(), NodeTypeToStr(static_cast<int64_t>(node.GetNodeType())), last_error);
}

std::string AbstractUDPServer::SendBufToAddr(const IpAddr& ip, uint16_t port, const char* buf, size_t len) {
  std::lock_guard<std::mutex> lk(send_mutex_);
  std::string network = host_->QueryCidrByIp(ip);
  try {
    UdpSocket* s = GetUdpSock(network);
    if (s == nullptr) throw SocketException("no udp socket left");
    (void)s->sock->Sendto(buf, len, 0, ip, port, local_scope_id_);  // a failure throws
    return {};
  } catch (const SocketException& e) {
    UdpSockIdxInc(network);
    return e.what();
  }
}

void AbstractUDPServer::SendMsgToNode(const DatagramPeer& node, NetMessage* msg) {
  // The adaptation is per node: restore the feature bits afterwards so a
  // peer that lacks a feature does not strip it for the next node.
  uint16_t saved_features = msg->header.featureFlags;
  AdaptToNode(node, msg);
  host_->NodeMsgPreProcess(msg, node.VersionText());
  uint32_t size = msg->MeasureMessage();
  std::vector<char> buf(size);
  Encoder enc = msg->EncodeMessage(buf.data(), size);
  msg->header.featureFlags = saved_features;
  if (enc.Failed()) {
    ZLOG_ERR(LogTopic::General, "Failed to encode msg={}", OpCodes::ToStr(msg->opcode()));
    return;
  }
  SendBufToNode(node, buf.data(), enc.length());
}

void AbstractUDPServer::SendToNodes(const DatagramPeers& nodes, NetMessage* msg, int retries, int interval_ms) {
  if (nodes.empty() || retries < 0) return;
  int passes = retries + 1;
  if (interval_ms == 0) interval_ms = 750;
  for (int pass = 0; pass < passes; pass++) {
    if (IsTerminating()) return;
    for (const auto& node : nodes) {
      if (!node) continue;
      if (host_->NodeSupport(*msg, node->VersionText(), node->GetNodeType())) SendMsgToNode(*node, msg);
    }
    UdpSockIdxInc("");
    if (pass + 1 < passes) WaitForTerminate(std::chrono::milliseconds(interval_ms));
  }
}

std::string AbstractUDPServer::SenderText(const sockaddr* from) {
  uint16_t port = 0;
  IpAddr a = SockaddrToIp(from, &port);
  return SocketTk::EndpointAddrToStr(a, port);
}

std::string AbstractUDPServer::AckIdPrefix(uint32_t counter) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return StringTk::UIntToHexStr(static_cast<uint32_t>(ts.tv_sec)) + "-" + StringTk::UIntToHexStr(counter) +
         "-dgramLis-";
}

bool AbstractUDPServer::SendToNodesWithAck(const DatagramPeers& nodes, AcknowledgeableMsg* msg, bool log_failures,
                                           int timeout_ms, int attempts) {
  WaitAckNotification notification;
  std::string prefix = AckIdPrefix(IncAckCounter());
  if (nodes.empty()) return true;
  WaitAckMap waits;
  WaitAckMap acked;
  for (const auto& node : nodes) {
    if (!node) continue;
    WaitAck w;
    w.ack_id = prefix + std::to_string(node->NumId());
    w.node = node.get();
    for (const NicAddress& nic : node->NicList())
      if (nic.nic_type == NICADDRTYPE_STANDARD) w.addrs.push_back(nic.ip);
    std::string id = w.ack_id;
    waits.emplace(id, std::move(w));
  }
  ack_cache_->RegWaitAcks(&waits, &acked, &notification);
  bool result = false;
  bool first = true;
  int left = attempts;
  while (left > 0) {
    if (IsTerminating()) break;
    WaitAckMap pending;
    {
      std::lock_guard<std::mutex> lk(notification.mutex);
      pending = waits;
    }
    for (auto& [id, w] : pending) {
      msg->SetAckId(id);
      ZLOG_DBG(LogTopic::WorkQueues, "Send msg={} to node={}.{}.{} port={} ack={} ver={}",
               OpCodes::ToStr(msg->opcode()), NodeTypeToStr(static_cast<int64_t>(w.node->GetNodeType())),
               w.node->GetName(), w.node->NumId(), w.node->PortUdp(), id, w.node->VersionText());
      SendMsgToNode(*w.node, msg);
    }
    if (ack_cache_->WaitForAckCompletion(&waits, &notification, timeout_ms)) {
      if (!first)
        ZLOG_INFO(LogTopic::WorkQueues, "Send msg and retry succeed. msg_type={}", OpCodes::ToStr(msg->opcode()));
      result = true;
      break;
    }
    first = false;
    UdpSockIdxInc("");
    left--;
    ZLOG_INFO(LogTopic::WorkQueues, "Send msg, msg_type={} wait_acks_timeo={}ms and {}",
              OpCodes::ToStr(msg->opcode()), timeout_ms, left > 0 ? "retry" : "exit");
    if (left == 0 && log_failures) {
      WaitAckMap still;
      {
        std::lock_guard<std::mutex> lk(notification.mutex);
        still = waits;
      }
      int shown = 0;
      for (auto& [id, w] : still) {
        if (shown++ == 3) break;
        ZLOG_INFO(LogTopic::WorkQueues,
                  "Failed to get ack msg_type={} node_type={} node_name={} node_id={} port={}",
                  OpCodes::ToStr(msg->opcode()), NodeTypeToStr(static_cast<int64_t>(w.node->GetNodeType())),
                  w.node->GetName(), w.node->NumId(), w.node->PortUdp());
      }
    }
  }
  ack_cache_->UnregWaitAcks(&waits);
  // The id pointed into this send's maps; leave no view behind.
  msg->SetAckId({});
  return result;
}

bool AbstractUDPServer::SendToNodeWithAck(const std::shared_ptr<DatagramPeer>& node, AcknowledgeableMsg* msg,
                                          bool log_failures, int timeout_ms, int attempts) {
  return SendToNodesWithAck(DatagramPeers{node}, msg, log_failures, timeout_ms, attempts);
}
