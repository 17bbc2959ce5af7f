// The answer classes of the start-up syncs and the handlers of the mgr's
// quota, link and sync notices, entered in the daemon's factory with the
// other served classes (served_handlers.h), and the environments the sync
// handlers get. Apart from the other sync code because the S3 request class
// and the node list requests share a name.
#include "app/app.h"
#include "app/app_capabilities.h"
#include "app/app_context.h"
#include "app/app_stats.h"
#include "app/osd_cmd_msgs_ex.h"
#include "app/served_handlers.h"
#include "cluster/sync/block_links.h"
#include "cluster/sync/config_query_handlers.h"
#include "cluster/sync/mgr_notice_handlers.h"
#include "migrate/migrate_env.h"
#include "net/message/catalogue/block_io_msgs.h"
#include "net/message/catalogue/quota_info_msgs.h"
#include "net/message/catalogue/quota_msgs.h"
#include "net/message/catalogue/s3_config_msgs.h"
#include "net/message/net_message_factory.h"
#include "quota/get_project_quota_data_msg_ex.h"
#include "quota/get_quota_info_msg_ex.h"
#include "quota/set_exceeded_quota_msg_ex.h"
#include "resync/ec/ec_peer_env.h"
#include "resync/mirror/mirror_peer_env.h"

void RegisterAppSyncHandlers(NetMessageFactory& f) {
  RegisterS3ConfigAnswers(f);
  RegisterQuotaAnswers(f);
  RegisterBlockIOAnswers(f);
  f.RegisterRequest(SetExceededQuotaMsg::kOpcode, &MakeNetMessage<SetExceededQuotaMsgEx>);
  RegisterQuotaInfoAnswers(f);
  f.RegisterRequest(GetQuotaInfoMsg::kOpcode, &MakeNetMessage<GetQuotaInfoMsgEx>);
  f.RegisterRequest(GetProjectQuotaDataMsg::kOpcode, &MakeNetMessage<GetProjectQuotaDataMsgEx>);
  f.RegisterRequest(BlockIOOpMsg::kOpcode, &MakeNetMessage<BlockIOOpMsgEx>);
  RegisterMgrNoticeHandlers(f);
}

// The handlers are in the factory from the start; until this runs the mgr's
// notices and the configuration requests find no environment and are
// refused.
void App::registerSyncMessages() {
  context_->Lend(&ProcessRegistry::mgr_notices,
                 MakeLiveMgrNoticeEnv(
                     mgr_gate_.get(), [this] { return core_sync(); }, &switch_master_job_, osd_store()));
  context_->Lend(&ProcessRegistry::config_queries,
                 MakeLiveConfigQueryEnv(config_.get(), mgr_gate_.get(), getAbstractNodeMapFromType(NODETYPE_Oss),
                                        capabilities_.get()));
  context_->Lend(&ProcessRegistry::osd_cmds, MakeLiveOsdCmdEnv(*this, mgr_gate_.get(), &mgr_requester_));
  InstallStatsHandlers(*this);
}

void App::unregisterSyncMessages() {
  context_->Withdraw(&ProcessRegistry::mgr_notices);
  context_->Withdraw(&ProcessRegistry::config_queries);
  context_->Withdraw(&ProcessRegistry::osd_cmds);
  UninstallStatsHandlers(*this);
  uninstallNeedsResyncFlags();
  clearOsdStateCmds();
  if (mirror_peer_env_) context_->Withdraw(mirror_peer_env_.get());
  if (ec_peer_env_) context_->Withdraw(ec_peer_env_.get());
  if (migrate_env_) context_->Withdraw(migrate_env_.get());
}
