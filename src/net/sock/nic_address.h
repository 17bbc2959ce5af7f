// The part of a network-interface record that sockets need: address, kind,
// state, scope (the interface index used as IPv6 scope id) and name. The NIC
// detection subsystem owns the full record; sockets only copy these.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/ip_addr.h"
#include "common/time.h"

enum NicAddrType : uint32_t {
  NICADDRTYPE_STANDARD = 0,  // "tcp"
  NICADDRTYPE_RDMA = 1,  // "rdma"
  NICADDRTYPE_NAMED = 2,  // "named": a local named socket
};

struct NicAddress {
  std::string name;
  IpAddr ip;
  NicAddrType nic_type = NICADDRTYPE_STANDARD;
  uint32_t state = 0;  // 0 up, 1 down
  uint32_t link_layer = 0;  // 0 Ethernet, 1 InfiniBand, 2 RoCE
  uint32_t mark = 0;  // a per-address mark, shown in logs
  uint32_t scope = 0;  // the interface index (the IPv6 scope of the NIC)
  // Preference within a list: the position in the IP white list, or the
  // order the start-up gave; smaller ranks first.
  int32_t rank = 0;
  int32_t metric = 0;
  uint8_t prefix_len = 0;  // set bits of the interface's netmask
  // When the record was made, in signed milliseconds of the coarse
  // monotonic clock; a copy keeps it. The low-priority expiry compares it
  // with the pools' clock.
  int64_t stamp_ms = CoarseNowMs();

  std::string TypeToStr() const {
    switch (nic_type) {
      case NICADDRTYPE_STANDARD: return "tcp";
      case NICADDRTYPE_RDMA: return "rdma";
      case NICADDRTYPE_NAMED: return "named";
    }
    return "unknown";
  }
};

// IPv6 scope ids (interface indexes) that a NIC list offers, in list order:
// the IPv6 NICs with a non-zero scope, each index once.
inline std::vector<int> NicScopeIdList(const std::list<NicAddress>& nics) {
  std::vector<int> out;
  for (const auto& n : nics) {
    if (n.ip.type != IpAddrType_V6 || n.scope == 0) continue;
    int s = static_cast<int>(n.scope);
    bool seen = false;
    for (int x : out) seen = seen || x == s;
    if (!seen) out.push_back(s);
  }
  return out;
}

// Whether any NIC of the list is RDMA-capable.
inline bool NicListSupportsRdma(const std::list<NicAddress>& nics) {
  for (const auto& n : nics)
    if (n.nic_type == NICADDRTYPE_RDMA) return true;
  return false;
}
