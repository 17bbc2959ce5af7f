// Stands in for the cluster node record, which the sessions know only by a
// forward declaration and reach through the SessionEnv hooks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "storage/chunk/session_env.h"

class Node {
 public:
  explicit Node(uint32_t id) : id(id) {}
  uint32_t id;
};

// A node store of storage servers and the hooks that read it.
struct FakeNodes {
  std::map<uint32_t, std::shared_ptr<Node>> nodes;

  std::shared_ptr<Node> Add(uint32_t id) { return nodes[id & 0xffff] = std::make_shared<Node>(id); }
  void Install(SessionEnv& env) {
    env.ref_oss_node = [this](uint32_t id) -> std::shared_ptr<Node> {
      auto it = nodes.find(id);
      return it == nodes.end() ? nullptr : it->second;
    };
    env.node_num_id = [](const Node& n) { return n.id; };
  }
};
