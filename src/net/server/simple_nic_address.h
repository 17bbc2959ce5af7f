// An address and its NIC kind: the entries of the socket connection
// detector's error sets and of the pools' error-stream sweeps. Plain value.
#pragma once

#include <cstring>
#include <set>

#include "common/ip_addr.h"
#include "net/sock/nic_address.h"

struct SimpleNicAddress {
  IpAddr ip;
  NicAddrType nic_type = NICADDRTYPE_STANDARD;

  SimpleNicAddress() = default;
  SimpleNicAddress(const IpAddr& addr, NicAddrType t) : ip(Normalized(addr)), nic_type(t) {}
  explicit SimpleNicAddress(const NicAddress& nic) : SimpleNicAddress(nic.ip, nic.nic_type) {}

  // Keeps family and the significant bytes (an IPv6 address keeps its scope
  // id for the reader), so that set lookups compare addresses as values.
  static IpAddr Normalized(const IpAddr& a) {
    IpAddr out;
    if (a.type == IpAddrType_V6) {
      out = a;
      return out;
    }
    out.type = IpAddrType_V4;
    out.scope_id = -1;
    if (a.type == IpAddrType_V4) std::memcpy(out.addr, a.addr, 4);
    return out;
  }
};

// Address first (family and bytes; the scope id does not take part), then
// NIC kind.
struct SimpleNicAddressComparator {
  bool operator()(const SimpleNicAddress& a, const SimpleNicAddress& b) const {
    if (a.ip.type != b.ip.type) return a.ip.type < b.ip.type;
    int c = std::memcmp(a.ip.addr, b.ip.addr, sizeof(a.ip.addr));
    if (c != 0) return c < 0;
    return a.nic_type < b.nic_type;
  }
};

using SimpleNicAddressSet = std::set<SimpleNicAddress, SimpleNicAddressComparator>;
