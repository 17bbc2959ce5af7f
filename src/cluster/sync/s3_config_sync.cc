#include "cluster/sync/s3_config_sync.h"

#include "common/logger.h"
#include "net/message/catalogue/s3_config_msgs.h"
#include "net/message/plain_resp_msgs.h"

bool S3ConfigSync::UpdateS3Configs(MgrRequester& mgr, s3::S3Store& store) {
  const std::string master = mgr.MasterMgrText();
  if (master.empty()) {
    ZLOG_WARN(LogTopic::S3, "Failed to ref mgr");
    return false;
  }
  // The answer holds the credentials in clear: it is never logged or dumped.
  GetS3InfoMsg req;
  req.header.featureFlags = GetS3InfoMsg::kFetchFeatures;
  auto answer = mgr.Call<GetS3InfoRespMsg>(req);
  if (!answer) {
    // The fetch's own line, then the sync's.
    ZLOG_WARN(LogTopic::General, "Failed to fetchS3Info node = {}", master);
    ZLOG_WARN(LogTopic::S3, "Failed to fetch s3 info from mgr={}", master);
    return false;
  }
  store.SyncS3InfoFromList(answer->bucketIds.get(), answer->buckets.get(), answer->tieringIds.get(),
                           answer->tierings.get(), answer->links.get());
  ZLOG_DBG(LogTopic::S3, "Updated s3 info from mgr={}", master);
  return true;
}

bool S3ConfigSync::ReportS3BucketState(MgrRequester& mgr, const s3::S3Store& store, uint32_t local_node_id) {
  if (mgr.MasterMgrText().empty()) {
    ZLOG_WARN(LogTopic::S3, "Failed to reference master mgr");
    return false;
  }
  S3BucketStateMsg msg;
  msg.nodeId = local_node_id;
  store.ListS3BucketState(&msg.states);
  auto answer = mgr.Call<S3BucketStateRespMsg>(msg);
  if (!answer) {
    ZLOG_WARN(LogTopic::S3, "Failed to communicate with mgr to report s3 bucket state");
    return false;
  }
  return answer->value == 0;
}
