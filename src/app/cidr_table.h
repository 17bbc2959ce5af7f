// The configured networks (cidrs) of the cluster: their ids, in name order,
// and the lookup of the cidr an address belongs to. Owned by the App, filled
// once on the main thread during start-up (Load) and only read afterwards, so
// readers on any thread need no lock.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ip_addr.h"

// One configured network: its subnets (address and prefix length).
struct CidrSubnet {
  IpAddr addr;
  unsigned prefix = 0;
};

class CidrTable {
 public:
  // Each network's name with its IPv4 and IPv6 subnet texts ("addr/prefix";
  // empty when not configured), as the cidr file gives them. A text that is
  // not a valid subnet is left out; the network keeps its id.
  using PlaneMap = std::map<std::string, std::pair<std::string, std::string>>;

  void Load(const PlaneMap& planes);

  int Count() const { return static_cast<int>(names_.size()); }
  // -1 for a name that is not configured.
  int ToId(const std::string& cidr) const;
  // Empty for an id out of range.
  std::string IdToName(int id) const;
  bool Contains(const std::string& cidr) const { return ids_.count(cidr) != 0; }
  // The first network (in name order) that holds the address; a loopback
  // address, or a network without subnets, takes the first network it meets.
  // Empty when no network matches.
  std::string QueryByIp(const IpAddr& addr) const;

 private:
  std::map<std::string, std::vector<CidrSubnet>> subnets_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, int> ids_;
};
