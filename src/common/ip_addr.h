// The daemon's network address record: 16 address bytes in network byte order
// (an IPv4 address in the first 4), the family, and the IPv6 scope id. A
// default-constructed record holds no usable address. Plain value.
#pragma once

#include <cstdint>
#include <cstring>

enum IpAddrType : uint32_t {
  IpAddrType_V4 = 0,
  IpAddrType_V6 = 1,
  IpAddrType_None = 2,
};

struct IpAddr {
  uint8_t addr[16] = {};
  IpAddrType type = IpAddrType_None;
  int64_t scope_id = -1;

  bool IsValid() const { return type == IpAddrType_V4 || type == IpAddrType_V6; }
  bool operator==(const IpAddr& o) const {
    return type == o.type && scope_id == o.scope_id && memcmp(addr, o.addr, sizeof(addr)) == 0;
  }
  bool operator<(const IpAddr& o) const {
    if (type != o.type) return type < o.type;
    int c = memcmp(addr, o.addr, sizeof(addr));
    if (c != 0) return c < 0;
    return scope_id < o.scope_id;
  }

  // An IPv4-mapped IPv6 address as the IPv4 address it holds; any other as it
  // is. A dual-stack socket reports IPv4 peers in the mapped form.
  IpAddr Unmapped() const {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (type != IpAddrType_V6 || memcmp(addr, kMapped, sizeof(kMapped)) != 0) return *this;
    IpAddr v4;
    v4.type = IpAddrType_V4;
    memcpy(v4.addr, addr + 12, 4);
    return v4;
  }
  // Unmapped and without the IPv6 scope: the form in which peers compare.
  IpAddr Plain() const {
    IpAddr a = Unmapped();
    a.scope_id = -1;
    return a;
  }
};
