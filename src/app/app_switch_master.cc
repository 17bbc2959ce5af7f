// The master switch and the capacity report on the daemon's side: the
// master-switch job (created with the modules over the local osds), the
// mgr's block request SetOsdBlockMsgEx (2157) that drives it, the osd
// store's hook that asks the mgr which blocked masters it confirms, and the
// coresync pass's capacity report with its one pools refresh over UDP.
#include <atomic>
#include <list>
#include <memory>

#include "app/app.h"
#include "app/served_handlers.h"
#include "cluster/sync/capacity_report.h"
#include "cluster/sync/core_sync.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "net/message/net_message_factory.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/server/udp_server.h"
#include "nodes/node.h"
#include "nodes/node_datagram_peer.h"
#include "nodes/switch_oss_master_job.h"
#include "storage/osd/osd_store.h"

namespace {

std::atomic<App*> g_switch_app{nullptr};

// The block request of a master switch: marks the osd switching and has the
// job drain the requests on it; TryAgain until the drain is over, then OK.
// Only a mgr may ask: any other peer could stall every writer of an osd.
class SetOsdBlockMsgEx : public SetOsdBlockMsg {
 public:
  bool Process(RespCtx& ctx) override {
    const uint16_t osd = header.aux16;
    const bool ec = (header.featureFlags & 0x1) != 0;
    const bool manual = (header.featureFlags & 0x2) != 0;
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Received a set osd block msg osd={} ec={} manual={} from={}", osd,
                 ec, manual, ctx.peer_name());
    App* app = g_switch_app.load();
    if (app == nullptr || !app->IsFromMgr(ctx)) {
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Refused SetOsdBlockMsg from a peer that is no mgr. from={}",
                   ctx.peer_name());
      return true;
    }
    OsdStore* store = app->osd_store();
    SwitchOssMasterJob* job = app->switch_master_job();
    if (store == nullptr || job == nullptr) return answer(ctx, ZarnErr_RpcSendFailed, 45);

    const bool flag = ec ? store->IsECSwitchInProgress(osd) : store->IsMirrorSwitchInProgress(osd);
    if (flag) {
      std::lock_guard<std::mutex> lk(job->mutex());
      if (job->BlockStateLocked(osd) == IoBlockState::Blocked && job->BlockFlagLocked(osd) == manual)
        return answer(ctx, ZarnErr_OK, 27);
      return answer(ctx, ZarnErr_TryAgain, 29);
    }
    {
      // A peek: an osd the store does not hold leaves no entry behind.
      std::lock_guard<std::mutex> lk(job->mutex());
      IoBlockState state = job->PeekBlockStateLocked(osd);
      if (state != IoBlockState::Idle && state != IoBlockState::Blocked) return answer(ctx, ZarnErr_TryAgain, 48);
    }
    if (!store->TrySetSwitchInProgress(osd, ec, true)) return answer(ctx, ZarnErr_RpcSendFailed, 45);
    {
      // The time and the flag go in with the state: the job's work reads
      // the time for its log line as soon as it runs.
      std::lock_guard<std::mutex> lk(job->mutex());
      job->SetBlockStateLocked(osd, IoBlockState::Requested);
      job->SetBlockTimeNowLocked(osd);
      job->SetBlockFlagLocked(osd, manual);
    }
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

void RegisterSwitchMasterHandlers(NetMessageFactory& f) {
  f.RegisterRequest(SetOsdBlockMsg::kOpcode, &MakeNetMessage<SetOsdBlockMsgEx>);
}

void SetSwitchMasterApp(App* app) { g_switch_app.store(app); }

void ClearSwitchMasterApp(App* app) {
  App* self = app;
  g_switch_app.compare_exchange_strong(self, nullptr);
}

// ---------------------------------------------------------------- the job

void App::initSwitchMasterJob() {
  std::list<uint16_t> ids;
  if (osd_store_) {
    for (uint16_t osd : osd_store_->LocalOsdIDs()) ids.push_back(osd);
  }
  switch_master_job_ = std::make_unique<SwitchOssMasterJob>(ids, NODETYPE_Oss);
}

void App::stopSwitchMasterJob() {
  if (!switch_master_job_) return;
  switch_master_job_->TerminateSelf();
  {
    std::lock_guard<std::mutex> lk(switch_master_job_->mutex());
    switch_master_job_->Signal();
  }
  ZLOG_INFO(LogTopic::General, "Switch master job stopped");
}

SwitchOssMasterJob* App::switch_master_job() { return switch_master_job_.get(); }

void App::addSwitchMasterHooks(OsdStoreHooks& h) {
  h.confirm_switch_masters = [this](const std::list<uint16_t>& masters, bool ec) {
    std::list<uint16_t> osds = masters;
    OsdStore* store = osd_store_.get();
    CoreSync::CheckAndClearSwitchInProgress(
        mgr_requester_, switch_master_job_.get(),
        [store](uint16_t osd, bool is_ec) {
          if (store != nullptr) (void)store->TrySetSwitchInProgress(osd, is_ec, false);
        },
        osds, ec);
  };
}

// ---------------------------------------------------------------- capacities

void App::publishOsdCapacities() {
  MgrRequester* mgr = mgr_requester_;
  if (mgr == nullptr) return;
  // Made on the coresync thread, its only user.
  if (!capacity_report_) {
    CapacityReport::Env env;
    env.osd_infos = [this] { return osd_store_ ? osd_store_->OsdInfoList() : std::list<OsdInfo>(); };
    env.send_pools_refresh = [this] { return forceMgrPoolsRefresh(); };
    capacity_report_ = std::make_unique<CapacityReport>(std::move(env));
  }
  capacity_report_->publishOsdCapacities(*mgr);
}

MgrCall App::forceMgrPoolsRefresh() {
  std::shared_ptr<Node> mgr = RefMasterMgr(0);
  if (!mgr) return MgrCall::NoMgr;
  UDPServer* server = udp_server_.get();
  if (server == nullptr) return MgrCall::Failed;
  RefreshCapacityPoolsMsg msg;
  return server->SendToNodeWithAck(std::make_shared<NodeDatagramPeer>(mgr), &msg, false, 1000, 4)
             ? MgrCall::Ok
             : MgrCall::Failed;
}
