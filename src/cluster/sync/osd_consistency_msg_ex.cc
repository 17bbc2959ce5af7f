#include "cluster/sync/osd_consistency_msg_ex.h"

#include <algorithm>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/sync/cluster_view.h"
#include "cluster/sync/oss_gate.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/zarn_err.h"
#include "net/message/special_resp_msg.h"

bool OsdConsistencyEnv::FromPartnerOf(const ClusterView& view, const OssGate& gate,
                                      const NetMessage::RespCtx& ctx, uint16_t osd) {
  if (view.mirror_map != nullptr) {
    bool is_master = false;
    const uint16_t peer = view.mirror_map->peer_osd_id(osd, &is_master);
    if (peer != 0 && peer != osd && gate.IsFromNodeOfOsd(ctx, peer)) return true;
  }
  if (view.ec_map != nullptr) {
    ECState state = ECState_None;
    const uint16_t group = view.ec_map->GetECGroupID(osd, &state);
    ECGroup g;
    if (group != 0 && view.ec_map->GetGroup(group, &g) && g.master != 0 && g.master != osd &&
        gate.IsFromNodeOfOsd(ctx, g.master))
      return true;
  }
  return false;
}

bool SetOsdConsistencyStatesMsgEx::SenderMaySet(const RespCtx& ctx, const OsdConsistencyEnv* env) const {
  if (env->from_mgr && env->from_mgr(ctx)) return true;
  // A peer may only set the osds it is the partner of: a rogue sender
  // could otherwise mark a dirty osd clean and have stale data served.
  if (!env->from_oss || !env->from_oss(ctx) || !env->from_partner_of) return false;
  for (uint16_t osd : osdIds.get())
    if (!env->from_partner_of(ctx, osd)) return false;
  return true;
}

bool SetOsdConsistencyStatesMsgEx::Process(RespCtx& ctx) {
  const std::string from = ctx.peer_name();
  ZLOG_LIMITED(LogTopic::States, LogInfo, "Received a set osd states msg from={}", from);
  const OsdConsistencyEnv* env = OsdConsistencyEnv::Current();
  if (env == nullptr || !SenderMaySet(ctx, env)) {
    ZLOG_LIMITED(LogTopic::States, LogWarn,
                 "Refused set osd states from a sender that is neither the mgr nor a partner. from={}", from);
    ctx.SendResponse(SetOsdConsistencyStatesRespMsg(ZarnErr_PermissionDenied));
    return true;
  }
  const uint16_t master = HasMaster() ? masterOsdId : 0;
  const bool notify = (header.featureFlags & FLAG_NO_NOTIFY) == 0;
  const bool mark = (header.featureFlags & FLAG_MARK_OSD) != 0;
  if (!ShapeOk()) {
    ZLOG_LIMITED(LogTopic::States, LogWarn, "Different list size of osd IDs and states");
    ctx.SendResponse(SetOsdConsistencyStatesRespMsg(ZarnErr_InternalError));
    return true;
  }

  const std::vector<uint16_t> local = env->local_osds ? env->local_osds() : std::vector<uint16_t>();
  ZarnErr result = ZarnErr_OK;
  auto state_it = consistencyStates.get().begin();
  for (auto id_it = osdIds.get().begin(); id_it != osdIds.get().end(); ++id_it, ++state_it) {
    const uint16_t osd = *id_it;
    const auto state = static_cast<OsdConsistencyState>(*state_it);

    if (state == OsdConsistencyState_Warning) {
      const uint16_t recorded = (master != 0 && env->ec_resync_master) ? env->ec_resync_master(osd) : 0;
      if (master != 0 && recorded != 0 && recorded != master) {
        ZLOG_LIMITED(LogTopic::General, LogWarn, "Refuse set state={} osd={} old_master={} new_master={} from={}",
                     "warning", osd, master, recorded, from);
        continue;
      }
      ZLOG_DBG(LogTopic::General, "Check if master was switched osd={} new_master={} old_master={}", osd,
               recorded, master);
    }

    uint32_t epoch = 0;
    bool found = false;
    if (std::find(local.begin(), local.end(), osd) == local.end()) {
      ZLOG_WARN(LogTopic::States, "Not local osd. osd_ID={}", osd);
    } else if (!env->osd_epoch || !env->osd_epoch(osd, &epoch)) {
      ZLOG_WARN(LogTopic::States, "Osd not found. osd_id={}", osd);
    } else {
      found = true;
    }
    if (!found) {
      ZLOG_WARN(LogTopic::States, "Get osd epoch failed, not found osd. osd_id={}", osd);
      result = ZarnErr_UnknownOsd;
      continue;
    }

    if (!isForce && epoch == 0) {
      ZLOG_WARN(LogTopic::States, "May be restarted just now, so reject to set osd. osd_id={}", osd);
      result = ZarnErr_PermissionDenied;
      continue;
    }

    if (!env->set_state || !env->set_state(osd, state, notify, mark)) {
      ZLOG_LIMITED(LogTopic::States, LogWarn, "Unknown osd id. osd_id={}", osd);
      result = ZarnErr_UnknownOsd;
    }
  }
  ctx.SendResponse(SetOsdConsistencyStatesRespMsg(result));
  return true;
}

bool GetOsdConsistencyStatesMsgEx::Process(RespCtx& ctx) {
  const OsdConsistencyEnv* env = OsdConsistencyEnv::Current();
  const bool allowed =
      env != nullptr && ((env->from_mgr && env->from_mgr(ctx)) || (env->from_oss && env->from_oss(ctx)));
  if (!allowed) {
    ZLOG_LIMITED(LogTopic::States, LogWarn,
                 "Refused get osd states from a sender that is neither a mgr nor an oss node. from={}",
                 ctx.peer_name());
    ctx.SendResponse(SpecialRespMsg(SpecialRespMsg::IndirectRpcError, "Permission denied"));
    return true;
  }
  std::vector<OsdConsistencyState> states;
  if (env->get_states) {
    states = env->get_states(osdIds);
  }
  // Every requested osd gets an answer, in request order.
  states.resize(osdIds.size(), OsdConsistencyState_Warning);
  ctx.SendResponse(GetOsdConsistencyStatesRespMsg(std::move(states)));
  return true;
}
