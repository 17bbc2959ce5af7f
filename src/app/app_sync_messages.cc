// The answer classes of the start-up syncs and the handlers of the mgr's
// quota and link notices, entered in the daemon's factory with the other
// served classes (served_handlers.h). Apart from the other sync
// code because the S3 request class and the node list requests share a name.
#include "app/app.h"
#include "app/app_context.h"
#include "app/app_stats.h"
#include "app/osd_cmd_msgs_ex.h"
#include "app/served_handlers.h"
#include "cluster/sync/block_links.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "migrate/migrate_env.h"
#include "net/message/catalogue/block_io_msgs.h"
#include "net/message/catalogue/quota_info_msgs.h"
#include "net/message/catalogue/quota_msgs.h"
#include "net/message/catalogue/s3_config_msgs.h"
#include "net/message/net_message_factory.h"
#include "net/message/request_msgs.h"
#include "quota/get_project_quota_data_msg_ex.h"
#include "quota/get_quota_info_msg_ex.h"
#include "quota/set_exceeded_quota_msg_ex.h"
#include "resync/ec/ec_peer_env.h"
#include "resync/mirror/mirror_peer_env.h"

namespace {

// The one App of the process whose coresync flag the notice raises; set
// before the factory can build a handler.
std::atomic<App*> g_refresh_app{nullptr};

// The mgr's notice that the osd states changed: the next exchange runs at
// once. Only a mgr may ask: each notice costs a download from the mgr.
class RefreshOsdStatesMsgEx : public RefreshOsdStatesMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Received a RefreshOsdStatesMsg. from={}", ctx.peer_name());
    App* app = g_refresh_app.load();
    if (app == nullptr || !app->IsFromMgr(ctx)) {
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Refused RefreshOsdStatesMsg from a peer that is no mgr. from={}",
                   ctx.peer_name());
      return true;
    }
    if (CoreSync* cs = app->core_sync()) cs->RaiseRefreshOsdStates();
    AcknowledgeIfRequested(ctx);
    return true;
  }
};

// The mgr's order to publish the capacities in the next coresync pass.
class PublishCapacitiesMsgEx : public PublishCapacitiesMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_DBG(LogTopic::General, "Received a pub capacities msg. from={}", ctx.peer_name());
    App* app = g_refresh_app.load();
    if (app == nullptr || !app->IsFromMgr(ctx)) {
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Refused PublishCapacitiesMsg from a peer that is no mgr. from={}",
                   ctx.peer_name());
      return true;
    }
    if (CoreSync* cs = app->core_sync()) cs->publish_capacities_.store(1);
    AcknowledgeIfRequested(ctx);
    return true;
  }
};

// The mgr's order to download the pools in the next coresync pass; repeats
// before that pass fold into one download.
class RefreshPoolMsgEx : public RefreshPoolMsg {
 public:
  bool Process(RespCtx& ctx) override {
    App* app = g_refresh_app.load();
    if (app == nullptr || !app->IsFromMgr(ctx)) {
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Refused RefreshPoolMsg from a peer that is no mgr. from={}",
                   ctx.peer_name());
      return true;
    }
    if (CoreSync* cs = app->core_sync()) cs->refresh_pools_.store(1);
    AcknowledgeIfRequested(ctx);
    return true;
  }
};

}  // namespace

void RegisterAppSyncHandlers(NetMessageFactory& f) {
  RegisterS3ConfigAnswers(f);
  RegisterQuotaAnswers(f);
  RegisterBlockIOAnswers(f);
  f.RegisterRequest(SetExceededQuotaMsg::kOpcode, &MakeNetMessage<SetExceededQuotaMsgEx>);
  RegisterQuotaInfoAnswers(f);
  f.RegisterRequest(GetQuotaInfoMsg::kOpcode, &MakeNetMessage<GetQuotaInfoMsgEx>);
  f.RegisterRequest(GetProjectQuotaDataMsg::kOpcode, &MakeNetMessage<GetProjectQuotaDataMsgEx>);
  f.RegisterRequest(BlockIOOpMsg::kOpcode, &MakeNetMessage<BlockIOOpMsgEx>);
  f.RegisterRequest(RefreshOsdStatesMsg::kOpcode, &MakeNetMessage<RefreshOsdStatesMsgEx>);
  f.RegisterRequest(PublishCapacitiesMsg::kOpcode, &MakeNetMessage<PublishCapacitiesMsgEx>);
  f.RegisterRequest(RefreshPoolMsg::kOpcode, &MakeNetMessage<RefreshPoolMsgEx>);
  RegisterSwitchMasterHandlers(f);
}

// The handlers are in the factory from the start; until this runs the osd
// state notice finds no App and is refused.
void App::registerSyncMessages() {
  g_refresh_app.store(this);
  SetConfigMessagesApp(this);
  SetOsdCmdApp(this);
  SetSwitchMasterApp(this);
  InstallStatsHandlers(*this);
}

void App::unregisterSyncMessages() {
  App* self = this;
  g_refresh_app.compare_exchange_strong(self, nullptr);
  ClearConfigMessagesApp(this);
  ClearOsdCmdApp(this);
  ClearSwitchMasterApp(this);
  UninstallStatsHandlers(*this);
  uninstallNeedsResyncFlags();
  clearOsdStateCmds();
  if (mirror_peer_env_) context_->Withdraw(mirror_peer_env_.get());
  if (ec_peer_env_) context_->Withdraw(ec_peer_env_.get());
  if (migrate_env_) context_->Withdraw(migrate_env_.get());
}
