#include "handlers/kv/kv_op_msg_ex.h"

#include "cluster/sync/mgr_gate.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "handlers/kv/kv_store_lookup.h"
#include "storage/kv/osd_kv.h"

bool KvOpMsgEx::Process(RespCtx& ctx) {
  if (LogEnabled(LogTopic::Kv, LogInfo))
    ZLOG_LIMITED(LogTopic::Kv, LogInfo, "Received KvOpMsgEx op={} from={} msg={}", op, ctx.peer_name(), ToStr());
  if (!MgrGate::AdmitByInstance(ctx, "KvOpMsg")) {
    ctx.SendResponse(KvOpRespMsg(ZarnErr_PermissionDenied));
    return true;
  }
  if (op != kCompactAll) {
    ctx.SendResponse(KvOpRespMsg(ZarnErr_NotSupported));
    return true;
  }
  std::shared_ptr<OsdKV> kv = kvmaint::FindStore(osd());
  if (kv == nullptr) {
    ctx.SendResponse(KvOpRespMsg(ZarnErr_NotSupported));
    return true;
  }
  ZarnErr err = kvmaint::RunOnStore("KvOpMsg", osd(), [&] { return kv->CompactAll(); });
  ctx.SendResponse(KvOpRespMsg(err));
  return true;
}
