#include "net/sock/socket.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/socket_tk.h"
#include "common/time.h"

HighResolutionStats Socket::fake_stats_;

std::string NodeTypeToStr(NodeType type) {
  switch (type) {
    case NODETYPE_Mds: return "mds";
    case NODETYPE_Oss: return "oss";
    case NODETYPE_Client: return "client";
    case NODETYPE_Mgr: return "mgr";
    case NODETYPE_Agent: return "agent";
    default: return std::to_string(static_cast<uint32_t>(type));
  }
}

Socket::Socket() : peer_addr(ZeroIpv4Addr()), local_addr(ZeroIpv4Addr()) {}

// The dummy record is only where bytes no work owns are sent; nothing reads
// it, so they are not added: a line every thread wrote at every request
// (each listener for each header it reads) cost more than a count nobody
// uses.
void Socket::CountSent(uint64_t n) {
  if (stats != &fake_stats_) stats->net_bytes_sent += n;
}

void Socket::CountRecv(uint64_t n) {
  if (stats != &fake_stats_) stats->net_bytes_received += n;
}

void Socket::Connect(const char* host, uint16_t port, int family, int socktype) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) {
    if (res) freeaddrinfo(res);
    throw SocketConnectException(std::string("Unable to resolve hostname: ") + host);
  }
  std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> guard(res, freeaddrinfo);
  if (res->ai_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port = htons(port);
  }
  std::string name = (res->ai_canonname && *res->ai_canonname) ? res->ai_canonname : host;
  peer_name = name + ":" + std::to_string(port);
  Connect(res->ai_addr, static_cast<uint32_t>(res->ai_addrlen));
}

static bool IsLinkLocalV6(const IpAddr& a) {
  return a.type == IpAddrType_V6 && a.addr[0] == 0xFE && (a.addr[1] & 0xC0) == 0x80;
}

void Socket::Connect(const IpAddr& addr, uint16_t port) {
  if (addr.type != IpAddrType_V6) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    memcpy(&sa.sin_addr, addr.addr, 4);
    Connect(reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    return;
  }
  sockaddr_in6 sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  memcpy(sa.sin6_addr.s6_addr, addr.addr, 16);
  if (IsLinkLocalV6(addr)) {
    auto scopes = NicScopeIdList(local_nics);
    if (!scopes.empty()) sa.sin6_scope_id = static_cast<uint32_t>(scopes.front());
  }
  Connect(reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

uint64_t Socket::RecvExactT(void* buf, uint64_t len, int flags, int timeout_ms) {
  return RecvExactDeadline(buf, len, flags, timeout_ms, -1);
}

uint64_t Socket::RecvExactDeadline(void* buf, uint64_t len, int flags, int timeout_ms, int deadline_ms) {
  TimeFine start;
  uint64_t got = 0;
  char* p = static_cast<char*>(buf);
  while (got < len) {
    int wait = timeout_ms;
    bool capped = false;
    if (deadline_ms >= 0) {
      int64_t left = static_cast<int64_t>(deadline_ms) - start.ElapsedMS();
      if (left <= 0) ThrowDeadline(deadline_ms, got, len);
      if (wait < 0 || left < wait) {
        wait = static_cast<int>(left);
        capped = true;
      }
    }
    try {
      got += static_cast<uint64_t>(RecvT(p + got, len - got, flags, wait));
    } catch (const SocketTimeoutException&) {
      if (capped) ThrowDeadline(deadline_ms, got, len);
      throw;
    }
  }
  uint32_t used = start.ElapsedMS();
  if (used > 1000)
    ZLOG_INFO(LogTopic::General, "Recv used={}ms from={} read={}", used, SocketTk::IpAddrToStr(peer_addr), len);
  return len;
}

void Socket::ThrowDeadline(int deadline_ms, uint64_t got, uint64_t len) const {
  throw SocketTimeoutException(
      fmt::format("Recv deadline of {}ms passed from {} read={}/{}", deadline_ms, peer_name, got, len));
}

std::string Socket::ToStr() const { return desc().ToStr(); }

std::string Socket::Desc::ToStr() const {
  return fmt::format("{}.{}.{}.{}", NodeTypeToStr(node_type), node_id, name, fd);
}
