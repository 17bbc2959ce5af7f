#include "cluster/sync/mgr_notice_handlers.h"

#include <mutex>
#include <utility>

#include "cluster/sync/core_sync.h"
#include "cluster/sync/mgr_gate.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "net/message/net_message_factory.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "nic/nic_msgs.h"
#include "nodes/switch_oss_master_job.h"
#include "storage/osd/osd_store.h"

namespace {

// The environment when the sender is a mgr; null otherwise, with the refusal
// logged under `what`.
std::shared_ptr<const MgrNoticeEnv> FromMgr(const NetMessage::RespCtx& ctx, const char* what) {
  std::shared_ptr<const MgrNoticeEnv> env = MgrNoticeEnv::Current();
  if (env != nullptr && env->gate != nullptr && env->gate->IsFromMgr(ctx)) return env;
  ZLOG_LIMITED(LogTopic::General, LogWarn, "Refused {} from a peer that is no mgr. from={}", what,
               ctx.peer_name());
  return nullptr;
}

CoreSync* CoreSyncOf(const MgrNoticeEnv& env) { return env.core_sync ? env.core_sync() : nullptr; }

// The next osd state exchange runs at once.
class RefreshOsdStatesMsgEx : public RefreshOsdStatesMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Received a RefreshOsdStatesMsg. from={}", ctx.peer_name());
    std::shared_ptr<const MgrNoticeEnv> env = FromMgr(ctx, "RefreshOsdStatesMsg");
    if (env == nullptr) return true;
    if (CoreSync* cs = CoreSyncOf(*env)) cs->RaiseRefreshOsdStates();
    AcknowledgeIfRequested(ctx);
    return true;
  }
};

// The capacities go out in the next coresync pass.
class PublishCapacitiesMsgEx : public PublishCapacitiesMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_DBG(LogTopic::General, "Received a pub capacities msg. from={}", ctx.peer_name());
    std::shared_ptr<const MgrNoticeEnv> env = FromMgr(ctx, "PublishCapacitiesMsg");
    if (env == nullptr) return true;
    if (CoreSync* cs = CoreSyncOf(*env)) cs->publish_capacities_.store(1);
    AcknowledgeIfRequested(ctx);
    return true;
  }
};

// The pools are downloaded in the next coresync pass; repeats before that
// pass fold into one download.
class RefreshPoolMsgEx : public RefreshPoolMsg {
 public:
  bool Process(RespCtx& ctx) override {
    std::shared_ptr<const MgrNoticeEnv> env = FromMgr(ctx, "RefreshPoolMsg");
    if (env == nullptr) return true;
    if (CoreSync* cs = CoreSyncOf(*env)) cs->refresh_pools_.store(1);
    AcknowledgeIfRequested(ctx);
    return true;
  }
};

// The next coresync pass downloads the NICs of the named node type.
class RefreshNicsStatesMsgEx : public RefreshNicsStatesMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_DBG(LogTopic::General, "Received a RefreshNicsStatesMsg. from={} node_type={}", ctx.peer_name(),
             NodeTypeToStr(node_type));
    std::shared_ptr<const MgrNoticeEnv> env = FromMgr(ctx, "RefreshNicsStatesMsg");
    if (env == nullptr) return true;
    if (CoreSync* cs = CoreSyncOf(*env)) {
      switch (node_type) {
        case NODETYPE_Mgr: cs->refresh_mgr_nics_.store(true); break;
        case NODETYPE_Mds: cs->refresh_mds_nodes_.store(true); break;
        case NODETYPE_Oss: cs->refresh_oss_nodes_.store(true); break;
        default: break;
      }
    }
    AcknowledgeIfRequested(ctx);
    return true;
  }
};

// The block request of a master switch: marks the osd switching and has the
// job drain the requests on it; TryAgain until the drain is over, then OK.
class SetOsdBlockMsgEx : public SetOsdBlockMsg {
 public:
  bool Process(RespCtx& ctx) override {
    const uint16_t osd = header.aux16;
    const bool ec = (header.featureFlags & 0x1) != 0;
    const bool manual = (header.featureFlags & 0x2) != 0;
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Received a set osd block msg osd={} ec={} manual={} from={}", osd,
                 ec, manual, ctx.peer_name());
    std::shared_ptr<const MgrNoticeEnv> env = FromMgr(ctx, "SetOsdBlockMsg");
    if (env == nullptr) return true;
    OsdStore* store = env->store;
    SwitchOssMasterJob* job = env->switch_job != nullptr ? env->switch_job->get() : nullptr;
    if (store == nullptr || job == nullptr || !env->mark_switching) return answer(ctx, ZarnErr_RpcSendFailed, 45);

    const bool flag = ec ? store->IsECSwitchInProgress(osd) : store->IsMirrorSwitchInProgress(osd);
    if (flag) {
      // A request that has set the mark and not yet its state: the Blocked
      // of an earlier block is no answer to it.
      std::lock_guard<std::mutex> lk(job->mutex());
      if (!job->BlockRequestHeldLocked(osd) && job->BlockStateLocked(osd) == IoBlockState::Blocked &&
          job->BlockFlagLocked(osd) == manual)
        return answer(ctx, ZarnErr_OK, 27);
      return answer(ctx, ZarnErr_TryAgain, 29);
    }
    {
      // The check and the hold in one step: of two requests at once, the
      // second finds the first's hold and waits like one behind a drain. An
      // osd the store does not hold leaves no entry behind.
      std::lock_guard<std::mutex> lk(job->mutex());
      if (!job->BeginBlockRequestLocked(osd)) return answer(ctx, ZarnErr_TryAgain, 48);
    }
    // Marked before the job can see the state: a request that comes once the
    // drain has started is refused, not let through behind it.
    const bool marked = env->mark_switching(osd, ec);
    {
      // The time and the flag go in with the state: the job's work reads
      // the time for its log line as soon as it runs.
      std::lock_guard<std::mutex> lk(job->mutex());
      job->EndBlockRequestLocked(osd, marked, manual);
    }
    if (!marked) return answer(ctx, ZarnErr_RpcSendFailed, 45);
    job->Signal();
    return answer(ctx, ZarnErr_TryAgain, 43);
  }

 private:
  static bool answer(RespCtx& ctx, ZarnErr err, int at) {
    ZLOG_INFO(LogTopic::General, "SetOsdBlock return err={} at={}", err, at);
    ctx.SendResponse(SetOsdBlockRespMsg(static_cast<int32_t>(err)));
    return true;
  }
};

}  // namespace

std::shared_ptr<const MgrNoticeEnv> MgrNoticeEnv::Current() { return ProcessRegistry::Get().mgr_notices.load(); }

std::shared_ptr<MgrNoticeEnv> MakeLiveMgrNoticeEnv(const MgrGate* gate, std::function<CoreSync*()> core_sync,
                                                   const std::unique_ptr<SwitchOssMasterJob>* switch_job,
                                                   OsdStore* store) {
  auto env = std::make_shared<MgrNoticeEnv>();
  env->gate = gate;
  env->core_sync = std::move(core_sync);
  env->switch_job = switch_job;
  env->store = store;
  if (store != nullptr)
    env->mark_switching = [store](uint16_t osd, bool ec) { return store->TrySetSwitchInProgress(osd, ec, true); };
  return env;
}

void RegisterMgrNoticeHandlers(NetMessageFactory& f) {
  f.RegisterRequest(RefreshOsdStatesMsg::kOpcode, &MakeNetMessage<RefreshOsdStatesMsgEx>);
  f.RegisterRequest(PublishCapacitiesMsg::kOpcode, &MakeNetMessage<PublishCapacitiesMsgEx>);
  f.RegisterRequest(RefreshPoolMsg::kOpcode, &MakeNetMessage<RefreshPoolMsgEx>);
  f.RegisterRequest(SetOsdBlockMsg::kOpcode, &MakeNetMessage<SetOsdBlockMsgEx>);
  f.RegisterRequest(RefreshNicsStatesMsg::kOpcode, &MakeNetMessage<RefreshNicsStatesMsgEx>);
}
