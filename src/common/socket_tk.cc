#include "common/socket_tk.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/string_tk.h"

namespace SocketTk {

namespace {

bool IsMappedV4(const uint8_t* a) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a, kPrefix, sizeof(kPrefix)) == 0;
}

// Written by hand: the per-request statistics key their records by this
// text, and a format string parsed at every call cost more than the rest.
std::string V4Text(const uint8_t* a) {
  char buf[16];  // "255.255.255.255"
  char* p = buf;
  for (int i = 0; i < 4; i++) {
    if (i != 0) *p++ = '.';
    p = std::to_chars(p, buf + sizeof(buf), a[i]).ptr;
  }
  return std::string(buf, p);
}

std::string V6Text(const uint8_t* a) {
  if (IsMappedV4(a)) return V4Text(a + 12);
  in6_addr in;
  memcpy(in.s6_addr, a, 16);
  return StringTk::IPV6ToStr(in);
}

}  // namespace

bool IpstrToAddr(const std::string& text, IpAddr* out) {
  if (out == nullptr) return false;
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    memcpy(out->addr, &v4, 4);
    out->type = IpAddrType_V4;
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    memcpy(out->addr, v6.s6_addr, 16);
    out->type = IpAddrType_V6;
    return true;
  }
  return false;
}

bool Ipv4StrToAddr(const std::string& text, in_addr* out) {
  return out != nullptr && inet_pton(AF_INET, text.c_str(), out) == 1;
}

bool Ipv6StrToAddr(const std::string& text, in6_addr* out) {
  return out != nullptr && inet_pton(AF_INET6, text.c_str(), out) == 1;
}

std::string IpAddrToStr(const IpAddr& addr) {
  switch (addr.type) {
    case IpAddrType_V4: return V4Text(addr.addr);
    case IpAddrType_V6: return V6Text(addr.addr);
    default: return "";
  }
}

std::string EndpointAddrToStr(const IpAddr& addr, uint16_t port) {
  if (addr.type != IpAddrType_V4 && addr.type != IpAddrType_V6) return "Unknown addr type";
  return IpAddrToStr(addr) + ":" + StringTk::UIntToStr(port);
}

std::string EndpointAddrToStr(const char* addr, uint16_t port) {
  if (addr == nullptr) throw std::logic_error("EndpointAddrToStr: null address text");
  return std::string(addr) + ":" + StringTk::UIntToStr(port);
}

std::string SockaddrToStr(const struct sockaddr* sa) {
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return V6Text(s6->sin6_addr.s6_addr);
  }
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
  return V4Text(reinterpret_cast<const uint8_t*>(&s4->sin_addr));
}

bool IsLoopbackAddr(const IpAddr& addr) {
  if (addr.type == IpAddrType_V6) {
    static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(addr.addr, kLoop6, 16) == 0;
  }
  if (addr.type == IpAddrType_V4) {
    return addr.addr[0] == 127 && addr.addr[1] == 0 && addr.addr[2] == 0 && addr.addr[3] == 1;
  }
  return false;
}

IpAddr Ipv4ToMappedIpv6(const IpAddr& v4) {
  IpAddr out;
  memset(out.addr, 0, sizeof(out.addr));
  out.addr[10] = 0xFF;
  out.addr[11] = 0xFF;
  memcpy(out.addr + 12, v4.addr, 4);
  out.type = IpAddrType_V6;
  out.scope_id = -1;
  return out;
}

in6_addr Ipv4ToMappedIpv6(const in_addr& v4) {
  in6_addr out;
  memset(&out, 0, sizeof(out));
  out.s6_addr[10] = 0xFF;
  out.s6_addr[11] = 0xFF;
  memcpy(out.s6_addr + 12, &v4, 4);
  return out;
}

bool IsValidInterface(const std::string& name) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  if (name.empty() || name.size() >= sizeof(ifr.ifr_name)) return false;
  memcpy(ifr.ifr_name, name.data(), name.size());
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ethtool_value ev;
  memset(&ev, 0, sizeof(ev));
  ev.cmd = ETHTOOL_GLINK;
  ifr.ifr_data = reinterpret_cast<char*>(&ev);
  bool up = ioctl(fd, SIOCETHTOOL, &ifr) == 0 && ev.data != 0;
  close(fd);
  return up;
}

bool GetInterfaceFromIPV4(const std::string& ip, std::string& name) {
  name.clear();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Room for 16 interface requests: further interfaces are not looked at.
  constexpr size_t kBufLen = 640;
  std::vector<char> buf(kBufLen);
  struct ifconf ifc;
  ifc.ifc_len = static_cast<int>(kBufLen);
  ifc.ifc_buf = buf.data();
  bool found = false;
  if (ioctl(fd, SIOCGIFCONF, &ifc) == 0) {
    int count = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
    for (int i = count - 1; i >= 0 && !found; i--) {
      struct ifreq req;
      memcpy(&req, buf.data() + i * sizeof(struct ifreq), sizeof(req));
      if (ioctl(fd, SIOCGIFADDR, &req) != 0) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&req.ifr_addr);
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) == nullptr) continue;
      if (ip == text) {
        name.assign(req.ifr_name, strnlen(req.ifr_name, sizeof(req.ifr_name)));
        found = true;
      }
    }
  }
  close(fd);
  return found;
}

bool GetInterfaceFromIPV6(const std::string& ip, std::string& name) {
  name.clear();
  in6_addr want;
  if (inet_pton(AF_INET6, ip.c_str(), &want) != 1) return false;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (struct ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || !(p->ifa_flags & IFF_UP)) continue;
    if (p->ifa_addr->sa_family != AF_INET6) continue;
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
    if (memcmp(&s6->sin6_addr, &want, sizeof(want)) != 0) continue;
    name = p->ifa_name;
    ZLOG_INFO(LogTopic::General, "GetInterfaceFromIPV6 ip={} interface_name={}", ip, name);
    found = true;
    break;
  }
  freeifaddrs(list);
  return found;
}

bool IsIpv6Only(const std::string& list) {
  if (list.empty()) return false;
  std::vector<std::string> pieces;
  StringTk::explode(list, ',', &pieces);
  for (const auto& p : pieces) {
    in6_addr a;
    if (inet_pton(AF_INET6, p.c_str(), &a) != 1) return false;
  }
  return true;
}

}  // namespace SocketTk
