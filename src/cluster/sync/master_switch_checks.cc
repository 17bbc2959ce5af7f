// The checks that lift the switch flags of local masters after a master
// switch: the mgr confirms the osds that are real masters now; an osd it
// does not confirm keeps its flag until its block request is 30 s old.
#include <algorithm>

#include "cluster/sync/capacity_msgs.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/mgr_requester.h"
#include "common/logger.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "nodes/switch_oss_master_job.h"

std::list<uint16_t> CoreSync::CheckIsRealMaster(MgrRequester* mgr, SwitchOssMasterJob* job,
                                                std::list<uint16_t>& osds, bool ec) {
  if (mgr == nullptr || mgr->MasterMgrText().empty()) {
    ZLOG_WARN(LogTopic::General, "Failed to ref master mgr");
    return {};
  }
  std::list<uint16_t> manual;
  if (job != nullptr) {
    for (uint16_t osd : osds)
      if (job->BlockFlag(osd)) manual.push_back(osd);
  }
  GetRealMirrorGroupsMsg req(GetRealMirrorGroupsMsg::kSenderOss, &osds, ec, &manual);
  auto answer = mgr->Call<GetRealMirrorGroupsRespMsg>(req);
  if (!answer) {
    ZLOG_WARN(LogTopic::General, "Failed to rpc with mgr to check real master");
    return {};
  }
  return answer->groupIds.get();
}

void CoreSync::CheckAndClearSwitchInProgress(MgrRequester* mgr, SwitchOssMasterJob* job,
                                             const std::function<void(uint16_t osd, bool ec)>& clear,
                                             std::list<uint16_t>& osds, bool ec) {
  if (osds.empty()) return;
  const std::list<uint16_t> confirmed = CheckIsRealMaster(mgr, job, osds, ec);
  for (uint16_t osd : osds) {
    bool lift = std::find(confirmed.begin(), confirmed.end(), osd) != confirmed.end();
    if (!lift && job != nullptr) lift = job->BlockElapsedMs(osd) > kSwitchBlockLimitMs;
    if (lift && clear) clear(osd, ec);
  }
}
