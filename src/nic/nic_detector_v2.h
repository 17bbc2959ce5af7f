// The NIC detector: for now only its walk over a node store that runs the
// low-priority expiry of every pool. Stateless; any thread.
#pragma once

#include <cstdint>

class NodeStoreServers;

class NicDetectorV2 {
 public:
  // ExpireLowPriorityStreams() on both pools of every node of `store` but
  // the local node; the sum of the connections marked.
  static uint32_t ExpireLowPriorityStreamsByRole(NodeStoreServers* store);
};
