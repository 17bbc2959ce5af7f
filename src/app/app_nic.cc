// The NIC detector and reporter of the daemon, and the two NIC commands it
// serves: the mgr's refresh order (1052, over UDP) and the status dump
// (1228). The handlers live here because they reach the coresync flags, the
// mgr gate and the node stores, which sit above the NIC subsystem.
#include "app/app.h"
#include "app/app_context.h"
#include "app/served_handlers.h"
#include "app/test_intervals.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/mgr_gate.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/socket_tk.h"
#include "net/message/net_message_factory.h"
#include "net/message/request_msgs.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "nic/msg_tk.h"
#include "nic/nic_detector_v2.h"
#include "nic/nic_msgs.h"
#include "nic/nic_reporter.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "nodes/store_attachments.h"
#include "resync/ec/ec_resync_env.h"
#include "resync/mirror/mirror_resync_env.h"
#include "resync/mirror/peer_nic_check.h"

namespace {

// The one App whose flags and stores the NIC commands use; set while its
// modules exist.
std::atomic<App*> g_nic_app{nullptr};

std::string NodeTypeName(int32_t t) { return NodeTypeToStr(static_cast<int64_t>(t)); }

class RefreshNicsStatesMsgEx : public RefreshNicsStatesMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_DBG(LogTopic::General, "Received a RefreshNicsStatesMsg. from={} node_type={}", ctx.peer_name(),
             NodeTypeName(node_type));
    App* app = g_nic_app.load();
    // Each order costs a download from the mgr: only a mgr may give it.
    if (app == nullptr || !app->IsFromMgr(ctx)) {
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Refused RefreshNicsStatesMsg from a peer that is no mgr. from={}",
                   ctx.peer_name());
      return true;
    }
    if (CoreSync* cs = app->core_sync()) {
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

class DumpNicStatusMsgEx : public DumpNicStatusMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_DBG(LogTopic::States, "Received DumpNicStatusMsgEx from={}", ctx.peer_name());
    DumpNicStatusRespMsg resp;
    App* app = g_nic_app.load();
    // The map of broken paths is for the operator's tools and the mgr, which
    // run on nodes of the cluster; others learn nothing of it.
    if (app == nullptr || !app->IsFromClusterNode(ctx)) {
      ZLOG_LIMITED(LogTopic::States, LogWarn,
                   "Refused DumpNicStatusMsg from a sender that is no node of the cluster. from={}",
                   ctx.peer_name());
      resp.result = ZarnErr_PermissionDenied;
      ctx.SendResponse(resp);
      return true;
    }
    auto fill = [&](uint32_t type, std::vector<DumpNicStatusData>& out) {
      if (NodeStoreServers* store = app->getAbstractNodeMapFromType(type))
        out = mc::MsgTk::GetNicStatusData(store->RefAllNodes());
    };
    switch (node_type) {
      case 0:
        fill(NODETYPE_Mgr, resp.mgr_status);
        fill(NODETYPE_Mds, resp.mds_status);
        fill(NODETYPE_Oss, resp.oss_status);
        break;
      case NODETYPE_Mgr: fill(NODETYPE_Mgr, resp.mgr_status); break;
      case NODETYPE_Mds: fill(NODETYPE_Mds, resp.mds_status); break;
      case NODETYPE_Oss: fill(NODETYPE_Oss, resp.oss_status); break;
      default:
        ZLOG_LIMITED(LogTopic::States, LogWarn, "Unsupport node_type={}", NodeTypeName(node_type));
        resp.result = ZarnErr_InvalidArgument;
        break;
    }
    NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
    if (pools.local_nics) resp.local_nics = *pools.local_nics;
    if (pools.sync_nics) resp.sync_nics = *pools.sync_nics;
    ctx.SendResponse(resp);
    return true;
  }
};

}  // namespace

void RegisterNicHandlers(NetMessageFactory& f) {
  f.RegisterRequest(RefreshNicsStatesMsg::kOpcode, &MakeNetMessage<RefreshNicsStatesMsgEx>);
  f.RegisterRequest(DumpNicStatusMsg::kOpcode, &MakeNetMessage<DumpNicStatusMsgEx>);
  f.RegisterResponse(DumpNicStatusRespMsg::kOpcode, &MakeNetMessage<DumpNicStatusRespMsg>);
}

void App::initNicModules() {
  const TestIntervals t = TestIntervals::FromEnv();
  NicDetectorV2::Periods p;
  if (t.nic_local_ms != 0) p.local_ms = static_cast<int>(t.nic_local_ms);
  if (t.nic_pool_ms != 0) p.pool_ms = static_cast<int>(t.nic_pool_ms);
  if (t.nic_tick_ms != 0) p.tick_ms = static_cast<int>(t.nic_tick_ms);
  nic_detector_ = std::make_unique<NicDetectorV2>(8, p);
  nic_detector_->set_node_type(GetNodeType());
  nic_detector_->set_app(this);
  NicDetectorV2* det = nic_detector_.get();
  context_->conn_pools().nic_detector.store(det);
  context_->node_store_hooks().backup_del_node = [det](std::shared_ptr<Node> n) {
    det->BackupDelNode(std::move(n));
  };
  // The resyncers exist already and no job runs before the modules start:
  // each run checks its peer's NIC pairs with this detector first.
  if (mirror_resync_env_) mirror_resync_env_->detect_nics = resync::MakePeerNicCheck(det);
  if (ec_resync_env_) ec_resync_env_->detect_nics = resync::MakePeerNicCheck(det);

  NicReporter::Env env;
  env.master = [this] { return RefMasterMgr(0); };
  env.node_id = node_id();
  env.node_type = GetNodeType();
  if (t.nic_report_ms != 0) env.period_ms = static_cast<int>(t.nic_report_ms);
  if (t.nic_settle_ms != 0) env.settle_ms = static_cast<int>(t.nic_settle_ms);
  nic_reporter_ = std::make_unique<NicReporter>(std::move(env));
  nic_reporter_->set_app(this);
  NicReporter* rep = nic_reporter_.get();
  if (sync_ctx_)
    sync_ctx_->nic_self_record = [rep](const std::shared_ptr<Node>& n) { rep->CheckIfDoForceReport(n); };
  g_nic_app.store(this);
}

void App::clearNicModules() {
  App* self = this;
  g_nic_app.compare_exchange_strong(self, nullptr);
  if (sync_ctx_) sync_ctx_->nic_self_record = nullptr;
  context_->conn_pools().nic_detector.store(nullptr);
  context_->node_store_hooks().backup_del_node = nullptr;
  // The resyncers were stopped before this.
  if (mirror_resync_env_) mirror_resync_env_->detect_nics = nullptr;
  if (ec_resync_env_) ec_resync_env_->detect_nics = nullptr;
}
