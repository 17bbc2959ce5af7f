#include "cluster/sync/exceeded_quota_sync.h"

#include <mutex>

#include "common/logger.h"
#include "net/message/catalogue/quota_msgs.h"

void ProjectQuotaSet::Replace(const std::list<uint64_t>& ids) {
  std::unique_lock g(lock_);
  ids_.clear();
  ids_.insert(ids.begin(), ids.end());
}

bool ProjectQuotaSet::Contains(uint64_t id) const {
  std::shared_lock g(lock_);
  return ids_.count(id) != 0;
}

size_t ProjectQuotaSet::Size() const {
  std::shared_lock g(lock_);
  return ids_.size();
}

bool ExceededQuotaSync::downloadExceedQuotaList(MgrRequester& mgr, uint16_t osd, int32_t type, int32_t limit,
                                                std::list<uint32_t>* ids, ZarnErr& err) {
  if (mgr.MasterMgrText().empty()) return false;
  auto answer = mgr.Call<RequestExceededQuotaRespMsg>(RequestExceededQuotaMsg(type, limit, osd));
  if (!answer) return false;
  *ids = answer->ids.get();
  err = static_cast<ZarnErr>(answer->result);
  return true;
}

bool ExceededQuotaSync::downloadExceedQuotaLists(MgrRequester& mgr, ExceededQuotaPerOsd& stores, uint16_t osd) {
  auto store = stores.get(osd);
  if (!store) {
    ZLOG_WARN(LogTopic::Quota, "Failed to access exceeded quota store. osd_id={}", osd);
    return false;
  }
  std::list<uint32_t> ids;
  ZarnErr err = ZarnErr_OK;
  if (!downloadExceedQuotaList(mgr, osd, QuotaDataType_USER, QuotaLimitType_SIZE, &ids, err)) {
    ZLOG_WARN(LogTopic::Quota, "Failed to download exceeded file size quota for users");
    return false;
  }
  if (err == ZarnErr_NotSupported) {
    if (stores.QuotaEnforcement())
      ZLOG_INFO(LogTopic::Quota,
                "Quota is enabled in oss server, but not enabled on mgr. The configuration from "
                "the mgr overrides local setting");
    else
      ZLOG_INFO(LogTopic::Quota, "Quota is disabled by mgr");
    stores.SetQuotaEnforcement(false);
    return true;
  }
  // Any other error answer carries no valid list: keep the set and let the
  // start-up sequence retry rather than lift every block.
  if (err != ZarnErr_OK) {
    ZLOG_WARN(LogTopic::Quota, "Failed to download exceeded file size quota for users err={}", ZarnErrToStr(err));
    return false;
  }
  store->UpdExceededQuota(&ids, QuotaDataType_USER, QuotaLimitType_SIZE);
  if (stores.QuotaEnforcement())
    ZLOG_DBG(LogTopic::Quota, "Quota is enabled by mgr");
  else
    ZLOG_DBG(LogTopic::Quota,
             "Quota is enabled on the mgr, but not enabled on the oss server. The configuration "
             "from the mgr overrides local setting");
  stores.SetQuotaEnforcement(true);

  struct Step {
    int32_t type;
    int32_t limit;
    const char* failure;
  };
  static const Step kSteps[] = {
      {QuotaDataType_GROUP, QuotaLimitType_SIZE, "Failed to fetch exceeded file size quota for groups size"},
      {QuotaDataType_GROUP, QuotaLimitType_INODE, "Failed to fetch exceeded file number quota for groups inode"},
      {QuotaDataType_USER, QuotaLimitType_INODE, "Failed to fetch exceeded file number quota for users inode"},
  };
  for (const Step& s : kSteps) {
    ids.clear();
    err = ZarnErr_OK;
    bool ok = downloadExceedQuotaList(mgr, osd, s.type, s.limit, &ids, err);
    if (!ok || err != ZarnErr_OK) {
      if (ok)
        ZLOG_WARN(LogTopic::Quota, "{} err={}", s.failure, ZarnErrToStr(err));
      else
        ZLOG_WARN(LogTopic::Quota, "{}", s.failure);
      return false;
    }
    store->UpdExceededQuota(&ids, s.type, s.limit);
  }
  return true;
}

bool ExceededQuotaSync::downloadExceedQuotaLists(MgrRequester& mgr, ExceededQuotaPerOsd& stores,
                                                 const std::list<uint16_t>& osds) {
  bool all = true;
  for (uint16_t osd : osds)
    if (!downloadExceedQuotaLists(mgr, stores, osd)) all = false;
  return all;
}

bool ExceededQuotaSync::UpdateExceedSpaceProjQuotaLists(MgrRequester& mgr, ProjectQuotaSet& projects) {
  if (mgr.MasterMgrText().empty()) return false;
  auto answer = mgr.Call<ListProjectQuotaInfoRespMsg>(
      ListProjectQuotaInfoMsg(ListProjectQuotaInfoMsg::kQueryExceededSpace));
  if (!answer) {
    ZLOG_ERR(LogTopic::Quota, "Communication with master mgr failed.");
    return false;
  }
  projects.Replace(answer->project_ids.get());
  return true;
}
