// A cluster node seen as a datagram destination: what the UDP servers' senders
// read of it (identity, UDP port, the NIC list of its connection pool,
// features, version). Holds the node by shared reference for one send; every
// member takes the node's own locks. Any thread.
#pragma once

#include <memory>

#include "net/server/datagram_peer.h"
#include "nodes/node.h"

class NodeDatagramPeer : public DatagramPeer {
 public:
  explicit NodeDatagramPeer(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  uint32_t NumId() const override { return node_->num_id; }
  NodeType GetNodeType() const override { return node_->type; }
  std::string GetName() const override { return node_->name; }
  uint16_t PortUdp() const override { return node_->GetPortUdp(); }
  std::list<NicAddress> NicList() const override;
  bool HasFeature(unsigned bit) const override { return node_->HasFeature(bit); }
  std::string VersionText() const override { return node_->VersionText(); }

 private:
  std::shared_ptr<Node> node_;
};
