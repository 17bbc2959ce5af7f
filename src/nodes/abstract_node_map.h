// The interface of every node store, for the senders and detectors that walk
// all nodes of a store. Implementations lock themselves; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/sock/node_type.h"
#include "nodes/node.h"

struct NodePage {
  std::vector<std::shared_ptr<Node>> nodes;
  bool end = false;
};

class AbstractNodeMap {
 public:
  explicit AbstractNodeMap(NodeType type) : store_type(type) {}
  virtual bool AddNode(std::shared_ptr<Node> node) = 0;
  virtual bool AddNodeEx(std::shared_ptr<Node> node, uint32_t* out_id) = 0;
  virtual std::shared_ptr<Node> RefFirstNode() = 0;
  virtual std::shared_ptr<Node> RefNextNode(const std::shared_ptr<Node>& node) = 0;
  virtual std::vector<std::shared_ptr<Node>> RefAllNodes() = 0;
  virtual NodePage RefNodesOffset(uint32_t after, uint32_t count) = 0;
  virtual uint64_t GetSize() = 0;
  virtual std::string SocketConn(uint32_t, bool, bool) { return std::string(); }
  virtual ~AbstractNodeMap() = default;

  // The nodes in walking order: RefFirstNode, then RefNextNode.
  std::vector<std::shared_ptr<Node>> WalkNodes();

  const NodeType store_type;
};
