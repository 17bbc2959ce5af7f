// The NIC detector and reporter of the daemon, bound to the layers above the
// NIC subsystem, and the status dump's environment, lent while they exist.
#include "app/app_nic.h"

#include "app/app.h"
#include "app/app_context.h"
#include "app/test_intervals.h"
#include "cluster/sync/core_sync.h"
#include "net/server/node_conn_pool_env.h"
#include "nic/nic_detector_v2.h"
#include "nic/nic_modules.h"
#include "nic/nic_reporter.h"
#include "nic/nic_status_handler.h"
#include "nodes/node.h"
#include "nodes/store_attachments.h"
#include "resync/ec/ec_resync_env.h"
#include "resync/mirror/mirror_resync_env.h"
#include "resync/mirror/peer_nic_check.h"

void BindNicModules(NicDetectorV2* det, NicReporter* rep, const NicModuleUsers& users) {
  users.pools->nic_detector.store(det);
  users.node_hooks->backup_del_node = nullptr;
  if (det != nullptr)
    users.node_hooks->backup_del_node = [det](std::shared_ptr<Node> n) { det->BackupDelNode(std::move(n)); };
  if (users.mirror != nullptr)
    users.mirror->detect_nics = det != nullptr ? resync::MakePeerNicCheck(det) : nullptr;
  if (users.ec != nullptr) users.ec->detect_nics = det != nullptr ? resync::MakePeerNicCheck(det) : nullptr;
  if (users.sync != nullptr) {
    users.sync->nic_self_record = nullptr;
    if (rep != nullptr)
      users.sync->nic_self_record = [rep](const std::shared_ptr<Node>& n) { rep->CheckIfDoForceReport(n); };
  }
}

void App::initNicModules() {
  const TestIntervals t = TestIntervals::FromEnv();
  NicModules m = MakeNicModules(this, GetNodeType(), node_id(), [this] { return RefMasterMgr(0); },
                                {t.nic_local_ms, t.nic_pool_ms, t.nic_tick_ms, t.nic_report_ms, t.nic_settle_ms});
  nic_detector_ = std::move(m.detector);
  nic_reporter_ = std::move(m.reporter);
  // The resyncers exist already and no job runs before the modules start.
  BindNicModules(nic_detector_.get(), nic_reporter_.get(),
                 {&context_->conn_pools(), &context_->node_store_hooks(), sync_ctx_.get(),
                  mirror_resync_env_.get(), ec_resync_env_.get()});
  context_->Lend(
      &ProcessRegistry::nic_status,
      MakeLiveNicStatusEnv([this](const NetMessage::RespCtx& ctx) { return IsFromClusterNode(ctx); },
                           getAbstractNodeMapFromType(NODETYPE_Mgr), getAbstractNodeMapFromType(NODETYPE_Mds),
                           getAbstractNodeMapFromType(NODETYPE_Oss)));
}

// The resyncers were stopped before this.
void App::clearNicModules() {
  context_->Withdraw(&ProcessRegistry::nic_status);
  BindNicModules(nullptr, nullptr,
                 {&context_->conn_pools(), &context_->node_store_hooks(), sync_ctx_.get(),
                  mirror_resync_env_.get(), ec_resync_env_.get()});
}
