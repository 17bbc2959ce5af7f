#include "nic/network_card.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <map>

#include <arpa/inet.h>

#include "common/logger.h"
#include "common/socket_tk.h"
#include "net/server/peer_nic_list.h"
#include "nic/rdma_queries.h"

bool NetworkCard::NicAddrComp::operator()(const NicAddress& a, const NicAddress& b) const {
  bool a_rdma = a.nic_type == NICADDRTYPE_RDMA;
  bool b_rdma = b.nic_type == NICADDRTYPE_RDMA;
  if (a_rdma != b_rdma) return a_rdma;
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.ip.type != b.ip.type) {
    IpAddrType first = prefer_ipv6 ? IpAddrType_V6 : IpAddrType_V4;
    if (a.ip.type == first || b.ip.type == first) return a.ip.type == first;
    return a.ip.type < b.ip.type;
  }
  // Network byte order: a bytewise compare is the numeric one.
  size_t len = a.ip.type == IpAddrType_V4 ? 4 : sizeof(a.ip.addr);
  return std::memcmp(a.ip.addr, b.ip.addr, len) > 0;
}

bool NetworkCard::FindAllNics(std::list<NicAddress>& nics, const YAML::Node& yaml_cfg, bool up_only) {
  bool ok = FindAllStandardNics(nics, up_only);
  FindRdmaNics(nics, yaml_cfg);
  return ok;
}

void NetworkCard::FindRdmaNics(std::list<NicAddress>& nics, const YAML::Node& yaml_cfg) {
  std::unordered_set<std::string> rdma_ips;
  const bool exist = RdmaQueries::Get().DevicesExist();
  InitEnableRdmaIpSet(yaml_cfg, rdma_ips);
  ZLOG_INFO(LogTopic::General, "RDMA init info. rdma_device_exist={}", exist);
  if (exist) (void)MatchRDMACapability(nics, rdma_ips);  // logged
}

bool NetworkCard::FindAllStandardNics(std::list<NicAddress>& nics, bool up_only) {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return false;
  AppendIfAddrs(head, nics, up_only, [](const char* name) { return if_nametoindex(name); });
  freeifaddrs(head);
  return true;
}

void NetworkCard::AppendIfAddrs(const ifaddrs* head, std::list<NicAddress>& nics, bool up_only,
                                const IndexOf& index_of) {
  for (const ifaddrs* e = head; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || e->ifa_name == nullptr) continue;
    if (e->ifa_flags & IFF_LOOPBACK) continue;
    if (up_only && (e->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) {
      ZLOG_DBG(LogTopic::General, "{} has down", e->ifa_name);
      continue;
    }
    NicAddress nic;
    int family = e->ifa_addr->sa_family;
    if (family == AF_INET) {
      nic.ip.type = IpAddrType_V4;
      std::memcpy(nic.ip.addr, &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr, 4);
      if (e->ifa_netmask != nullptr)
        nic.prefix_len = static_cast<uint8_t>(
            count_set_bits(reinterpret_cast<const sockaddr_in*>(e->ifa_netmask)->sin_addr.s_addr));
    } else if (family == AF_INET6) {
      nic.ip.type = IpAddrType_V6;
      std::memcpy(nic.ip.addr, &reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr, 16);
      if (e->ifa_netmask != nullptr)
        nic.prefix_len = static_cast<uint8_t>(
            count_set_bits_v6(&reinterpret_cast<const sockaddr_in6*>(e->ifa_netmask)->sin6_addr));
    } else {
      continue;  // link-layer and other entries
    }
    // The kernel caps interface names at 15 characters.
    nic.name = std::string(e->ifa_name).substr(0, IF_NAMESIZE - 1);
    nic.scope = index_of ? index_of(e->ifa_name) : 0;
    nic.nic_type = NICADDRTYPE_STANDARD;
    nics.push_back(std::move(nic));
  }
}

void NetworkCard::InitEnableRdmaIpSet(const YAML::Node& yaml_cfg, std::unordered_set<std::string>& ips) {
  try {
    if (!yaml_cfg || !yaml_cfg.IsMap()) return;
    YAML::Node network = yaml_cfg["network"];
    if (!network || !network.IsMap()) return;
    YAML::Node list = network["enable_rdma_ips"];
    if (!list || !list.IsSequence()) return;
    for (const YAML::Node& item : list) {
      if (!item.IsScalar()) return;
      ips.insert(item.as<std::string>());
    }
  } catch (const YAML::Exception&) {
    // A malformed document enables nothing beyond what was read.
  }
}

bool NetworkCard::MutiIpInSameCidr(const std::list<NicAddress>* local_nics,
                                   const std::list<NicAddress>* sync_nics, const CidrOf& cidr_of) {
  std::map<std::string, std::string> seen;  // network -> address text
  auto counts = [](const NicAddress& n) {
    return n.ip.type == IpAddrType_V4 && n.nic_type == NICADDRTYPE_STANDARD;
  };
  if (local_nics != nullptr) {
    for (const NicAddress& n : *local_nics) {
      if (!counts(n)) continue;
      std::string net = cidr_of ? cidr_of(n.ip) : std::string();
      if (seen.count(net) != 0) return true;
      seen[net] = AddrText(n.ip);
    }
  }
  if (sync_nics != nullptr) {
    for (const NicAddress& n : *sync_nics) {
      if (!counts(n)) continue;
      std::string net = cidr_of ? cidr_of(n.ip) : std::string();
      std::string text = AddrText(n.ip);
      auto it = seen.find(net);
      if (it != seen.end() && it->second != text) return true;
      seen[net] = text;
    }
  }
  return false;
}

void NetworkCard::PrintNicInfo(const std::list<NicAddress>& nics, const std::string& title) {
  ZLOG_INFO(LogTopic::General, "Nics details for {}", title);
  for (const NicAddress& n : nics) ZLOG_INFO(LogTopic::General, "addr={}", NicAddrToStr(n));
}

std::string NetworkCard::NicAddrToStr(const NicAddress& nic) {
  std::string type;
  if (nic.nic_type != NICADDRTYPE_STANDARD) {
    type = nic.TypeToStr();
  } else {
    type = nic.ip.type == IpAddrType_V4 ? "TCP/IPv4" : nic.ip.type == IpAddrType_V6 ? "TCP/IPv6" : "TCP/Unknown";
  }
  return nic.name + "<ip: " + AddrText(nic.ip) + "; metric: " + std::to_string(nic.metric) +
         "; scope_id: " + std::to_string(static_cast<int32_t>(nic.scope)) + "; type: " + type + ">";
}

std::string NetworkCard::AddrText(const IpAddr& addr) {
  if (!addr.IsValid()) return "UnknownAddrType";
  return SocketTk::IpAddrToStr(addr);
}

uint32_t NetworkCard::count_set_bits(uint32_t mask) { return static_cast<uint32_t>(__builtin_popcount(mask)); }

uint32_t NetworkCard::count_set_bits_v6(const in6_addr* mask) {
  uint32_t n = 0;
  for (uint8_t b : mask->s6_addr) n += static_cast<uint32_t>(__builtin_popcount(b));
  return n;
}

namespace {

std::string ProtocolText(uint32_t protocol) {
  switch (protocol) {
    case 0: return "tcp";
    case 1: return "ib";
    case 2: return "roce";
  }
  return "unknown";
}

bool ParseV4(const std::string& text, uint32_t* host_order) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *host_order = ntohl(a.s_addr);
  return true;
}

}  // namespace

bool NetworkCard::MatchRDMACapability(std::list<NicAddress>& nics, const std::unordered_set<std::string>& ips) {
  RdmaQueries& rdma = RdmaQueries::Get();
  std::list<NicAddress> pending;
  for (NicAddress& nic : nics) {
    if (nic.ip.type != IpAddrType_V4) continue;
    int link = 0;
    std::string err;
    if (!rdma.QueryLinkLayer(nic.ip, &link, &err)) {
      ZLOG_WARN(LogTopic::General, "Interface is not RDMA-capable err={}", err);
      continue;
    }
    if (link == 0) continue;
    SetNicProtocol(nic, static_cast<uint32_t>(link));
    const std::string text = AddrText(nic.ip);
    ZLOG_INFO(LogTopic::General, "name={} ip={} protocol={}", nic.name, text, ProtocolText(NicProtocolOf(nic)));
    if (ips.count(text) == 0) continue;
    NicAddress twin = nic;
    twin.nic_type = NICADDRTYPE_RDMA;
    pending.push_back(twin);
  }
  const bool any = !pending.empty();
  nics.splice(nics.end(), pending);
  return any;
}

std::list<NicAddress> NetworkCard::nic_list_ipv4_only(const std::list<NicAddress>& nics) {
  std::list<NicAddress> out;
  for (const NicAddress& n : nics)
    if (n.ip.type == IpAddrType_V4) out.push_back(n);
  return out;
}

std::list<uint32_t> NetworkCard::scope_id_list(const std::list<NicAddress>& nics) {
  std::list<uint32_t> out;
  for (const NicAddress& n : nics)
    if (n.ip.type == IpAddrType_V6) out.push_back(n.scope);
  return out;
}

bool NetworkCard::SupportsRDMA(const std::list<NicAddress>* nics) {
  return nics != nullptr && NicListSupportsRdma(*nics);
}

bool NetworkCard::SupportedCapabilities(const std::list<NicAddress>* nics, NicListCapabilities* caps) {
  const bool rdma = SupportsRDMA(nics);
  if (caps != nullptr) caps->rdma = rdma;
  return rdma;
}

uint8_t NetworkCard::CountMatchingBits(const std::string& a, const std::string& b) {
  uint32_t x, y;
  if (!ParseV4(a, &x) || !ParseV4(b, &y)) return 0;
  const uint32_t diff = x ^ y;
  return diff == 0 ? 32 : static_cast<uint8_t>(__builtin_clz(diff));
}

uint32_t NetworkCard::ipToBinary(const std::string& text) {
  uint32_t v = 0;
  return ParseV4(text, &v) ? v : 0;
}

std::string NetworkCard::NicTypeToStr(NicAddrType type) {
  NicAddress n;
  n.nic_type = type;
  return n.TypeToStr();
}

std::string NetworkCard::NicAddrToStrSimple(const NicAddress& nic, bool show_state, bool show_protocol) {
  std::string type;
  if (nic.nic_type != NICADDRTYPE_STANDARD) {
    type = nic.TypeToStr();
  } else {
    type = nic.ip.type == IpAddrType_V4 ? "TCP/IPv4" : nic.ip.type == IpAddrType_V6 ? "TCP/IPv6" : "TCP/Unknown";
  }
  std::string out = nic.name + "<" + AddrText(nic.ip) + " " + type;
  if (show_state) out += NicStateOf(nic) == 0 ? " UP" : " DOWN";
  if (show_protocol) {
    const uint32_t p = NicProtocolOf(nic);
    out += " ";
    out += p == 0 ? "eth" : p == 1 ? "ib" : p == 2 ? "roce" : std::to_string(static_cast<int32_t>(p));
  }
  return out + ">";
}
