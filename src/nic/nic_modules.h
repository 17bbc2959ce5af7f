// The daemon's two NIC threads, made together for one node: the detector
// (eight probe workers) and the reporter of this node's NICs to the master
// mgr. The application makes them once, on the main thread, owns them and
// starts and stops them with its other modules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class AbstractApp;
class NicDetectorV2;
class NicReporter;
class Node;

struct NicModules {
  // The detector's and the reporter's periods in milliseconds; 0 keeps the
  // module's default.
  struct Periods {
    uint32_t local_ms = 0, pool_ms = 0, tick_ms = 0, report_ms = 0, settle_ms = 0;
  };
  std::unique_ptr<NicDetectorV2> detector;
  std::unique_ptr<NicReporter> reporter;
};

// Both threads of node `node_id` of `node_type`, run under `app`; the
// reporter asks `master()` for the mgr at each turn.
NicModules MakeNicModules(AbstractApp* app, uint32_t node_type, uint32_t node_id,
                          std::function<std::shared_ptr<Node>()> master, const NicModules::Periods& p);
