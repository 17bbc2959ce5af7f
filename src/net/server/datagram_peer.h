// The view of a cluster node that datagram sending needs: identity, UDP
// port, addresses, feature bits and version. The node record implements it;
// a sender borrows the peers for the duration of one send, and every member
// takes the node's own locks, so none is called under a server lock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "net/sock/nic_address.h"
#include "net/sock/node_type.h"

class DatagramPeer {
 public:
  virtual ~DatagramPeer() = default;
  virtual uint32_t NumId() const = 0;
  virtual NodeType GetNodeType() const = 0;
  virtual std::string GetName() const = 0;
  virtual uint16_t PortUdp() const = 0;
  // A copy of the node's NIC list, in its order.
  virtual std::list<NicAddress> NicList() const = 0;
  virtual bool HasFeature(unsigned bit) const = 0;
  virtual std::string VersionText() const = 0;
};

using DatagramPeers = std::vector<std::shared_ptr<DatagramPeer>>;
