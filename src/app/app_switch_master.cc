// The coresync pass's capacity report, made by the sync subsystem on the
// coresync thread, its only user.
#include "app/app.h"
#include "cluster/sync/capacity_report.h"
#include "cluster/sync/switch_master_bindings.h"
#include "net/server/udp_server.h"

void App::publishOsdCapacities() {
  if (mgr_requester_ == nullptr) return;
  if (!capacity_report_)
    capacity_report_ = MakeLiveCapacityReport(
        osd_store_.get(), [this] { return RefMasterMgr(0); }, udp_server_.get());
  capacity_report_->publishOsdCapacities(*mgr_requester_);
}

SwitchOssMasterJob* App::switch_master_job() { return switch_master_job_.get(); }
