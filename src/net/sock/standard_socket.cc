#include "net/sock/standard_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/err_text.h"
#include "common/fault_inject.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/socket_tk.h"
#include "common/time.h"
#include "net/sock/sock_settings.h"

namespace {

bool IsExhaustion(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

bool IsLinkLocalV6(const IpAddr& a) {
  return a.type == IpAddrType_V6 && a.addr[0] == 0xFE && (a.addr[1] & 0xC0) == 0x80;
}

// Address and port of a socket address, as IpAddr (scope id -1).
IpAddr SockaddrToIpAddr(const sockaddr* sa, uint32_t len, uint16_t* port) {
  IpAddr a;
  a.scope_id = -1;
  if (len == sizeof(sockaddr_in6)) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    memcpy(a.addr, s6->sin6_addr.s6_addr, 16);
    a.type = IpAddrType_V6;
    if (port) *port = ntohs(s6->sin6_port);
  } else {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    memcpy(a.addr, &s4->sin_addr, 4);
    a.type = IpAddrType_V4;
    if (port) *port = ntohs(s4->sin_port);
  }
  return a;
}

// Builds the socket address of `addr`/`port` in `family`; answers its length.
uint32_t BuildSockaddr(int family, const IpAddr& addr, uint16_t port, sockaddr_storage* out) {
  memset(out, 0, sizeof(*out));
  if (addr.type == IpAddrType_V6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(out);
    s6->sin6_family = static_cast<sa_family_t>(family);
    s6->sin6_port = htons(port);
    memcpy(s6->sin6_addr.s6_addr, addr.addr, 16);
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(out);
  s4->sin_family = static_cast<sa_family_t>(family);
  s4->sin_port = htons(port);
  memcpy(&s4->sin_addr, addr.addr, 4);
  return sizeof(sockaddr_in);
}

}  // namespace

StandardSocket::StandardSocket(int domain, int type, int protocol, const std::list<NicAddress>& nics)
    : domain_(static_cast<uint16_t>(domain)), is_datagram_(type == SOCK_DGRAM) {
  local_nics = nics;
  fd_ = socket(domain, type, protocol);
  if (fd_ == -1) throw SocketException("Failed socket() err=" + ErrText());
  InitEpoll(true);
}

StandardSocket::StandardSocket(int fd, uint16_t domain, const IpAddr& peer, std::string name,
                               const std::list<NicAddress>& nics)
    : domain_(domain) {
  fd_ = fd;
  if (peer.type == IpAddrType_V4) {
    peer_addr = ZeroIpv4Addr();
    memcpy(peer_addr.addr, peer.addr, 4);
  } else if (peer.type == IpAddrType_V6) {
    peer_addr = peer;
  } else {
    peer_addr = ZeroIpv4Addr();
  }
  peer_name = std::move(name);
  local_nics = nics;
  InitEpoll(false);
}

void StandardSocket::InitEpoll(bool close_fd_on_failure) {
  epoll_fd_ = epoll_create(1);
  if (epoll_fd_ == -1) {
    int err = errno;
    if (close_fd_on_failure) close(fd_);
    fd_ = -1;
    if (IsExhaustion(err)) throw SocketExhaustedException("Failed epoll_create() err=" + ErrText(err));
    throw SocketException("Failed epoll_create() err=" + ErrText(err));
  }
  conn_timeout_ms_ = static_cast<int>(SockSettings::Get().timeout_sock_conn_ms.load());
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd_, &ev) == -1) {
    int err = errno;
    close(epoll_fd_);
    epoll_fd_ = -1;
    if (close_fd_on_failure) close(fd_);
    fd_ = -1;
    throw SocketException("Failed epoll_ctl() err=" + ErrText(err));
  }
}

StandardSocket::~StandardSocket() {
  if (epoll_fd_ != -1) close(epoll_fd_);
  if (fd_ != -1) close(fd_);
}

void StandardSocket::CreateSocketPair(int domain, int type, int protocol, const std::list<NicAddress>& nics,
                                      StandardSocket** first, StandardSocket** second) {
  int fds[2];
  if (socketpair(domain, type, protocol, fds) == -1)
    throw SocketConnectException("Unable to create local SocketPair. SysErr: " + ErrText());
  IpAddr loop;
  loop.scope_id = -1;
  if (domain == AF_INET6) {
    loop.type = IpAddrType_V6;
    loop.addr[15] = 1;
  } else {
    loop.type = IpAddrType_V4;
    loop.addr[0] = 127;
    loop.addr[3] = 1;
  }
  StandardSocket* a = nullptr;
  try {
    a = new StandardSocket(fds[0], static_cast<uint16_t>(domain), loop,
                           "Localhost:PeerFD#" + std::to_string(fds[0]), nics);
  } catch (const SocketException&) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  try {
    *second = new StandardSocket(fds[1], static_cast<uint16_t>(domain), loop,
                                 "Localhost:PeerFD#" + std::to_string(fds[1]), nics);
  } catch (const SocketException&) {
    delete a;
    close(fds[1]);
    throw;
  }
  *first = a;
}

void StandardSocket::Connect(const char* host, uint16_t port) {
  Socket::Connect(host, port, domain_, SOCK_STREAM);
}

void StandardSocket::Connect(const struct sockaddr* addr, uint32_t addrlen) {
  uint16_t port = 0;
  IpAddr target = SockaddrToIpAddr(addr, addrlen, &port);
  if (target.type == IpAddrType_V4) {
    peer_addr = ZeroIpv4Addr();
    memcpy(peer_addr.addr, target.addr, 4);
  } else {
    peer_addr = target;
  }
  // A socket bound to a local NIC first carries its bind name; once it
  // connects, its peer is the target.
  if (peer_name.empty() || peer_name.rfind("Listen", 0) == 0)
    peer_name = SocketTk::EndpointAddrToStr(peer_addr, port);
  ConnectWithTimeout(addr, addrlen, conn_timeout_ms_, peer_name, false);
}

void StandardSocket::ConnectWithTimeout(const struct sockaddr* addr, uint32_t addrlen, int timeout_ms,
                                        const std::string& target, bool named) {
  int flags = fcntl(fd_, F_GETFL, 0);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd_, addr, addrlen);
  if (rc == 0) {
    fcntl(fd_, F_SETFL, flags);
    return;
  }
  if (errno == EINPROGRESS) {
    struct pollfd pfd;
    pfd.fd = fd_;
    pfd.events = POLLOUT;
    pfd.revents = 0;
    int prc;
    do {
      prc = poll(&pfd, 1, timeout_ms);
    } while (prc == -1 && errno == EINTR);
    if (prc == -1) throw SocketConnectException("Error connecting to: " + target + ". SysErr: " + ErrText());
    if (prc == 0) {
      if (named) throw SocketConnectException("Timeout connecting to: " + target);
      throw SocketConnectException("Timeout(timeo=" + std::to_string(timeout_ms) +
                                   "ms) connecting to: " + target);
    }
    if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      if (named) throw SocketConnectException("Unable to establish connection: " + target);
      throw SocketConnectException(fmt::format("Cant connect to {}", target));
    }
    fcntl(fd_, F_SETFL, flags);
    return;
  }
  if (named) throw SocketConnectException("Unable to connect to: " + target + ". SysErr: " + ErrText());
  throw SocketConnectException(fmt::format("Cant connect to peer={} err='{}'", target, ErrText()));
}

void StandardSocket::BindToAddr(uint16_t port) {
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  uint32_t len;
  if (domain_ == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_addr = in6addr_any;
    s6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = static_cast<sa_family_t>(domain_);
    s4->sin_addr.s_addr = INADDR_ANY;
    s4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  }
  if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == -1)
    throw SocketException("Unable to bind to port: " + std::to_string(port) + ". SysErr: " + ErrText());
  peer_name = "Listen(Port: " + std::to_string(port) + ")";
}

void StandardSocket::Bind(const IpAddr& addr, uint16_t port) {
  sockaddr_storage ss;
  uint32_t len = BuildSockaddr(domain_, addr, port, &ss);
  // A link-local address exists only together with its interface: the
  // kernel refuses to bind one without the scope (EINVAL).
  if (IsLinkLocalV6(addr) && addr.scope_id != -1)
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id = static_cast<uint32_t>(addr.scope_id);
  std::string ep = SocketTk::EndpointAddrToStr(addr, port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == -1)
    throw SocketException("Unable to bind to " + ep + ". SysErr: " + ErrText());
  peer_name = "Listen" + ep;
}

void StandardSocket::Bind(const IpAddr& addr, uint16_t base_port, uint16_t port_shift) {
  int last_err = 0;
  for (uint32_t i = 0; i <= port_shift; i++) {
    uint16_t port = static_cast<uint16_t>(base_port + i);
    sockaddr_storage ss;
    uint32_t len = BuildSockaddr(domain_, addr, port, &ss);
    if (IsLinkLocalV6(addr)) {
      if (addr.scope_id == -1)
        ZLOG_WARN(LogTopic::General, "should set scope id cause a ipv6 local link addr");
      else
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id = static_cast<uint32_t>(addr.scope_id);
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
      peer_name = "Listen" + SocketTk::EndpointAddrToStr(addr, port);
      return;
    }
    last_err = errno;
  }
  ZLOG_WARN(LogTopic::General, "Failed to bind to addr. base_port={} port_shift={}", base_port, port_shift);
  throw SocketException(
      "Unable to bind to ip: " + SocketTk::IpAddrToStr(addr) + " port: " + std::to_string(base_port) + "~" +
      std::to_string(static_cast<uint32_t>(base_port) + port_shift) + ". SysErr: " + ErrText(last_err));
}

void StandardSocket::Listen() {
  if (listen(fd_, 1024) == -1) throw SocketException("listen: " + ErrText());
  if (epoll_fd_ != -1) {
    close(epoll_fd_);
    epoll_fd_ = -1;
  }
}

Socket* StandardSocket::Accept(struct sockaddr* addr, uint32_t* addrlen) {
  socklen_t l = *addrlen;
  int nfd = accept(fd_, addr, &l);
  if (nfd == -1) {
    int err = errno;
    if (IsExhaustion(err)) throw SocketExhaustedException("Failed accept() err=" + ErrText(err));
    throw SocketException("Failed accept() err=" + ErrText(err));
  }
  *addrlen = l;
  uint16_t port = 0;
  IpAddr peer = SockaddrToIpAddr(addr, l, &port);
  try {
    return new StandardSocket(nfd, domain_, peer, SocketTk::EndpointAddrToStr(peer, port), local_nics);
  } catch (const SocketException&) {
    close(nfd);
    throw;
  }
}

void StandardSocket::Shutdown() {
  if (shutdown(fd_, SHUT_WR) == -1) throw SocketException("Error during socket shutdown(): " + ErrText());
}

void StandardSocket::ShutdownAndRecvDisconnect(int timeout_ms) {
  Shutdown();
  char buf[128];
  uint64_t drained = 0;
  TimeFine start;
  try {
    while (RecvT(buf, sizeof(buf), 0, timeout_ms) > 0) {
      drained += sizeof(buf);
      // A peer that keeps streaming must not hold the closing thread.
      if (drained >= kMaxDrainBytes || start.ElapsedMS() >= static_cast<uint32_t>(kMaxDrainMs)) return;
    }
  } catch (const SocketDisconnectException&) {
  }
}

int64_t StandardSocket::read(const void*, const void*, uint64_t, uint32_t, uint64_t, uint32_t) {
  throw SocketException("tcp doesn't support gds");
}
int64_t StandardSocket::write(const void*, const void*, uint64_t, uint32_t, uint64_t, uint32_t) {
  throw SocketException("tcp doesn't support gds");
}
int StandardSocket::readv(const char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*,
                          uint64_t) {
  throw SocketException("tcp doesn't support gds");
}
int StandardSocket::writev(const char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*,
                           uint64_t) {
  throw SocketException("tcp doesn't support gds");
}

int64_t StandardSocket::Send(const void* buf, uint64_t len, int flags) {
  if (const int e = FaultInject::SendFault(peer_name, len); e != 0)
    throw SocketException("send(2) got errno=" + ErrText(e));
  TimeFine start;
  const char* p = static_cast<const char*>(buf);
  uint64_t sent = 0;
  while (sent < len) {
    ssize_t n = send(fd_, p + sent, len - sent, flags | MSG_NOSIGNAL);
    if (n == -1) {
      if (errno == EINTR) continue;
      throw SocketException("send(2) got errno=" + ErrText());
    }
    CountSent(static_cast<uint64_t>(n));
    sent += static_cast<uint64_t>(n);
  }
  uint32_t used = start.ElapsedMS();
  if (used > 1000)
    ZLOG_INFO(LogTopic::General, "Send used={}ms to={} sent={}", used, SocketTk::IpAddrToStr(peer_addr), len);
  return static_cast<int64_t>(len);
}

int64_t StandardSocket::Sendto(const void* buf, uint64_t len, int flags, const struct sockaddr* to,
                               uint32_t tolen) {
  if (len == 0) return 0;
  const char* p = static_cast<const char*>(buf);
  uint64_t sent = 0;
  while (sent < len) {
    ssize_t n = sendto(fd_, p + sent, len - sent, flags | MSG_NOSIGNAL, to, tolen);
    if (n == -1) {
      if (errno == EINTR) continue;
      std::string reason = ErrText();
      if (to != nullptr) {
        uint16_t port = 0;
        IpAddr a = SockaddrToIpAddr(to, tolen, &port);
        reason += ", peer_ip=" + SocketTk::EndpointAddrToStr(a, port) + ", peer=" + peer_name;
      }
      ZLOG_INFO(LogTopic::General, "Failed to send msg err={}", reason);
      throw SocketException("sendto(2) got err=" + reason);
    }
    CountSent(static_cast<uint64_t>(n));
    sent += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(len);
}

int64_t StandardSocket::Sendto(const void* buf, uint64_t len, int flags, const IpAddr& to, uint16_t port,
                               int scope_id) {
  sockaddr_storage ss;
  uint32_t sl = BuildSockaddr(to.type == IpAddrType_V6 ? AF_INET6 : AF_INET, to, port, &ss);
  if (!IsLinkLocalV6(to)) return Sendto(buf, len, flags, reinterpret_cast<sockaddr*>(&ss), sl);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (scope_id > 0) {
    ZLOG_DBG(LogTopic::General, "send msg by scopeid {}", scope_id);
    s6->sin6_scope_id = static_cast<uint32_t>(scope_id);
    try {
      return Sendto(buf, len, flags, reinterpret_cast<sockaddr*>(&ss), sl);
    } catch (const SocketException& e) {
      ZLOG_WARN(LogTopic::General, "Failed to send with all routes. peer_ip={}, err={}",
                SocketTk::IpAddrToStr(to), e.what());
      throw;
    }
  }
  auto scopes = NicScopeIdList(local_nics);
  for (size_t i = 0; i < scopes.size(); i++) {
    s6->sin6_scope_id = static_cast<uint32_t>(scopes[i]);
    try {
      int64_t rc = Sendto(buf, len, flags, reinterpret_cast<sockaddr*>(&ss), sl);
      if (rc >= 0) return rc;
      ZLOG_DBG(LogTopic::General, "Failed to send msg to peer={} scope={}", SocketTk::IpAddrToStr(to), scopes[i]);
    } catch (const SocketException& e) {
      if (i + 1 == scopes.size()) {
        ZLOG_WARN(LogTopic::General, "Failed to send with all routes. peer_ip={}, err={}",
                  SocketTk::IpAddrToStr(to), e.what());
        throw;
      }
      ZLOG_DBG(LogTopic::General, "Failed to send msg to peer={} scope={}", SocketTk::IpAddrToStr(to), scopes[i]);
    }
  }
  return -1;
}

int64_t StandardSocket::Broadcast(const void* buf, uint64_t len, int flags, const in_addr* to, uint16_t port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = static_cast<sa_family_t>(domain_);
  sa.sin_addr = *to;
  sa.sin_port = htons(port);
  return Sendto(buf, len, flags, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

int64_t StandardSocket::Recv(void* buf, uint64_t len, int flags) {
  ssize_t n;
  do {
    n = recv(fd_, buf, len, flags);
  } while (n == -1 && errno == EINTR);
  return RecvOutcome(n, errno);
}

int64_t StandardSocket::RecvOutcome(ssize_t n, int err) {
  if (n > 0) {
    CountRecv(static_cast<uint64_t>(n));
    return n;
  }
  if (n == -1) {
    struct timeval tv {};
    socklen_t tl = sizeof(tv);
    getsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, &tl);
    throw SocketDisconnectException(
        fmt::format("Recv() hard disconnect peer={} timeo={} err=({})", peer_name, tv.tv_sec, ErrText(err)));
  }
  if (!is_datagram_) throw SocketDisconnectException("Soft disconnect peer=" + peer_name);
  ZLOG_LIMITED(LogTopic::Communication, LogInfo, "Received empty udp packet peer={}", peer_name);
  return 0;
}

int64_t StandardSocket::RecvT(void* buf, uint64_t len, int flags, int timeout_ms) {
  // Bytes that are already there need no wait: on a busy connection the rest
  // of a request has usually arrived with its header, and the wait would be
  // one more system call per request.
  ssize_t n;
  do {
    n = recv(fd_, buf, len, flags | MSG_DONTWAIT);
  } while (n == -1 && errno == EINTR);
  if (n != -1 || (errno != EAGAIN && errno != EWOULDBLOCK)) return RecvOutcome(n, errno);
  struct epoll_event ev;
  for (;;) {
    int rc = epoll_wait(epoll_fd_, &ev, 1, timeout_ms);
    if (rc == 0) throw SocketTimeoutException("Recv timed out from " + peer_name);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw SocketException(fmt::format("Recv got '{}' from {}", ErrText(), peer_name));
    }
    if (ev.events & EPOLLIN) return Recv(buf, len, flags);
    if (ev.events & EPOLLHUP) throw SocketException("Recv hung up from " + peer_name);
    throw SocketException("Recv EPOLLERR from " + peer_name);
  }
}

int64_t StandardSocket::Recvfrom(void* buf, uint64_t len, int flags, struct sockaddr* from, uint32_t* fromlen) {
  socklen_t fl = fromlen ? *fromlen : 0;
  ssize_t n;
  do {
    n = recvfrom(fd_, buf, len, flags, from, fromlen ? &fl : nullptr);
  } while (n == -1 && errno == EINTR);
  if (fromlen) *fromlen = fl;
  if (n > 0) {
    CountRecv(static_cast<uint64_t>(n));
    return n;
  }
  if (n == -1)
    throw SocketDisconnectException("Recvfrom(): Hard disconnect from " + peer_name + ": " + ErrText());
  if (is_datagram_) {
    uint16_t port = 0;
    std::string ip;
    if (from != nullptr && fromlen != nullptr) {
      IpAddr a = SockaddrToIpAddr(from, fl, &port);
      ip = SocketTk::IpAddrToStr(a);
    }
    ZLOG_LIMITED(LogTopic::Communication, LogInfo, "Received empty UDP datagram. from={}, ip={}, port={}",
                 peer_name, ip, port);
    return 0;
  }
  throw SocketDisconnectException("Soft disconnect from " + peer_name);
}

int64_t StandardSocket::RecvfromT(void* buf, uint64_t len, int flags, struct sockaddr* from, uint32_t* fromlen,
                                  int timeout_ms) {
  struct epoll_event ev;
  for (;;) {
    int rc = epoll_wait(epoll_fd_, &ev, 1, timeout_ms);
    if (rc == 0) throw SocketTimeoutException("Receive from " + peer_name + " timed out");
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw SocketException("recvfromT(): epoll(): " + peer_name + ": " + ErrText());
    }
    if (ev.events & EPOLLIN) return Recvfrom(buf, len, flags, from, fromlen);
    if (ev.events & EPOLLHUP) throw SocketException("recvfromT(): epoll(): " + peer_name + ": Hung up");
    throw SocketException("recvfromT(): epoll(): " + peer_name + ": Error condition");
  }
}

bool StandardSocket::WaitForIncomingData(int timeout_ms) {
  struct pollfd pfd;
  pfd.fd = fd_;
  pfd.events = POLLIN;
  pfd.revents = 0;
  int rc = poll(&pfd, 1, timeout_ms);
  const std::string prefix = "WaitForIncomingData(): poll(): " + peer_name;
  if (rc == 0) return false;
  if (rc > 0) {
    if (pfd.revents & POLLIN) return true;
    if (pfd.revents & POLLERR) throw SocketException(prefix + ": Error condition");
    if (pfd.revents & POLLHUP) throw SocketException(prefix + ": Hung up");
    if (pfd.revents & POLLNVAL) throw SocketException(prefix + ": Invalid request/fd");
    return false;
  }
  if (errno == EINTR) throw SocketInterruptedPollException(prefix + ": " + ErrText());
  throw SocketException(prefix + ": " + ErrText());
}

int64_t StandardSocket::ZcopyRecvT(struct iovec**, uint64_t, int, int) {
  ZLOG_WARN(LogTopic::General, "Reached here is unexpected as TCP does not support zero copy");
  throw SocketException("TCP does not support zero copy recv");
}

void StandardSocket::GetParityBufferInfo(char** buf, uint32_t* size) {
  ZLOG_WARN(LogTopic::General, "Reached here is unexpected, tcp does not supported zero copy");
  *buf = nullptr;
  *size = 0;
}

void StandardSocket::SetIntOpt(int level, int opt, int value, const char* prefix) {
  if (setsockopt(fd_, level, opt, &value, sizeof(value)) == -1)
    throw SocketException(std::string(prefix) + ErrText());
}

void StandardSocket::SetSendTimeo(uint32_t seconds) {
  struct timeval tv {};
  tv.tv_sec = seconds;
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == -1)
    throw SocketException("SetSendTimeo: " + ErrText());
}

void StandardSocket::SetRecvTimeo(uint32_t seconds) {
  struct timeval tv {};
  tv.tv_sec = seconds;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == -1)
    throw SocketException("SetRecvTimeo: " + ErrText());
}

void StandardSocket::SetSoKeepAlive(bool on) {
  SetIntOpt(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "SetSoKeepAlive: ");
  if (domain_ != AF_INET && domain_ != AF_INET6) return;
  auto& s = SockSettings::Get();
  SetIntOpt(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(s.tcp_keep_idle_secs.load()), "setSoKeepIdle: ");
  SetIntOpt(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(s.tcp_keep_interval_secs.load()), "setSoKeepIntvl: ");
  SetIntOpt(IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(s.tcp_keep_count.load()), "setSoKeepCnt: ");
  SetIntOpt(IPPROTO_TCP, TCP_USER_TIMEOUT, 6000, "setUserTimeout: ");
}

void StandardSocket::SetSoBroadcast(bool on) {
  if (domain_ == AF_INET6) return;
  SetIntOpt(SOL_SOCKET, SO_BROADCAST, on ? 1 : 0, "SetSoBroadcast: ");
}

void StandardSocket::SetSoReuseAddr(bool on) {
  SetIntOpt(SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0, "SetSoReuseAddr: ");
}

int StandardSocket::GetSoRcvBuf() {
  int v = 0;
  socklen_t l = sizeof(v);
  if (getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &v, &l) == -1) throw SocketException("GetSoRcvBuf: " + ErrText());
  return v;
}

int StandardSocket::SetSoRcvBuf(int size) {
  int cur = GetSoRcvBuf();
  if (size <= cur) return 0;
  int half = size / 2;  // the kernel doubles what it is given
  return setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &half, sizeof(half));
}

void StandardSocket::SetTcpNoDelay(bool on) {
  SetIntOpt(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "SetTcpNoDelay: ");
}

void StandardSocket::SetTcpCork(bool on) { SetIntOpt(IPPROTO_TCP, TCP_CORK, on ? 1 : 0, "SetTcpCork: "); }

void StandardSocket::SetSoBindToDevice(const char* ip) {
  char buf[512];
  struct ifconf ifc;
  ifc.ifc_len = sizeof(buf);
  ifc.ifc_buf = buf;
  if (ioctl(fd_, SIOCGIFCONF, &ifc) == -1) throw SocketException("SetSoBindToDevice: " + ErrText());
  int n = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
  auto* reqs = reinterpret_cast<struct ifreq*>(buf);
  for (int i = 0; i < n; i++) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&reqs[i].ifr_addr);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    if (strcmp(text, ip) != 0) continue;
    if (setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, &reqs[i], sizeof(reqs[i])) == -1)
      throw SocketException("SetSoBindToDevice: " + ErrText());
    ZLOG_INFO(LogTopic::General, "bind_to_device={}", reqs[i].ifr_name);
  }
}
