#include "resync/last_ping/last_ping_msg_ex.h"

#include <atomic>
#include <exception>
#include <string>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "common/zarn_err.h"
#include "net/message/catalogue/last_ping_msgs.h"
#include "net/message/net_message_factory.h"
#include "net/message/request_msgs.h"
#include "storage/osd/osd_store.h"

namespace {

void LogRefusal(const char* what, const std::string& from) {
  ZLOG_LIMITED(LogTopic::General, LogWarn, "Refused {} from a sender that may not ask it. from={}", what, from);
}

class GetLastpingpeerMsgEx : public GetLastpingpeerMsg {
 public:
  bool Process(RespCtx& ctx) override {
    const std::string from = ctx.peer_name();
    const LastPingEnv* env = ProcessRegistry::Get().last_ping.load(std::memory_order_acquire);
    if (env == nullptr || !env->from_mgr_or_oss || !env->from_mgr_or_oss(ctx)) {
      LogRefusal("get last ping peer msg", from);
      ctx.SendResponse(GetLastpingpeerRespMsg(-1));
      return true;
    }
    int64_t answer = -1;
    try {
      answer = AnswerMirrorLastPing(*env, value, from);
    } catch (const std::exception& e) {
      ZLOG_WARN(LogTopic::General, "Failed to get last ping peer msg. osd_id={}, from={}, err={}", value, from,
                e.what());
      answer = -1;
    }
    ctx.SendResponse(GetLastpingpeerRespMsg(answer));
    return true;
  }
};

class ECGetLastPingPeerMsgEx : public ECGetLastPingPeerMsg {
 public:
  bool Process(RespCtx& ctx) override {
    const std::string from = ctx.peer_name();
    const LastPingEnv* env = ProcessRegistry::Get().last_ping.load(std::memory_order_acquire);
    int32_t result = -1;
    int64_t time = 0;
    if (env == nullptr || !env->from_mgr_or_oss || !env->from_mgr_or_oss(ctx)) {
      LogRefusal("ec get last ping peer msg", from);
      ctx.SendResponse(ECGetLastPingPeerRespMsg(ZarnErr_PermissionDenied, 0));
      return true;
    }
    try {
      AnswerECLastPing(*env, local_osd, peer_osd, from, &result, &time);
    } catch (const std::exception& e) {
      // An unreadable last-ping file of one osd must not stop the daemon.
      ZLOG_WARN(LogTopic::General, "Failed to get last ping peer osd={} peer={} from={} err={}", local_osd,
                peer_osd, from, e.what());
      result = -1;
      time = 0;
    }
    ctx.SendResponse(ECGetLastPingPeerRespMsg(result, time));
    return true;
  }
};

class SetLastMirrorCommOverrideMsgEx : public SetLastMirrorCommOverrideMsg {
 public:
  bool Process(RespCtx& ctx) override {
    const std::string from = ctx.peer_name();
    ZLOG_LIMITED(LogTopic::General, LogInfo,
                 "Received a set last comm time msg. osd_id={}, timestamp={}, restart_resync={}, from={}", osd,
                 timestamp, restart_resync != 0, from);
    const LastPingEnv* env = ProcessRegistry::Get().last_ping.load(std::memory_order_acquire);
    int32_t result = ZarnErr_PermissionDenied;
    if (env == nullptr || !env->from_mirror_partner || !env->from_mirror_partner(ctx, osd)) {
      LogRefusal("set last comm time msg", from);
    } else {
      try {
        result = ApplyMirrorOverride(*env, osd, timestamp, restart_resync != 0);
      } catch (const std::exception& e) {
        ZLOG_WARN(LogTopic::General, "Failed to set last comm time. osd_id={}, from={}, err={}", osd, from,
                  e.what());
        result = ZarnErr_InternalError;
      }
    }
    ctx.SendResponse(SetLastMirrorCommOverrideRespMsg(result));
    return true;
  }
};

class SetLastECCommOverrideMsgEx : public SetLastECCommOverrideMsg {
 public:
  bool Process(RespCtx& ctx) override {
    const std::string from = ctx.peer_name();
    ZLOG_LIMITED(LogTopic::General, LogInfo,
                 "Received SetLastEcCommTimeMsg local_osd={} peer_osd={} timestamp={} abort={} from={}",
                 local_osd, peer_osd, timestamp, abort != 0, from);
    const LastPingEnv* env = ProcessRegistry::Get().last_ping.load(std::memory_order_acquire);
    int32_t result = ZarnErr_PermissionDenied;
    if (env == nullptr || !env->from_ec_member || !env->from_ec_member(ctx, local_osd)) {
      LogRefusal("SetLastEcCommTimeMsg", from);
    } else {
      try {
        const bool from_peer = env->from_node_of && env->from_node_of(ctx, peer_osd);
        result = ApplyECOverride(*env, local_osd, peer_osd, timestamp, abort != 0, from, from_peer);
      } catch (const std::exception& e) {
        ZLOG_WARN(LogTopic::General, "Failed to set last ec comm time local_osd={} peer_osd={} from={} err={}",
                  local_osd, peer_osd, from, e.what());
        result = ZarnErr_InternalError;
      }
    }
    ctx.SendResponse(SetLastECCommOverrideRespMsg(result));
    return true;
  }
};

}  // namespace

void RegisterLastPingHandlers(NetMessageFactory& factory) {
  RegisterLastPingAnswers(factory);
  factory.RegisterRequest(GetLastpingpeerMsg::kOpcode, &MakeNetMessage<GetLastpingpeerMsgEx>);
  factory.RegisterRequest(ECGetLastPingPeerMsg::kOpcode, &MakeNetMessage<ECGetLastPingPeerMsgEx>);
  factory.RegisterRequest(SetLastMirrorCommOverrideMsg::kOpcode, &MakeNetMessage<SetLastMirrorCommOverrideMsgEx>);
  factory.RegisterRequest(SetLastECCommOverrideMsg::kOpcode, &MakeNetMessage<SetLastECCommOverrideMsgEx>);
}

int64_t AnswerMirrorLastPing(const LastPingEnv& env, uint16_t osd, const std::string& from) {
  if (env.store == nullptr || env.store->IsOsdInDownMap(osd)) {
    ZLOG_WARN(LogTopic::General,
              "Failed to get last ping peer msg, because it's a down osd to switch. osd_id={}, from={}", osd,
              from);
    return -1;
  }
  bool override_used = false;
  const int64_t time = env.store->ReadLastPingPeerTime(osd, &override_used);
  ZLOG_INFO(
      LogTopic::General,
      "Get last ping peer msg to switch. osd_id={}, last_ping_peer_time={},mirror_comm_is_override={}, from={}",
      osd, time, override_used, from);
  return override_used ? 1 : time;
}

void AnswerECLastPing(const LastPingEnv& env, uint16_t local, uint16_t peer, const std::string& from,
                      int32_t* result, int64_t* time) {
  if (env.store == nullptr || env.store->IsOsdInDownMap(local)) {
    ZLOG_WARN(LogTopic::General, "Failed to get last ping peer msg because its down osd={} peer={} from={}",
              local, peer, from);
    *result = -1;
    *time = 0;
    return;
  }
  bool override_used = false;
  const int64_t read = env.store->ReadECLastPingPeerTime(local, peer, &override_used);
  ZLOG_INFO(LogTopic::General,
            "Got last ping peer osd={} slave={} last_pingpeer_time={} override_file_exists={} from={}", local,
            peer, read, override_used, from);
  *result = override_used ? 1 : 0;
  *time = override_used ? 0 : read;
}

int32_t ApplyMirrorOverride(const LastPingEnv& env, uint16_t osd, int64_t timestamp, bool restart_resync) {
  const int32_t err =
      env.store != nullptr ? env.store->OverrideLastPingPeerTime(osd, timestamp) : ZarnErr_UnknownOsd;
  // The job goes on from the old time otherwise: abort it even when the
  // override could not be written, so the next start reads afresh.
  if (restart_resync && env.abort_mirror_job) (void)env.abort_mirror_job(osd);  // no job is no error
  return err;
}

int32_t ApplyECOverride(const LastPingEnv& env, uint16_t local, uint16_t peer, int64_t timestamp, bool abort,
                        const std::string& from, bool from_peer) {
  bool has_feature = false;
  const uint32_t node = env.peer_node ? env.peer_node(peer, kNodeFeatureECResyncParams, &has_feature) : 0;
  if (node == 0) {
    ZLOG_WARN(LogTopic::General, "Failed to ref peer={} local_osd={} peer_osd={} timestamp={} abort={} from={}",
              node, local, peer, timestamp, abort, from);
    return ZarnErr_UknownNode;
  }
  if (abort) {
    bool running = false;
    int64_t since = 0;
    if (env.ec_job && env.ec_job(local, peer, &running, &since)) {
      if (running && timestamp > since) {
        ZLOG_LIMITED(LogTopic::General, LogInfo, "Refuse to restart resync oldtime={} < settime={} from={}",
                     since, timestamp, from);
        return ZarnErr_InternalError;
      }
      ZLOG_INFO(LogTopic::General, "Abort resync for SetLastEcCommTimeMsg");
      if (env.abort_ec_job) env.abort_ec_job(local, peer);
    }
  }
  if (env.store == nullptr) return ZarnErr_UnknownOsd;
  const bool full = timestamp == 0;
  // A peer that asks for its own full resync has written its parameters
  // before it asked, and while it starts it answers no request: sending them
  // back would hold both until the request's time limit.
  if (from_peer) has_feature = false;
  if (has_feature && !env.store->SetECPeerResyncParams(local, peer, full, timestamp, false)) {
    ZLOG_WARN(LogTopic::General, "Failed to write slave resync params master={} slave={} timestamp={} from={}",
              local, peer, timestamp, from);
    return ZarnErr_InternalError;
  }
  const int32_t err = env.store->OverrideECLastPingPeerTime(local, peer, timestamp);
  if (err != ZarnErr_OK && has_feature) {
    const bool cleared = env.store->SetECPeerResyncParams(local, peer, full, timestamp, true);
    ZLOG_WARN(LogTopic::General,
              "Failed to set last ping peer time so clear slave resync params master={} slave={} clear={}", local,
              peer, cleared);
  }
  return err;
}
