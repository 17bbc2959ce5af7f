#include "quota/set_exceeded_quota_msg_ex.h"

#include "cluster/maps/pool.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "net/message/plain_resp_msgs.h"

bool SetExceededQuotaMsgEx::Process(RespCtx& ctx) {
  const std::string peer = ctx.peer_name();
  ZLOG_DBG(LogTopic::Quota, "Received a set softquota msg. from={}", peer);
  int32_t result = ZarnErr_InternalError;
  const SetExceededQuotaEnv* env = SetExceededQuotaEnv::Current();
  if (env && env->from_mgr && !env->from_mgr(ctx)) {
    ZLOG_LIMITED(LogTopic::Quota, LogWarn, "Refused exceeded quota notice from a peer that is no mgr. from={}",
                 peer);
    result = ZarnErr_PermissionDenied;
  } else if (env) {
    result = Apply(*env, *this, peer);
  }
  ctx.SendResponse(SetExceededQuotaRespMsg(result));
  return true;
}

int32_t SetExceededQuotaMsgEx::Apply(const SetExceededQuotaEnv& env, const SetExceededQuotaMsg& msg,
                                     const std::string& peer) {
  if (!env.stores->QuotaEnforcement()) {
    ZLOG_ERR(LogTopic::Quota,
             "Failed to set exceeded quota IDs. Configuration problem detected. The mgr on {} has quota "
             "enforcement enabled, but not this oss. Fix this configuration problem or quota enforcement will "
             "not work correctly. If quota enforcement settings have changed recently in the mgr configuration, "
             "please restart all Zarn services",
             peer);
    return ZarnErr_InternalError;
  }
  std::shared_ptr<Pool> pool = env.get_pool ? env.get_pool(msg.pool_id) : nullptr;
  if (!pool) {
    ZLOG_WARN(LogTopic::Quota,
              "Failed to set exceeded quota, because requested pool doesn't exist on oss server. "
              "pool_id={}",
              msg.pool_id);
    return ZarnErr_UnknownPool;
  }
  for (uint16_t osd : env.local_osds()) {
    if (!pool->HasOsd(osd)) continue;
    auto store = env.stores->get(osd);
    if (!store) {
      ZLOG_WARN(LogTopic::Quota, "Failed to access exceeded quota store, unknown osd id. osd_id={}", osd);
      return ZarnErr_UnknownOsd;
    }
    store->UpdExceededQuota(&msg.ids.get(), msg.quota_data_type, msg.limit_type);
  }
  return ZarnErr_OK;
}
