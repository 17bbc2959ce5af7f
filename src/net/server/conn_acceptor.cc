#include "net/server/conn_acceptor.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/clock.h"
#include "common/err_text.h"
#include "common/exceptions.h"
#include "common/logger.h"
#include "common/socket_tk.h"
#include "net/server/incoming_preprocessed_msg_work.h"
#include "net/server/tcp_server_v2.h"
#include "net/sock/rdma_socket.h"

namespace {

constexpr int kWaitMs = 3000;
// The pause after running out of descriptors: doubled while accept keeps
// failing, so a daemon held at its limit wakes a few times a second at most.
constexpr int kMinBackoffMs = 20;
constexpr int kMaxBackoffMs = 1000;
// A channel that stays readable and never yields an event would hold the
// loop in a spin: after this many such wakes in a row it counts as dead.
constexpr int kMaxRdmaEmptyWakes = 1000;

// One accept-error line per ten seconds, whatever the rate of failures.
LogRateLimit& AcceptErrorLog() {
  static LogRateLimit limit(10000);
  return limit;
}

IpAddr ToIpAddr(const sockaddr_storage& ss, socklen_t len, uint16_t* port) {
  IpAddr a;
  a.scope_id = -1;
  if (len == sizeof(sockaddr_in6)) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    memcpy(a.addr, s6->sin6_addr.s6_addr, 16);
    a.type = IpAddrType_V6;
    *port = ntohs(s6->sin6_port);
  } else {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    memcpy(a.addr, &s4->sin_addr, 4);
    a.type = IpAddrType_V4;
    *port = ntohs(s4->sin_port);
  }
  return a;
}

}  // namespace

ConnAcceptor::ConnAcceptor(ServerHost* host, const std::list<NicAddress>& nics, uint16_t port)
    : Thread("connac"), host_(host) {
  epoll_fd_ = epoll_create(10);
  if (epoll_fd_ == -1) throw ModuleInitException("Failed epoll_create() err=" + ErrText(errno));
  if (!InitSocks(port, NicListSupportsRdma(nics))) {
    ReleaseSocks();
    throw ModuleInitException("Unable to initialize socket");
  }
  (void)wake_.AddTo(epoll_fd_, "connac");  // logged
  if (host_->settings().conn_auth_value == 0)
    ZLOG_WARN(LogTopic::General,
              "Connection authentication is off: every peer that reaches the request port is served");
}

ConnAcceptor::~ConnAcceptor() { ReleaseSocks(); }

bool ConnAcceptor::InitRdmaSock(uint16_t port) {
  try {
    rdma_sock_ = std::make_unique<RDMASocketImpl>(host_->local_nic_list());
    rdma_sock_->Bind(port);
    rdma_sock_->Listen();
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = rdma_sock_.get();
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, rdma_sock_->GetFD(), &ev) == -1) {
      ZLOG_ERR(LogTopic::General, "Failed to add RDMA listen sock to epoll set. sys_err={}", ErrText(errno));
      rdma_sock_.reset();
      return false;
    }
    ZLOG_INFO(LogTopic::General, "Listening for RDMA connections. port={}", port);
    return true;
  } catch (const SocketException& e) {
    ZLOG_ERR(LogTopic::General, "RDMA socket error. err={}", e.what());
    rdma_sock_.reset();
    return false;
  }
}

bool ConnAcceptor::InitSocks(uint16_t port, bool rdma) {
  // TCP first: with port 0 the kernel chooses it, and RDMA listens on the
  // same number.
  if (!InitTcpSock(port)) return false;
  // An RDMA listener that cannot be made does not stop the start: the
  // clients of RDMA-capable NICs are served over TCP.
  if (rdma && !InitRdmaSock(port_))
    ZLOG_WARN(LogTopic::General, "RDMA listening is not available; serving TCP only. port={}", port_);
  return true;
}

bool ConnAcceptor::InitTcpSock(uint16_t port) {
  try {
    tcp_sock_ = std::make_unique<StandardSocket>(AF_INET6, SOCK_STREAM, 0, host_->local_nic_list());
    tcp_sock_->SetSoReuseAddr(true);
    tcp_sock_->SetSoRcvBuf(static_cast<int>(host_->settings().tcp_buf_size));
    tcp_sock_->Bind(port);
    tcp_sock_->Listen();
    sockaddr_storage ss{};
    socklen_t l = sizeof(ss);
    getsockname(tcp_sock_->GetFD(), reinterpret_cast<sockaddr*>(&ss), &l);
    ToIpAddr(ss, l, &port_);
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = tcp_sock_.get();
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, tcp_sock_->GetFD(), &ev) == -1) {
      ZLOG_ERR(LogTopic::General, "Failed to add TCP listen sock to epoll set. sys_err={}", ErrText(errno));
      return false;
    }
    ZLOG_INFO(LogTopic::General, "Listening for TCP connections. port={}", port_);
    return true;
  } catch (const SocketException& e) {
    ZLOG_ERR(LogTopic::General, "TCP socket error. err={}", e.what());
    return false;
  }
}

void ConnAcceptor::SetSocketOptions(StandardSocket* sock) {
  try {
    sock->SetTcpCork(false);
  } catch (const SocketException& e) {
    ZLOG_INFO(LogTopic::General, "Failed to disable TcpCork. fd={}, err={}", sock->GetFD(), e.what());
  }
  try {
    sock->SetTcpNoDelay(true);
  } catch (const SocketException& e) {
    ZLOG_INFO(LogTopic::General, "Failed to enable TcpNoDelay. fd={}, err={}", sock->GetFD(), e.what());
  }
  try {
    sock->SetSoKeepAlive(true);
  } catch (const SocketException& e) {
    ZLOG_INFO(LogTopic::General, "Failed to enable SoKeepAlive. fd={}, err={}", sock->GetFD(), e.what());
  }
}

void ConnAcceptor::TerminateSelf() {
  Thread::TerminateSelf();
  wake_.Wake();
}

void ConnAcceptor::Run() {
  Thread::RegSignalHandler();
  try {
    ListenLoop();
    ReleaseSocks();
    ZLOG_DBG(LogTopic::General, "Module stopped");
  } catch (std::exception& e) {
    ReleaseSocks();
    // Without the acceptor no new connection is served: the application
    // must learn of it rather than keep answering heartbeats.
    host_->ReportModuleFailure(e);
  }
}

void ConnAcceptor::ListenLoop() {
  struct epoll_event events[8];
  for (;;) {
    if (IsTerminating()) return;
    int n = epoll_wait(epoll_fd_, events, 8, ResumeAcceptingIfDue());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = ErrText(errno);
      ZLOG_ERR(LogTopic::General, "Unrecoverable epoll_wait error. sys_err={}", err);
      throw Exception("Unrecoverable epoll_wait error. sys_err=" + err);
    }
    for (int i = 0; i < n; i++) {
      if (wake_.Is(events[i].data.ptr)) {
        wake_.Drain();  // the stop flag is read at the top of the loop
      } else if (rdma_sock_ != nullptr && events[i].data.ptr == rdma_sock_.get()) {
        HandleNewRDMAConnection(rdma_sock_.get(), events[i].events);
      } else if (events[i].data.ptr == tcp_sock_.get()) {
        HandleNewStandardConnection(tcp_sock_.get());
      } else {
        ZLOG_WARN(LogTopic::General, "It's should never happen. Ignoring event for unknown connection. fd={}",
                  static_cast<Pollable*>(events[i].data.ptr)->GetFD());
      }
    }
  }
}

void ConnAcceptor::HandleNewStandardConnection(StandardSocket* listen_sock) {
  try {
    sockaddr_storage peer_ss{};
    uint32_t peer_len = sizeof(sockaddr_in6);
    std::unique_ptr<Socket> sock(listen_sock->Accept(reinterpret_cast<sockaddr*>(&peer_ss), &peer_len));
    backoff_ms_ = 0;
    sockaddr_storage local_ss{};
    socklen_t local_len = sizeof(sockaddr_in6);
    getsockname(sock->GetFD(), reinterpret_cast<sockaddr*>(&local_ss), &local_len);
    uint16_t peer_port = 0, local_port = 0;
    IpAddr peer = ToIpAddr(peer_ss, peer_len, &peer_port);
    IpAddr local = ToIpAddr(local_ss, local_len, &local_port);
    sock->cidr = host_->QueryCidrByIp(local);
    sock->cidr_id = host_->CidrToId(sock->cidr);
    SetSocketOptions(static_cast<StandardSocket*>(sock.get()));
    sock->local_addr = local;
    sock->local_endpoint = SocketTk::EndpointAddrToStr(local, local_port);
    ZLOG_CTX(LogTopic::General, "Accepted new connection from={} local={} sock={} cidr={} cidr_id={}",
             SocketTk::EndpointAddrToStr(peer, peer_port), sock->local_endpoint, sock->GetFD(), sock->cidr,
             sock->cidr_id);
    PassToListener(std::move(sock));
  } catch (const SocketExhaustedException& e) {
    LogAcceptError(e);
    PauseAccepting();
  } catch (const SocketException& e) {
    LogAcceptError(e);
  }
}

void ConnAcceptor::PassToListener(std::unique_ptr<Socket> sock) {
  // A listener that is ending (or whose pipe is full) refuses; the next one
  // in turn may take the connection, else `sock` closes it.
  size_t tries = host_->NumListeners();
  for (size_t i = 0; i < tries; i++) {
    ServerHost::ListenerRef l = host_->GetStatefulMsgSvrByFD(sock->GetFD());
    if (l && l->PassSocket(AcceptedSock_New, sock.get())) {
      sock.release();
      return;
    }
  }
  ZLOG_WARN(LogTopic::General, "No stream listener to serve connection from={}; closing it", sock->peer_name);
}

void ConnAcceptor::HandleNewRDMAConnection(RDMASocket* listen_sock, uint32_t events) {
  if (events & (EPOLLERR | EPOLLHUP)) {
    ZLOG_ERR(LogTopic::General, "RDMA listening socket failed. events={}", events);
    throw Exception("RDMA listening socket failed. events=" + std::to_string(events));
  }
  bool any = false;
  while (listen_sock->CheckDelayedEvents()) {
    any = true;
    try {
      sockaddr_storage peer_ss{};
      uint32_t peer_len = sizeof(sockaddr_in);
      std::unique_ptr<Socket> sock(listen_sock->Accept(reinterpret_cast<sockaddr*>(&peer_ss), &peer_len));
      if (!sock) {
        ZLOG_DBG(LogTopic::General, "Ignoring an internal event on the listening RDMA socket");
        continue;
      }
      uint16_t peer_port = 0, local_port = 0;
      IpAddr peer = ToIpAddr(peer_ss, peer_len, &peer_port);
      // The local end is always read as IPv4: RDMA connections are made
      // over IPv4 addresses only.
      sockaddr_storage local_ss{};
      if (const sockaddr* la = static_cast<RDMASocket*>(sock.get())->GetLocalAddr())
        memcpy(&local_ss, la, sizeof(sockaddr_in));
      IpAddr local = ToIpAddr(local_ss, sizeof(sockaddr_in), &local_port);
      sock->cidr = host_->QueryCidrByIp(local);
      sock->cidr_id = host_->CidrToId(sock->cidr);
      sock->local_addr = local;
      sock->local_endpoint = SocketTk::EndpointAddrToStr(local, local_port);
      ZLOG_CTX(LogTopic::General, "Accepted new RDMA connection from={} local={} sock_fd={} cidr={} cidr_id={}",
               SocketTk::EndpointAddrToStr(peer, peer_port), sock->local_endpoint, sock->GetFD(), sock->cidr,
               sock->cidr_id);
      PassToListener(std::move(sock));
    } catch (const SocketException& e) {
      static LogRateLimit rdma_accept_log(10000);
      if (rdma_accept_log.Allow())
        ZLOG_ERR(LogTopic::General, "Trying to continue after RDMA connection accept error. err={}", e.what());
    }
  }
  rdma_empty_wakes_ = any ? 0 : rdma_empty_wakes_ + 1;
  if (rdma_empty_wakes_ >= kMaxRdmaEmptyWakes) {
    ZLOG_ERR(LogTopic::General, "RDMA listening socket wakes with no event to fetch. wakes={}",
             rdma_empty_wakes_);
    throw Exception("RDMA listening socket wakes with no event to fetch");
  }
}

void ConnAcceptor::LogAcceptError(const SocketException& e) {
  uint64_t held_back = 0;
  if (!AcceptErrorLog().Allow(&held_back)) return;
  ZLOG_ERR(LogTopic::General, "Continue after accept error: {}", e.what());
  if (held_back != 0)
    ZLOG_WARN(LogTopic::General, "Accept errors left out of the log since the last line. count={}", held_back);
}

void ConnAcceptor::PauseAccepting() {
  backoff_ms_ = backoff_ms_ == 0 ? kMinBackoffMs : std::min(2 * backoff_ms_, kMaxBackoffMs);
  // The listening socket stays readable while the backlog holds peers: it
  // must leave the wait, or the loop spins on it.
  struct epoll_event ev {};
  ev.events = 0;
  ev.data.ptr = tcp_sock_.get();
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, tcp_sock_->GetFD(), &ev) == -1) {
    ZLOG_ERR(LogTopic::General, "Failed to pause the TCP listen sock. sys_err={}", ErrText(errno));
    return;
  }
  static LogRateLimit pause_log(10000);
  if (backoff_ms_ == kMinBackoffMs && pause_log.Allow())
    ZLOG_WARN(LogTopic::General,
              "Out of descriptors; pausing new connections, open ones are still served. port={}", port_);
  paused_until_ms_ = Clock::Steady().NowMs() + backoff_ms_;
}

int ConnAcceptor::ResumeAcceptingIfDue() {
  const int wait_ms = host_->settings().accept_wait_ms > 0 ? host_->settings().accept_wait_ms : kWaitMs;
  if (paused_until_ms_ == 0) return wait_ms;
  int64_t left = paused_until_ms_ - Clock::Steady().NowMs();
  if (left > 0) return static_cast<int>(std::min<int64_t>(left, wait_ms));
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.ptr = tcp_sock_.get();
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, tcp_sock_->GetFD(), &ev) == -1) {
    std::string err = ErrText(errno);
    ZLOG_ERR(LogTopic::General, "Failed to resume the TCP listen sock. sys_err={}", err);
    throw Exception("Failed to resume the TCP listen sock. sys_err=" + err);
  }
  paused_until_ms_ = 0;
  return wait_ms;
}

void ConnAcceptor::ReleaseSocks() {
  if (epoll_fd_ != -1) close(epoll_fd_);
  epoll_fd_ = -1;
  tcp_sock_.reset();
  rdma_sock_.reset();
}
