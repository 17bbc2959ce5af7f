// NIC records for node and pool tests.
#pragma once

#include <arpa/inet.h>

#include <string>

#include "net/sock/nic_address.h"

inline NicAddress TestNic(const char* ip, NicAddrType t = NICADDRTYPE_STANDARD, uint32_t state = 0,
                          const char* name = "eth0") {
  NicAddress n;
  n.name = name;
  n.nic_type = t;
  n.state = state;
  n.ip.type = std::string(ip).find(':') != std::string::npos ? IpAddrType_V6 : IpAddrType_V4;
  inet_pton(n.ip.type == IpAddrType_V6 ? AF_INET6 : AF_INET, ip, n.ip.addr);
  return n;
}
