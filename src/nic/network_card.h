// The NIC inventory of this host and what the start-up asks of NIC lists:
// the interface addresses found at start with their RDMA records, the order
// in which NIC lists are kept, their log forms, the RDMA and IPv4-only views
// of a list, the test for several local addresses in one client network and
// the prefix arithmetic of IPv4 addresses. Static functions without state;
// any thread (the enumeration runs once, on the main thread, at start-up).
#pragma once

#include <ifaddrs.h>
#include <netinet/in.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_set>

#include "net/sock/nic_address.h"

// What a NIC list offers; `rdma` when it holds an RDMA record.
struct NicListCapabilities {
  bool rdma = false;
};

class NetworkCard {
 public:
  // The kernel's index of an interface name, 0 when it knows none.
  using IndexOf = std::function<uint32_t(const char* name)>;
  // The client network that holds an address, "" for none.
  using CidrOf = std::function<std::string(const IpAddr& addr)>;

  // The order of NIC lists: RDMA NICs first, then the smaller rank, then
  // for different families the preferred one, then the greater address
  // (IPv4 as a number, IPv6 bytewise).
  struct NicAddrComp {
    explicit NicAddrComp(bool prefer_ipv6) : prefer_ipv6(prefer_ipv6) {}
    bool operator()(const NicAddress& a, const NicAddress& b) const;
    bool prefer_ipv6;
  };

  // Appends one record per IPv4 and IPv6 address of every interface but
  // loopback, in the kernel's order; then, when the host has an RDMA device
  // (RdmaQueries), the RDMA records of the enabled addresses. The result of
  // the enumeration.
  static bool FindAllNics(std::list<NicAddress>& nics, const YAML::Node& yaml_cfg, bool up_only);
  // The RDMA half of FindAllNics, over the records `nics` holds: the device
  // check, its log line and, with a device, the RDMA matching.
  static void FindRdmaNics(std::list<NicAddress>& nics, const YAML::Node& yaml_cfg);
  // getifaddrs and AppendIfAddrs; false (list unchanged) when the interface
  // addresses cannot be read.
  static bool FindAllStandardNics(std::list<NicAddress>& nics, bool up_only);
  // The walk of an interface address list as getifaddrs returns it.
  static void AppendIfAddrs(const ifaddrs* head, std::list<NicAddress>& nics, bool up_only,
                            const IndexOf& index_of);
  // The dotted IPv4 texts under "network" / "enable_rdma_ips"; a document
  // of another shape ends the reading silently.
  static void InitEnableRdmaIpSet(const YAML::Node& yaml_cfg, std::unordered_set<std::string>& ips);
  // Sets the link protocol of every RDMA-capable IPv4 record and appends an
  // RDMA twin, after all records, for each one whose dotted address is in
  // `ips`; true when a twin was appended.
  static bool MatchRDMACapability(std::list<NicAddress>& nics, const std::unordered_set<std::string>& ips);
  // Copies of the IPv4 records, in list order.
  static std::list<NicAddress> nic_list_ipv4_only(const std::list<NicAddress>& nics);
  // The scope of every IPv6 record, in list order, duplicates included.
  static std::list<uint32_t> scope_id_list(const std::list<NicAddress>& nics);
  static bool SupportsRDMA(const std::list<NicAddress>* nics);
  static bool SupportedCapabilities(const std::list<NicAddress>* nics, NicListCapabilities* caps);
  // Leading bits in which two dotted IPv4 addresses agree (0 to 32); 0 when
  // either text is not a dotted IPv4 address, so such a text lies in no
  // subnet but the whole address space.
  static uint8_t CountMatchingBits(const std::string& a, const std::string& b);
  // A dotted IPv4 address in host byte order; 0 for any other text.
  static uint32_t ipToBinary(const std::string& text);
  // Whether two local IPv4 TCP addresses lie in one client network (a sync
  // address equal to a local one of its network does not count). A null
  // list is skipped.
  static bool MutiIpInSameCidr(const std::list<NicAddress>* local_nics, const std::list<NicAddress>* sync_nics,
                               const CidrOf& cidr_of);
  // INFO "Nics details for {}" and one "addr={}" line per NIC.
  static void PrintNicInfo(const std::list<NicAddress>& nics, const std::string& title);
  // name<ip: A; metric: M; scope_id: S; type: T>
  static std::string NicAddrToStr(const NicAddress& nic);
  // "tcp", "rdma", "named", else "unknown".
  static std::string NicTypeToStr(NicAddrType type);
  // name<A T[ UP|DOWN][ eth|ib|roce|N]>, T "TCP/IPv4", "TCP/IPv6",
  // "TCP/Unknown" for TCP records, else the type text.
  static std::string NicAddrToStrSimple(const NicAddress& nic, bool show_state, bool show_protocol);
  // Dotted IPv4, IPv6 text (an IPv4-mapped one dotted), "UnknownAddrType"
  // for another family.
  static std::string AddrText(const IpAddr& addr);
  static uint32_t count_set_bits(uint32_t mask);
  static uint32_t count_set_bits_v6(const in6_addr* mask);
};
