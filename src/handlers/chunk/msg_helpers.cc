#include "handlers/chunk/msg_helpers.h"

#include <fmt/format.h>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "net/message/special_resp_msg.h"
#include "storage/chunk/session_store.h"

namespace {

// The forwarding's socket state: the connection failed, or it worked (any
// other value leaves the connection-error count alone).
constexpr int8_t kSockFailed = 2;
constexpr int8_t kSockOk = 1;
// A master goes on without its peer only after this many connection errors
// in a row, and only on a host with at least kMinCidrs client networks.
constexpr uint16_t kConnErrLimit = 10;
constexpr uint32_t kMinCidrs = 2;

void Refuse(const NetMessage::RespCtx& ctx, const std::string& text) {
  ctx.SendResponse(SpecialRespMsg(SpecialRespMsg::IndirectRpcError, text));
}

}  // namespace

ZarnErr MsgHelperStandby::checkStandbyState(NetMessage::RespCtx& ctx, bool reply, const ChunkHandlerEnv& env) {
  if (env.osd.standby_ticks() > 0) return ZarnErr_OK;
  ZLOG_WARN(LogTopic::Standby, "Failed to check host standby state");
  if (reply) Refuse(ctx, "Checking standby state failed. ");
  return ZarnErr_RpcSendFailed;
}

const char* MsgUtils::KindName(const Context& c) {
  if (c.is_mirror) return "Mirror";
  if (c.is_standby) return "Standby";
  if (c.is_ec) return "EC";
  return "Chunk";
}

uint16_t MsgUtils::GetOsdID(const ChunkHandlerEnv& env, Context c) {
  if (env.ec_map != nullptr) {
    ECGroup g;
    if (env.ec_map->GetGroup(c.osd_id, &g) && g.master != 0) return g.master;
  }
  ZLOG_LIMITED(LogTopic::General, LogWarn, "Invalid ec group={}", c.osd_id);
  return 0;
}

UniqueFd MsgUtils::GetOsdFD(NetMessage::RespCtx& ctx, const ChunkHandlerEnv& env, Context c, bool* answered) {
  *answered = false;
  const char* kind = KindName(c);
  OsdFDType dir_kind = c.is_mirror    ? OsdFDType::kReplicaFD
                       : c.is_standby ? OsdFDType::kStandbyFD
                       : c.is_ec      ? OsdFDType::kEcFD
                                      : OsdFDType::kChunkFD;
  uint32_t state = 0;
  bool known = env.osd.consistency(c.osd_id, &state);
  UniqueFd fd;
  if (known) fd = env.osd.osd_fd(c.osd_id, dir_kind);
  if (!known || !fd.valid()) {
    if (dir_kind == OsdFDType::kChunkFD) {
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Unknown osd fd osd_type={} osd={}", kind, c.osd_id);
      return UniqueFd();
    }
    Refuse(ctx, fmt::format("Refuse req osd_type={} osd={}", kind, c.osd_id));
    *answered = true;
    return UniqueFd();
  }
  if (state != 0 && (c.is_mirror || (c.is_ec && !c.is_standby)) && !c.skip_state_check) {
    Refuse(ctx, fmt::format("Refuse req as in non-good osd_type={} osd={}", kind, c.osd_id));
    *answered = true;
    return UniqueFd();
  }
  return fd;
}

ZarnErr MsgUtils::ProcessSlaveRet(const NetMessage::RespCtx& ctx, const ChunkHandlerEnv& env,
                                  uint16_t mirror_group_id, int8_t sock_state, ZarnErr err) {
  uint16_t master = env.mirror_map != nullptr ? env.mirror_map->group(mirror_group_id).master : 0;
  uint16_t count = 0;
  if (sock_state == kSockFailed || sock_state == kSockOk)
    count = env.osd.mirror_conn_err(master, sock_state == kSockFailed);
  if (err == ZarnErr_OK) return ZarnErr_OK;
  uint32_t cidrs = env.cidr_count();
  ZLOG_WARN(LogTopic::General, "Failed Forwarding. mirror_group_id={} rpc_err={} err={} cidr_num={}",
            mirror_group_id, count, err, cidrs);
  if (count < kConnErrLimit || cidrs < kMinCidrs) {
    Refuse(ctx, fmt::format("Communication with slave failed. mirror group ID: {}", mirror_group_id));
    return ZarnErr_RpcSendFailed;
  }
  if (env.osd.set_mirror_needs_resync(master)) return ZarnErr_OK;
  Refuse(ctx, kNeedsResyncRefused);
  return ZarnErr_RpcSendFailed;
}

ZarnErr MsgUtils::ProcessECSlaveRet(const ChunkHandlerEnv& env, uint16_t master_osd_id, uint16_t slave_osd_id,
                                    int8_t sock_state, ZarnErr ret, bool* record_refused) {
  *record_refused = false;
  uint16_t count = 0;
  if (sock_state == kSockFailed || sock_state == kSockOk)
    count = env.osd.ec_conn_err(master_osd_id, slave_osd_id, sock_state == kSockFailed);
  uint32_t cidrs = env.cidr_count();
  ZLOG(LogTopic::General, ret != ZarnErr_OK ? LogWarn : LogDbg,
       "Process slave ret master_osd_id={} slave_osd_id={} conn_err_cnt={} ret={} sock_state={} cidr_num={}",
       master_osd_id, slave_osd_id, count, ret, sock_state, cidrs);
  if (ret == ZarnErr_OK) return ZarnErr_OK;
  if (count < kConnErrLimit || cidrs < kMinCidrs) return ZarnErr_RpcSendFailed;
  // The EC variant marks the (master, member) pair, not the master's mirror.
  if (env.osd.set_ec_needs_resync(master_osd_id, slave_osd_id)) return ZarnErr_OK;
  *record_refused = true;
  return ZarnErr_RpcSendFailed;
}

Session* RefRequestSession(const ChunkHandlerEnv& env, const NetMessage::RespCtx& ctx, uint32_t session_id,
                           bool* created) {
  if (created != nullptr) *created = false;
  if (env.sessions == nullptr) return nullptr;
  // The sender is worked out only for a session that is not there yet.
  if (Session* s = env.sessions->RefSession(session_id, false)) return s;
  return env.sessions->RefSession(session_id, true, created, env.session_sender(ctx));
}
