#include "resync/ec/ec_resync_params_msg_ex.h"

#include <atomic>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "common/zarn_err.h"
#include "net/message/catalogue/ec_resync_params_msgs.h"
#include "net/message/net_message_factory.h"
#include "storage/osd/osd_store.h"

namespace {

class OsdECResyncParamsSettingMsgEx : public OsdECResyncParamsSettingMsg {
 public:
  bool Process(RespCtx& ctx) override {
    const std::string from = ctx.peer_name();
    ZLOG_LIMITED(LogTopic::States, LogInfo,
                 "Received a set-resync-param msg from={} osd={} master_osd={} is_cleanup={} is_fullresync={} "
                 "resync_start_ts={}",
                 from, osd, master_osd, is_cleanup != 0, is_fullresync != 0, resync_start_ts);
    const ECResyncParamsEnv* env = ProcessRegistry::Get().ec_resync_params.load(std::memory_order_acquire);
    int32_t result = ZarnErr_PermissionDenied;
    if (env == nullptr || !env->from_master_node || !env->from_master_node(ctx, master_osd) ||
        (env->group_master && env->group_master(osd) != master_osd)) {
      ZLOG_LIMITED(LogTopic::States, LogWarn,
                   "Refused set-resync-param msg from a node that does not serve master_osd={}. from={}",
                   master_osd, from);
    } else {
      ECResyncParamsRequest req{osd, master_osd, is_cleanup != 0, is_fullresync != 0, resync_start_ts};
      try {
        result = ApplyECResyncParams(*env, req);
      } catch (const std::exception& e) {
        ZLOG_WARN(LogTopic::States, "Failed to set resync params osd={} peer_osd={} is_cleanup={} err={}", osd,
                  master_osd, req.is_cleanup, e.what());
        result = ZarnErr_IoError;
      }
    }
    ctx.SendResponse(OsdECResyncParamsSettingRespMsg(result));
    return true;
  }
};

}  // namespace

void RegisterECResyncParamsHandler(NetMessageFactory& factory) {
  RegisterECResyncParamsAnswers(factory);
  factory.RegisterRequest(OsdECResyncParamsSettingMsg::kOpcode, &MakeNetMessage<OsdECResyncParamsSettingMsgEx>);
}

int32_t ApplyECResyncParams(const ECResyncParamsEnv& env, const ECResyncParamsRequest& req) {
  if (req.is_cleanup) {
    // A missing record is no error: the osd is dirty all the same.
    if (env.remove_record) env.remove_record(req.osd);
  } else if (env.store == nullptr || !env.store->WriteECResyncingParams(req.osd, req.master_osd,
                                                                        req.is_fullresync, req.resync_start_ts)) {
    ZLOG_WARN(LogTopic::States, "Failed to set resync params osd={} peer_osd={} is_cleanup={}", req.osd,
              req.master_osd, req.is_cleanup);
    return ZarnErr_IoError;
  }
  if (env.mark_dirty) env.mark_dirty(req.osd);
  return ZarnErr_OK;
}
