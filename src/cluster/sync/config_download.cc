#include "cluster/sync/config_download.h"

#include "cluster/sync/mgr_requester.h"
#include "common/logger.h"
#include "net/message/config_msgs.h"

namespace ConfigTk {

bool DownloadConfigMap(MgrRequester* mgr, NodeType type, uint32_t node_id,
                       std::map<std::string, std::string>& out) {
  if (mgr == nullptr || mgr->MasterMgrText().empty()) {
    ZLOG_WARN(LogTopic::States, "Failed to reference master mgr");
    return false;
  }
  ConfigMsg req;
  req.op = ConfigMsg::kOpQuery;
  req.node_type = static_cast<int32_t>(type);
  req.node_id = node_id;
  req.header.featureFlags = ConfigRespMsg::kFeatureItemInfo;
  auto answer = mgr->Call<ConfigRespMsg>(req);
  if (!answer) {
    ZLOG_WARN(LogTopic::General, "Failed to connect mgr");
    return false;
  }
  if (answer->result != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to fetch config from mgr");
    return false;
  }
  out = std::move(answer->kv_map);
  return true;
}

}  // namespace ConfigTk
