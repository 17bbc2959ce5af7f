// The part of a network-interface record that sockets need: address, kind,
// state, scope (the interface index used as IPv6 scope id) and name. The NIC
// detection subsystem owns the full record; sockets only copy these.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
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

// A record is copied field by field with its address copied by family (an
// IPv4 one keeps its 4 bytes and no scope, an IPv6 one all 16 and its scope,
// any other becomes IPv4 0.0.0.0), so no stale bytes of another family ride
// along; the state fields are read atomically, as the detector may be
// changing them. The unreachable marks live in the peer list that holds the
// record (PeerNicList), keyed by the record's address, so a copy never takes
// them along.
struct NicAddress {
  static constexpr uint32_t kNoScope = 0xFFFFFFFF;

  NicAddress() { ip.type = IpAddrType_V4; }
  NicAddress(const NicAddress& o) { CopyFrom(o); }
  NicAddress& operator=(const NicAddress& o) {
    if (this != &o) CopyFrom(o);
    return *this;
  }

  std::string name;
  IpAddr ip;
  NicAddrType nic_type = NICADDRTYPE_STANDARD;
  uint32_t state = 0;  // 0 up, 1 down
  uint32_t link_layer = 0;  // 0 Ethernet, 1 InfiniBand, 2 RoCE
  uint32_t mark = 0;  // a per-address mark, shown in logs
  // The interface index (the IPv6 scope of the NIC); kNoScope when absent,
  // as in records decoded from messages.
  uint32_t scope = kNoScope;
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
  // "(ip=.. type=.. state=up|down scope=.. mark=.. metric=..)".
  std::string ToStr() const;

 private:
  void CopyFrom(const NicAddress& o) {
    name = o.name;
    ip = IpAddr();
    if (o.ip.type == IpAddrType_V6) {
      ip.type = IpAddrType_V6;
      std::memcpy(ip.addr, o.ip.addr, 16);
      ip.scope_id = o.ip.scope_id;
    } else {
      ip.type = IpAddrType_V4;
      if (o.ip.type == IpAddrType_V4) std::memcpy(ip.addr, o.ip.addr, 4);
    }
    nic_type = o.nic_type;
    state = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(o.state)).load(std::memory_order_relaxed);
    link_layer = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(o.link_layer)).load(std::memory_order_relaxed);
    mark = o.mark;
    scope = o.scope;
    rank = o.rank;
    metric = o.metric;
    prefix_len = o.prefix_len;
    stamp_ms = std::atomic_ref<int64_t>(const_cast<int64_t&>(o.stamp_ms)).load(std::memory_order_relaxed);
  }
};

// IPv6 scope ids (interface indexes) that a NIC list offers, in list order:
// the IPv6 NICs with a scope (neither 0 nor none), each index once: the
// sockets try each as the scope of a link-local peer, so one index is one try.
inline std::vector<int> NicScopeIdList(const std::list<NicAddress>& nics) {
  std::vector<int> out;
  for (const auto& n : nics) {
    if (n.ip.type != IpAddrType_V6 || n.scope == 0 || n.scope == NicAddress::kNoScope) continue;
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
