// The capacity report of the local osds to the master mgr (coresync task
// 10): a SetOsdInfoMsg from a copy of the osd store's figures; after the
// first report the mgr accepts, one request to refresh its capacity pools.
// Used by the coresync thread only (the flags are its own).
#pragma once

#include <functional>
#include <list>

#include "cluster/sync/mgr_link.h"
#include "cluster/sync/mgr_requester.h"
#include "storage/osd/osd_info.h"

class CapacityReport {
 public:
  struct Env {
    // A copy of the osd store's list, taken under the list's lock.
    std::function<std::list<OsdInfo>()> osd_infos;
    // One RefreshCapacityPoolsMsg to the master mgr over UDP, resent until
    // acknowledged (4 sends, 1000 ms each).
    std::function<MgrCall()> send_pools_refresh;
  };
  explicit CapacityReport(Env env) : env_(std::move(env)) {}

  void publishOsdCapacities(MgrRequester& mgr);
  void forceMgrPoolsRefresh();

  bool pools_refresh_pending() const { return pools_refresh_pending_; }
  bool push_failure_logged() const { return push_failure_logged_; }

 private:
  Env env_;
  // Guards the once-only warning of a run of failed sends.
  bool push_failure_logged_ = false;
  bool pools_refresh_pending_ = true;
};
