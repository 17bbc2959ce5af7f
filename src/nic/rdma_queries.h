// The RDMA device queries the NIC inventory and the detector ask: whether the
// host has any RDMA device, the link layer of the device that owns an
// address, and whether that device's port is active. The default instance
// asks the RDMA sockets (a socket bound to the address reaches the device
// that owns it); tests lend their own through the process registry to script
// devices, before the first query, and keep it alive while queries may run.
#pragma once

#include <string>

#include "common/ip_addr.h"

class RdmaQueries {
 public:
  virtual ~RdmaQueries() = default;
  virtual bool DevicesExist() = 0;
  // The link layer of the device bound to `addr` (port 0): 0 no device,
  // 1 InfiniBand, 2 Ethernet (RoCE). False with `err` when no RDMA socket
  // can be made or bound there.
  virtual bool QueryLinkLayer(const IpAddr& addr, int* link_layer, std::string* err) = 0;
  // Whether the port of the device bound to `addr` is active; false with
  // `err` when no RDMA socket can be made or bound there.
  virtual bool QueryPortActive(const IpAddr& addr, bool* active, std::string* err) = 0;

  // The one lent in ProcessRegistry::rdma_queries; the RDMA sockets' one
  // when none.
  static RdmaQueries& Get();
};
