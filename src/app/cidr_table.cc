#include "app/cidr_table.h"

#include <algorithm>
#include <cstring>

#include "common/socket_tk.h"
#include "common/string_tk.h"

namespace {

bool PrefixMatches(const uint8_t* a, const uint8_t* b, unsigned prefix) {
  unsigned full = prefix / 8;
  if (memcmp(a, b, full) != 0) return false;
  unsigned rest = prefix % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

bool SubnetMatches(const CidrSubnet& s, const IpAddr& addr) {
  IpAddr a = addr;
  if (a.type != IpAddrType_V4 && a.type != IpAddrType_V6) {
    a = IpAddr();
    a.type = IpAddrType_V4;
  }
  IpAddr v4 = a.Unmapped();
  if (v4.type != a.type) {
    // A mapped peer matches an IPv6 subnet by its whole address.
    if (s.addr.type != IpAddrType_V4) return PrefixMatches(a.addr, s.addr.addr, std::min(s.prefix, 128u));
    a = v4;
  }
  if (a.type != s.addr.type) return false;
  unsigned max = a.type == IpAddrType_V4 ? 32 : 128;
  return PrefixMatches(a.addr, s.addr.addr, std::min(s.prefix, max));
}

bool IsLoopback(const IpAddr& a) {
  static const uint8_t kV6Loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a.type == IpAddrType_V4) return a.addr[0] == 127;
  if (a.type == IpAddrType_V6) return memcmp(a.addr, kV6Loop, 16) == 0;
  return false;
}

}  // namespace

void CidrTable::Load(const PlaneMap& planes) {
  for (const auto& [name, texts] : planes) {
    std::vector<CidrSubnet> subnets;
    for (const std::string& text : {texts.first, texts.second}) {
      if (text.empty()) continue;
      std::vector<std::string> parts;
      StringTk::explode(text, '/', &parts);
      if (parts.size() != 2) continue;
      CidrSubnet s;
      if (!SocketTk::IpstrToAddr(parts[0], &s.addr)) continue;
      s.prefix = StringTk::StrToUInt(parts[1].c_str());
      subnets.push_back(s);
    }
    subnets_[name] = std::move(subnets);
    if (ids_.count(name) == 0) {
      ids_[name] = static_cast<int>(names_.size());
      names_.push_back(name);
    }
  }
}

int CidrTable::ToId(const std::string& cidr) const {
  auto it = ids_.find(cidr);
  return it == ids_.end() ? -1 : it->second;
}

std::string CidrTable::IdToName(int id) const {
  if (id < 0 || id >= static_cast<int>(names_.size())) return {};
  return names_[static_cast<size_t>(id)];
}

std::string CidrTable::QueryByIp(const IpAddr& addr) const {
  for (const auto& [name, subnets] : subnets_) {
    if (subnets.empty() || IsLoopback(addr)) return name;
    for (const CidrSubnet& s : subnets)
      if (SubnetMatches(s, addr)) return name;
  }
  return {};
}
