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
#include "cluster/sync/map_downloads.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/mgr_link.h"
#include "cluster/sync/osd_state_publication.h"
#include "cluster/sync/oss_state_sync.h"
#include "cluster/sync/s3_config_sync.h"
#include "cluster/sync/startup_osd_states.h"
#include "common/clock.h"
#include "common/config/config.h"
#include "common/logger.h"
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
#include "resync/ec/ec_resyncer.h"
#include "s3/s3_store.h"
#include "storage/chunk/chunk_store.h"
#include "storage/chunk/session_env.h"
#include "storage/chunk/session_store.h"
#include "storage/chunk/synced_storage_paths.h"
#include "storage/osd/osd_store.h"

namespace {

constexpr uint32_t kNodeTypeMds = 1;
constexpr uint32_t kNodeTypeOss = 2;
constexpr uint32_t kNodeTypeClient = 3;

std::list<uint16_t> ToList(const std::vector<std::pair<uint16_t, std::string>>& dirs) {
  std::list<uint16_t> ids;
  for (const auto& d : dirs) ids.push_back(d.first);
  return ids;
}

// The periodic tasks of the coresync loop; only the directory cache sweep
// reports whether it had work.
class AppCoreSyncTasks : public CoreSyncTasks {
 public:
  explicit AppCoreSyncTasks(App* app) : app_(app) {}
  bool RunTask(SyncTask task) override;

 private:
  App* app_;
};

// The parts of one osd-state exchange over the master mgr and the maps.
class AppOsdStateSteps : public OsdStateExchangeSteps {
 public:
  explicit AppOsdStateSteps(App* app) : app_(app) {}
  bool HasMasterMgr() override {
    return app_->mgr_requester() != nullptr && !app_->mgr_requester()->MasterMgrText().empty();
  }
  bool Fetch() override;
  bool ApplyAndPublish() override;
  void MarkAllPend() override { app_->osd_state_store()->MarkAllPend(); }
  bool states_published_once() const { return published_once_; }

 private:
  App* app_;
  std::list<uint16_t> group_ids_, masters_, slaves_, osd_ids_;
  std::list<uint8_t> reach_, consistency_;
  // Until one publication was accepted the stores keep the local osds'
  // consistency states instead of the mgr's.
  bool published_once_ = false;
};

class AppOssStateTasks : public OssStateSyncTasks {
 public:
  AppOssStateTasks(App* app, OsdStateExchange* exchange) : app_(app), exchange_(exchange) {}
  bool TakeRefreshFlag() override {
    CoreSync* cs = app_->core_sync();
    return cs != nullptr && cs->TakeOsdExchangeRefresh();
  }
  bool AnyECSwitchInProgress() override { return app_->osd_store()->AnyECSwitchInProgress(); }
  void RunExchange(int64_t* last_fetch_ms) override {
    CoreSync::downloadAndSyncStandbyGroups();
    CoreSync::DownloadAndSyncECGroups();
    exchange_->updateOsdStatesAndMirrorGroups(last_fetch_ms);
    app_->updateMetaMirrorGroups(*last_fetch_ms);
  }
  void StopServerSendDownOsd() override;

 private:
  App* app_;
  OsdStateExchange* exchange_;
};

}  // namespace

struct SyncObjects {
  ~SyncObjects() {
    // Handlers made after this point find no environment and refuse.
    SetExceededQuotaMsgEx::SetEnv(nullptr);
    BlockIOOpMsgEx::SetEnv(nullptr);
    if (quota_mapper != nullptr) quota_mapper->AttachQuotaStores(nullptr);
    UninstallQuotaQueries();
  }
  // The osd map that adds and removes the exceeded-quota stores below.
  OsdMapper* quota_mapper = nullptr;
  S3Store s3_store;
  ExceededQuotaPerOsd exceeded_quota;
  ProjectQuotaSet over_quota_projects;
  SetExceededQuotaEnv quota_env;
  QuotaQueryEnv quota_query_env;
  BlockIOOpMsgEx::Env block_env;
  std::unique_ptr<AppCoreSyncTasks> core_tasks;
  std::unique_ptr<CoreSync> core_sync;
  std::unique_ptr<AppOsdStateSteps> steps;
  std::unique_ptr<OsdStateExchange> exchange;
  std::unique_ptr<AppOssStateTasks> oss_tasks;
  // Set by the first report that this node's osds go down.
  std::atomic<bool> down_osd_sent{false};
  std::unique_ptr<OssStateSync> oss_state_sync;
};

void DeleteSyncObjects(SyncObjects* s) { delete s; }

S3Store* App::s3_store() { return sync_ ? &sync_->s3_store : nullptr; }
ExceededQuotaPerOsd* App::exceeded_quota() { return sync_ ? &sync_->exceeded_quota : nullptr; }
bool App::ProjectOverSpaceQuota(uint64_t project) {
  return sync_ != nullptr && sync_->over_quota_projects.Contains(project);
}
CoreSync* App::core_sync() { return sync_ ? sync_->core_sync.get() : nullptr; }
OssStateSync* App::oss_state_sync() { return sync_ ? sync_->oss_state_sync.get() : nullptr; }

void App::initSyncObjects() {
  if (sync_) return;
  sync_.reset(new SyncObjects());
  if (mgr_requester_ == nullptr) mgr_requester_ = dynamic_cast<AppMgrLink*>(mgr_link_.get());
  block_links_.SetBarrier([this] { BlockNotify(); });

  // The quota, link and refresh notices come from the mgr only.
  initMgrGate();

  std::list<uint16_t> local = ToList(LocalOsdDirs());
  for (uint16_t osd : local) sync_->exceeded_quota.add(osd, true);
  // Osds mapped from here on get their store as they are mapped.
  if (OsdMapper* mapper = osd_mapper()) {
    mapper->AttachQuotaStores(&sync_->exceeded_quota);
    sync_->quota_mapper = mapper;
  }

  sync_->quota_env.stores = &sync_->exceeded_quota;
  sync_->quota_env.get_pool = [this](uint16_t id) { return pool_store()->GetPool(id); };
  sync_->quota_env.local_osds = [this] { return ToList(LocalOsdDirs()); };
  sync_->quota_env.from_mgr = [this](const NetMessage::RespCtx& ctx) { return IsFromMgr(ctx); };
  SetExceededQuotaMsgEx::SetEnv(&sync_->quota_env);
  InstallQuotaQueries(*this, &sync_->quota_query_env);
  sync_->block_env.links = &block_links_;
  sync_->block_env.from_mgr = [this](const NetMessage::RespCtx& ctx) { return IsFromMgr(ctx); };
  BlockIOOpMsgEx::SetEnv(&sync_->block_env);
  initOsdStateCmds();
  initMirrorPeerEnv();
  initECPeerEnv();
  initMigrateEnv();
  initPeerStateRequests();

  registerSyncMessages();
}

bool App::IsFromMgr(const NetMessage::RespCtx& ctx) { return mgr_gate_ && mgr_gate_->IsFromMgr(ctx); }

// ---------------------------------------------------------------- start-up

bool App::downloadStartupState() {
  initSyncObjects();
  MgrRequester* mgr = mgr_requester_;
  if (mgr == nullptr) return false;
  if (!updateMetaMirrorGroups(Clock::Steady().NowMs())) return false;
  if (!S3ConfigSync::UpdateS3Configs(*mgr, sync_->s3_store)) return false;
  // The client list's outcome does not decide the start: an empty list
  // removes no session.
  DownloadAndSyncClients();
  std::list<uint16_t> ids;
  std::list<uint8_t> reach, consistency;
  if (!downloadAndSyncOsdStates(ids, reach, consistency)) return false;
  if (!DownLoadBlockLinkIDs(*mgr, block_links_)) return false;
  DecideStartupOsdStates(*osd_store_, *osd_state_store(), ids, reach, consistency);
  auto i = ids.begin();
  auto r = reach.begin();
  auto c = consistency.begin();
  for (; i != ids.end(); ++i, ++r, ++c) {
    ZLOG_CTX(LogTopic::States, "osd_id={}, state={}", *i,
             OsdStateStore::StateToStr(
                 CombinedOsdState(static_cast<OsdReachState>(*r), static_cast<OsdConsistencyState>(*c))));
  }
  // The osds are known under the ids the registration granted only now.
  std::list<uint16_t> local = ToList(LocalOsdDirs());
  for (uint16_t osd : local) sync_->exceeded_quota.add(osd, true);
  // Both quota downloads run, so one failure does not leave the other stale.
  bool quota = ExceededQuotaSync::downloadExceedQuotaLists(*mgr, sync_->exceeded_quota, local);
  bool projects = ExceededQuotaSync::UpdateExceedSpaceProjQuotaLists(*mgr, sync_->over_quota_projects);
  return quota && projects;
}

bool App::UpdateExceedSpaceProjQuotaLists() {
  if (!sync_ || mgr_requester_ == nullptr) return false;
  return ExceededQuotaSync::UpdateExceedSpaceProjQuotaLists(*mgr_requester_, sync_->over_quota_projects);
}

bool App::updateMetaMirrorGroups(int64_t last_fetch_ms) {
  MgrRequester* mgr = mgr_requester_;
  if (mgr == nullptr || mgr->MasterMgrText().empty()) {
    ZLOG_WARN(LogTopic::States, "Failed to reference master mgr");
    return false;
  }
  GetMirrorGroupsMsg req;
  req.value = static_cast<int32_t>(kNodeTypeMds);
  auto answer = mgr->Call<GetMirrorGroupsRespMsg>(req);
  if (answer && answer->ShapeOk()) {
    std::list<uint16_t> local = ToList(LocalOsdDirs());
    std::list<uint16_t> unused;
    if (meta_mirror_mapper()->SyncGroupsFromLists(answer->groupIds.get(), answer->masters.get(),
                                                  answer->slaves.get(), 0, &local, unused))
      return true;
  }
  const int64_t elapsed = Clock::Steady().NowMs() - last_fetch_ms;
  ZLOG_INFO(LogTopic::States, "Since last exchange succeed. elapsed_ms={}", elapsed);
  if (elapsed > static_cast<int64_t>(config_->timeout_osd_pending.Val()) * 1000) {
    ZLOG_WARN(LogTopic::States, "Failed to fetch data from mgr node. Setting all osd states to n/a");
    osd_state_store()->MarkAllPend();
  }
  return false;
}

bool App::downloadAndSyncOsdStates(std::list<uint16_t>& osd_ids, std::list<uint8_t>& reach_states,
                                   std::list<uint8_t>& consistency_states) {
  MgrRequester* mgr = mgr_requester_;
  if (mgr == nullptr || mgr->MasterMgrText().empty()) return false;
  GetOsdStatesMsg req;
  req.value = static_cast<int32_t>(kNodeTypeOss);
  auto answer = mgr->Call<GetOsdStatesRespMsg>(req);
  if (!answer || !answer->ShapeOk()) return false;
  osd_ids = answer->osdIds.get();
  reach_states = answer->reachStates.get();
  consistency_states = answer->consistencyStates.get();
  return osd_state_store()->SyncStatesFromLists(osd_ids, reach_states, consistency_states, false);
}

void App::DownloadAndSyncClients() {
  ClientSessionSync::DownloadAndSyncClients(*session_store(),
                                            [this] { return DownloadAndSyncClientsWithoutSyncSession(); });
}

std::vector<uint32_t> App::DownloadAndSyncClientsWithoutSyncSession() {
  std::vector<uint32_t> ids;
  MgrRequester* mgr = mgr_requester_;
  if (mgr == nullptr || mgr->MasterMgrText().empty()) return ids;
  // Each page through the requester, so every mgr link serves it.
  auto page = [mgr](uint16_t features, uint32_t offset, uint32_t max_count,
                    std::vector<std::shared_ptr<Node>>* got, bool* last, ZarnErr* err) {
    GetNodesMsg req(kNodeTypeClient);
    req.header.featureFlags = features;
    req.offset = offset;
    req.max_count = max_count;
    std::unique_ptr<NetMessage> answer;
    if (!mgr->Request(req, GetNodesRespMsg::kOpcode, &answer)) {
      *err = ZarnErr_RpcSendFailed;
      return MgrCall::Failed;
    }
    auto* r = dynamic_cast<GetNodesRespMsg*>(answer.get());
    if (r == nullptr) {
      *err = ZarnErr_InternalError;
      return MgrCall::Failed;
    }
    *got = r->GetNodeList();
    // An answer without the paged form is the whole list.
    *last = r->trailing_flag || (r->header.featureFlags & 0x10) == 0;
    return MgrCall::Ok;
  };
  std::vector<std::shared_ptr<Node>> nodes;
  ZarnErr err = NodesTk::FetchClientNodesOffset(page, nodes, true, true, true);
  if (err != ZarnErr_OK) {
    ZLOG_WARN(LogTopic::General, "Failed to download client nodes. err={}", ZarnErrToStr(err));
    return ids;
  }
  // An answered but empty list is no reason to forget every client: only a
  // list with entries replaces the store.
  if (nodes.empty()) return ids;
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a->num_id < b->num_id; });
  std::list<uint32_t> added, removed;
  getClientNodes()->SyncNodes(nodes, added, removed, true, nullptr);
  for (const auto& n : nodes) ids.push_back(n->num_id);
  return ids;
}

bool App::UpdateMgrMasterNicsStates() {
  return NodesTk::UpdateMgrMasterNicsStates(RefMasterMgr(0), udp_server_.get(), false);
}

// ---------------------------------------------------------------- threads

bool AppCoreSyncTasks::RunTask(SyncTask task) {
  // The directory cache is the chunk store's own business: no mgr needed.
  if (task == SyncTask::CacheSweep) {
    SessionStore* sessions = app_->session_store();
    ChunkStore* store = sessions != nullptr ? sessions->env().chunk_store : nullptr;
    return store != nullptr && store->cacheSweepAsync();
  }
  MgrRequester* mgr = app_->mgr_requester();
  if (mgr == nullptr) return false;
  switch (task) {
    case SyncTask::S3Configs: S3ConfigSync::UpdateS3Configs(*mgr, *app_->s3_store()); return false;
    case SyncTask::S3BucketState:
      S3ConfigSync::ReportS3BucketState(*mgr, *app_->s3_store(), app_->node_id());
      return false;
    case SyncTask::MapDownloads:
      // Each failure is logged; the loop retries at the next interval.
      (void)CoreSync::downloadAndSyncMaps();
      return false;
    case SyncTask::Pools: CoreSync::downloadAndSyncPool(); return false;
    case SyncTask::PublishCapacities: app_->publishOsdCapacities(); return false;
    case SyncTask::ExceedSpaceProjQuota: app_->UpdateExceedSpaceProjQuotaLists(); return false;
    case SyncTask::MgrNics: (void)app_->UpdateMgrMasterNicsStates(); return false;
    case SyncTask::MdsNodes: (void)CoreSync::DownloadAndSyncMdsNodes(); return false;
    case SyncTask::OssNodes: (void)CoreSync::DownloadAndSyncOssNodes(); return false;
    case SyncTask::DropIdleConns: (void)CoreSync::dropIdleConns(); return false;
    default: return false;
  }
}

bool AppOsdStateSteps::Fetch() {
  MgrRequester* mgr = app_->mgr_requester();
  if (mgr == nullptr) return false;
  GetStatesAndMirrorGroupsMsg req;
  req.value = static_cast<int32_t>(kNodeTypeOss);
  auto answer = mgr->Call<GetStatesAndMirrorGroupsRespMsg>(req);
  // Lists of unequal length are refused whole: applying a part would drop
  // the states of the osds it misses.
  if (!answer || !answer->ShapeOk()) return false;
  group_ids_ = answer->groupIds.get();
  masters_ = answer->masters.get();
  slaves_ = answer->slaves.get();
  osd_ids_ = answer->osdIds.get();
  reach_ = answer->reachStates.get();
  consistency_ = answer->consistencyStates.get();
  return true;
}

namespace {

constexpr uint8_t kReachDown = 2;

bool Contains(const std::list<uint16_t>& ids, uint16_t osd) {
  return std::find(ids.begin(), ids.end(), osd) != ids.end();
}

// An osd down or in warning ends the EC resync jobs it takes part in.
void CheckAndAbortECResync(App* app, uint16_t osd, bool down) {
  if (ECResyncer* r = app->ec_resyncer()) r->CheckAndAbortResync(osd, down);
}

}  // namespace

bool AppOsdStateSteps::ApplyAndPublish() {
  if (osd_ids_.empty()) ZLOG_INFO(LogTopic::General, "Unexpected condition {}", "osdIDS is null");
  // The mgr's consistency states, before the local decisions replace them.
  const std::list<uint8_t> mgr_states = consistency_;
  ECMapper* ec_mapper = app_->ec_mapper();
  MirrorMapper* mirror = app_->mirror_mapper();
  // With no osd listed no osd decides: the mirror publication runs and
  // finds nothing to report.
  const bool ec_mode = ec_mapper != nullptr && !osd_ids_.empty() && ec_mapper->IsECOsd(osd_ids_.front());
  std::list<uint16_t> local = ToList(app_->LocalOsdDirs());
  auto partner = [mirror](uint16_t osd) -> uint16_t {
    bool is_master = false;
    return mirror != nullptr ? mirror->peer_osd_id(osd, &is_master) : 0;
  };

  auto r = reach_.begin();
  for (auto i = osd_ids_.begin(); i != osd_ids_.end() && r != reach_.end(); ++i, ++r) {
    if (*r != kReachDown) continue;
    if (ec_mode) {
      CheckAndAbortECResync(app_, *i, true);
      continue;
    }
    const uint16_t job_osd = Contains(local, *i) ? *i : partner(*i);
    if (app_->abortMirrorResyncJob(job_osd, true))
      ZLOG_WARN(LogTopic::General, "Abort resync osd_id={} state is down", *i);
  }

  std::list<uint16_t> promoted, warned;
  if (!app_->osd_state_store()->SyncSvrStatesAndGroupInfosByLists(
          mirror, osd_ids_, reach_, consistency_, group_ids_, masters_, slaves_, app_->node_id(), promoted, false,
          published_once_, local, nullptr, &warned, ec_mode ? ec_mapper : nullptr))
    return false;
  OsdStore* store = app_->osd_store();
  if (!promoted.empty()) {
    // A new master's path locks must not reuse sequence numbers its old
    // master handed out.
    if (SyncedStoragePaths* paths = app_->synced_storage_paths())
      paths->RestartSequence(MapDownloads::PathLockSequenceStart(time(nullptr)));
    store->ResetMasterOsdRpcErr(promoted);
  }
  for (uint16_t osd : warned) {
    if (ec_mode) {
      CheckAndAbortECResync(app_, osd, false);
      continue;
    }
    const uint16_t peer = partner(osd);
    if (peer != 0 && Contains(local, peer) && app_->abortMirrorResyncJob(peer, true))
      ZLOG_WARN(LogTopic::General, "Abort resync osd_id={} state is warning", osd);
  }
  store->syncMirrorGroupMap(group_ids_, masters_, slaves_);

  OsdStore::OsdStateMap reported, decided;
  OsdStore::fillOsdStateMap(osd_ids_, reach_, consistency_, reported);
  store->DecideResync(reported, decided, published_once_);
  OsdStore::updateOsdStateLists(decided, osd_ids_, reach_, consistency_);

  ReportableOsdRule rule;
  rule.is_local = [&local](uint16_t osd) { return Contains(local, osd); };
  rule.in_down_map = [store](uint16_t osd) { return store->IsOsdInDownMap(osd); };
  rule.any_wait = [store] { return store->osdDownWait().AnyWaiting(); };
  rule.wait_running = [store](uint16_t osd) { return store->osdDownWait().OsdHasTimeout(osd); };
  MgrRequester& mgr = *app_->mgr_requester();
  bool ok;
  if (ec_mode) {
    auto set_back = [store](uint16_t osd, uint8_t state) {
      (void)store->SetState(osd, static_cast<OsdConsistencyState>(state), false, false);
    };
    ok = OsdStatePublication::publishLocalECOsdStateChanges(mgr, osd_ids_, mgr_states, consistency_, rule,
                                                            set_back, published_once_);
  } else {
    ok = OsdStatePublication::publishLocalOsdStateChanges(mgr, osd_ids_, mgr_states, consistency_, rule,
                                                          published_once_);
  }
  ZLOG_DBG(LogTopic::States, "Osd run mode EC={}", ec_mode ? "YES" : "NO");
  // Only against states the mgr accepted: a mark repaired against a view the
  // mgr never took would be undone by its next download.
  if (ok) app_->checkNeedsResyncFlags();
  // Whatever the publication gave: a blocked master whose slave is gone
  // must not wait for a confirmation that cannot come.
  store->CheckLocalOsdNonblockForMirror();
  store->ClearDownOsdSession(osd_ids_, reach_);
  return ok;
}

// The stop sends the report before it closes the mgr's pools; the thread's
// own call when its loop ends then finds it sent.
void AppOssStateTasks::StopServerSendDownOsd() { app_->reportDownOsdOnce(); }

void App::reportDownOsdOnce() {
  if (!sync_ || sync_->down_osd_sent.exchange(true)) return;
  auto* link = dynamic_cast<AppMgrLink*>(mgr_link_.get());
  if (link != nullptr) (void)link->StopServerSendDownOsd(NODETYPE_Oss, node_id());
}

void App::sendDownOsdAtStop() {
  if (!sync_ || !sync_->oss_tasks || config_ == nullptr || !config_->enable_down_when_stop.Val()) return;
  // Only a node whose osd-state thread runs reports: a stop during the
  // registration has nothing the mgr counts on yet.
  OssStateSync* thread = sync_->oss_state_sync.get();
  if (thread == nullptr || thread->handle() == 0 || thread->joined()) return;
  reportDownOsdOnce();
}

void App::initSyncModules() {
  initSyncObjects();
  Config* c = config_.get();
  // A pause of 0 would make both sync loops spin on the CPU and flood the mgr.
  auto loop_sleep_s = [c] { return std::max(1u, c->timeout_loop_sleep.Val()); };
  CoreSyncSettings cs;
  cs.loop_sleep_ms = [loop_sleep_s] { return loop_sleep_s() * 1000u; };
  cs.interval_update_osd_states = [c] { return c->interval_update_osd_states.Val(); };
  cs.osd_down_timeout_sec = [c] { return c->osd_down_timeout_sec.Val(); };
  cs.timeout_osd_pending = c->timeout_osd_pending.Val();
  cs.interval_ms = TestIntervals::FromEnv().sync;
  sync_->core_tasks = std::make_unique<AppCoreSyncTasks>(this);
  sync_->core_sync = std::make_unique<CoreSync>(sync_->core_tasks.get(), std::move(cs));
  sync_->core_sync->set_nice_delta(-10);

  sync_->steps = std::make_unique<AppOsdStateSteps>(this);
  sync_->exchange =
      std::make_unique<OsdStateExchange>(sync_->steps.get(), [c] { return c->timeout_osd_pending.Val(); });
  sync_->oss_tasks = std::make_unique<AppOssStateTasks>(this, sync_->exchange.get());
  OssStateSyncSettings os;
  os.timeout_loop_sleep_s = loop_sleep_s();
  os.interval_update_osd_states = [c] { return c->interval_update_osd_states.Val(); };
  os.osd_down_timeout_sec = [c] { return c->osd_down_timeout_sec.Val(); };
  os.enable_down_when_stop = [c] { return c->enable_down_when_stop.Val(); };
  os.on_failure = [this](const std::exception& e) {
    std::runtime_error copy(e.what());
    HandleModuleException(copy);
  };
  sync_->oss_state_sync = std::make_unique<OssStateSync>(sync_->oss_tasks.get(), std::move(os));
}
