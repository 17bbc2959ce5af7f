#include "ec/redo/ec_redo_handlers.h"

#include "cluster/maps/ec_mapper.h"
#include "common/chunk_path.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "ec/ec_io_helper.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "net/message/net_message_factory.h"

namespace {

ECRedoEnv RedoEnvOf(ChunkHandlerEnv& env) {
  ECRedoEnv r;
  r.prep = env.ec_prep;
  r.range_locks = env.range_locks;
  r.ec_dir_fd = [&env](uint16_t osd) { return env.osd.osd_fd(osd, OsdFDType::kEcFD); };
  return r;
}

// The sender must be a storage server: the master of the group asks its
// members, and a client could otherwise read or drop prepared writes.
bool FromStoragePeer(ChunkHandlerEnv& env, const NetMessage::RespCtx& ctx, const char* what, uint16_t osd) {
  if (env.is_from_oss(ctx)) return true;
  ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Refuse {} from a sender that is no storage server osd_id={} from={}", what,
               osd, PeerName(ctx));
  return false;
}

// The osd's role, 0 and the group 0 without a map.
ECState RoleOf(ChunkHandlerEnv& env, uint16_t osd, uint16_t* group) {
  *group = 0;
  return env.ec_map != nullptr ? env.ec_map->GetECState(osd, group) : ECState_None;
}

}  // namespace

bool GetECRedoStatusMsgEx::Process(RespCtx& ctx) {
  const uint16_t osd = header.aux16;
  const bool extended = (header.featureFlags & kExtended) != 0;
  ZLOG_CTX(LogTopic::Ec, "Received a GetECRedoStatusMsg {} peer={}", ToStr(), PeerName(ctx));
  GetECRedoStatusRespMsg resp;
  auto refuse = [&] {
    resp.result = ZarnErr_RpcSendFailed;
    ctx.SendResponse(resp);
    return false;
  };
  ChunkHandlerEnv* env = ChunkHandlerEnv::Current();
  if (env == nullptr) return refuse();
  if (!FromStoragePeer(*env, ctx, "redo status query", osd)) return refuse();
  if (!env->osd.is_local(osd)) {
    ZLOG_WARN(LogTopic::General, "Failed to check local osd osd_id={}", osd);
    return refuse();
  }
  uint16_t group = 0;
  if (RoleOf(*env, osd, &group) != ECState_Member) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Refuse req as state is not slave osd_id={} ec_group_id={}", osd,
                 group);
    return refuse();
  }
  if (extended) {
    const ECRedoEnv redo = RedoEnvOf(*env);
    ZarnErr err = ECIOHelper::GetLocalRedoStatus(redo, osd, eid, chunk_dir_path, resp.need_redo, resp.records,
                                                 resp.attribs);
    resp.result = static_cast<uint32_t>(err);
    resp.header.featureFlags = GetECRedoStatusRespMsg::kExtended;
  } else if (eid.empty() || StorageTk::ValidateEntryId(eid) != ZarnErr_OK) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Refused redo status query osd_id={} eid={}", osd, eid);
    resp.result = ZarnErr_InvalidArgument;
  } else {
    resp.need_redo = env->ec_prep != nullptr && env->ec_prep->HasRecords(osd, eid);
  }
  ctx.SendResponse(resp);
  return true;
}

bool ECRedoPrepareDataMsgEx::Process(RespCtx& ctx) {
  const uint16_t osd = header.aux16;
  ZLOG_DBG(LogTopic::Ec, "Received a RedoPrepareDataMsg {} peer={}", ToStr(), PeerName(ctx));
  ECRedoPrepareDataRespMsg resp;
  auto refuse = [&](ZarnErr err) {
    resp.result = err;
    ctx.SendResponse(resp);
    return false;
  };
  ChunkHandlerEnv* env = ChunkHandlerEnv::Current();
  if (env == nullptr) return refuse(ZarnErr_RpcSendFailed);
  if (!FromStoragePeer(*env, ctx, "redo order", osd)) return refuse(ZarnErr_RpcSendFailed);
  if (!env->osd.is_local(osd)) {
    ZLOG_WARN(LogTopic::Ec, "Failed to check local osd osd_id={}", osd);
    return refuse(ZarnErr_UnknownOsd);
  }
  uint16_t group = 0;
  if (RoleOf(*env, osd, &group) != ECState_Member) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Refuse req as state is not slave osd_id={} ec_group_id={}", osd, group);
    return refuse(ZarnErr_RpcSendFailed);
  }
  const ECRedoEnv redo = RedoEnvOf(*env);
  ZarnErr err = ECIOHelper::RedoLocalPrepareData(redo, osd, eid, chunk_dir_path, redo_ops, attribs);
  if (err != ZarnErr_OK) ZLOG_ERR(LogTopic::Ec, "Failed to redo local prepare data {} err={}", ToStr(), err);
  resp.result = err;
  ctx.SendResponse(resp);
  return true;
}

void RegisterECRedoHandlers(NetMessageFactory& factory) {
  factory.RegisterRequest(GetECRedoStatusMsg::kOpcode, &MakeNetMessage<GetECRedoStatusMsgEx>);
  factory.RegisterResponse(GetECRedoStatusRespMsg::kOpcode, &MakeNetMessage<GetECRedoStatusRespMsg>);
  factory.RegisterRequest(ECRedoPrepareDataMsg::kOpcode, &MakeNetMessage<ECRedoPrepareDataMsgEx>);
  factory.RegisterResponse(ECRedoPrepareDataRespMsg::kOpcode, &MakeNetMessage<ECRedoPrepareDataRespMsg>);
}
