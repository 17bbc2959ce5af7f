#include "handlers/kv/flush_osd_kv_msg_ex.h"

#include "cluster/sync/mgr_gate.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "handlers/kv/kv_store_lookup.h"
#include "net/message/plain_resp_msgs.h"
#include "storage/kv/osd_kv.h"

bool FlushOsdKVMsgEx::Process(RespCtx& ctx) {
  if (LogEnabled(LogTopic::Kv, LogDbg))
    ZLOG_DBG(LogTopic::Kv, "Received FlushOsdKVMsg from={} cf={} osd={}", ctx.peer_name(), cf, osd);
  if (!MgrGate::AdmitByInstance(ctx, "FlushKVMsg")) {
    ctx.SendResponse(FlushKVRespMsg(ZarnErr_PermissionDenied));
    return true;
  }
  if (cf != kAllFamilies && !kvmaint::IsFamily(cf)) {
    ZLOG_LIMITED(LogTopic::Kv, LogWarn, "Refused FlushKVMsg with unknown cf={} osd={} from={}", cf, osd,
                 ctx.peer_name());
    ctx.SendResponse(FlushKVRespMsg(ZarnErr_InvalidArgument));
    return true;
  }
  std::shared_ptr<OsdKV> kv = kvmaint::FindStore(osd);
  if (kv == nullptr) {
    ZLOG_ERR(LogTopic::Kv, "Get kv err cf={} osd={} err={}", cf, osd, ZarnErr_UknownNode);
    ctx.SendResponse(FlushKVRespMsg(ZarnErr_InternalError));
    return true;
  }
  ZarnErr err =
      kvmaint::RunOnStore("FlushKVMsg", osd, [&] { return cf == kAllFamilies ? kv->FlushAll() : kv->Flush(cf); });
  ctx.SendResponse(FlushKVRespMsg(err));
  return true;
}
