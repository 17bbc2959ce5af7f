// The start-up reservations at the master mgr: this node's id (when its id
// file gave none) and each osd's id. Each is asked until the mgr answers, the
// delays growing by the retry table, and given up only when no master mgr is
// known or the daemon is told to stop; the warning of a failed attempt is
// logged once per process for each kind. Main thread, at start-up (and the
// hot-plug of an osd directory later).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cluster/sync/mgr_link.h"

class Node;

struct MgrRetry {
  // The master mgr, looked up again when none is known; null: none.
  std::function<std::shared_ptr<Node>()> master_mgr;
  // Whether the daemon was told to stop.
  std::function<bool()> terminating;
  // Waits up to `ms`; true when the daemon was told to stop meanwhile.
  std::function<bool(int ms)> wait;
};

// `reserve` sends the request; on Ok it has set the granted id (0: refused).
// True with the granted id in *node_id; false, *node_id untouched, when no
// mgr answered.
bool ReserveNodeAtMgr(const MgrRetry& retry, const std::function<MgrCall(uint32_t* granted)>& reserve,
                      uint32_t* node_id);
// The request carries the capacity of `osd_dir`'s file system; false without
// asking when it cannot be read. *new_id: the granted id, 0 for none.
bool ReserveOsdAtMgr(const MgrRetry& retry, const std::string& osd_dir,
                     const std::function<MgrCall(uint64_t capacity, uint16_t* granted)>& reserve,
                     uint16_t* new_id);
