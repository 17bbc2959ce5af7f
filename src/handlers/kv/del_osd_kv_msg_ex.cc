#include "handlers/kv/del_osd_kv_msg_ex.h"

#include <vector>

#include "cluster/sync/mgr_gate.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "handlers/kv/kv_store_lookup.h"
#include "net/message/plain_resp_msgs.h"
#include "storage/kv/osd_kv.h"

namespace {

ZarnErr RunDeletion(OsdKV& kv, const DelKVMsg& m) {
  switch (m.type) {
    case DelKVMsg::kKeyOrRange:
      if (m.start_key == m.end_key) return kv.Delete(m.cf, m.start_key, false);
      return kv.DeleteRange(m.cf, m.start_key, m.end_key);
    case DelKVMsg::kBySuffix: return kv.DeleteBySuffix(m.cf, m.suffix);
    case DelKVMsg::kByPrefix: return kv.DeleteByPrefix(m.cf, m.prefix);
    case DelKVMsg::kWholeFamily: return kv.DeleteAll(m.cf);
    default: return ZarnErr_OK;
  }
}

bool IsDefinedType(int32_t type) { return type >= DelKVMsg::kKeyOrRange && type <= DelKVMsg::kWholeFamily; }

}  // namespace

bool DelOsdKVMsgEx::Process(RespCtx& ctx) {
  if (LogEnabled(LogTopic::Kv, LogDbg))
    ZLOG_DBG(LogTopic::Kv,
             "Received DelMetaKVMsg from={} osd={} cf={} type={} start_key={} end_key={} prefix={} suffix={}",
             ctx.peer_name(), osd, cf, type, start_key, end_key, prefix, suffix);
  // Any node that reaches the port could otherwise empty every store,
  // the erasure-coded redo records included.
  if (!MgrGate::AdmitByInstance(ctx, "DelKVMsg")) {
    ctx.SendResponse(DelKVRespMsg(ZarnErr_PermissionDenied));
    return true;
  }
  if (!kvmaint::IsFamily(cf)) {
    ZLOG_LIMITED(LogTopic::Kv, LogWarn, "Refused DelKVMsg with unknown cf={} osd={} from={}", cf, osd,
                 ctx.peer_name());
    ctx.SendResponse(DelKVRespMsg(ZarnErr_InvalidArgument));
    return true;
  }
  const std::vector<uint16_t> osds = osd != kEveryOsd ? std::vector<uint16_t>{osd} : kvmaint::StoreOsds();
  // The first failure is the answer: a later store's success must not hide
  // that an earlier one kept its keys.
  ZarnErr result = ZarnErr_OK;
  for (uint16_t id : osds) {
    ZarnErr err = ZarnErr_OK;
    std::shared_ptr<OsdKV> kv = kvmaint::FindStore(id);
    if (kv == nullptr) {
      if (LogEnabled(LogTopic::Kv, LogErr))
        ZLOG_ERR(LogTopic::Kv, "Get kv err cf={} osd={} err={}", cf, id, ZarnErr_UknownNode);
      err = ZarnErr_InternalError;
    } else if (IsDefinedType(type)) {
      err = kvmaint::RunOnStore("DelKVMsg", id, [&] { return RunDeletion(*kv, *this); });
    }
    if (result == ZarnErr_OK) result = err;
  }
  ctx.SendResponse(DelKVRespMsg(result));
  return true;
}
