// The data objects of the App: node stores (with the daemon's own node),
// cluster maps, pools and the small in-memory stores every handler uses, created on the main thread at
// start-up before any module thread exists and deleted with the App.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/app.h"
#include "app/app_capabilities.h"
#include "app/app_chunk_handlers.h"
#include "app/app_context.h"
#include "app/app_mgr_link.h"
#include "app/app_osd_state.h"
#include "app/app_tiering.h"
#include "app/test_intervals.h"
#include "app/version.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/pool_store.h"
#include "cluster/maps/standby_mapper.h"
#include "cluster/sync/cluster_maps.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/heartbeat_msg.h"
#include "cluster/sync/local_node.h"
#include "cluster/sync/map_downloads.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/node_msgs.h"
#include "cluster/sync/osd_state_bindings.h"
#include "cluster/sync/oss_gate.h"
#include "cluster/sync/sync_messages.h"
#include "common/config/config.h"
#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "common/process_registry.h"
#include "ec/ec_prep_status_store.h"
#include "ec/ec_redo_scheduler.h"
#include "ec/live_ec_prep_resync_mark.h"
#include "ec/redo/live_ec_redo_scheduler.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_osd_hooks.h"
#include "handlers/chunk/live_chunk_handler_env.h"
#include "net/message/catalogue/catalogue_responses.h"
#include "net/message/net_message_factory.h"
#include "net/rpc/msg_lib.h"
#include "net/server/ack_cache.h"
#include "net/server/ack_msg_ex.h"
#include "net/server/node_conn_pool.h"
#include "net/server/registration_udp_server.h"
#include "net/server/udp_server.h"
#include "nic/msg_tk.h"
#include "nodes/node.h"
#include "nodes/node_store_clients.h"
#include "nodes/node_store_servers.h"
#include "nodes/nodes_tk.h"
#include "quota/exceeded_quota_per_osd.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/last_ping/live_last_ping.h"
#include "resync/mirror/mirror_resyncer.h"
#include "s3/s3_io.h"
#include "stats/query/live_op_stats.h"
#include "stats/storage_node_op_stats.h"
#include "storage/chunk/chunk_lock_store.h"
#include "storage/chunk/chunk_range_lock_store.h"
#include "storage/chunk/chunk_settings.h"
#include "storage/chunk/chunk_store.h"
#include "storage/chunk/session_env.h"
#include "storage/chunk/session_store.h"
#include "storage/chunk/synced_storage_paths.h"
#include "storage/osd/osd_lock_store.h"
#include "storage/osd/osd_store.h"
#include "tiering/local_chunk_cache.h"
#include "tiering/tiering_cmd_handlers.h"

struct DataObjects {
  // Deleted in reverse order: the cluster's maps and node stores last, the
  // chunk handlers' environment first of all (it points into everything
  // below it; the App has taken it back from the handlers before, so
  // handlers made after that refuse instead of reaching freed stores).
  ClusterMaps maps;
  std::unique_ptr<AckCache> ack_store;
  std::unique_ptr<ChunkLockStore> chunk_lock_store;
  // The osds held by resync jobs and the needs-resync checks.
  std::unique_ptr<OsdLockStore> osd_lock_store;
  // The prepared erasure-coded writes; loaded once the osds are registered.
  std::unique_ptr<ECPrepStatusStore> ec_prep_store;
  // The chunk data path: store of open chunk files, client sessions, range
  // locks, operation counters and the environment the handlers find.
  ChunkSettings chunk_settings;
  std::unique_ptr<ChunkStore> chunk_store;
  SessionEnv session_env;
  std::unique_ptr<SessionStore> session_store;
  std::unique_ptr<ChunkRangeLockStore> range_lock_store;
  std::unique_ptr<SyncedStoragePaths> synced_storage_paths;
  std::unique_ptr<StorageNodeOpStats> op_stats;
  std::unique_ptr<ChunkHandlerEnv> chunk_env;
  // Queues the master-side redo of prepared erasure-coded writes; installed
  // for ECIOHelper::RedoPrepareDataAsync, uninstalled before the App stops.
  std::unique_ptr<ECRedoScheduler> ec_redo_scheduler;
  // The tiering commands' environment, over the objects above; withdrawn
  // before any of them goes.
  tiering::TieringCmdEnv tiering_cmds;
};

void DeleteDataObjects(DataObjects* d) {
  if (d != nullptr) ProcessRegistry::Withdraw(ProcessRegistry::Get().tiering_cmds, &d->tiering_cmds);
  delete d;
}

void App::initDataObjects() {
  data_.reset(new DataObjects());
  data_->ack_store = std::make_unique<AckCache>();
  // The session store, statistics, path locks and chunk store follow here
  // once the application hands them their environment.
  data_->chunk_lock_store = std::make_unique<ChunkLockStore>();
  data_->osd_lock_store = std::make_unique<OsdLockStore>();
  // Erasure-coded write states, the tiered-chunk cache and the osd locks of
  // resync follow here.
  data_->ec_prep_store = std::make_unique<ECPrepStatusStore>(
      MakeLiveECPrepResyncMark(osd_store_.get(), data_->maps.ec_mapper.get()));
  data_->chunk_store = std::make_unique<ChunkStore>(data_->chunk_settings);
  data_->session_env.chunk_store = data_->chunk_store.get();
  data_->session_env.settings = &data_->chunk_settings;
  // The chunk store refuses new chunk files of users and groups over quota.
  data_->session_env.exceeded_quota = [this](uint16_t osd) -> std::shared_ptr<const ExceededQuotaView> {
    ExceededQuotaPerOsd* q = exceeded_quota();
    return q != nullptr ? q->get(osd) : nullptr;
  };
  // Tiered chunks: session files of a tiered chunk hold its cache object;
  // the cache takes the path locks of the chunk store.
  data_->synced_storage_paths =
      std::make_unique<SyncedStoragePaths>(MapDownloads::PathLockSequenceStart(time(nullptr)));
  local_chunks_ = MakeLocalChunkCache(*this, &tiering_io_controls_);
  tiering::TieringCmdEnv& cmds = data_->tiering_cmds;
  cmds.osds = osd_store_.get();
  cmds.ec_map = data_->maps.ec_mapper.get();
  cmds.osd_states = data_->maps.osd_state_store.get();
  cmds.chunks = local_chunks_.get();
  BindTieringCmdsToApp(*this, &cmds);
  context_->Lend(&cmds);
  data_->session_env.local_chunk = [this](uint16_t osd, const std::string& eid) {
    return local_chunks_->Get(osd, eid);
  };
  data_->session_store = std::make_unique<SessionStore>(data_->session_env);
  data_->range_lock_store = std::make_unique<ChunkRangeLockStore>();
  // Operation counters over the client store, which relabels and drops
  // their records.
  data_->op_stats = MakeLiveOpStats(*data_->maps.client_nodes, context_->node_store_hooks(), *capabilities_,
                                    [this] { return static_cast<uint32_t>(CidrCount()); });
  // The last step: the S3 layer's process-wide set-up, before any request.
  s3::S3IO::InitParser();
  s3_parser_ready_ = true;
}

namespace {

// What only the App answers: readiness, blocked links, client networks, the
// resync managers (built after the environment: found per call), the
// exceeded-quota lists and over-quota projects of the mgr (downloaded at
// start-up and pushed later).
void BindChunkHandlersToApp(App& app, ChunkHandlerEnv* env) {
  App* a = &app;
  env->ready_for_io = [a] { return a->ready_for_io(); };
  env->link_blocked = [a](uint32_t link) {
    return a->block_links().AnyBlocked() && a->block_links().Contains(0, link);
  };
  env->cidr_count = [a] { return static_cast<uint32_t>(a->CidrCount()); };
  // A mirrored operation that met a disk error ends the osd's running resync.
  env->abort_ec_resync = [a](uint16_t master, uint16_t peer, ZarnErr err) {
    ECResyncer* r = a->ec_resyncer();
    return r != nullptr && r->CheckAndAbortResync(master, peer, err);
  };
  env->abort_mirror_resync = [a](uint16_t master, ZarnErr err) {
    MirrorResyncer* r = a->mirror_resyncer();
    return r != nullptr && r->CheckAndAbortResync(master, err);
  };
  env->project_over_space_quota = [a](uint64_t project) { return a->ProjectOverSpaceQuota(project); };
  env->quota_enforced = [a] { return a->exceeded_quota() != nullptr && a->exceeded_quota()->QuotaEnforcement(); };
  env->exceeded_quota = [a](uint16_t osd) -> std::shared_ptr<const ExceededQuotaView> {
    if (a->exceeded_quota() == nullptr) return nullptr;
    return a->exceeded_quota()->get(osd);
  };
}

// The test intervals of process tests: hang tests of the EC commit end in
// seconds, the full-disk write's nine attempts (16 s in all at the default)
// and the redo's wait for its members shrink, and the commit may pause.
void ApplyTestIntervals(ChunkDataSettings* s) {
  const TestIntervals t = TestIntervals::FromEnv();
  if (t.ec_word_wait_ms != 0)
    s->ec_word_wait_ms.store(static_cast<int>(std::min<uint32_t>(t.ec_word_wait_ms, INT32_MAX)));
  if (t.enospc_wait_ms != 0)
    s->enospc_wait_ms.store(static_cast<int>(std::min<uint32_t>(t.enospc_wait_ms, INT32_MAX)));
  if (t.ec_redo_wait_ms != 0)
    s->ec_redo_resp_wait_ms.store(static_cast<int>(std::min<uint32_t>(t.ec_redo_wait_ms, INT32_MAX)));
  if (const char* pause = std::getenv(ECTestPause::kEnvVar); pause != nullptr && *pause != '\0')
    s->ec_test_pause.Set(pause);
}

}  // namespace

ChunkHandlerEnv* InstallChunkHandlers(App& app, DataObjects& d, OsdStore& store, tiering::LocalChunkCache* chunks,
                                      const Config& config,
                                      const std::map<uint16_t, std::shared_ptr<MultiWorkQueue>>& redo_queues) {
  auto env = std::make_unique<ChunkHandlerEnv>();
  env->sessions = d.session_store.get();
  env->chunk_locks = d.chunk_lock_store.get();
  env->range_locks = d.range_lock_store.get();
  env->mirror_map = d.maps.mirror_mapper.get();
  env->standby_map = d.maps.standby_mapper.get();
  env->ec_map = d.maps.ec_mapper.get();
  env->osd_states = d.maps.osd_state_store.get();
  env->op_stats = d.op_stats.get();
  env->paths = d.synced_storage_paths.get();
  env->osd_mapper = d.maps.osd_mapper.get();
  env->oss_nodes = d.maps.oss_nodes.get();
  env->ec_prep = d.ec_prep_store.get();
  BindLiveChunkHandlerEnv(store, d.maps.osd_mapper_view.get(), chunks, env.get());
  BindChunkHandlersToApp(app, env.get());
  d.chunk_env = std::move(env);
  d.ec_redo_scheduler = std::make_unique<ECRedoScheduler>(
      MakeLiveECRedoSchedulerEnv(*d.chunk_env, *d.maps.ec_mapper, *d.maps.osd_state_store, redo_queues));
  ApplyTestIntervals(&d.chunk_env->settings);
  ApplyDataPathSettings(config, &d);
  return d.chunk_env.get();
}

ECRedoScheduler* ECRedoSchedulerOf(const DataObjects* d) {
  return d != nullptr ? d->ec_redo_scheduler.get() : nullptr;
}

void ApplyDataPathSettings(const Config& config, DataObjects* d) {
  ApplyDataPathSettings(config, &d->chunk_env->settings, &d->chunk_settings);
}

std::shared_ptr<Node> App::RefOssNodeOfOsd(uint16_t osd, ZarnErr* err) {
  return data_->maps.oss_nodes->RefNodeByOsdID(osd, data_->maps.osd_mapper_view.get(), err);
}

NodeStoreServers* App::getAbstractNodeMapFromType(uint32_t type) {
  return data_ ? data_->maps.servers(type) : nullptr;
}

UniqueFd App::getOsdFD(uint16_t osd, OsdFDType type) {
  if (!osd_store_) return UniqueFd();
  return OsdDirFdOf(*osd_store_, osd, type);
}

NodeStoreServers* App::mgr_nodes() { return data_ ? data_->maps.mgr_nodes.get() : nullptr; }
NodeStoreClients* App::getClientNodes() { return data_ ? data_->maps.client_nodes.get() : nullptr; }
AckCache* App::ack_store() { return data_ ? data_->ack_store.get() : nullptr; }
OsdMapper* App::osd_mapper() { return data_ ? data_->maps.osd_mapper.get() : nullptr; }
OsdLockStore* App::osd_lock_store() { return data_ ? data_->osd_lock_store.get() : nullptr; }
ChunkLockStore* App::chunk_lock_store() { return data_ ? data_->chunk_lock_store.get() : nullptr; }
PoolStore* App::pool_store() { return data_ ? data_->maps.pool_store.get() : nullptr; }
OsdStateStore* App::osd_state_store() { return data_ ? data_->maps.osd_state_store.get() : nullptr; }
std::vector<std::shared_ptr<ConnPoolOwner>> App::PoolOwnersOf(NodeType type) {
  return data_ ? data_->maps.PoolOwnersOf(type) : std::vector<std::shared_ptr<ConnPoolOwner>>();
}

uint64_t App::MgrNodeCount() { return data_ ? data_->maps.mgr_nodes->GetSize() : 0; }

std::shared_ptr<Node> App::RefMasterMgr(int port) {
  // The registration server during start-up, the normal one once the modules run.
  AbstractUDPServer* udp = reg_server_ ? static_cast<AbstractUDPServer*>(reg_server_.get())
                                       : static_cast<AbstractUDPServer*>(udp_server_.get());
  Config* c = config_.get();
  return NodesTk::RefMasterMgr(
      *data_->maps.mgr_nodes, this, udp, [c] { return c->ClusterAddr(); },
      static_cast<uint16_t>(c->conn_mgr_port_udp.Val()),
      [this, c, port] { (void)UpdateMgrNodes(port == 0 ? c->conn_oss_port_udp.Val() : port); });  // logged
}

void App::initMgrGate() {
  if (mgr_gate_) return;
  // Mgr commands are taken from the configured mgr addresses and from the
  // addresses of the mgr nodes the store knows.
  mgr_gate_ = std::make_unique<MgrGate>();
  mgr_gate_->SetConfiguredAddrs(config_->ClusterAddr());
  mgr_gate_->BindToMgrStore(data_->maps.mgr_nodes.get());
  context_->Lend(mgr_gate_.get());
}

void App::initOssGate() {
  if (oss_gate_) return;
  // Requests between storage servers are taken from the oss nodes of the
  // cluster map and from this daemon's own addresses; the partner form asks
  // the osd map which node serves an osd.
  oss_gate_ = std::make_unique<OssGate>();
  auto own_addrs = [this] {
    std::vector<IpAddr> out;
    for (const auto& list : {local_nic_list(), sync_nic_list()})
      for (const NicAddress& nic : list) out.push_back(nic.ip);
    return out;
  };
  oss_gate_->BindToMap(
      data_->maps.oss_nodes.get(), data_->maps.osd_mapper.get(), [this] { return node_id_; }, own_addrs);
  context_->Lend(oss_gate_.get());
}

namespace {

// This node as it announces itself, under `name` and `id` (the reservation
// may grant the id after the heartbeats began).
LocalNodeSpec LocalNodeSpecOf(const App& app, Config& config, const std::string& name, uint32_t id) {
  LocalNodeSpec spec;
  spec.name = name;
  spec.id = id;
  spec.port_udp = static_cast<uint16_t>(config.conn_oss_port_udp.Val());
  spec.port_tcp = static_cast<uint16_t>(config.conn_oss_port.Val());
  spec.nics = app.local_nic_list();
  spec.sync_nics = app.sync_nic_list();
  spec.version_text = VersionText();
  spec.features = App::LocalFeatures();
  return spec;
}

}  // namespace

void App::initLocalNode(const std::string& node_name, uint32_t node_id) {
  // Requests the daemon addresses to itself travel over in-process
  // connections served by the pools' own workers, which build them with
  // the daemon's factory.
  context_->Lend(static_cast<AbstractNetMessageFactory*>(net_msg_factory_.get()));
  local_node_ = MakeLocalNode(LocalNodeSpecOf(*this, *config_, node_name, node_id));
  // Every outgoing connection, ordinary or special, announces this node.
  context_->Lend(static_cast<const ConnPoolOwner*>(local_node_.get()));
  AddLocalNode(*getAbstractNodeMapFromType(NODETYPE_Oss), local_node_);
  if (sync_ctx_) sync_ctx_->view.local_node_id = node_id;
}

void App::initMgrLink() {
  initMgrContext();
  initSyncObjects();
}

void App::initMgrContext() {
  if (sync_ctx_) return;
  // The answers of the mgr are decoded with the daemon's factory, which holds
  // every served class since the basic network set-up.
  context_->Lend(static_cast<AbstractNetMessageFactory*>(net_msg_factory_.get()));
  context_->Lend(ack_store());
  initMgrGate();
  initOssGate();
  AppMgrLink::Env env;
  env.registration_server = [this]() -> AbstractUDPServer* { return reg_server_.get(); };
  auto heartbeat = [this](HeartbeatMsg* hb) {
    FillLocalHeartbeat(LocalNodeSpecOf(*this, *config_, node_name_, node_id_), hb);
  };
  env.fill_heartbeat = heartbeat;
  env.stopping = [this] { return stopping(); };
  // The multi-network fan-out of the osd state publication.
  env.fan_out = [this](const std::shared_ptr<Node>& master, const NetMessage& req, uint16_t resp_op,
                       ZarnErr* result) {
    auto network_of = [this](const IpAddr& ip) { return QueryCidrByIp(ip); };
    return mc::MsgTk::FanOutToMgr(master, req, resp_op, config_->CidrPriority(), local_nic_list(), network_of,
                                  control_queue_.get(), result);
  };
  mgr_link_ = std::make_unique<AppMgrLink>([this] { return RefMasterMgr(0); }, std::move(env));
  sync_ctx_ =
      MakeLiveSyncContext(data_->maps, mgr_link_.get(), osd_store_.get(), synced_storage_paths(), *config_);
  sync_ctx_->fill_local_heartbeat = heartbeat;
  sync_ctx_->local_nics = [this] { return local_nic_list(); };
  sync_ctx_->local_sync_nics = [this] { return sync_nic_list(); };
  ClusterView& view = sync_ctx_->view;
  view.local_node_id = node_id_;
  view.osd_dir_fd = [this](uint16_t osd, OsdFDType kind) { return getOsdFD(osd, kind); };
  ec_resync_params_env_ = InstallNeedsResyncFlags(*this, oss_gate_.get());
  // The last-ping handlers serve where the flags were wired.
  if (ec_resync_params_env_) {
    const OsdStateMaps maps = OsdStateMapsOf(*this);
    last_ping_env_ = MakeLiveLastPingEnv({osd_store(), mgr_gate_.get(), oss_gate_.get(), maps.mirror, maps.ec,
                                          maps.osds, maps.oss, &mirror_resyncer_, &ec_resyncer_});
    context_->Lend(ec_resync_params_env_.get());
    context_->Lend(last_ping_env_.get());
  }
  context_->Lend(sync_ctx_.get());
}

MirrorMapper* App::mirror_mapper() { return data_ ? data_->maps.mirror_mapper.get() : nullptr; }
ECMapper* App::ec_mapper() { return data_ ? data_->maps.ec_mapper.get() : nullptr; }
ECPrepStatusStore* App::ec_prep_store() { return data_ ? data_->ec_prep_store.get() : nullptr; }

StandbyMapper* App::standby_mapper() { return data_ ? data_->maps.standby_mapper.get() : nullptr; }
StorageNodeOpStats* App::op_stats() { return data_ ? data_->op_stats.get() : nullptr; }
SyncedStoragePaths* App::synced_storage_paths() { return data_ ? data_->synced_storage_paths.get() : nullptr; }
MirrorMapper* App::meta_mirror_mapper() { return data_ ? data_->maps.meta_mirror_mapper.get() : nullptr; }
SessionStore* App::session_store() { return data_ ? data_->session_store.get() : nullptr; }
