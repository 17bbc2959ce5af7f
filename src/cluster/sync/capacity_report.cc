#include "cluster/sync/capacity_report.h"

#include "cluster/sync/capacity_msgs.h"
#include "common/logger.h"
#include "net/message/plain_resp_msgs.h"

void CapacityReport::publishOsdCapacities(MgrRequester& mgr) {
  ZLOG_DBG(LogTopic::States, "Publishing osd capacity infos");
  if (mgr.MasterMgrText().empty()) {
    ZLOG_WARN(LogTopic::States, "Failed to reference master mgr");
    return;
  }
  const std::list<OsdInfo> infos = env_.osd_infos ? env_.osd_infos() : std::list<OsdInfo>();
  SetOsdInfoMsg req(SetOsdInfoMsg::kSenderOss, &infos);
  auto answer = mgr.Call<SetOsdInfoRespMsg>(req);
  if (!answer) {
    if (!push_failure_logged_) ZLOG_WARN(LogTopic::States, "Failed to push osd free space info to mgr");
    push_failure_logged_ = true;
    return;
  }
  push_failure_logged_ = false;
  if (answer->value != 0) {
    ZLOG_WARN(LogTopic::States, "Mgr can't accept osd free space info msg");
    return;
  }
  if (pools_refresh_pending_) {
    forceMgrPoolsRefresh();
    pools_refresh_pending_ = false;
  }
}

void CapacityReport::forceMgrPoolsRefresh() {
  MgrCall call = env_.send_pools_refresh ? env_.send_pools_refresh() : MgrCall::NoMgr;
  if (call == MgrCall::NoMgr) {
    ZLOG_WARN(LogTopic::General, "Failed to reference master mgr");
    return;
  }
  if (call != MgrCall::Ok) ZLOG_WARN(LogTopic::General, "Mgr node can't accept refresh request");
}
