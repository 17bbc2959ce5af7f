#include "handlers/chunk/maint_frame.h"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "cluster/maps/ec_group.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/standby_mapper.h"
#include "cluster/osd_rpc/msg_lib_osd.h"
#include "common/log_rate_limit.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "handlers/chunk/msg_helpers.h"
#include "net/message/special_resp_msg.h"
#include "storage/chunk/chunk_lock_store.h"
#include "storage/osd/osd_consistency_state.h"

namespace {

constexpr LogTopic kTopic = LogTopic::General;

// One limiter per text of the handlers' tables: each is a line a sender
// triggers by what it names (a group, an osd), so each is one kind.
LogRateLimit& LimitOf(const char* fmt) {
  static std::mutex mutex;
  static std::map<const char*, std::unique_ptr<LogRateLimit>> limits;
  std::lock_guard<std::mutex> lk(mutex);
  std::unique_ptr<LogRateLimit>& l = limits[fmt];
  if (!l) l = std::make_unique<LogRateLimit>(LogRateLimit::kPeerIntervalMs, LogRateLimit::kPeerBurst);
  return *l;
}

template <class... A>
void LogTextOn(LogTopic topic, const MaintText& t, A&&... args) {
  if (t.fmt == nullptr) return;
  ZLOG_FN_THROUGH(LimitOf(t.fmt), topic, t.level, "Process", fmt::runtime(t.fmt), std::forward<A>(args)...);
}

template <class... A>
void LogText(const MaintText& t, A&&... args) {
  LogTextOn(kTopic, t, std::forward<A>(args)...);
}

// A peer's other error: the handler's own text for DontExist when it has one.
const MaintText& OtherText(ZarnErr r, const MaintText& dont_exist, const MaintText& other) {
  return r == ZarnErr_DontExist && dont_exist.fmt != nullptr ? dont_exist : other;
}

// The target of a forward: the group `id` through the daemon's maps; the
// caller names the group's map.
ReqRespOsd ForwardTarget(const ChunkHandlerEnv& env, uint16_t id) {
  ReqRespOsd t;
  t.id = id;
  t.osd_mapper = env.osd_mapper;
  t.oss_nodes = env.oss_nodes;
  t.state_store = env.osd_states;
  return t;
}

// Runs `send` with `req` marked forwarded by `bit`. Each send writes the osd
// it addresses into the header: the request goes back to its own form after.
template <class Send>
void SendMarkedForwarded(NetMessage& req, uint16_t bit, Send&& send) {
  const uint16_t saved_target = req.header.aux16;
  req.header.featureFlags |= bit;
  send();
  req.header.featureFlags &= static_cast<uint16_t>(~bit);
  req.header.aux16 = saved_target;
}

}  // namespace

// The slave's answer of the last send, kept until the next one.
struct MaintFrame::Held {
  ReqRespArgs args;
};

MaintFrame::MaintFrame(NetMessage::RespCtx& ctx, ChunkHandlerEnv* env, const MaintSpec& spec, Handler& h)
    : ctx_(ctx), env_(env), spec_(spec), h_(h) {}

MaintFrame::~MaintFrame() {
  guard_.reset();
  UnlockChunk();
}

const std::string& MaintFrame::peer() {
  if (!peer_built_) {
    peer_ = ctx_.peer_name();
    peer_built_ = true;
  }
  return peer_;
}

ZarnErr MaintFrame::Handler::ForwardStep(MaintFrame& frame) { return frame.ForwardByRole(); }

bool MaintFrame::Run() {
  if (ReadRoles() && Validate() && ResolveLocalOsd() && CheckLocalOsd() && OpenOsdDir()) {
    TakeGuard();
    if (Forward()) result_ = h_.LocalWork(*this);
  }
  Finish();
  return true;
}

bool MaintFrame::ReadRoles() {
  uint16_t f = h_.Request().header.featureFlags;
  mirror_ = (f & spec_.mirror_bit) != 0;
  forwarded_ = spec_.forwarded_bit != 0 && (f & spec_.forwarded_bit) != 0;
  standby_ = (f & spec_.standby_bit) != 0;
  ec_ = spec_.ec_bit != 0 && (f & spec_.ec_bit) != 0 && !mirror_ && !standby_;
  if (standby_) mirror_ = false;
  if (mirror_) standby_ = false;
  if (forwarded_ && !env_->is_from_oss(ctx_)) {
    // A forwarded request skips the guard, the locks and the forwarding: only
    // a storage server may claim to be a master.
    ZLOG_LIMITED(kTopic, LogWarn,
                 "Refuse forwarded request from a sender that is no storage server msg=[{}] from={}",
                 h_.Request().ToStr(), peer());
    forwarded_ = false;
    result_ = ZarnErr_PermissionDenied;
    return false;
  }
  return true;
}

bool MaintFrame::Validate() {
  ZarnErr r = h_.ValidateRequest();
  if (r == ZarnErr_OK) return true;
  ZLOG_LIMITED(kTopic, LogWarn, "Refuse request with a bad chunk id or path msg=[{}] from={}",
               h_.Request().ToStr(), peer());
  result_ = r;
  return false;
}

bool MaintFrame::ResolveLocalOsd() {
  const uint16_t target = h_.TargetId();
  const std::string& eid = h_.ChunkId();
  // First: ec_ excludes the other roles, and a spec whose EC rule holds
  // always takes it over them.
  if (ec_ || spec_.ec_rule_always) {
    const uint16_t addressed = h_.Request().header.aux16;
    uint16_t calc = 0;
    if (!forwarded_) {
      ECGroup g;
      if (env_->ec_map != nullptr && env_->ec_map->GetGroup(target, &g)) calc = g.master;
    }
    if (forwarded_ ? addressed == 0 : (addressed == 0 || calc == 0)) {
      LogText(spec_.ec_invalid, target, addressed, calc, forwarded_, eid);
      result_ = ZarnErr_UnknownOsd;
      return false;
    }
    if (!forwarded_ && addressed != calc) {
      LogText(spec_.ec_mismatch, target, addressed, calc, forwarded_, eid);
      result_ = ZarnErr_RpcSendFailed;
      return false;
    }
    local_osd_ = addressed;
    if (!forwarded_ && spec_.switch_check && env_->osd.ec_switch_in_progress(local_osd_)) {
      LogText(spec_.ec_switching, local_osd_, eid);
      result_ = ZarnErr_RpcSendFailed;
      return false;
    }
    return true;
  }
  if (mirror_) {
    OsdGroup g = env_->mirror_map != nullptr ? env_->mirror_map->group(target) : OsdGroup{};
    local_osd_ = forwarded_ ? g.slave : g.master;
    if (local_osd_ == 0) {
      LogText(spec_.mirror_invalid, target, eid);
      if (spec_.mirror_unknown_goes_on) return true;
      result_ = ZarnErr_UnknownOsd;
      return false;
    }
    if (spec_.switch_check && env_->osd.mirror_switch_in_progress(local_osd_)) {
      LogText(spec_.mirror_switching, local_osd_, eid);
      result_ = ZarnErr_RpcSendFailed;
      return false;
    }
    return true;
  }
  if (standby_) {
    OsdGroup g = env_->standby_map != nullptr ? env_->standby_map->group(target) : OsdGroup{};
    local_osd_ = g.master;
    if (local_osd_ == 0) {
      LogText(spec_.standby_invalid, target, eid);
      if (spec_.standby_unknown_ends) {
        result_ = ZarnErr_UnknownOsd;
        return false;
      }
    }
    return true;
  }
  local_osd_ = target;
  return true;
}

bool MaintFrame::CheckLocalOsd() {
  const ZarnErr r = h_.CheckLocalOsd(*this);
  if (r == ZarnErr_OK) return true;
  result_ = r;
  return false;
}

bool MaintFrame::OpenOsdDir() {
  MsgUtils::Context c;
  c.osd_id = local_osd_;
  c.is_mirror = mirror_;
  c.skip_state_check = forwarded_;
  c.is_standby = standby_;
  c.is_ec = ec_;
  bool answered = false;
  dir_fd_ = MsgUtils::GetOsdFD(ctx_, *env_, c, &answered);
  if (dir_fd_.valid()) return true;
  if (answered)
    answered_ = true;
  else
    result_ = ZarnErr_UnknownOsd;
  return false;
}

void MaintFrame::TakeGuard() {
  if (spec_.takes_guard && !forwarded_) guard_ = env_->osd.hold_kv_resync(local_osd_);
}

ZarnErr MaintFrame::ForwardByRole() {
  if (mirror_) return ForwardToMirrorSlave();
  if (standby_) {
    if (MsgHelperStandby::checkStandbyState(ctx_, true, *env_) != ZarnErr_OK) answered_ = true;
    return ZarnErr_OK;
  }
  if (ec_) return ForwardToEcMembers();
  return ZarnErr_OK;
}

bool MaintFrame::Forward() {
  const ZarnErr e = h_.ForwardStep(*this);
  if (e == ZarnErr_OK && !answered_) return true;
  LogText(spec_.forward_failed, answered_ && e == ZarnErr_OK ? ZarnErr_RpcSendFailed : e, local_osd_,
          h_.ChunkId(), peer());
  if (!answered_) result_ = e;
  return false;
}

MaintFrame::SlaveSend MaintFrame::SendToMirrorSlave() {
  SlaveSend s;
  held_ = std::make_unique<Held>();
  NetMessage& req = h_.Request();
  ReqRespOsd osd = ForwardTarget(*env_, h_.TargetId());
  osd.mirror_mapper = env_->mirror_map;
  osd.to_slave = true;
  ReqRespArgs& args = held_->args;
  args.req = &req;
  args.resp_op = spec_.answer_op;
  SendMarkedForwarded(req, spec_.forwarded_bit, [&] { s.err = MsgLib::SendReqToOsd(&osd, &args); });
  s.warning = osd.state.consistency == OsdConsistencyState_Warning;
  s.down = osd.state.reach == OsdReachState_Down;
  s.sock_state = args.sock_state;
  if (s.err == ZarnErr_OK) s.answer = args.resp_msg;
  if (s.err == ZarnErr_OK && s.answer == nullptr) s.err = ZarnErr_InternalError;
  return s;
}

ZarnErr MaintFrame::RecordSlaveNeedsResync() {
  if (env_->osd.set_mirror_needs_resync(local_osd_)) return ZarnErr_OK;
  AnswerSpecial(MsgUtils::kNeedsResyncRefused);
  return ZarnErr_RpcSendFailed;
}

ZarnErr MaintFrame::ForwardToMirrorSlave() {
  if (forwarded_) return ZarnErr_OK;
  // While the osd resyncs, the chunk is held whole so the resync does not
  // copy it half-changed.
  if (env_->osd.mirror_resync_in_progress(local_osd_)) LockChunk();
  SlaveSend s = SendToMirrorSlave();
  ZarnErr out = ZarnErr_OK;
  FoldSlave(s, &out);
  held_.reset();
  return out;
}

bool MaintFrame::FoldSlave(const SlaveSend& s, ZarnErr* out) {
  const uint16_t group = h_.TargetId();
  if (s.warning) {
    *out = ZarnErr_OK;
    return true;
  }
  if (s.err == ZarnErr_RpcSendFailed && s.down) {
    *out = RecordSlaveNeedsResync();
    return true;
  }
  if (s.err != ZarnErr_OK) {
    UnlockChunk();
    ZarnErr r = MsgUtils::ProcessSlaveRet(ctx_, *env_, group, s.sock_state, s.err);
    if (r != ZarnErr_OK) answered_ = true;
    *out = r;
    return true;
  }
  (void)MsgUtils::ProcessSlaveRet(ctx_, *env_, group, s.sock_state, ZarnErr_OK);  // OK in, OK out
  ZarnErr r = h_.SlaveResult(*s.answer);
  if (r == ZarnErr_OK) {
    h_.TakeSlaveAnswer(*s.answer);
    *out = ZarnErr_OK;
  } else if (r == ZarnErr_UnknownOsd) {
    ZLOG_THROUGH(LimitOf(spec_.slave_unknown_osd), kTopic, LogWarn, fmt::runtime(spec_.slave_unknown_osd), group);
    *out = RecordSlaveNeedsResync();
  } else if (r == ZarnErr_IoError || r == ZarnErr_ReadonlyFilesystem) {
    ZLOG_THROUGH(LimitOf(spec_.slave_disk_error), kTopic, LogWarn, fmt::runtime(spec_.slave_disk_error), group);
    *out = env_->abort_mirror_resync(local_osd_, r) ? ZarnErr_OK : RecordSlaveNeedsResync();
  } else {
    LogText(OtherText(r, spec_.slave_dont_exist, spec_.slave_other), group, r);
    *out = r;
  }
  return true;
}

void MaintFrame::SendToEcMembers(std::vector<ECResp>* out) {
  NetMessage& req = h_.Request();
  ReqRespOsd target = ForwardTarget(*env_, h_.TargetId());
  target.ec_mapper = env_->ec_map;
  ReqRespArgs args;
  args.req = &req;
  args.resp_op = spec_.answer_op;
  SendMarkedForwarded(req, spec_.forwarded_bit,
                      [&] { MsgLib::SendReqToEcSlaves(&target, &args, *out, ECSendType_All, nullptr, 0); });
}

const NetMessage* MaintFrame::EcMemberAnswer(ECResp& e, ZarnErr* out) {
  bool refused = false;
  const ZarnErr p =
      MsgUtils::ProcessECSlaveRet(*env_, local_osd_, e.osd->id, e.args->sock_state, e.err, &refused);
  if (refused) ec_record_refused_ = true;
  if (e.err != ZarnErr_OK) {
    if (p != ZarnErr_OK) *out = ZarnErr_RpcSendFailed;
    return nullptr;
  }
  if (e.args->resp_msg == nullptr) *out = ZarnErr_RpcSendFailed;
  return e.args->resp_msg;
}

void MaintFrame::FoldEcMember(ECResp& e, ZarnErr* out) {
  const uint16_t group = h_.TargetId();
  const uint16_t member = e.osd->id;
  // A member that awaits a full resync gets nothing and counts for nothing.
  if (e.osd->state.consistency == OsdConsistencyState_Warning) return;
  if (e.err == ZarnErr_RpcSendFailed && e.osd->state.reach == OsdReachState_Down) {
    if (!env_->osd.set_ec_needs_resync(local_osd_, member)) *out = ZarnErr_RpcSendFailed;
    return;
  }
  const NetMessage* answer = EcMemberAnswer(e, out);
  if (answer == nullptr) return;
  const ZarnErr r = h_.SlaveResult(*answer);
  const LogTopic topic = spec_.ec_topic;
  if (r == ZarnErr_OK) {
    h_.TakeSlaveAnswer(*answer);
  } else if (r == ZarnErr_UnknownOsd) {
    ZLOG_THROUGH(LimitOf(spec_.ec_slave_unknown_osd), topic, LogWarn, fmt::runtime(spec_.ec_slave_unknown_osd),
                 group, member);
    if (!env_->osd.set_ec_needs_resync(local_osd_, member)) *out = ZarnErr_RpcSendFailed;
  } else if (r == ZarnErr_IoError || r == ZarnErr_ReadonlyFilesystem) {
    ZLOG_THROUGH(LimitOf(spec_.ec_slave_disk_error), topic, LogWarn, fmt::runtime(spec_.ec_slave_disk_error),
                 group, member);
    // A running resync of the pair that the error ended is record enough.
    if (env_->abort_ec_resync(local_osd_, member, r)) return;
    if (!env_->osd.set_ec_needs_resync(local_osd_, member)) {
      *out = ZarnErr_RpcSendFailed;
    } else if (r == ZarnErr_IoError && !env_->override_ec_last_ping(member)) {
      ZLOG_WARN(kTopic, "Failed to override ec ping osd={}", member);
    }
  } else {
    LogTextOn(topic, OtherText(r, spec_.ec_slave_dont_exist, spec_.ec_slave_other), group, member, r);
    *out = r;
  }
}

ZarnErr MaintFrame::EndEcFold(ZarnErr out) {
  if (ec_record_refused_) out = ZarnErr_RpcSendFailed;
  if (out == ZarnErr_RpcSendFailed) AnswerEcFailure();
  return out;
}

void MaintFrame::AnswerEcFailure() {
  UnlockChunk();
  if (answered_) return;
  if (ec_record_refused_)
    AnswerSpecial(MsgUtils::kNeedsResyncRefused);
  else
    AnswerSpecial(fmt::format(fmt::runtime(spec_.ec_final_failure), h_.TargetId(), ZarnErr_RpcSendFailed));
}

ZarnErr MaintFrame::ForwardToEcMembers() {
  if (forwarded_) return ZarnErr_OK;
  // While the osd resyncs, the chunk is held whole so the resync does not
  // copy it half-changed.
  if (env_->osd.ec_resync_in_progress(local_osd_)) LockChunk();
  std::vector<ECResp> results;
  SendToEcMembers(&results);
  if (results.empty()) return ZarnErr_UnknownOsd;
  ZarnErr out = ZarnErr_OK;
  for (ECResp& e : results) FoldEcMember(e, &out);
  return EndEcFold(out);
}

void MaintFrame::AnswerSpecial(const std::string& text) {
  ctx_.SendResponse(SpecialRespMsg(SpecialRespMsg::IndirectRpcError, text));
  answered_ = true;
}

void MaintFrame::MarkDiskError(ZarnErr r) {
  uint32_t to = spec_.disk_state != 0 ? spec_.disk_state
                : standby_            ? static_cast<uint32_t>(OsdConsistencyState_Warning)
                                      : static_cast<uint32_t>(OsdConsistencyState_Dirty);
  uint32_t state = 0;
  // Only the first error of a clean osd reports: later ones find it marked.
  if (env_->osd.consistency(local_osd_, &state) && state == OsdConsistencyState_Clean) {
    env_->osd.set_state(local_osd_, to);
    env_->force_map_download();
  }
  if (r == ZarnErr_IoError && !env_->override_ec_last_ping(local_osd_))
    ZLOG_WARN(kTopic, "Failed to override ec ping osd={}", local_osd_);
}

void MaintFrame::Answer(ZarnErr r) {
  if (answered_) return;
  if (standby_ && r == ZarnErr_NotDir && spec_.standby_notdir_text != nullptr) {
    AnswerSpecial(spec_.standby_notdir_text);
    return;
  }
  bool disk = r == ZarnErr_IoError || (spec_.disk_rule_readonly && r == ZarnErr_ReadonlyFilesystem);
  if (disk && (!plain() || spec_.disk_rule_plain)) {
    MarkDiskError(r);
    if (!forwarded_ || spec_.disk_answer_every_side) {
      AnswerSpecial(spec_.disk_error_text);
      return;
    }
  }
  h_.SendResponse(ctx_, r);
  answered_ = true;
}

void MaintFrame::LockChunk() {
  if (chunk_locked_ || env_->chunk_locks == nullptr) return;
  env_->chunk_locks->lockChunk(local_osd_, h_.ChunkId());
  chunk_locked_ = true;
}

void MaintFrame::UnlockChunk() {
  if (!chunk_locked_) return;
  env_->chunk_locks->unlockChunk(local_osd_, h_.ChunkId());
  chunk_locked_ = false;
}

void MaintFrame::Count() {
  if (!spec_.count || (forwarded_ && !spec_.count_forwarded) || env_->op_stats == nullptr) return;
  env_->op_stats->updateNodeOp(CtxSocket(ctx_), spec_.kind, h_.Request().header.aux32, 0);
}

void MaintFrame::Finish() {
  if (finished_) return;
  finished_ = true;
  if (spec_.release_before_answer) UnlockChunk();
  Answer(result_);
  h_.AfterAnswer(result_);
  guard_.reset();
  UnlockChunk();
  Count();
}
