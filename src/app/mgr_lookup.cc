#include "app/mgr_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "common/bit_store.h"
#include "common/logger.h"
#include "common/string_tk.h"
#include "net/message/decoder.h"
#include "net/message/net_message_header.h"
#include "net/message/request_msgs.h"

namespace {

constexpr uint16_t kHeartbeatOpcode = 1020;
// Header bits of the request: IPv6 addresses, sync NICs, version information
// and NIC states.
constexpr uint16_t kRequestFeatures = 0x1d;
constexpr size_t kMaxDatagram = 65536;

// Same host and family; an IPv4-mapped IPv6 source equals its IPv4 form.
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  auto v4 = [](const sockaddr_storage& s, in_addr* out) {
    if (s.ss_family == AF_INET) {
      *out = reinterpret_cast<const sockaddr_in&>(s).sin_addr;
      return true;
    }
    if (s.ss_family == AF_INET6) {
      const auto& a6 = reinterpret_cast<const sockaddr_in6&>(s).sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        memcpy(out, a6.s6_addr + 12, 4);
        return true;
      }
    }
    return false;
  };
  in_addr x{}, y{};
  bool xv4 = v4(a, &x), yv4 = v4(b, &y);
  if (xv4 || yv4) return xv4 && yv4 && x.s_addr == y.s_addr;
  if (a.ss_family != AF_INET6 || b.ss_family != AF_INET6) return false;
  return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16) == 0;
}

uint16_t PortOf(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
  if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
  return 0;
}

// IPv4 destinations become IPv4-mapped addresses on an IPv6 socket.
bool ToSocketFamily(const sockaddr* in, socklen_t in_len, bool v6, sockaddr_storage* out,
                    socklen_t* out_len) {
  memset(out, 0, sizeof(*out));
  if (in->sa_family == AF_INET && v6) {
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    s6.sin6_port = reinterpret_cast<const sockaddr_in*>(in)->sin_port;
    s6.sin6_addr.s6_addr[10] = 0xff;
    s6.sin6_addr.s6_addr[11] = 0xff;
    memcpy(s6.sin6_addr.s6_addr + 12, &reinterpret_cast<const sockaddr_in*>(in)->sin_addr, 4);
    memcpy(out, &s6, sizeof(s6));
    *out_len = sizeof(s6);
    return true;
  }
  if (in->sa_family == AF_INET6 && !v6) return false;
  memcpy(out, in, in_len);
  *out_len = in_len;
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MgrLookup::MgrLookup(uint16_t local_port) {
  fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0) {
    int off = 0;
    (void)setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(local_port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      v6_ = true;
      return;
    }
    close(fd_);
  }
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("Failed to create udp socket: ") + strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(local_port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    int e = errno;
    close(fd_);
    fd_ = -1;
    throw std::runtime_error("Failed to bind udp port " + std::to_string(local_port) + ": " +
                             strerror(e));
  }
}

MgrLookup::~MgrLookup() {
  if (fd_ >= 0) close(fd_);
}

std::vector<char> MgrLookup::HeartbeatRequest() {
  HeartbeatRequestMsg msg;
  msg.header.featureFlags = kRequestFeatures;
  std::vector<char> buf(msg.MeasureMessage());
  Encoder enc = msg.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  buf.resize(enc.Failed() ? 0 : enc.length());
  return buf;
}

bool MgrLookup::ParseHeartbeat(const char* buf, size_t len, MgrNodeInfo* out) {
  NetMessageHeader h;
  if (!NetMessageHeader::Parse(buf, len, &h)) return false;
  if (h.opcode != kHeartbeatOpcode || h.msgLength != len) return false;
  Decoder dec(buf + NetMessageHeader::kLength,
              static_cast<uint32_t>(len - NetMessageHeader::kLength));
  if ((h.msgFlags & NetMessageHeader::kFlagPrefix) != 0) {
    uint32_t prefix = 0;
    dec % prefix;
  }
  BitStore features;
  features.Decode(dec);
  uint64_t skip64 = 0;
  dec % skip64 % skip64;
  dec % out->node_type;
  uint32_t version_code = 0;
  dec % version_code;
  if ((h.featureFlags & 0x08) != 0) dec % encdec::StdString(&out->version, 1);
  dec % encdec::StdString(&out->name, 1);
  std::string ack_id;
  dec % encdec::StdString(&ack_id, 4);
  dec % out->node_id;
  uint32_t skip32 = 0;
  bool skip_bool = false;
  dec % skip32 % skip_bool % out->is_master % out->udp_port % out->tcp_port;
  return dec.Ok();
}

std::shared_ptr<MgrNodeInfo> MgrLookup::WaitForMaster(const std::string& addresses,
                                                      uint16_t mgr_port, int timeout_ms,
                                                      int wake_fd) {
  std::vector<sockaddr_storage> targets;
  std::vector<socklen_t> lens;
  std::list<std::string> hosts;
  StringTk::explode(addresses, ',', &hosts);
  for (std::string host : hosts) {
    host = StringTk::trim(host);
    if (host.empty()) continue;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = v6_ ? AF_UNSPEC : AF_INET;
    addrinfo* res = nullptr;
    std::string port = std::to_string(mgr_port);
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
      ZLOG_DBG(LogTopic::General, "Failed to resolve mgr addr={}", host);
      continue;
    }
    sockaddr_storage ss;
    socklen_t sl = 0;
    if (ToSocketFamily(res->ai_addr, res->ai_addrlen, v6_, &ss, &sl)) {
      targets.push_back(ss);
      lens.push_back(sl);
    }
    freeaddrinfo(res);
  }

  std::vector<char> req = HeartbeatRequest();
  for (size_t i = 0; i < targets.size(); i++) {
    if (sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&targets[i]),
               lens[i]) < 0) {
      ZLOG_DBG(LogTopic::General, "Failed to send heartbeat request err={}", errno);
    }
  }

  std::vector<char> buf(kMaxDatagram);
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) break;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (wake_fd >= 0 && (fds[1].revents & POLLIN) != 0) return nullptr;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t got = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (got <= 0) continue;
    bool known = false;
    for (const auto& t : targets) known = known || (SameHost(t, from) && PortOf(t) == PortOf(from));
    auto info = std::make_shared<MgrNodeInfo>();
    if (!known) {
      // A master announced by anyone but a configured mgr address would let any
      // host on the network steer the daemon's registration.
      ZLOG_WARN(LogTopic::General, "Ignored heartbeat from an address not in cluster_addr");
      continue;
    }
    if (!ParseHeartbeat(buf.data(), static_cast<size_t>(got), info.get())) {
      ZLOG_DBG(LogTopic::General, "Ignored datagram len={} from a mgr address", got);
      continue;
    }
    if (info->node_type != 4 || !info->is_master) continue;
    info->addr = from;
    info->addr_len = from_len;
    return info;
  }
  return nullptr;
}
