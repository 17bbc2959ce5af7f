// The storage daemon's application object: it is the main thread's Thread,
// owns every long-lived module and store from start-up to exit, brings the
// daemon up in its fixed order, waits while the modules run and stops them in
// order. Created once by Program::main. Start-up, joining and destruction run
// on the main thread; StopModules, the barriers and the accessors may be
// called from any thread (the worker lists are guarded by `modules_lock_`).
// Signals are only recorded by the handler; the main thread acts on them.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/cidr_table.h"
#include "app/module_registry.h"
#include "app/signal_waker.h"
#include "app/startup_sequence.h"
#include "app/worker_barrier.h"
#include "app/worker_pools.h"
#include "cluster/sync/block_links.h"
#include "cluster/sync/core_sync.h"
#include "common/abstract_app.h"
#include "common/ip_addr.h"
#include "common/osd_fd_type.h"
#include "common/unique_fd.h"
#include "common/work_info_list.h"
#include "common/work_settings.h"
#include "net/message/net_message.h"
#include "net/sock/nic_address.h"
#include "net/sock/node_type.h"

class AppCapabilities;
class AppContext;
struct DataObjects;
void DeleteDataObjects(DataObjects* d);
struct SyncObjects;
void DeleteSyncObjects(SyncObjects* s);
class MgrRequester;
class OssStateSync;
namespace s3 {
class AwsS3ClientPool;
class S3Store;
}  // namespace s3
namespace tiering {
class LocalChunkCache;
struct TieringIOControl;
class S3BucketGroupPing;
}  // namespace tiering
class ExceededQuotaPerOsd;
class SessionStore;
class MirrorMapper;
class AckCache;
class AbstractUDPServer;
class HeartbeatMsg;
class MgrGate;
class OssGate;
struct OsdConsistencyEnv;
struct PeerStateEnv;
struct MirrorPeerEnv;
// Chunk migration.
struct MigrateEnv;
class RegistrationUDPServer;
class StartupStopWatch;
class NetFilter;
class NetMessageFactory;
class ConnAcceptor;
class ServerHost;
struct ServerSettings;
class ConnPoolOwner;
class SocketConnDetector;
class NicDetectorV2;
class NicReporter;
class StorageTCPServerV2;
class UDPServer;
class UdpServerHost;
class ChunkLockStore;
class Config;
class ECMapper;
class ECPrepStatusStore;
class SyncedStoragePaths;
struct ClusterView;
struct ECResyncParamsEnv;
struct LastPingEnv;
class MirrorMapper;
class Node;
class NodeStoreClients;
class NodeStoreServers;
struct BucketLinkEnv;
class OsdLockStore;
class ChunkLockStore;
class MirrorResyncer;
struct MirrorResyncEnv;
class ECResyncer;
struct ECResyncEnv;
struct ECPeerEnv;
class OsdMapper;
class OsdMapperNodeView;
class OsdStateStore;
class OsdStore;
struct OsdStoreHooks;
class FileSystemDetector;
class PoolStore;
class StandbyMapper;
class StorageNodeOpStats;
class MultiWorkQueue;
class StorageStatsCollector;
class SwitchOssMasterJob;
class CapacityReport;
class TimerQueue;
class Worker;
struct WorkerBufSizes;

// Where the host files are found (the core-dump pattern, the NUMA and block
// device trees under /proc and /sys). Empty: the real host. The daemon takes
// it from ZARN_HOST_ROOT so that tests run it against a temporary tree.
// `find_nics` stands in for the interface enumeration of this host (tests
// hand the App NICs of their own); unset: the host's interfaces.
struct AppHost {
  using NicFinder = std::function<bool(std::list<NicAddress>& nics)>;
  AppHost() = default;
  explicit AppHost(std::string root, NicFinder find_nics = {})
      : root(std::move(root)), find_nics(std::move(find_nics)) {}
  std::string root;
  NicFinder find_nics;
};

class App : public AbstractApp {
 public:
  using QueueMap = WorkerPools::QueueMap;

  App(int argc, char** argv, AppHost host = {});
  ~App() override;

  int exit_code() const { return exit_code_; }

  // Start-up sequence, main wait and final clean-up: runs StartupSteps.
  void runNormal();
  // The steps of runNormal, in their order.
  StartupSequence StartupSteps();
  // Builds the configuration from the command line (throws
  // InvalidConfigException).
  void initConfig();
  // Builds the osd store from the configuration.
  void preinitStorage();
  void startOsdStoreJobs();
  void initLogging();
  void initDataObjects();
  void initBasicNetwork();
  void applyTransportSettings();
  void InitCidrSubnet();
  void initStorage();
  void logInfos();
  // Per-osd work queues, keyed by the local osd ids of the osd store.
  void initPostOsdRegistration();
  // Registration and the downloads over the temporary registration UDP
  // server, retried until they succeed; false only on a stop request.
  bool registerAndDownloadMgrInfo();
  // The rest of the start-up list after the registration and the map
  // downloads: meta mirror groups, S3 settings, client list, osd states,
  // blocked links, quota lists. False at the first failure (the caller
  // starts the sequence over).
  bool downloadStartupState();
  // The registration's configuration step: downloads this node's map from
  // the master mgr and applies it (no thread adjustment); false when the
  // download failed, which fails the registration round.
  bool DownloadAndUpdateConfig();
  // One run of the dynamic configuration cycle: download, apply, act on the
  // new values (polling, listener and worker counts), join the threads it
  // stopped, mark the values synced. Runs on a worker of the config queue.
  void DownloadAndApplyDynamicConfig();
  // The sync stores and the environments of the mgr's notice handlers
  // (which are in the factory from the basic network set-up); once, before
  // the first request.
  void initSyncObjects();
  // The mgr address check of pushed mgr commands, installed as the process
  // gate; once.
  void initMgrGate();
  // The oss address check of requests between storage servers, installed
  // as the process gate; once.
  void initOssGate();
  // The environment of the consistency-state handlers, once the sync
  // objects exist; cleared before they go.
  void initOsdStateCmds();
  void clearOsdStateCmds();
  // The environment of the peer osd state jobs (cleared with the handlers'),
  // and their first runs on the timer queue.
  void initPeerStateRequests();
  void startPeerStateRequests();
  void registerSyncMessages();
  void unregisterSyncMessages();
  // Tells the master mgr that this node's osds go down; only the first call
  // of the process sends.
  void reportDownOsdOnce();
  // Asks the master mgr for its heartbeat with NIC states (the sync loop's
  // 180 s task); false without a master.
  bool UpdateMgrMasterNicsStates();
  // Whether a request came from a mgr: a datagram's source, or a stream
  // peer's address, among the configured and known mgr addresses. Refusals
  // are logged by the handlers.
  bool IsFromMgr(const NetMessage::RespCtx& ctx);
  // Whether a request came from a node of the cluster (IsFromClusterNode of
  // cluster/sync over the mgr gate and the mds and client stores).
  bool IsFromClusterNode(const NetMessage::RespCtx& ctx);
  // The exchanges with the master mgr; tests put a scripted mgr in place
  // (before initSyncObjects).
  MgrRequester* mgr_requester() { return mgr_requester_; }
  void SetMgrRequester(MgrRequester* requester) { mgr_requester_ = requester; }

  // Start-up reservations at the master mgr: the node id (only when the id
  // file gave none), then each osd (RegisterOsdDirs opens it under the id
  // the mgr granted).
  bool preregisterNode(std::string& node_name, uint32_t& node_id);
  bool preregisterOsd(const std::string& osd_dir, const std::string& string_id, uint16_t osd_id,
                      uint16_t* new_id);
  // The daemon's own node in the oss store (never removed by a download).
  void initLocalNode(const std::string& node_name, uint32_t node_id);

  // Modules.
  void initModules();
  // The "coresync" and "osshb" threads (part of initModules).
  void initSyncModules();
  // The worker pools over the queues (WorkerPools::Create) and their CPU
  // sets (WorkerPools::PlaceCpus), from the configuration.
  void WorkersInit();
  void CpuAllocInit();
  void streamListenersInit();
  void StartListener(Thread* listener, uint32_t index) override;
  // The module walks over `modules()`.
  void startModules();
  void workersStart();
  void StopModules() override;
  // Logs the module's failure and stops the daemon; the process then ends
  // with the exit code of a module failure, not that of an orderly stop.
  void HandleModuleException(std::exception& e) override;
  bool module_failed() const { return module_failed_.load(); }
  void workersStop();
  // Part of the stop: every connection pool of the mgr nodes refuses new
  // exchanges and wakes those waiting for an answer.
  void closeMgrPools();
  // The same for the group peers' pools: a periodic job or a worker waiting
  // on a silent peer's answer would otherwise hold the stop for the whole
  // receive time-out.
  void closePeerPools();
  // Part of the stop, ahead of closeMgrPools: with enable_down_when_stop the
  // osd-state thread's report that this node's osds go down, once, while
  // the mgr's pools still carry it.
  void sendDownOsdAtStop();
  void joinModules();
  void workersJoin();
  void workersDelete();
  void StartWorker(Worker* worker) override;
  static void WaitForModuleTermination(Thread* thread);
  // Brings the listeners and the adjustable pools to their configured sizes
  // under the modules lock (exclusive); what it takes out of service is
  // appended to `stopped`, for the caller to join after the lock is gone
  // (ConfigTk::JoinThreadList). Does nothing once the stop has begun.
  void DynamicAddOrStopThreads(std::list<Thread*>& stopped);

  // Signals. The handler records the signal and wakes the main thread, which
  // logs it and stops the modules (HandlePendingSignal).
  static void SignalHandler(int sig);
  void RegSignalHandler();
  // Sleeps up to `ms` on the main thread, acting on a recorded signal; true
  // when the application has been told to stop.
  bool WaitMain(int ms);
  void HandlePendingSignal();
  // The start-up's watch for a stop (StartupStopWatch): started with the
  // signal handlers, ended at the join and at the App's end.
  void startStartupWatch();
  void endStartupWatch();
  // A stop asked for during the start-up, from the watch's thread: the
  // exchanges the main thread may wait in (with the mgr, or with a group
  // peer) end at once, and new ones fail; the main thread stops at its next
  // wait or check.
  void EndStartupWaits();

  // Master mgr lookup (waits until the master mgr answered a heartbeat).
  bool UpdateMgrNodes(int port);
  // The master mgr, looked up again once when none is known; may be empty.
  std::shared_ptr<Node> RefMasterMgr(int port);
  // The link to the master mgr and the registration/download context.
  void initMgrLink();
  // The part of initMgrLink that heartbeats need to reach the node stores
  // (MsgLib's factory, mgr gate, sync context), without the sync
  // stores that depend on the opened osds; once.
  void initMgrContext();

  // Coresync task 10 (app_switch_master.cc).
  SwitchOssMasterJob* switch_master_job();
  void publishOsdCapacities();

  // Barriers over the workers.
  void BlockNotify();
  void BlockOsdNotify(uint16_t osd);
  // The work-time table over the records of the workers started so far.
  void GetWorkInfo(uint32_t min_ms, std::vector<std::string>& header, std::list<std::vector<std::string>>& rows) {
    work_infos_.WorkTable(min_ms, header, rows);
  }
  void AddWorkInfo(const std::shared_ptr<WorkInfo>& info) { work_infos_.AddWorkInfo(info); }
  std::vector<std::shared_ptr<WorkInfo>> LiveWorkInfos() { return work_infos_.LiveWorkInfos(); }
  void ResyncNotify(uint16_t osd);

  // Cidr ids and block-I/O link ids.
  int CidrCount() { return cidr_table_.Count(); }
  int CidrToId(const std::string& cidr) { return cidr_table_.ToId(cidr); }
  std::string IdToCidr(int id) { return cidr_table_.IdToName(id); }
  bool CheckCidr(const std::string& cidr) { return cidr_table_.Contains(cidr); }
  std::string QueryCidrByIp(const IpAddr& addr) { return cidr_table_.QueryByIp(addr); }
  const CidrTable& cidr_table() const { return cidr_table_; }
  void OperateBlockID(int op, int kind, uint32_t link_id);
  void LoadBlockLinkIDs(int kind, const std::vector<uint32_t>& ids);
  bool block_io_flag() const { return block_links_.AnyBlocked(); }
  BlockLinks& block_links() { return block_links_; }

  // Accessors.
  Config* common_config() { return config_.get(); }
  OsdStore* osd_store() { return osd_store_.get(); }
  // A local osd's directory descriptor of the kind, as a dup() the caller
  // owns: a close or replacement of the osd never pulls it away or lets its
  // number be reused under the caller. Standby only while the standby maps
  // are fresh. Invalid for an osd that is not local or a closed directory.
  UniqueFd getOsdFD(uint16_t osd, OsdFDType type);
  NodeStoreServers* mgr_nodes();
  NodeStoreServers* getAbstractNodeMapFromType(uint32_t type);
  NodeStoreClients* getClientNodes();
  AckCache* ack_store();
  OsdMapper* osd_mapper();
  OsdLockStore* osd_lock_store();
  ChunkLockStore* chunk_lock_store();
  // The mirror resync manager (null before initModules and after the stop).
  MirrorResyncer* mirror_resyncer() { return mirror_resyncer_.get(); }
  // The EC resync manager (null before initModules and after the stop).
  ECResyncer* ec_resyncer() { return ec_resyncer_.get(); }
  PoolStore* pool_store();
  OsdStateStore* osd_state_store();
  MirrorMapper* mirror_mapper();
  MirrorMapper* meta_mirror_mapper();
  ECMapper* ec_mapper();
  // The prepared erasure-coded writes of the local osds.
  ECPrepStatusStore* ec_prep_store();
  // The standby groups and the per-node operation counters (osd commands).
  StandbyMapper* standby_mapper();
  StorageNodeOpStats* op_stats();
  SyncedStoragePaths* synced_storage_paths();
  SessionStore* session_store();
  s3::S3Store* s3_store();
  // Tiered chunks (app_tiering.cc): the live chunk cache, built with the
  // data objects; its S3 store, client pool and per-osd fetch budgets are
  // set in initModules.
  tiering::LocalChunkCache* local_chunks();
  // Whether the mgr lists the project as over its space quota.
  bool ProjectOverSpaceQuota(uint64_t project);
  // The storage server of an osd (tiered share pushes), or null with `err`.
  std::shared_ptr<Node> RefOssNodeOfOsd(uint16_t osd, ZarnErr* err);
  void initTieringIO();
  // The S3 client pools: the tiering one (chunk data, probed by the
  // reconnection job) and the bucket ping's; both live until the App ends.
  s3::AwsS3ClientPool* tiering_s3_clients() { return tiering_s3_clients_.get(); }
  s3::AwsS3ClientPool* ping_s3_clients() { return ping_s3_clients_.get(); }
  ExceededQuotaPerOsd* exceeded_quota();
  CoreSync* core_sync();
  StorageStatsCollector* stats_collector() { return stats_collector_.get(); }
  OssStateSync* oss_state_sync();
  bool ready_for_io() { return ready_for_io_.load(); }
  // Set by the start-up once the modules run (tests that start the modules
  // themselves set it too).
  void set_ready_for_io(bool ready) { ready_for_io_.store(ready); }
  uint32_t GetNodeType() { return 2; }
  MultiWorkQueue* GetControlQueue() { return control_queue_.get(); }
  TimerQueue* GetConfigQueue() { return config_queue_.get(); }
  const AppHost& host() const { return host_; }
  const std::list<Worker*>& workers() const { return pools_.workers(); }
  const std::list<Worker*>& control_workers() const { return pools_.control_workers(); }
  const std::list<Worker*>& s3_workers() const { return pools_.s3_workers(); }
  const std::map<uint16_t, QueueMap>& osd_work_queues() const { return osd_work_queues_; }
  const ModuleRegistry& modules() const { return modules_; }
  const std::map<int, cpu_set_t>& listener_cpu_sets() const { return pools_.listener_cpu_sets(); }
  const std::map<uint16_t, cpu_set_t>& worker_cpu_sets() const { return pools_.worker_cpu_sets(); }
  bool stopping() const { return stopping_.load(); }
  // The NICs for ordinary and for synchronisation traffic, set by
  // initBasicNetwork and replaced only as a whole (hence shared).
  std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() const { return local_nic_list_; }
  std::shared_ptr<std::list<NicAddress>> sync_nic_list_ptr() const { return sync_nic_list_; }
  std::list<NicAddress> local_nic_list() const;
  std::list<NicAddress> sync_nic_list() const;
  NetFilter* net_filter() { return net_filter_.get(); }
  NetFilter* tcp_filter() { return tcp_filter_.get(); }
  NetMessageFactory* net_msg_factory() { return net_msg_factory_.get(); }
  UDPServer* getUDPServer() { return udp_server_.get(); }
  ConnAcceptor* conn_acceptor() { return conn_acceptor_.get(); }
  const std::vector<std::unique_ptr<StorageTCPServerV2>>& stream_listeners() const { return stream_listeners_; }
  // The next stream listener in turn (the descriptor is not used); null
  // when there is none. Only for telling listeners apart: the pointer is not
  // kept from a run-time removal (ServerHost::ListenerRef is).
  Thread* GetStatefulMsgSvrByFD(int fd);
  const std::string& node_name() const { return node_name_; }
  uint32_t node_id() const { return node_id_; }

  // The features this daemon announces: bits 0, 1, 2, 4, 8, 9 and 12.
  static const std::vector<uint32_t>& LocalFeatures();

 protected:
  void Run() override;

 private:
  uint64_t MgrNodeCount();
  // The table of the modules that startModules, StopModules and joinModules
  // walk; once, from the constructor.
  void RegisterModules();
  std::unique_ptr<UdpServerHost> MakeUdpHost();
  // A registration UDP server on `port` (not started): it answers the mgr's
  // heartbeat requests and acknowledgements and takes its heartbeats in.
  std::unique_ptr<RegistrationUDPServer> makeRegistrationServer(uint16_t port);
  // Takes back the environments of the resyncing-parameter and last-ping
  // handlers (InstallNeedsResyncFlags made them).
  void uninstallNeedsResyncFlags();

 public:
  // After the mgr accepted a publication of the local osds' states.
  void checkNeedsResyncFlags();

 private:
  void startRegistrationServer();
  void stopRegistrationServer();
  // While the registration server runs it holds the UDP port: the master is
  // looked for with heartbeat requests over it.
  // The nodes of the mgr, mds or oss store, for the socket connection detector.
  std::vector<std::shared_ptr<ConnPoolOwner>> PoolOwnersOf(NodeType type);

  // First of the members, so it outlives every object it lends out.
  std::unique_ptr<AppContext> context_;
  // The records of the workers, and what the layers ask of the App, both
  // lent through the context from the constructor on.
  WorkInfoList work_infos_;
  std::unique_ptr<AppCapabilities> capabilities_;
  const AppHost host_;
  int argc_;
  char** argv_;
  int exit_code_ = 0;
  // Written once by StopModules, read by any thread without a lock.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> module_failed_{false};
  // Read by every worker, set by the main thread.
  std::atomic<bool> ready_for_io_{false};
  std::string node_name_;
  uint32_t node_id_ = 0;

  std::unique_ptr<Config> config_;
  std::unique_ptr<OsdStore> osd_store_;
  std::unique_ptr<FileSystemDetector> fs_detector_;  // probes the osds' file systems

  // Basic network.
  CidrTable cidr_table_;

  // Data objects (node stores, maps, pools, small stores), defined apart:
  // the maps' headers and the osd store's cannot share a translation unit.
  std::unique_ptr<DataObjects, void (*)(DataObjects*)> data_{nullptr, &DeleteDataObjects};

  std::unique_ptr<MgrLink> mgr_link_;
  std::shared_ptr<ECResyncParamsEnv> ec_resync_params_env_;
  std::shared_ptr<LastPingEnv> last_ping_env_;
  std::unique_ptr<MgrGate> mgr_gate_;
  std::unique_ptr<OssGate> oss_gate_;
  std::shared_ptr<OsdConsistencyEnv> osd_state_cmds_env_;
  std::shared_ptr<MirrorPeerEnv> mirror_peer_env_;
  // Chunk migration.
  std::shared_ptr<MigrateEnv> migrate_env_;
  std::shared_ptr<PeerStateEnv> peer_state_env_;
  std::unique_ptr<RegistrationUDPServer> reg_server_;
  std::unique_ptr<StartupStopWatch> startup_watch_;
  std::shared_ptr<Node> local_node_;
  std::unique_ptr<SyncContext> sync_ctx_;
  std::unique_ptr<NetFilter> net_filter_;
  std::unique_ptr<NetFilter> tcp_filter_;
  std::shared_ptr<std::list<NicAddress>> local_nic_list_;
  std::shared_ptr<std::list<NicAddress>> sync_nic_list_;
  std::unique_ptr<NetMessageFactory> net_msg_factory_;
  // What the UDP server asks of the application (factory, cidr lookups).
  std::unique_ptr<UdpServerHost> udp_host_;

  // Block-I/O link ids; a change runs BlockNotify.
  BlockLinks block_links_;
  // The sync stores and threads (defined with the start-up downloads).
  std::unique_ptr<SyncObjects, void (*)(SyncObjects*)> sync_{nullptr, &DeleteSyncObjects};
  MgrRequester* mgr_requester_ = nullptr;

  // What every work queue and worker reads of the configuration; declared
  // before the queues, which point at it.
  WorkSettings work_settings_;
  // Work queues, filled after the osds are registered.
  std::map<uint16_t, QueueMap> osd_work_queues_;
  QueueMap unlink_queues_;
  QueueMap s3_unlink_queues_;
  QueueMap s3_get_queues_;
  QueueMap s3_put_queues_;
  QueueMap ec_redo_queues_;
  std::shared_ptr<MultiWorkQueue> control_queue_;
  std::shared_ptr<MultiWorkQueue> s3ping_queue_;

  // Modules.
  std::unique_ptr<UDPServer> udp_server_;
  std::unique_ptr<ServerSettings> server_settings_;
  std::unique_ptr<ServerHost> server_host_;
  std::vector<std::unique_ptr<StorageTCPServerV2>> stream_listeners_;
  std::unique_ptr<ConnAcceptor> conn_acceptor_;
  std::unique_ptr<SocketConnDetector> socket_conn_detector_;
  // NIC detection (app_nic.cc).
  std::unique_ptr<NicDetectorV2> nic_detector_;
  std::unique_ptr<NicReporter> nic_reporter_;
  void initNicModules();
  void clearNicModules();
  std::unique_ptr<StorageStatsCollector> stats_collector_;
  // The master-switch job and the coresync thread's capacity report.
  std::unique_ptr<SwitchOssMasterJob> switch_master_job_;
  // Mirror resync: the environment outlives the manager that points at it.
  std::unique_ptr<MirrorResyncEnv> mirror_resync_env_;
  std::unique_ptr<MirrorResyncer> mirror_resyncer_;
  // EC resync: the environments outlive the manager and the handlers.
  std::unique_ptr<ECResyncEnv> ec_resync_env_;
  std::unique_ptr<ECResyncer> ec_resyncer_;
  std::shared_ptr<ECPeerEnv> ec_peer_env_;
  std::unique_ptr<CapacityReport> capacity_report_;
  std::unique_ptr<TimerQueue> aws_queue_;
  // The S3 client pools and whether the S3 layer's process set-up ran.
  std::unique_ptr<s3::AwsS3ClientPool> tiering_s3_clients_;
  std::unique_ptr<s3::AwsS3ClientPool> ping_s3_clients_;
  // Tiered chunks: the cache outlives every holder of a chunk (sessions,
  // requests); the budgets are read by the fetches through the cache.
  std::unique_ptr<tiering::LocalChunkCache> local_chunks_;
  std::map<uint16_t, std::unique_ptr<tiering::TieringIOControl>> tiering_io_controls_;
  std::unique_ptr<tiering::S3BucketGroupPing> s3_ping_;
  // Bucket links: the chunk operation's environment.
  std::unique_ptr<BucketLinkEnv> bucket_link_env_;
  bool s3_parser_ready_ = false;
  std::unique_ptr<TimerQueue> config_queue_;
  std::unique_ptr<TimerQueue> detector_queue_;
  std::unique_ptr<TimerQueue> timer_queue_;
  std::shared_ptr<TimerQueue> conn_check_queue_;
  // The workers, their queues and CPU sets; its lock is the modules lock
  // the barriers and the stop take shared.
  WorkerPools pools_;
  // The barriers over the workers of `pools_`.
  WorkerBarrier barrier_{pools_, [this] { return IsTerminating(); }};
  bool modules_created_ = false;
  ModuleRegistry modules_;

  // The signal path to the main thread; also woken by StopModules.
  SignalWaker waker_;
};
