// The start-up downloads that follow the registration and the map downloads
// (meta mirror groups, S3 settings, client list, osd states, blocked links,
// quota lists), the stores they fill, the mgr's notices that change those
// stores, and the two sync threads: "coresync" with its periodic tasks and
// "osshb" with the osd state exchange. Everything here is created on the
// main thread before any module thread runs and deleted with the App.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "app/app.h"
#include "app/app_context.h"
#include "app/app_mgr_link.h"
#include "app/app_quota_queries.h"
#include "app/test_intervals.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/pool_store.h"
#include "cluster/sync/client_nodes_download.h"
#include "cluster/sync/client_session_sync.h"
#include "cluster/sync/exceeded_quota_sync.h"
#include "cluster/sync/live_sync_tasks.h"
#include "cluster/sync/map_downloads.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/mgr_link.h"
#include "cluster/sync/mgr_notice_bindings.h"
#include "cluster/sync/osd_state_publication.h"
#include "cluster/sync/oss_state_sync.h"
#include "cluster/sync/startup_downloads.h"
#include "cluster/sync/sync_settings.h"
#include "common/config/config.h"
#include "common/logger.h"
#include "migrate/live_migrate_env.h"
#include "net/message/catalogue/block_io_msgs.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/net_message_factory.h"
#include "net/message/op_codes.h"
#include "net/server/node_conn_pool.h"
#include "net/server/udp_server.h"
#include "nodes/node.h"
#include "nodes/node_list_msgs.h"
#include "nodes/node_list_resp_msgs.h"
#include "nodes/node_store_clients.h"
#include "nodes/node_store_servers.h"
#include "nodes/nodes_tk.h"
#include "quota/exceeded_quota_per_osd.h"
#include "quota/quota_query_env.h"
#include "quota/set_exceeded_quota_msg_ex.h"
#include "resync/ec/ec_peer_env.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/ec/live_ec_resync.h"
#include "resync/mirror/live_mirror_peer_env.h"
#include "resync/mirror/mirror_peer_env.h"
#include "resync/mirror/mirror_resyncer.h"
#include "s3/s3_store.h"
#include "storage/chunk/chunk_store.h"
#include "storage/chunk/session_env.h"
#include "storage/chunk/session_store.h"
#include "storage/chunk/synced_storage_paths.h"
#include "storage/osd/osd_store.h"

struct SyncObjects {
  ~SyncObjects() {
    // Handlers made after this point find no environment and refuse.
    ProcessRegistry::Withdraw(ProcessRegistry::Get().exceeded_quota, &quota_env);
    ProcessRegistry::Withdraw(ProcessRegistry::Get().block_io, &block_env);
    if (quota_mapper != nullptr) quota_mapper->AttachQuotaStores(nullptr);
    UninstallQuotaQueries();
  }
  // The osd map that adds and removes the exceeded-quota stores below.
  OsdMapper* quota_mapper = nullptr;
  s3::S3Store s3_store;
  ExceededQuotaPerOsd exceeded_quota;
  ProjectQuotaSet over_quota_projects;
  SetExceededQuotaEnv quota_env;
  QuotaQueryEnv quota_query_env;
  BlockIOOpMsgEx::Env block_env;
  // Set by the first report that this node's osds go down.
  std::atomic<bool> down_osd_sent{false};
  LiveSyncThreads threads;
};

void DeleteSyncObjects(SyncObjects* s) { delete s; }

namespace {

// The sync threads' parts: the maps and stores, and what sits above the
// sync library (the resync managers, the needs-resync check, the capacity
// report, the mgr's NIC states, the down report) through the App.
LiveSyncParts LiveSyncPartsOf(App* a, SyncObjects& sync) {
  LiveSyncParts p;
  p.mgr = a->mgr_requester();
  p.store = a->osd_store();
  p.states = a->osd_state_store();
  p.mirror = a->mirror_mapper();
  p.meta_mirror = a->meta_mirror_mapper();
  p.ec = a->ec_mapper();
  p.paths = a->synced_storage_paths();
  p.sessions = a->session_store();
  p.s3 = &sync.s3_store;
  p.over_quota_projects = &sync.over_quota_projects;
  p.node_id = a->node_id();
  p.config = a->common_config();
  p.abort_ec_resync = [a](uint16_t osd, bool down) {
    if (ECResyncer* r = a->ec_resyncer()) r->CheckAndAbortResync(osd, down);
  };
  p.abort_running_mirror_resync = [a](uint16_t osd) {
    MirrorResyncer* r = a->mirror_resyncer();
    return r != nullptr && r->AbortRunningJob(osd);
  };
  p.check_needs_resync = [a] { a->checkNeedsResyncFlags(); };
  p.publish_capacities = [a] { a->publishOsdCapacities(); };
  p.update_mgr_nics = [a] { return a->UpdateMgrMasterNicsStates(); };
  p.report_down_osd = [a] { a->reportDownOsdOnce(); };
  return p;
}

}  // namespace

s3::S3Store* App::s3_store() { return sync_ ? &sync_->s3_store : nullptr; }
ExceededQuotaPerOsd* App::exceeded_quota() { return sync_ ? &sync_->exceeded_quota : nullptr; }
bool App::ProjectOverSpaceQuota(uint64_t project) {
  return sync_ != nullptr && sync_->over_quota_projects.Contains(project);
}
CoreSync* App::core_sync() { return sync_ ? sync_->threads.core_sync.get() : nullptr; }
OssStateSync* App::oss_state_sync() { return sync_ ? sync_->threads.oss_state_sync.get() : nullptr; }

void App::initSyncObjects() {
  if (sync_) return;
  sync_.reset(new SyncObjects());
  if (mgr_requester_ == nullptr) mgr_requester_ = dynamic_cast<AppMgrLink*>(mgr_link_.get());
  block_links_.SetBarrier([this] { BlockNotify(); });

  // The quota, link and refresh notices come from the mgr only.
  initMgrGate();

  sync_->quota_mapper = osd_mapper();
  BindMgrNotices(
      {&sync_->exceeded_quota, pool_store(), osd_store(), &block_links_, mgr_gate_.get(), sync_->quota_mapper},
      &sync_->quota_env, &sync_->block_env);
  context_->Lend(&sync_->quota_env);
  InstallQuotaQueries(*this, &sync_->quota_query_env);
  context_->Lend(&sync_->block_env);
  initOsdStateCmds();
  // The resync handlers of the receiving osd, with the consistency-state
  // handlers' environment; taken back with it.
  if (!mirror_peer_env_)
    mirror_peer_env_ = MakeLiveMirrorPeerEnv({oss_gate_.get(), &mgr_gate_, mirror_mapper(), ec_mapper(),
                                              osd_store(), session_store(), &mirror_resyncer_});
  context_->Lend(mirror_peer_env_.get());
  if (!ec_peer_env_) ec_peer_env_ = MakeLiveECPeerEnv(osd_store(), ec_mapper(), &ec_resyncer_);
  context_->Lend(ec_peer_env_.get());
  // Chunk migration: the handlers' environment and its progress table,
  // made once and installed and cleared with the resync handlers'.
  if (!migrate_env_) migrate_env_ = MakeLiveMigrateEnv();
  context_->Lend(migrate_env_.get());
  initPeerStateRequests();

  registerSyncMessages();
}

bool App::IsFromMgr(const NetMessage::RespCtx& ctx) { return mgr_gate_ && mgr_gate_->IsFromMgr(ctx); }

// ---------------------------------------------------------------- start-up

bool App::downloadStartupState() {
  initSyncObjects();
  return StartupDownloads::DownloadStartupState(
      {mgr_requester_, meta_mirror_mapper(), osd_store_.get(), osd_state_store(),
       config_->timeout_osd_pending.Val(), &sync_->s3_store, session_store(), getClientNodes(), &block_links_,
       &sync_->exceeded_quota, &sync_->over_quota_projects});
}

bool App::UpdateMgrMasterNicsStates() {
  return NodesTk::UpdateMgrMasterNicsStates(RefMasterMgr(0), udp_server_.get(), false);
}

// ---------------------------------------------------------------- threads

void App::reportDownOsdOnce() {
  if (!sync_ || sync_->down_osd_sent.exchange(true)) return;
  auto* link = dynamic_cast<AppMgrLink*>(mgr_link_.get());
  if (link != nullptr) (void)link->StopServerSendDownOsd(NODETYPE_Oss, node_id());  // logged
}

void App::sendDownOsdAtStop() {
  if (!sync_ || !sync_->threads.oss_tasks || config_ == nullptr || !config_->enable_down_when_stop.Val()) return;
  // Only a node whose osd-state thread runs reports: a stop during the
  // registration has nothing the mgr counts on yet.
  OssStateSync* thread = sync_->threads.oss_state_sync.get();
  if (thread == nullptr || thread->handle() == 0 || thread->joined()) return;
  reportDownOsdOnce();
}

void App::initSyncModules() {
  initSyncObjects();
  sync_->threads = MakeLiveSyncThreads(LiveSyncPartsOf(this, *sync_), *config_, TestIntervals::FromEnv().sync,
                                       [this](const std::exception& e) {
                                         std::runtime_error copy(e.what());
                                         HandleModuleException(copy);
                                       });
}
