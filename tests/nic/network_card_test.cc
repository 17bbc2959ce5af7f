// The NIC inventory over interface address lists built in the test (the
// shape getifaddrs returns), the order of NIC lists, the RDMA address set
// from YAML, the several-addresses-in-one-network test and the log form.
#include "nic/network_card.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "common/process_registry.h"
#include "common/socket_tk.h"
#include "net/server/peer_nic_list.h"
#include "nic/rdma_queries.h"
#include "support/log_capture.h"

namespace {

// One entry of a fake interface address list.
struct IfEntry {
  std::string name;
  int family;  // AF_INET, AF_INET6, AF_PACKET, or -1 for no address
  std::string addr;  // address text
  std::string mask;  // netmask text
  unsigned flags;
};

// Owns the ifaddrs chain and the socket addresses it points to.
class FakeIfAddrs {
 public:
  explicit FakeIfAddrs(const std::vector<IfEntry>& entries) {
    nodes_.resize(entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
      const IfEntry& e = entries[i];
      ifaddrs& n = nodes_[i];
      names_.push_back(e.name);
      n.ifa_name = names_.back().data();
      n.ifa_flags = e.flags;
      n.ifa_next = i + 1 < entries.size() ? &nodes_[i + 1] : nullptr;
      if (e.family == AF_INET) {
        n.ifa_addr = V4(e.addr);
        n.ifa_netmask = V4(e.mask);
      } else if (e.family == AF_INET6) {
        n.ifa_addr = V6(e.addr);
        n.ifa_netmask = V6(e.mask);
      } else if (e.family == AF_PACKET) {
        auto& ll = packets_.emplace_back();
        ll.sll_family = AF_PACKET;
        n.ifa_addr = reinterpret_cast<sockaddr*>(&ll);
      }
    }
  }
  const ifaddrs* head() const { return nodes_.empty() ? nullptr : &nodes_[0]; }

 private:
  sockaddr* V4(const std::string& text) {
    auto& a = v4_.emplace_back();
    a.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &a.sin_addr), 1) << text;
    return reinterpret_cast<sockaddr*>(&a);
  }
  sockaddr* V6(const std::string& text) {
    auto& a = v6_.emplace_back();
    a.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &a.sin6_addr), 1) << text;
    return reinterpret_cast<sockaddr*>(&a);
  }
  std::vector<ifaddrs> nodes_;
  std::deque<std::string> names_;
  std::deque<sockaddr_in> v4_;
  std::deque<sockaddr_in6> v6_;
  std::deque<sockaddr_ll> packets_;
};

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

std::string Describe(const NicAddress& n) {
  return n.name + " " + NetworkCard::AddrText(n.ip) + "/" + std::to_string(n.prefix_len) + " scope " +
         std::to_string(n.scope) + " " + n.TypeToStr();
}

NicAddress Nic(const std::string& name, const std::string& ip, int rank = 0,
               NicAddrType type = NICADDRTYPE_STANDARD) {
  NicAddress n;
  n.name = name;
  EXPECT_TRUE(SocketTk::IpstrToAddr(ip, &n.ip)) << ip;
  n.rank = rank;
  n.nic_type = type;
  return n;
}

TEST(NetworkCard, EnumerationKeepsEveryAddressButLoopbackInKernelOrder) {
  const std::string long_name = "abcdefghijklmno";  // 15 characters, the kernel's limit
  FakeIfAddrs list({
      {"lo", AF_INET, "127.0.0.1", "255.0.0.0", kUp | IFF_LOOPBACK},
      {"lo", AF_INET6, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", kUp | IFF_LOOPBACK},
      {"eth0", AF_PACKET, "", "", kUp},
      {"eth0", AF_INET, "10.1.2.3", "255.255.255.0", kUp},
      {"eth0", AF_INET6, "fd00::3", "ffff:ffff:ffff:ffff::", kUp},
      {"eth0", AF_INET6, "fe80::3", "ffff:ffff:ffff:ffff::", kUp},
      {"eth1", -1, "", "", kUp},
      {"eth1", AF_INET, "192.168.7.9", "255.255.0.0", IFF_UP},  // not running
      {long_name, AF_INET, "172.16.0.1", "255.255.255.255", kUp},
  });
  std::map<std::string, uint32_t> index = {{"eth0", 2}, {"eth1", 3}};
  auto index_of = [&](const char* name) {
    auto it = index.find(name);
    return it == index.end() ? 0u : it->second;
  };
  struct Case {
    bool up_only;
    std::vector<std::string> want;
  } cases[] = {
      {false,
       {"eth0 10.1.2.3/24 scope 2 tcp", "eth0 fd00::3/64 scope 2 tcp", "eth0 fe80::3/64 scope 2 tcp",
        "eth1 192.168.7.9/16 scope 3 tcp", long_name + " 172.16.0.1/32 scope 0 tcp"}},
      {true,
       {"eth0 10.1.2.3/24 scope 2 tcp", "eth0 fd00::3/64 scope 2 tcp", "eth0 fe80::3/64 scope 2 tcp",
        long_name + " 172.16.0.1/32 scope 0 tcp"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::list<NicAddress> nics{Nic("keep", "10.9.9.9")};
    NetworkCard::AppendIfAddrs(list.head(), nics, c.up_only, index_of);
    ASSERT_FALSE(nics.empty());
    EXPECT_EQ(nics.front().name, "keep");  // appended after what the list held
    nics.pop_front();
    std::vector<std::string> got;
    for (const auto& n : nics) got.push_back(Describe(n));
    EXPECT_EQ(got, c.want) << "up_only=" << c.up_only;
    EXPECT_EQ(log.Contains("eth1 has down"), c.up_only);
  }
}

TEST(NetworkCard, HostEnumerationHasNoLoopback) {
  std::list<NicAddress> nics;
  ASSERT_TRUE(NetworkCard::FindAllStandardNics(nics, false));
  for (const auto& n : nics) EXPECT_FALSE(SocketTk::IsLoopbackAddr(n.ip)) << Describe(n);
}

TEST(NetworkCard, NicListOrder) {
  struct Case {
    NicAddress a, b;
    bool prefer_ipv6;
    bool a_first;
  } cases[] = {
      {Nic("r", "10.0.0.1", 5, NICADDRTYPE_RDMA), Nic("t", "10.0.0.2", 0), false, true},  // RDMA first
      {Nic("t", "10.0.0.2", 0), Nic("r", "10.0.0.1", 5, NICADDRTYPE_RDMA), false, false},
      {Nic("a", "10.0.0.1", 1), Nic("b", "10.0.0.2", 2), false, true},  // smaller rank
      {Nic("a", "10.0.0.1", 0), Nic("b", "fd00::1", 0), false, true},  // IPv4 preferred
      {Nic("a", "10.0.0.1", 0), Nic("b", "fd00::1", 0), true, false},  // IPv6 preferred
      {Nic("a", "10.0.0.2", 0), Nic("b", "10.0.0.10", 0), false, false},  // greater address first
      {Nic("a", "10.0.1.0", 0), Nic("b", "10.0.0.255", 0), false, true},  // as numbers
      {Nic("a", "fd00::2", 0), Nic("b", "fd00::1", 0), true, true},  // IPv6 bytewise
      {Nic("a", "10.0.0.1", 0), Nic("b", "10.0.0.1", 0), false, false},  // equal
  };
  for (const auto& c : cases) {
    NetworkCard::NicAddrComp less(c.prefer_ipv6);
    EXPECT_EQ(less(c.a, c.b), c.a_first) << Describe(c.a) << " vs " << Describe(c.b);
  }
}

TEST(NetworkCard, RdmaAddressesFromYaml) {
  struct Case {
    const char* yaml;
    std::unordered_set<std::string> want;
  } cases[] = {
      {"network:\n  enable_rdma_ips:\n    - 10.0.0.5\n    - 10.0.0.6\n    - 10.0.0.5\n",
       {"10.0.0.5", "10.0.0.6"}},
      {"network:\n  enable_rdma_ips: 10.0.0.5\n", {}},  // a scalar, not a sequence
      {"network:\n  enable_rdma_ips:\n    a: 1\n", {}},
      {"network: 3\n", {}},
      {"other: 1\n", {}},
      {"", {}},
      {"network:\n  enable_rdma_ips:\n    - 10.0.0.5\n    - [x]\n    - 10.0.0.7\n", {"10.0.0.5"}},
  };
  for (const auto& c : cases) {
    std::unordered_set<std::string> ips;
    NetworkCard::InitEnableRdmaIpSet(YAML::Load(c.yaml), ips);
    EXPECT_EQ(ips, c.want) << c.yaml;
  }
}

TEST(NetworkCard, SeveralAddressesInOneNetwork) {
  std::map<std::string, std::string> nets = {{"10.0.0.1", "a"}, {"10.0.0.2", "a"}, {"10.1.0.1", "b"}};
  auto cidr_of = [&](const IpAddr& ip) {
    auto it = nets.find(NetworkCard::AddrText(ip));
    return it == nets.end() ? std::string() : it->second;
  };
  using L = std::list<NicAddress>;
  struct Case {
    const char* name;
    L local, sync;
    bool with_sync;
    bool want;
  } cases[] = {
      {"two in one network", {Nic("e0", "10.0.0.1"), Nic("e1", "10.0.0.2")}, {}, false, true},
      {"two networks", {Nic("e0", "10.0.0.1"), Nic("e1", "10.1.0.1")}, {}, false, false},
      {"two in no network", {Nic("e0", "192.168.0.1"), Nic("e1", "192.168.0.2")}, {}, false, true},
      {"IPv6 does not count",
       {Nic("e0", "10.0.0.1"), Nic("e1", "fd00::1"), Nic("e1", "fd00::2")},
       {},
       false,
       false},
      {"RDMA does not count",
       {Nic("e0", "10.0.0.1"), Nic("e0", "10.0.0.2", 0, NICADDRTYPE_RDMA)},
       {},
       false,
       false},
      {"sync equal to local", {Nic("e0", "10.0.0.1")}, {Nic("e0", "10.0.0.1")}, true, false},
      {"sync other address", {Nic("e0", "10.0.0.1")}, {Nic("e1", "10.0.0.2")}, true, true},
      {"sync other network", {Nic("e0", "10.0.0.1")}, {Nic("e1", "10.1.0.1")}, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NetworkCard::MutiIpInSameCidr(&c.local, c.with_sync ? &c.sync : nullptr, cidr_of), c.want)
        << c.name;
}

TEST(NetworkCard, LogForms) {
  NicAddress v4 = Nic("eth0", "10.1.2.3");
  v4.scope = 2;
  NicAddress v6 = Nic("eth0", "fd00::3");
  v6.scope = 0xFFFFFFFF;
  NicAddress rdma = Nic("ib0", "10.0.0.5", 0, NICADDRTYPE_RDMA);
  NicAddress mapped = Nic("eth2", "::ffff:10.0.0.1");
  NicAddress other = Nic("x", "10.0.0.1");
  other.ip.type = static_cast<IpAddrType>(5);
  struct Case {
    const NicAddress& nic;
    const char* want;
  } cases[] = {
      {v4, "eth0<ip: 10.1.2.3; metric: 0; scope_id: 2; type: TCP/IPv4>"},
      {v6, "eth0<ip: fd00::3; metric: 0; scope_id: -1; type: TCP/IPv6>"},
      {rdma, "ib0<ip: 10.0.0.5; metric: 0; scope_id: -1; type: rdma>"},
      {mapped, "eth2<ip: 10.0.0.1; metric: 0; scope_id: -1; type: TCP/IPv6>"},
      {other, "x<ip: UnknownAddrType; metric: 0; scope_id: -1; type: TCP/Unknown>"},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkCard::NicAddrToStr(c.nic), c.want);
  LogCapture log;
  NetworkCard::PrintNicInfo({v4, rdma}, "conn pool");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << log.Text();
  EXPECT_NE(lines[0].find("Nics details for conn pool"), std::string::npos);
  EXPECT_NE(lines[1].find("addr=eth0<ip: 10.1.2.3;"), std::string::npos);
  EXPECT_NE(lines[2].find("addr=ib0<"), std::string::npos);
}

// The record itself: what a default one holds, what a copy takes (the
// address by family, never the marks), and its own text form.
TEST(NicRecord, DefaultCopyAndText) {
  const NicAddress def;
  EXPECT_EQ(def.ip.type, IpAddrType_V4);
  EXPECT_EQ(NetworkCard::AddrText(def.ip), "0.0.0.0");
  EXPECT_EQ(def.scope, 0xFFFFFFFFu);
  EXPECT_EQ(NicStateOf(def), 0u);
  EXPECT_EQ(def.nic_type, NICADDRTYPE_STANDARD);

  // Stale bytes past an IPv4 address and a scope id on it stay behind;
  // an IPv6 address brings all 16 bytes and its scope; other families
  // become IPv4 0.0.0.0.
  NicAddress v4 = Nic("eth0", "10.1.2.3");
  std::memset(v4.ip.addr + 4, 0xAB, 12);
  v4.ip.scope_id = 7;
  NicAddress v6 = Nic("eth1", "fe80::1:2");
  v6.ip.scope_id = 3;
  NicAddress other = Nic("x", "10.0.0.9");
  other.ip.type = static_cast<IpAddrType>(5);
  const uint8_t v4_bytes[16] = {10, 1, 2, 3};
  struct Case {
    const NicAddress& from;
    IpAddrType type;
    int64_t scope_id;
    const char* text;
  } cases[] = {
      {v4, IpAddrType_V4, -1, "10.1.2.3"},
      {v6, IpAddrType_V6, 3, "fe80::1:2"},
      {other, IpAddrType_V4, -1, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NicAddress copied(c.from);
    NicAddress assigned = Nic("y", "fd00::9");
    assigned = c.from;
    for (const NicAddress* n : {&copied, &assigned}) {
      EXPECT_EQ(n->ip.type, c.type);
      EXPECT_EQ(n->ip.scope_id, c.scope_id);
      EXPECT_EQ(NetworkCard::AddrText(n->ip), c.text);
      EXPECT_EQ(n->name, c.from.name);
    }
    if (c.type == IpAddrType_V4) {
      EXPECT_EQ(std::memcmp(copied.ip.addr + 4, v4_bytes + 4, 12), 0);
    }
  }
  NicAddress self = v6;
  const NicAddress& alias = self;
  self = alias;
  EXPECT_EQ(NetworkCard::AddrText(self.ip), "fe80::1:2");

  // A copy carries the state and the other fields, and no marks: those
  // belong to the record in its peer list.
  PeerNicList peers({v4});
  NicAddress local = Nic("eth9", "10.9.9.9");
  peers.AddUnreachable(&peers.front(), &local);
  SetNicState(peers.front(), 1);
  peers.front().mark = 4;
  peers.front().metric = -2;
  NicAddress out = peers.front();
  EXPECT_EQ(NicStateOf(out), 1u);
  EXPECT_EQ(out.mark, 4u);
  EXPECT_EQ(out.metric, -2);
  EXPECT_TRUE(peers.IsUnreachable(&peers.front(), &local));
  EXPECT_FALSE(peers.IsUnreachable(&out, &local));
  EXPECT_TRUE(SameNic(out, peers.front()));

  NicAddress scoped = Nic("ib0", "fd00::5", 0, NICADDRTYPE_RDMA);
  scoped.scope = 2;
  struct Text {
    const NicAddress& nic;
    const char* want;
  } texts[] = {
      {def, "(ip=0.0.0.0 type=tcp state=up scope=4294967295 mark=0 metric=0)"},
      {out, "(ip=10.1.2.3 type=tcp state=down scope=4294967295 mark=4 metric=-2)"},
      {scoped, "(ip=fd00::5 type=rdma state=up scope=2 mark=0 metric=0)"},
      {other, "(ip=UnknownAddrType type=tcp state=up scope=4294967295 mark=0 metric=0)"},
  };
  for (const auto& t : texts) EXPECT_EQ(t.nic.ToStr(), t.want);
}

TEST(NetworkCard, SimpleForm) {
  NicAddress rdma = Nic("ib0", "10.0.0.5", 0, NICADDRTYPE_RDMA);
  SetNicProtocol(rdma, 1);
  NicAddress v6 = Nic("eth1", "fd00::1");
  SetNicState(v6, 7);  // any non-zero state is down
  SetNicProtocol(v6, 9);
  NicAddress other = Nic("x", "10.0.0.1");
  other.ip.type = static_cast<IpAddrType>(5);
  struct Case {
    const NicAddress& nic;
    bool state, protocol;
    const char* want;
  } cases[] = {
      {rdma, true, true, "ib0<10.0.0.5 rdma UP ib>"},
      {rdma, false, false, "ib0<10.0.0.5 rdma>"},
      {v6, true, true, "eth1<fd00::1 TCP/IPv6 DOWN 9>"},
      {other, false, true, "x<UnknownAddrType TCP/Unknown eth>"},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkCard::NicAddrToStrSimple(c.nic, c.state, c.protocol), c.want);
  EXPECT_EQ(NetworkCard::NicTypeToStr(NICADDRTYPE_NAMED), "named");
  EXPECT_EQ(NetworkCard::NicTypeToStr(static_cast<NicAddrType>(9)), "unknown");
}

TEST(NetworkCard, PrefixBits) {
  struct Case {
    const char *a, *b;
    int bits;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", 32},
      {"10.0.0.1", "10.0.0.129", 24},
      {"128.0.0.0", "0.0.0.0", 0},
      {"10.0.0.0", "10.0.0.1", 31},
      {"192.168.1.1", "192.168.0.1", 23},
      {"fd00::1", "fd00::1", 0},  // not IPv4: no bits agree
      {"10.0.0.1", "", 0},
      {"10.0.0", "10.0.0.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkCard::CountMatchingBits(c.a, c.b), c.bits) << c.a << " " << c.b;
  EXPECT_EQ(NetworkCard::ipToBinary("10.0.0.1"), 0x0A000001u);
  EXPECT_EQ(NetworkCard::ipToBinary("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(NetworkCard::ipToBinary("not an address"), 0u);
  EXPECT_EQ(NetworkCard::ipToBinary("::1"), 0u);
}

TEST(NetworkCard, ListViews) {
  NicAddress a = Nic("e0", "10.0.0.1"), b = Nic("e0", "fe80::1"), c = Nic("e1", "fd00::1"),
             d = Nic("e1", "fd00::2"), r = Nic("e0", "10.0.0.1", 0, NICADDRTYPE_RDMA);
  b.scope = 2;
  c.scope = 3;
  d.scope = 3;
  std::list<NicAddress> mixed{a, b, c, d};
  auto v4 = NetworkCard::nic_list_ipv4_only(mixed);
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4.front().name, "e0");
  EXPECT_TRUE(NetworkCard::nic_list_ipv4_only({b, c}).empty());
  EXPECT_EQ(NetworkCard::scope_id_list(mixed), (std::list<uint32_t>{2, 3, 3}));  // duplicates kept
  EXPECT_TRUE(NetworkCard::scope_id_list({a}).empty());

  std::list<NicAddress> with_rdma{a, r};
  NicListCapabilities caps;
  EXPECT_FALSE(NetworkCard::SupportedCapabilities(&mixed, &caps));
  EXPECT_FALSE(caps.rdma);
  EXPECT_TRUE(NetworkCard::SupportedCapabilities(&with_rdma, &caps));
  EXPECT_TRUE(caps.rdma);
  EXPECT_TRUE(NetworkCard::SupportsRDMA(&with_rdma));
  EXPECT_FALSE(NetworkCard::SupportsRDMA(nullptr));
}

// RDMA devices scripted per address: absent addresses fail to bind.
class ScriptedRdma : public RdmaQueries {
 public:
  std::map<std::string, int> links;  // address text -> link layer
  bool exist = true;
  bool DevicesExist() override { return exist; }
  bool QueryLinkLayer(const IpAddr& addr, int* link, std::string* err) override {
    auto it = links.find(SocketTk::IpAddrToStr(addr));
    if (it == links.end()) {
      *err = "cannot bind";
      return false;
    }
    *link = it->second;
    return true;
  }
  bool QueryPortActive(const IpAddr&, bool*, std::string*) override { return false; }
};

TEST(NetworkCard, RdmaMatching) {
  ScriptedRdma rdma;
  rdma.links = {{"10.0.0.1", 1}, {"10.0.0.2", 2}, {"10.0.0.3", 0}};
  ProcessRegistry::Get().rdma_queries = &rdma;
  struct Restore {
    ~Restore() { ProcessRegistry::Get().rdma_queries = nullptr; }
  } restore;

  LogCapture log;
  std::list<NicAddress> nics{Nic("ib0", "10.0.0.1"), Nic("e1", "10.0.0.2"), Nic("e2", "10.0.0.3"),
                             Nic("e3", "10.0.0.4"), Nic("ib0", "fd00::1")};
  // 10.0.0.2 is capable but not enabled; 10.0.0.4 has no device; IPv6 is never probed.
  EXPECT_TRUE(NetworkCard::MatchRDMACapability(nics, {"10.0.0.1", "10.0.0.4", "fd00::1"}));
  ASSERT_EQ(nics.size(), 6u);
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const NicAddress& n : nics)
    got.emplace_back(NetworkCard::NicAddrToStrSimple(n, false, false), NicProtocolOf(n));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint32_t>>{{"ib0<10.0.0.1 TCP/IPv4>", 1},
                                                                {"e1<10.0.0.2 TCP/IPv4>", 2},
                                                                {"e2<10.0.0.3 TCP/IPv4>", 0},
                                                                {"e3<10.0.0.4 TCP/IPv4>", 0},
                                                                {"ib0<fd00::1 TCP/IPv6>", 0},
                                                                {"ib0<10.0.0.1 rdma>", 1}}));
  EXPECT_TRUE(log.Contains("Interface is not RDMA-capable err=cannot bind"));
  EXPECT_TRUE(log.Contains("name=e1 ip=10.0.0.2 protocol=roce"));
  EXPECT_FALSE(NetworkCard::MatchRDMACapability(nics, {}));

  // The full enumeration probes only when a device exists.
  rdma.exist = false;
  std::list<NicAddress> host;
  LogCapture log2;
  EXPECT_TRUE(NetworkCard::FindAllNics(host, YAML::Node(), false));
  EXPECT_TRUE(log2.Contains("RDMA init info. rdma_device_exist=false"));
  EXPECT_FALSE(log2.Contains("not RDMA-capable"));
  for (const NicAddress& n : host) EXPECT_EQ(n.nic_type, NICADDRTYPE_STANDARD);
}

}  // namespace
