#include "app/app.h"
#include "app/app_capabilities.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/oss_gate.h"
#include "net/server/registration_udp_server.h"

#include <fcntl.h>
#include <numaif.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app_bucket_link.h"
#include "app/app_chunk_handlers.h"
#include "app/app_context.h"
#include "app/app_osd_state.h"
#include "app/app_rdma.h"
#include "app/client_download_gate.h"
#include "app/ip_white_list.h"
#include "app/program.h"
#include "app/served_handlers.h"
#include "app/startup_stop_watch.h"
#include "app/test_intervals.h"
#include "app/version.h"
#include "cluster/sync/capacity_report.h"
#include "cluster/sync/client_session_sync.h"
#include "cluster/sync/mgr_registration.h"
#include "cluster/sync/osd_store_jobs.h"
#include "cluster/sync/oss_state_sync.h"
#include "cluster/sync/startup_downloads.h"
#include "cluster/sync/startup_osd_states.h"
#include "cluster/sync/switch_master_bindings.h"
#include "cluster/sync/sync_settings.h"
#include "common/config/config.h"
#include "common/err_text.h"
#include "common/exceptions.h"
#include "common/fault_inject.h"
#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "common/osd_work_queues.h"
#include "common/out_of_mem.h"
#include "common/process_logger.h"
#include "common/quota_ctl.h"
#include "common/storage_tk_osd.h"
#include "common/sys_info.h"
#include "common/timer_queue.h"
#include "common/unique_fd.h"
#include "common/user_work_container.h"
#include "common/work.h"
#include "common/worker.h"
#include "ec/ec_prep_status_store.h"
#include "net/message/net_message_factory.h"
#include "net/message/request_msgs.h"
#include "net/server/ack_cache.h"
#include "net/server/channel_setup_msgs.h"
#include "net/server/conn_acceptor.h"
#include "net/server/net_filter.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/port_probe.h"
#include "net/server/server_host.h"
#include "net/server/server_settings.h"
#include "net/server/socket_conn_detector.h"
#include "net/server/tcp_server_v2.h"
#include "net/server/transport_settings.h"
#include "net/server/udp_server.h"
#include "net/server/udp_server_host.h"
#include "net/sock/socket_exception.h"
#include "nic/network_card.h"
#include "nic/nic_detector_v2.h"
#include "nic/nic_reporter.h"
#include "nodes/node.h"
#include "nodes/node_list_resp_msgs.h"
#include "nodes/node_store_clients.h"
#include "nodes/node_store_servers.h"
#include "nodes/nodes_tk.h"
#include "nodes/switch_oss_master_job.h"
#include "resync/ec/ec_peer_env.h"
#include "resync/ec/ec_resync_env.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/ec/live_ec_resync.h"
#include "resync/mirror/live_mirror_resync.h"
#include "resync/mirror/mirror_resyncer.h"
#include "resync/mirror_resync_slave.h"
#include "s3/aws_s3_client_pool.h"
#include "s3/s3_io.h"
#include "s3/s3_store.h"
#include "stats/storage_stats_collector.h"
#include "storage/kv/drop_unsynced_fs.h"
#include "storage/osd/fs_detector.h"
#include "storage/osd/osd_exit_flush.h"
#include "storage/osd/osd_node_files.h"
#include "storage/osd/osd_store.h"
#include "storage/osd/osd_store_config.h"
#include "tiering/link/bucket_link_env.h"
#include "tiering/local_chunk_cache.h"
#include "tiering/s3_bucket_group_ping.h"

namespace {

// Set when the fault layer asked the osd stores to lose their unsynced
// bytes at the exit.
bool g_kv_crash_at_exit = false;

// How long the exit waits for the osds' file systems to take their dirty
// data (FlushOsdFileSystems).
constexpr int kExitFlushLimitMs = 30000;

// The process keeps this mask for its whole life: files it creates are
// never writable by others and never readable by the world, whatever mode a
// creator passes.
constexpr mode_t kProcessUmask = 027;

void WriteStderr(const std::string& text) { std::cerr << text << std::flush; }

// The UDP server's view of the application: its factory and cidr lookups.
class AppUdpHost : public UdpServerHost {
 public:
  AppUdpHost(App* app, AbstractNetMessageFactory* factory) : UdpServerHost(factory), app_(app) {}
  std::string QueryCidrByIp(const IpAddr& addr) const override { return app_->QueryCidrByIp(addr); }
  int CidrToId(const std::string& cidr) const override { return app_->CidrToId(cidr); }
  std::list<NicAddress> local_nic_list() const override { return app_->local_nic_list(); }
  bool IsKnownSender(const sockaddr* from) const override {
    MgrGate* gate = MgrGate::Instance();
    return gate != nullptr && gate->IsMgrAddress(from);
  }
  // The peers' version gates and the per-peer adaptation of datagrams.
  bool NodeSupport(const NetMessage& msg, const std::string& version, NodeType type) const override {
    return NodesTk::NodeSupport(&msg, version, type);
  }
  void NodeMsgPreProcess(NetMessage* msg, const std::string& version) const override {
    NodesTk::NodeMsgPreProcess(msg, version);
  }

 private:
  App* app_;
};

// The stream servers' view of the application: its cidr lookups and the
// client store the PeerInfo handler consults; the rest (queues, listeners,
// the failure path) is filled in by the App.
class AppServerHost : public ServerHost {
 public:
  AppServerHost(App* app, ServerSettings* settings, AbstractNetMessageFactory* factory)
      : ServerHost(app, settings, factory), app_(app) {}
  std::string QueryCidrByIp(const IpAddr& addr) const override { return app_->QueryCidrByIp(addr); }
  int CidrToId(const std::string& cidr) const override { return app_->CidrToId(cidr); }
  bool KnowsClient(uint32_t id) override {
    NodeStoreClients* clients = app_->getClientNodes();
    return clients == nullptr || !clients->NodeId2ClientUuid(id).empty();
  }
  // The list comes into the client store; sessions are left alone. Peers
  // announcing unknown clients share one download per few seconds.
  void DownloadClients() override {
    (void)client_downloads_.RunCoalesced([this] {  // false: one ran just now
      // Failures are logged.
      (void)StartupDownloads::DownloadAndSyncClientNodes(app_->mgr_requester(), app_->getClientNodes());
    });
  }

 private:
  App* app_;
  ClientDownloadGate client_downloads_;
};

void BindToNumaNode(int node, const std::string& host_root) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (SysInfo::NrCoresOnNode(node, &cpus, host_root) == 0) {
    ZLOG_WARN(LogTopic::General, "Detected 0 cores on numa={} err={}", node, errno);
    throw InvalidConfigException("Unable to bind to numa zone: " + std::to_string(node));
  }
  if (sched_setaffinity(getpid(), 128, &cpus) != 0) {
    ZLOG_WARN(LogTopic::General, "sched_setaffinity numa={} err={}", node, errno);
    throw InvalidConfigException("Unable to bind to numa zone: " + std::to_string(node));
  }
}

void BindToNumaMemPolicy(int node) {
  if (node < 0 || node >= 64) return;
  unsigned long mask = 1UL << node;
  // libnuma's calls of the memory policy: the preferred node, then the
  // nodes this process may allocate from.
  long ret = set_mempolicy(MPOL_PREFERRED, &mask, 64UL);
  ZLOG_INFO(LogTopic::General, "Bind numa node={} mask={} ret={}", node, mask, ret);
  int mode = 0;
  unsigned long allowed[16] = {};
  if (get_mempolicy(&mode, allowed, 1024UL, nullptr, MPOL_F_MEMS_ALLOWED) != 0)
    ZLOG_WARN(LogTopic::General, "Failed to query numa mem policy");
}

// What both resync managers reach: the App's osd store, maps, locks and chunk
// cache, and its barrier after a resync mark.
LiveResyncParts LiveResyncPartsOf(App& a) {
  return {.store = a.osd_store(),
          .osds = a.osd_mapper(),
          .states = a.osd_state_store(),
          .oss = a.getAbstractNodeMapFromType(NODETYPE_Oss),
          .chunk_locks = a.chunk_lock_store(),
          .osd_locks = a.osd_lock_store(),
          .local_chunks = a.local_chunks(),
          .config = a.common_config(),
          .resync_notify = [&a](uint16_t osd) { a.ResyncNotify(osd); }};
}

// A module that could not be made or started: logged, and said on the
// standard error too (an operator who started the daemon by hand looks
// there first); the exit code of a module failure.
int ModuleFailure(const std::exception& e) {
  WriteStderr(std::string("\nError: ") + e.what() + "\n\n");
  ZLOG(LogTopic::General, LogFatal, "err={}", e.what());
  ZLOG(LogTopic::General, LogFatal, "Encountered an unrecoverable error. Shutting down...");
  return 2;
}

// The listening ports, tried before anything else of the start-up is done,
// so that a taken port ends the start at once and in words on the standard
// error, not after the registration with the mgr. A taken request port ends
// it as the connection acceptor's failure would (exit code 2); a taken
// datagram port as the registration server's would (a configuration error,
// exit code 1). Port 0 lets the kernel choose and needs no probe; with
// multi-channel the datagram sockets bind each NIC's address instead.
std::optional<int> CheckServerPorts(const Config& c) {
  const auto tcp = static_cast<uint16_t>(c.conn_oss_port.Val());
  if (std::string why = tcp != 0 ? port_probe::Stream(tcp) : ""; !why.empty()) {
    const std::string text =
        "The request port cannot be bound (conn_oss_port=" + std::to_string(tcp) + "): " + why;
    WriteStderr("\nError: " + text + "\n\n");
    ZLOG(LogTopic::General, LogFatal, "err={}", text);
    ZLOG(LogTopic::General, LogFatal, "Encountered an unrecoverable error. Shutting down...");
    return 2;
  }
  const auto udp = static_cast<uint16_t>(c.conn_oss_port_udp.Val());
  if (udp == 0 || c.enable_multi_channel.Val()) return std::nullopt;
  if (std::string why = port_probe::Datagram(udp); !why.empty())
    throw InvalidConfigException("The datagram port cannot be bound (conn_oss_port_udp=" + std::to_string(udp) +
                                 "): " + why);
  return std::nullopt;
}

// The process's CPUs and memory on NUMA node `node`; nothing for a node
// below 0 (no binding configured).
void BindToNuma(int node, const std::string& host_root) {
  if (node < 0) return;
  BindToNumaNode(node, host_root);
  BindToNumaMemPolicy(node);
}

void IncreaseRlimitNrFd(unsigned long rlimit_nofile) {
  const rlim_t wanted = std::max<rlim_t>(rlimit_nofile, 10000000);
  rlimit lim;
  rlim_t old = 0;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to getrlimit(NOFILE) err={}", errno);
  } else {
    old = lim.rlim_cur;
    if (lim.rlim_cur >= wanted) return;
    rlimit next{wanted, std::max(wanted, lim.rlim_max)};
    if (setrlimit(RLIMIT_NOFILE, &next) == 0) return;
  }
  ZLOG_ERR(LogTopic::General, "Failed to increase rlimit_nofile old={} new={} err={}", old, wanted,
           ErrText(errno));
}

// The host's NICs with their RDMA records.
std::list<NicAddress> FindNics(const AppHost& host, const Config& c) {
  std::list<NicAddress> all;
  if (host.find_nics) {
    // Only the interface walk is stood in for: the RDMA records come from
    // the devices as on a real host.
    host.find_nics(all);
    NetworkCard::FindRdmaNics(all, c.yaml_cfg);
  } else {
    NetworkCard::FindAllNics(all, c.yaml_cfg, false);
  }
  return all;
}

// The NICs of ordinary traffic and of synchronisation traffic, each list
// filtered by its white list and sorted; throws InvalidConfigException when
// either is empty.
std::pair<std::list<NicAddress>, std::list<NicAddress>> SelectNics(const std::list<NicAddress>& all,
                                                                   const Config& c) {
  const bool prefer_ipv6 = c.prefer_ipv6.Val();
  std::list<NicAddress> conn = all;
  IPWhiteList(c.conn_ip_whitelist_file.Val(), false).FilterAndSort(conn, prefer_ipv6);
  if (conn.empty()) throw InvalidConfigException("Couldn't find any usable conn nics");
  IPWhiteList sync_white_list(c.sync_ip_whitelist_file.Val(), false);
  std::list<NicAddress> sync;
  if (sync_white_list.empty()) {
    // Without a sync list the sync traffic prefers the NICs the ordinary
    // traffic uses last.
    sync.assign(conn.rbegin(), conn.rend());
    int32_t rank = 0;
    for (NicAddress& n : sync) n.rank = rank++;
    sync.sort(NetworkCard::NicAddrComp(prefer_ipv6));
  } else {
    sync = all;
    sync_white_list.FilterAndSort(sync, prefer_ipv6);
  }
  if (sync.empty()) throw InvalidConfigException("Couldn't find any usable sync nics");
  return {std::move(conn), std::move(sync)};
}

// The stream servers' settings from the configuration.
std::unique_ptr<ServerSettings> ServerSettingsOf(const Config& c) {
  auto s = std::make_unique<ServerSettings>();
  s->conn_oss_port = static_cast<uint16_t>(c.conn_oss_port.Val());
  s->nr_conn_listeners = c.nr_conn_listeners.Val();
  s->nr_work_queues = c.nr_work_queues.Val();
  s->tcp_buf_size = c.tcp_buf_size.Val();
  s->enable_polling_mode.store(c.enable_polling_mode.Val());
  s->enable_rdma_send_notify_mode.store(c.enable_rdma_send_notify_mode.Val());
  s->conn_auth_value = c.conn_auth_hash;
  const TestIntervals t = TestIntervals::FromEnv();
  if (t.rdma_idle_ms != 0) s->rdma_idle_sweep_ms = t.rdma_idle_ms;
  if (t.listener_read_max >= 0) s->listener_read_max.store(static_cast<uint32_t>(t.listener_read_max));
  if (t.worker_hold_us >= 0) s->worker_hold_us.store(static_cast<uint32_t>(t.worker_hold_us));
  if (t.listener_ring_depth >= 0) s->listener_ring_depth.store(static_cast<uint32_t>(t.listener_ring_depth));
  return s;
}

// The cores of each NUMA node, logged at start-up.
void LogNumaCores(const std::string& host_root) {
  int nodes = SysInfo::NrNUMANode(host_root);
  ZLOG_INFO(LogTopic::General, "numa_node={}", nodes);
  for (int i = 0; i < nodes; i++) {
    cpu_set_t set;
    CPU_ZERO(&set);
    (void)SysInfo::NrCoresOnNode(i, &set, host_root);  // logged
    std::string cores;
    for (int c = 0; c < 1024; c++)
      if (CPU_ISSET(c, &set)) cores += std::to_string(c) + " ";
    ZLOG_CTX(LogTopic::General, "numa_node={}, cores={}", i, cores);
  }
}

// Fills a filter from a subnet file when the path is set and the file exists.
void LoadFilter(const std::string& path, NetFilter* filter) {
  if (path.empty() || access(path.c_str(), F_OK) != 0) return;
  std::list<std::string> lines;
  ICommonConfig::LoadFileToStrings(path.c_str(), lines);
  filter->ParsefilterList(lines);
}

}  // namespace

App::App(int argc, char** argv, AppHost host)
    : AbstractApp("main"),
      context_(std::make_unique<AppContext>()),
      host_(std::move(host)),
      argc_(argc),
      argv_(argv) {
  set_nice_delta(0);
  capabilities_ = std::make_unique<AppCapabilities>(*this);
  context_->Lend(static_cast<CidrNames*>(capabilities_.get()));
  context_->Lend(&work_infos_);
  context_->Lend(static_cast<IoBlockHost*>(capabilities_.get()));
  context_->Lend(static_cast<WorkTimeProvider*>(capabilities_.get()));
  if (!Program::did_runtime_check_) {
    std::cerr << "Bug: Runtime variables have not been initialized" << std::endl;
    throw InvalidConfigException("Bug: Runtime variables have not been initialized");
  }
  std::set_new_handler(&HandleOutOfMemFromNew);
  waker_.Open();
  RegisterModules();
}

App::~App() {
  endStartupWatch();
  stopRegistrationServer();
  // Timer queues run from their construction; a start-up that ended before
  // the modules were started and joined still ends their threads first. The
  // sync threads follow when they ran: their objects go before the stores
  // they use.
  for (Thread* t :
       std::initializer_list<Thread*>{timer_queue_.get(), config_queue_.get(), detector_queue_.get(),
                                      conn_check_queue_.get(), aws_queue_.get(), core_sync(), oss_state_sync()}) {
    if (t == nullptr || t->handle() == 0 || t->joined()) continue;
    t->TerminateSelf();
    t->Join();
  }
  // No periodic check starts a run any more: a running one is aborted and
  // joined while everything it uses still exists.
  mirror_resyncer_.reset();
  MirrorResyncSlave::SetExceptionHandler(nullptr);
  ec_resyncer_.reset();
  // The local node's connection workers run requests against the handlers
  // and log: stop and join them while all of that still exists.
  if (local_node_) {
    local_node_->conn_pool.reset();
    local_node_->sync_pool.reset();
  }
  unregisterSyncMessages();
  clearNicModules();
  // No thread of this App runs any more: the layers below give back what
  // it lent them before any of it is deleted.
  if (ECRedoScheduler* redo = ECRedoSchedulerOf(data_.get())) context_->Withdraw(redo);
  context_->Clear();
  sync_.reset();
  workersDelete();
  timer_queue_.reset();
  config_queue_.reset();
  detector_queue_.reset();
  conn_check_queue_.reset();
  aws_queue_.reset();
  // No timer job reaches the pools any more; requests holding a client
  // ended with the workers.
  s3_ping_.reset();
  tiering_s3_clients_.reset();
  ping_s3_clients_.reset();
  stats_collector_.reset();
  conn_acceptor_.reset();
  socket_conn_detector_.reset();
  // Its workers look the job up through this App: they end first.
  if (switch_master_job_) switch_master_job_->StopWorkers();
  switch_master_job_.reset();
  capacity_report_.reset();
  stream_listeners_.clear();
  server_host_.reset();
  server_settings_.reset();
  udp_server_.reset();
  udp_host_.reset();
  control_queue_.reset();
  s3ping_queue_.reset();
  osd_work_queues_.clear();
  unlink_queues_.clear();
  s3_unlink_queues_.clear();
  s3_get_queues_.clear();
  s3_put_queues_.clear();
  ec_redo_queues_.clear();
  data_.reset();
  context_->Withdraw(bucket_link_env_.get());
  bucket_link_env_.reset();
  local_chunks_.reset();
  tiering_io_controls_.clear();
  net_msg_factory_.reset();
  tcp_filter_.reset();
  net_filter_.reset();
  if (g_kv_crash_at_exit) DropUnsyncedFs::Process().fs->Crash();
  osd_store_.reset();
  if (g_kv_crash_at_exit && Logger::logger_)
    ZLOG_WARN(LogTopic::General, "Simulated crash dropped unsynced_bytes={} of the osd stores",
              DropUnsyncedFs::Process().fs->DropUnsynced());
  config_.reset();
  // Nothing is logged from here on.
  Logger::logger_.reset();
  if (s3_parser_ready_) s3::S3IO::CleanupParser();
}

void App::Run() {
  // From the first moment a hang-up (the terminal the daemon was started
  // from closing) is logged and ignored: it never stops a storage server.
  waker_.InstallHangup(&App::SignalHandler);
  try {
    initConfig();
    runNormal();
  } catch (const InvalidConfigException& e) {
    WriteStderr(std::string("\nError: ") + e.what() + "\n\nzarn-oss version: " + VersionText() + "\n" +
                Config::kSampleCfgHint + "\n\n");
    if (Logger::logger_) ZLOG(LogTopic::General, LogFatal, "err={}", e.what());
    exit_code_ = 1;
  } catch (const std::exception& e) {
    WriteStderr(std::string("\nUnrecoverable error: ") + e.what() + "\n\n");
    if (Logger::logger_) ZLOG(LogTopic::General, LogFatal, "err={}", e.what());
    exit_code_ = 3;
  }
}

void App::runNormal() {
  if (std::optional<int> code = StartupSteps().Run()) exit_code_ = *code;
}

StartupSequence App::StartupSteps() {
  StartupSequence steps;
  steps.Then("logging", [this] { initLogging(); });
  steps.ThenCheck("server ports", [this] { return CheckServerPorts(*config_); });
  steps.Then("numa binding", [this] { BindToNuma(config_->numa_zone_bind.Val(), host_.root); });
  steps.Then("core dumps", [this] {
    if (!SysInfo::EnableCoreDump(host_.root)) throw InvalidConfigException("Unable to enable core dump.");
  });
  steps.Then("osd store", [this] { preinitStorage(); });
  steps.Then("node ids", [this] { ReadNodeIdentity(*osd_store_, &node_name_, &node_id_); });
  steps.Then("data objects", [this] { initDataObjects(); });
  steps.Then("basic network", [this] { initBasicNetwork(); });
  steps.Then("cidrs", [this] { InitCidrSubnet(); });
  steps.Then("multi channel", [this] {
    if (!config_->enable_multi_channel.Val() &&
        NetworkCard::MutiIpInSameCidr(local_nic_list_.get(), sync_nic_list_.get(),
                                      [this](const IpAddr& addr) { return QueryCidrByIp(addr); })) {
      ZLOG_INFO(LogTopic::General, "update enable_multi_channel value=true");
      config_->enable_multi_channel.SetUnlocked(true);
      applyTransportSettings();
    }
  });
  steps.Then("storage", [this] { initStorage(); });
  steps.Then("signal handlers", [this] {
    RegSignalHandler();
    startStartupWatch();
  });
  steps.Then("rdma fork init", [] { app_rdma::ForkInitOnce(); });
  steps.ThenOrExit(
      "mgr lookup", [this] { return UpdateMgrNodes(config_->conn_oss_port_udp.Val()); },
      "Waiting for zarn-mgr canceled", 3);
  // The node id (when the id file gave none) and the osds' ids are reserved
  // at the mgr; the osds are opened under the ids it grants.
  steps.Then("mgr link", [this] { initMgrLink(); });
  steps.Then("node pre-registration", [this] {
    if (node_id_ == 0) {
      if (!preregisterNode(node_name_, node_id_))
        throw InvalidConfigException("Node pre-register at mgr canceled");
      if (node_id_ == 0) throw InvalidConfigException("Failed to retrieve local node id from mgr");
    }
  });
  steps.Then("osd pre-registration", [this] {
    auto reserve = [this](const std::string& dir, const std::string& string_id, uint16_t id, uint16_t* granted) {
      return preregisterOsd(dir, string_id, id, granted);
    };
    if (!RegisterOsdDirs(*osd_store_, node_id_, reserve))
      throw InvalidConfigException("Osd pre-register at mgr failed");
  });
  steps.Then("osd queues", [this] { initPostOsdRegistration(); });
  steps.Then("local node", [this] { initLocalNode(node_name_, node_id_); });
  steps.Then("node id files", [this] { WriteMissingNodeIdFiles(*osd_store_, node_id_); });
  steps.Then("infos", [this] { logInfos(); });
  steps.ThenOrExit(
      "registration and downloads", [this] { return registerAndDownloadMgrInfo(); },
      "Failed to fetch osd states from mgr. Shutting down...", 2);
  steps.ThenCheck("modules", [this]() -> std::optional<int> {
    try {
      initModules();
    } catch (const ModuleInitException& e) {
      return ModuleFailure(e);
    }
    return std::nullopt;
  });
  steps.Then("sessions restored",
             [this] { (void)LoadSessions(*session_store(), LocalSessionDirs(osd_store())); });  // logged
  // A stop asked for from here on ends the start-up before the modules run,
  // and then as an orderly stop after them.
  steps.Then("new osd resync check", [this] {
    (void)CheckAndSetNewOsdsResync(*osd_store_, [this] { return WaitMain(0); });  // logged
  });
  steps.ThenCheck("module start", [this]() -> std::optional<int> {
    if (WaitMain(0)) return std::nullopt;
    try {
      startModules();
    } catch (const std::system_error& e) {
      // A thread that cannot be started leaves the daemon unable to serve:
      // stop what runs and end as a module failure, never hang half-started.
      const int code = ModuleFailure(e);
      StopModules();
      joinModules();
      return code;
    }
    return std::nullopt;
  });
  steps.Then("osd states", [this] {
    if (IsTerminating()) return;
    std::list<uint16_t> ids;
    std::list<uint8_t> reach, consistency;
    if (!StartupDownloads::DownloadAndSyncOsdStates(mgr_requester_, osd_state_store(), ids, reach, consistency))
      ZLOG_ERR(LogTopic::General, "Failed to update osd states");
  });
  steps.Then("ready for io", [this] {
    // The start-up waits are over: a stop from here on is a stop of a
    // ready daemon, whose mgr link must stay open for its going-down
    // report, so the watch that would close it ends first.
    endStartupWatch();
    if (WaitMain(0)) return;
    ready_for_io_ = true;
    ZLOG_INFO(LogTopic::General, "Service ready for io");
  });
  // From here until the stop no session file exists on a local osd.
  // Failures are logged.
  steps.Then("session files deleted", [this] {
    if (ready_for_io_) (void)DeleteSessionFiles(LocalSessionDirs(osd_store()));
  });
  // The main thread waits on the waker from here on: the start-up's watch
  // ends first.
  steps.Then("join", [this] {
    endStartupWatch();
    joinModules();
  });
  // Buffered chunk writes still in the page cache go to disk here, logged,
  // rather than unannounced inside the first fsync of the exit.
  steps.Then("exit flush", [this] {
    // Failures are logged.
    if (osd_store_) (void)FlushOsdFileSystems(*osd_store_, std::chrono::milliseconds(kExitFlushLimitMs));
  });
  // Sessions are kept whatever ended the run, then every one is dropped
  // with its open files.
  // Failures are logged.
  steps.Then("sessions stored", [this] { (void)SaveSessions(*session_store(), LocalSessionDirs(osd_store())); });
  steps.Then("sessions dropped", [this] { ClientSessionSync::syncClientSessions(*session_store(), {}); });
  steps.ThenCheck("exit", [this]() -> std::optional<int> {
    if (module_failed_.load()) {
      ZLOG(LogTopic::General, LogFatal, "Encountered an unrecoverable error. Shutting down...");
      return 2;
    }
    ZLOG_INFO(LogTopic::General, "All modules stopped. Exiting now");
    return std::nullopt;
  });
  return steps;
}

void App::initConfig() {
  ConfigHost host;
  host.root = host_.root;
  config_ = std::make_unique<Config>(argc_, argv_, host);
}

void App::preinitStorage() {
  OsdStoreSettings settings = OsdStoreSettingsOf(*config_, host_.root);
  if (const uint32_t ask = TestIntervals::FromEnv().peer_ask_wait_ms; ask != 0)
    settings.peer_ask_wait_ms = static_cast<int>(std::min<uint32_t>(ask, INT_MAX));
  // Test runs only: the stores act out a crash losing their unsynced bytes
  // when the daemon stops.
  g_kv_crash_at_exit = FaultInject::KvDropUnsynced();
  if (g_kv_crash_at_exit) settings.kv_env = DropUnsyncedFs::Process().env.get();
  OsdStoreHooks hooks;
  AddLiveOsdStoreTickHooks(hooks, [this] { return OsdStoreTickSourcesOf(*this); });
  auto sources = [this] { return OsdStoreSourcesOf(*this); };
  AddLiveOsdStateHooks(hooks, sources);
  AddLiveLastPingHooks(hooks, sources);
  AddLiveSwitchMasterHooks(hooks, sources, &switch_master_job_);
  osd_store_ = std::make_unique<OsdStore>(std::move(settings), std::move(hooks));
  context_->Lend(static_cast<OsdKVRegistry*>(osd_store_.get()));
}

void App::initLogging() {
  try {
    StartProcessLogger(config_->log_level.Val(), config_->log_file.Val());
  } catch (const InvalidConfigException& e) {
    // The operator learns which setting names the path.
    throw InvalidConfigException(std::string(e.what()) + " (log_file names the daemon's log)");
  }
  ZLOG_INFO(LogTopic::General, "Daemon started");
  // Test runs only: the variable is never set in a deployment.
  FaultInject::ArmFromEnv();
  // Test runs only, as above: usage figures where the kernel counts none.
  (void)QuotaCtl::ArmFromEnv();  // unset is no error
}

// The socket, pool and worker layers keep copies of these settings; each
// change of the configuration is pushed to them here.
void App::applyTransportSettings() {
  ApplyTransportSettings(*config_, TestIntervals::FromEnv().rdma_credit_wait_ms, context_->sock(),
                         context_->conn_pools().settings, work_settings_);
}

void App::initBasicNetwork() {
  if (config_->ClusterAddr().empty()) throw InvalidConfigException("cluster addr undefined");
  applyTransportSettings();
  net_filter_ = std::make_unique<NetFilter>();
  LoadFilter(config_->conn_subnet_filter_file.Val(), net_filter_.get());
  tcp_filter_ = std::make_unique<NetFilter>();
  LoadFilter(config_->conn_rdma_excluded_ips.Val(), tcp_filter_.get());
  auto [conn, sync] = SelectNics(FindNics(host_, *config_), *config_);
  local_nic_list_ = std::make_shared<std::list<NicAddress>>(std::move(conn));
  sync_nic_list_ = std::make_shared<std::list<NicAddress>>(std::move(sync));
  // Every connection pool made from here on binds to these lists and
  // filters; nodes are created only after this step.
  NodeConnPoolEnv& pools = context_->conn_pools();
  NodesTk::BindConnPools(pools, local_nic_list_, sync_nic_list_, net_filter_.get(), tcp_filter_.get(),
                         [this](const IpAddr& addr) { return QueryCidrByIp(addr); });
  app_rdma::InstallSocketFactory(pools);
  net_msg_factory_ = std::make_unique<NetMessageFactory>();
  RegisterServedHandlers(*net_msg_factory_);
}

std::list<NicAddress> App::local_nic_list() const {
  return local_nic_list_ ? *local_nic_list_ : std::list<NicAddress>();
}

std::list<NicAddress> App::sync_nic_list() const {
  return sync_nic_list_ ? *sync_nic_list_ : std::list<NicAddress>();
}

void App::InitCidrSubnet() { cidr_table_.Load(config_->net_plane_map); }

void App::initStorage() {
  umask(kProcessUmask);
  if (chdir("/") != 0) {
    throw InvalidConfigException(std::string("Unable to change working directory to: ") + "/" +
                                 "(SysErr: " + strerror(errno) + ")");
  }
  osd_store_->prepareOsdDirs();
  IncreaseRlimitNrFd(config_->rlimit_nofile.Val());
  osd_store_->UpdateOsdUsingSectSize();
  config_->sector_size.store(osd_store_->UsingSectSize());
}

void App::logInfos() {
  ZLOG_INFO(LogTopic::General, "version={}", VersionText());
  ZLOG_INFO(LogTopic::General, "local_node={}", local_node_ ? local_node_->ToStr() : node_name_);
  NetworkCard::PrintNicInfo(local_nic_list(), "conn pool");
  NetworkCard::PrintNicInfo(sync_nic_list(), "sync pool");
  if (net_filter_ && net_filter_->GetNumFilterEntries() > 0)
    ZLOG_INFO(LogTopic::General, "net_filter={}", net_filter_->GetNumFilterEntries());
  if (tcp_filter_ && tcp_filter_->GetNumFilterEntries() > 0)
    ZLOG_INFO(LogTopic::General, "TCP-only filters={}", tcp_filter_->GetNumFilterEntries());
  ZLOG_INFO(LogTopic::General, "num_osd={}", osd_store_->OsdDirs().size());
  if (config_->enable_worker_numa_affinity.Val() || config_->enable_listener_numa_affinity.Val() ||
      config_->numa_zone_bind.Val() >= 0)
    LogNumaCores(host_.root);
  config_->PrintConfig();
}

bool App::registerAndDownloadMgrInfo() {
  ZLOG_INFO(LogTopic::General, "osd starting to download mgr info");
  if (!sync_ctx_) initMgrLink();
  // The registration server answers the mgr's heartbeats and receives the
  // acknowledgement of the node's registration while the main thread works.
  startRegistrationServer();
  const bool result = RegisterAndDownload(
      &CoreSync::RegisterAll,
      [this] { return DownloadAndUpdateConfig() && CoreSync::DownloadStartupMaps() && downloadStartupState(); },
      [this](int ms) { return WaitMain(ms); });
  stopRegistrationServer();
  if (result) ZLOG_INFO(LogTopic::General, "Register and download mgr info successfully");
  return result;
}

std::unique_ptr<UdpServerHost> App::MakeUdpHost() {
  return std::make_unique<AppUdpHost>(this, net_msg_factory_.get());
}

void App::initPostOsdRegistration() {
  std::list<uint16_t> osds;
  osd_store_->getAllOsdIDs(&osds);
  const unsigned queues = config_->nr_work_queues.Val();
  const bool per_user = config_->enable_user_msg_queue.Val();
  // Without osds there is no request queue set at all.
  for (unsigned q = 0; q < queues && !osds.empty(); q++)
    osd_work_queues_[static_cast<uint16_t>(q)] = MakeOsdQueues(osds, &work_settings_, per_user);
  unlink_queues_ = MakeOsdQueues(osds, &work_settings_);
  s3_unlink_queues_ = MakeOsdQueues(osds, &work_settings_);
  s3_get_queues_ = MakeOsdQueues(osds, &work_settings_);
  s3_put_queues_ = MakeOsdQueues(osds, &work_settings_);
  ec_redo_queues_ = MakeOsdQueues(osds, &work_settings_);
  // Before any request is served: the prepared erasure-coded writes an
  // earlier run left on each osd refuse their chunks' writes until redone,
  // and temp files no record names go (no write can be making one yet).
  if (ECPrepStatusStore* prep = ec_prep_store())
    prep->LoadAll(osds, [this](uint16_t osd) { return UniqueFd(osd_store_->DupOsdFD(osd, OsdFDType::kEcFD)); });
}

// ---------------------------------------------------------------- modules

void App::initModules() {
  ZLOG_DBG(LogTopic::General, "Initialize modules");
  // The handlers are in the factory already; the first request finds their
  // environment.
  context_->Lend(
      InstallChunkHandlers(*this, *data_, *osd_store_, local_chunks_.get(), *config_, ec_redo_queues_));
  context_->Lend(ECRedoSchedulerOf(data_.get()));
  udp_host_ = std::make_unique<AppUdpHost>(this, net_msg_factory_.get());
  udp_server_ = std::make_unique<UDPServer>(udp_host_.get(), UdpServerSettingsOf(*config_), net_filter_.get(),
                                            local_nic_list(), ack_store(),
                                            static_cast<uint16_t>(config_->conn_oss_port_udp.Val()));
  udp_server_->set_nice_delta(-1);

  server_settings_ = ServerSettingsOf(*config_);
  server_host_ = std::make_unique<AppServerHost>(this, server_settings_.get(), net_msg_factory_.get());
  // The channel set-up handlers are in the factory from the start; they take
  // the configured authentication value from this host (until it is set, a
  // 4007 admits no one).
  context_->Lend(server_host_.get());
  if (!control_queue_) control_queue_ = std::make_shared<MultiWorkQueue>(0, 1000, &work_settings_);
  server_host_->set_queues(control_queue_, osd_work_queues_, unlink_queues_, s3_get_queues_, s3_put_queues_,
                           s3_unlink_queues_);
  streamListenersInit();
  server_host_->set_local_nic_list(local_nic_list());
  conn_acceptor_ =
      std::make_unique<ConnAcceptor>(server_host_.get(), local_nic_list(), server_settings_->conn_oss_port);
  // The queue maps are complete here and only read afterwards; the collector
  // takes a copy of them for each sample.
  stats_collector_ = std::make_unique<StorageStatsCollector>(1000, 60, [this] {
    return StorageStatsCollector::Queues{osd_work_queues_, unlink_queues_, s3_get_queues_, s3_put_queues_};
  });
  initSyncModules();
  aws_queue_ = std::make_unique<TimerQueue>(2, 3);
  config_queue_ = std::make_unique<TimerQueue>(2, 2);
  detector_queue_ = std::make_unique<TimerQueue>(2, 2);
  timer_queue_ = std::make_unique<TimerQueue>(2, 3);
  conn_check_queue_ = std::make_shared<TimerQueue>(2, 3);
  if (osd_store_ && data_) {
    const LiveResyncParts parts = LiveResyncPartsOf(*this);
    MirrorResyncSlave::SetExceptionHandler([this](std::exception& e) { HandleModuleException(e); });
    LiveMirrorResync mirror = MakeLiveMirrorResync(
        parts, {mirror_mapper(), getAbstractNodeMapFromType(NODETYPE_Mds), &mgr_requester_, local_node_.get()});
    mirror_resync_env_ = std::move(mirror.env);
    mirror_resyncer_ = std::move(mirror.resyncer);
    LiveECResync ec = MakeLiveECResync(parts, ec_mapper(), node_id());
    ec_resync_env_ = std::move(ec.env);
    ec_resyncer_ = std::move(ec.resyncer);
  }
  initNicModules();
  // The socket connection detector closes pooled
  // connections over NICs found in error; there is no local node to skip yet.
  socket_conn_detector_ = std::make_unique<SocketConnDetector>(
      NODETYPE_Oss, nullptr, [this](NodeType type) { return PoolOwnersOf(type); });
  context_->conn_pools().conn_detector.store(socket_conn_detector_.get());
  // The S3 ping thread is created here by its subsystem.
  if (!control_queue_) control_queue_ = std::make_shared<MultiWorkQueue>(0, 1000, &work_settings_);
  s3ping_queue_ = std::make_shared<MultiWorkQueue>(0, 5000, &work_settings_);
  // The two S3 client pools: the tiering one from the configuration, the
  // bucket ping's with its fixed minimal values.
  tiering_s3_clients_ = std::make_unique<s3::AwsS3ClientPool>(TieringS3PoolSettingsOf(*config_));
  ping_s3_clients_ =
      std::make_unique<s3::AwsS3ClientPool>(s3::AwsS3ClientPoolSettings{false, 1, 1, 1, 1, 1, 300000});
  initTieringIO();
  // The bucket-link operation's environment, withdrawn before the cache goes.
  bucket_link_env_ = MakeBucketLinkEnv(*this);
  context_->Lend(bucket_link_env_.get());
  WorkersInit();
  CpuAllocInit();
  // The master-switch job is created last, over the local osd ids.
  switch_master_job_ = MakeSwitchMasterJob(osd_store_.get());
  modules_created_ = true;
  ZLOG_DBG(LogTopic::General, "Module Initialized");
}

void App::streamListenersInit() {
  const unsigned n = config_->nr_conn_listeners.Val();
  for (unsigned i = 0; i < n; i++) {
    auto l = std::make_unique<StorageTCPServerV2>("connlis" + std::to_string(i + 1), server_host_.get(), i,
                                                  config_->nr_work_queues.Val());
    l->set_nice_delta(-1);
    l->set_polling(config_->enable_polling_mode.Val());
    server_host_->AddListener(l.get());
    stream_listeners_.push_back(std::move(l));
  }
}

void App::StartListener(Thread* listener, uint32_t index) {
  const std::map<int, cpu_set_t>& sets = pools_.listener_cpu_sets();
  auto it = sets.find(static_cast<int>(index));
  if (config_->enable_listener_numa_affinity.Val() && it != sets.end() && listener->StartOnCpuSet(it->second))
    return;
  listener->Start();
}

Thread* App::GetStatefulMsgSvrByFD(int fd) {
  return server_host_ ? server_host_->GetStatefulMsgSvrByFD(fd).get() : nullptr;
}

void App::WorkersInit() {
  pools_.Create(WorkerPoolCountsOf(*config_),
                {osd_work_queues_, unlink_queues_, s3_unlink_queues_, s3_get_queues_, s3_put_queues_,
                 ec_redo_queues_, control_queue_, s3ping_queue_});
}

void App::CpuAllocInit() {
  const int bind = config_->numa_zone_bind.Val();
  std::map<int, std::list<int>> cores;
  int numa_count = SysInfo::GetAllCores(cores, config_->cpu_whitelist.Val(), bind, host_.root);
  ZLOG_INFO(LogTopic::General, "Found numa_count {}", numa_count);
  if (bind != -1) ZLOG_INFO(LogTopic::General, "Start on numa {} cpu_count {}", bind, cores[bind].size());
  std::list<uint16_t> osds;
  if (config_->enable_worker_numa_affinity.Val()) osd_store_->getAllOsdIDs(&osds);
  pools_.PlaceCpus(std::move(cores), numa_count, bind, config_->nr_conn_listeners.Val(),
                   config_->enable_listener_numa_affinity.Val(), osds,
                   config_->enable_worker_numa_affinity.Val());
}

void App::startModules() {
  ZLOG_DBG(LogTopic::General, "Start modules");
  modules_.StartAll();
  ZLOG_DBG(LogTopic::General, "Modules started");
}

void App::StartWorker(Worker* worker) { pools_.StartWorker(worker, config_->enable_worker_numa_affinity.Val()); }

void App::workersStart() { pools_.StartAll(config_->enable_worker_numa_affinity.Val()); }

void App::StopModules() {
  {
    // Taken shared as the barriers expect; the flag itself is atomic, since
    // other threads read it without the lock.
    std::shared_lock lk(pools_.lock());
    stopping_.store(true);
  }
  sendDownOsdAtStop();
  // Exchanges with the mgr and the group peers wait up to 120 s for an
  // answer: they end now, so the modules that wait in them can be joined.
  closeMgrPools();
  closePeerPools();
  modules_.StopAll();
  TerminateSelf();
  // Wakes the main thread wherever it waits.
  waker_.Wake();
}

void App::closeMgrPools() {
  NodeStoreServers* mgrs = mgr_nodes();
  const uint32_t woken = mgrs != nullptr ? mgrs->CloseForStop() : 0;
  if (woken > 0) ZLOG_INFO(LogTopic::General, "Closed {} connections to the mgr for the stop", woken);
}

void App::closePeerPools() {
  NodeStoreServers* peers = getAbstractNodeMapFromType(NODETYPE_Oss);
  const uint32_t woken = peers != nullptr ? peers->CloseForStop() : 0;
  if (woken > 0) ZLOG_INFO(LogTopic::General, "Closed {} connections to peers for the stop", woken);
}

void App::HandleModuleException(std::exception& e) {
  module_failed_.store(true);
  AbstractApp::HandleModuleException(e);
}

void App::workersStop() { pools_.StopAll(); }

void App::joinModules() {
  ZLOG_INFO(LogTopic::General, "Join modules");
  // The main thread waits here while the daemon runs; a signal is acted on
  // here, outside the handler.
  while (!WaitMain(1000)) {
  }
  modules_.JoinAll();
  ZLOG_INFO(LogTopic::General, "Modules joined");
}

void App::workersJoin() { pools_.JoinAll(&App::WaitForModuleTermination); }

void App::workersDelete() { pools_.DeleteAll(); }

void App::WaitForModuleTermination(Thread* thread) { JoinModule(thread); }

void App::RegisterModules() {
  constexpr int kNone = ModuleRegistry::kNone;
  auto one = &ModuleRegistry::One;
  auto listeners = [this] {
    std::vector<Thread*> out;
    for (auto& l : stream_listeners_) out.push_back(l.get());
    return out;
  };

  // Each module's place in startModules, StopModules and joinModules.
  modules_.Add(
      {.name = "udpsrv", .start = 1, .stop = 2, .join = 3, .threads = one([this] { return udp_server_.get(); })});
  modules_.Add({
      .name = "connac",
      .start = 2,
      .stop = 13,
      .join = 4,
      .threads = one([this] { return conn_acceptor_.get(); }),
  });
  // Joined without a time limit: the main thread waits here while the
  // daemon runs.
  modules_.Add({.name = "stats",
                .start = 3,
                .stop = 12,
                .join = 1,
                .threads = one([this] { return stats_collector_.get(); }),
                .on_join = [this] {
                  if (stats_collector_ && stats_collector_->handle() != 0 && !stats_collector_->joined())
                    stats_collector_->Join();
                }});
  modules_.Add({.name = "workers",
                .start = 4,
                .stop = 3,
                .join = 2,
                .on_start = [this] { workersStart(); },
                .on_stop = [this] { workersStop(); },
                .on_join = [this] { workersJoin(); }});
  modules_.Add({.name = "connlis", .start = 5, .stop = 1, .join = 5, .threads = listeners, .on_start = [this] {
                  for (size_t i = 0; i < stream_listeners_.size(); i++)
                    StartListener(stream_listeners_[i].get(), static_cast<uint32_t>(i));
                }});
  modules_.AddTimerQueue("config queue", 4, 7, [this] { return config_queue_.get(); });
  modules_.AddTimerQueue("timer queue", 5, 8, [this] { return timer_queue_.get(); });
  modules_.AddTimerQueue("aws queue", 6, 9, [this] { return aws_queue_.get(); });
  modules_.AddTimerQueue("conn check queue", 7, 10, [this] { return conn_check_queue_.get(); });
  modules_.AddTimerQueue("detector queue", 8, 11, [this] { return detector_queue_.get(); });
  modules_.Add(
      {.name = "coresync", .start = 6, .stop = 9, .join = 12, .threads = one([this] { return core_sync(); })});
  modules_.Add(
      {.name = "osshb", .start = 7, .stop = 10, .join = 13, .threads = one([this] { return oss_state_sync(); })});
  // The periodic jobs: the client list 600 s after the start, then every
  // 300 s; the dynamic configuration 1 s after the start, then 10 s after
  // the end of each run; the peer osd state requests 1 s (mirror) and 5 s
  // (EC) after the start, then 30 s after the end of each run.
  modules_.Add(
      {.name = "periodic jobs", .start = 8, .stop = kNone, .join = kNone, .on_start = [this] {
         if (timer_queue_)
           timer_queue_->EnqueuePeriodic(
               std::chrono::milliseconds(600000), std::chrono::milliseconds(300000), [this] {
                 StartupDownloads::DownloadAndSyncClients(mgr_requester_, getClientNodes(), *session_store());
               });
         if (config_queue_)
           config_queue_->Enqueue(std::chrono::milliseconds(CoreSync::kDynamicConfigFirstMs),
                                  [this] { CoreSync::DownloadAndApplyDynamicConfig(capabilities_.get()); });
         startOsdStoreJobs();
         startPeerStateRequests();
         // The S3 timer jobs: idle clients 180 s after the start and
         // then every 180 s on the main timer queue; the reconnection
         // of down hosts 60 s after the start, then 60 s (3 s after a
         // run that probed a host) on the aws queue.
         if (aws_queue_)
           CoreSync::StartAwsJobs(*aws_queue_, timer_queue_.get(), s3_store(), tiering_s3_clients_.get(),
                                  TestIntervals::FromEnv().aws);
         // The low-priority stream expiry; it ends by itself while
         // enable_multi_channel is off.
         if (conn_check_queue_) {
           Config* c = config_.get();
           CoreSync::StartLowPriorityStreamExpiry(
               *conn_check_queue_, [c] { return c->enable_multi_channel.Val(); },
               TestIntervals::FromEnv().expiry);
         }
       }});
  modules_.Add({
      .name = "SocketConnDetec",
      .start = 9,
      .stop = 11,
      .join = 6,
      .threads = one([this] { return socket_conn_detector_.get(); }),
  });
  // The S3 bucket ping starts after the socket connection detector, stops
  // after the acceptor and is joined right after the listeners; its works run
  // on the ping workers, which stop before it, and it leaves a pass within a
  // second of its own stop.
  modules_.Add(
      {.name = "s3ping", .start = 9, .stop = 14, .join = 5, .threads = one([this] { return s3_ping_.get(); })});
  // After the socket connection detector in each walk (ties keep the order
  // of this table).
  modules_.Add({.name = "switchm",
                .start = 9,
                .stop = 11,
                .join = 6,
                .threads = one([this] { return switch_master_job_.get(); }),
                .on_stop = [this] {
                  if (!switch_master_job_) return;
                  // Its TerminateSelf wakes the job thread too.
                  switch_master_job_->TerminateSelf();
                  ZLOG_INFO(LogTopic::General, "Switch master job stopped");
                }});
  // The NIC detector starts its workers itself and joins them when it is
  // deleted; both NIC threads leave their waits at once on a stop.
  modules_.Add({.name = "NicDetectorV2",
                .start = 9,
                .stop = 11,
                .join = 6,
                .threads = one([this] { return nic_detector_.get(); }),
                .on_join = [this] {
                  if (nic_detector_) nic_detector_->JoinWithWorkers();
                }});
  modules_.Add({.name = "NicReporter", .start = 9, .stop = 11, .join = 6, .threads = one([this] {
                                                                            return nic_reporter_.get();
                                                                          })});
}

// The osd store's timer jobs (StartOsdStoreJobs); the file-system detector
// once.
void App::startOsdStoreJobs() {
  if (!osd_store_ || !timer_queue_) return;
  TimerQueue* detector = fs_detector_ ? nullptr : detector_queue_.get();
  std::unique_ptr<FileSystemDetector> d =
      StartOsdStoreJobs(*osd_store_, *config_, *timer_queue_, detector, TestIntervals::FromEnv().fs_detect_ms);
  if (d) fs_detector_ = std::move(d);
}

// ---------------------------------------------------------------- signals

void App::SignalHandler(int sig) { SignalWaker::OnSignal(sig); }

void App::RegSignalHandler() { waker_.Install(&App::SignalHandler); }

void App::HandlePendingSignal() {
  int sig = waker_.TakeSignal();
  if (waker_.TakeHangups() > 0 && Logger::logger_)
    ZLOG_INFO(LogTopic::General, "Received a SIGHUP. Ignored: SIGTERM or SIGINT stops the daemon");
  if (sig == 0) return;
  if (sig == SIGINT)
    ZLOG_ERR(LogTopic::General, "Received a SIGINT. Shutting down...");
  else if (sig == SIGTERM)
    ZLOG_ERR(LogTopic::General, "Received a SIGTERM. Shutting down...");
  else
    ZLOG_ERR(LogTopic::General, "Received an unknown signal. Shutting down...");
  StopModules();
}

void App::startStartupWatch() {
  startup_watch_ = std::make_unique<StartupStopWatch>(
      waker_.fd(), [this] { return waker_.StopPending() || stopping_.load(); }, [this] { EndStartupWaits(); });
  startup_watch_->StartBlocked();
}

void App::endStartupWatch() {
  if (!startup_watch_) return;
  startup_watch_->TerminateSelf();
  startup_watch_->Join();
  startup_watch_.reset();
}

void App::EndStartupWaits() {
  closeMgrPools();
  closePeerPools();
}

bool App::WaitMain(int ms) {
  if (IsTerminating()) return true;
  if (waker_.Wait(ms)) HandlePendingSignal();
  return IsTerminating();
}

// ---------------------------------------------------------------- mgr

bool App::UpdateMgrNodes(int port) {
  // The heartbeats come in over a UDP server of this daemon: the one that
  // already holds the UDP port, else a temporary registration server on
  // `port` that lives only for this call.
  initMgrContext();
  AbstractUDPServer* server = udp_server_ ? static_cast<AbstractUDPServer*>(udp_server_.get())
                                          : static_cast<AbstractUDPServer*>(reg_server_.get());
  std::unique_ptr<RegistrationUDPServer> temporary;
  if (server == nullptr) {
    if (port == 0) ZLOG_INFO(LogTopic::General, "Unexpected condition {}", "");
    try {
      temporary = makeRegistrationServer(static_cast<uint16_t>(port));
    } catch (const std::exception& e) {
      throw InvalidConfigException(e.what());
    }
    temporary->Start();
    server = temporary.get();
  }
  // The heartbeat wait checks the stop flag, but a signal is only recorded
  // by its handler: on the main thread a watcher acts on it meanwhile, so a
  // stop request ends the wait within its next check.
  const bool on_main = Thread::CurrentThread() == nullptr || Thread::CurrentThread() == this;
  const uint32_t wait_ms = TestIntervals::FromEnv().mgr_wait_ms;
  Config* c = config_.get();
  NodesTk::MasterMgrSearch search{.thread = this,
                                  .server = server,
                                  .mgrs = mgr_nodes(),
                                  .addresses = [c] { return c->ClusterAddr(); },
                                  .port = [c] { return static_cast<uint16_t>(c->conn_mgr_port_udp.Val()); },
                                  .round_ms = wait_ms != 0 ? wait_ms : 3000,
                                  .pause = [this](int ms) { return WaitMain(ms); },
                                  .watch = {}};
  if (on_main)
    search.watch = [this] {
      if (waker_.Wait(100)) HandlePendingSignal();
    };
  const bool found = NodesTk::SearchMasterMgr(search);
  if (temporary) {
    temporary->TerminateSelf();
    temporary->Join();
    temporary.reset();
  }
  return found;
}

// ---------------------------------------------------------------- barriers

void App::BlockNotify() { barrier_.BlockAll(); }

void App::BlockOsdNotify(uint16_t osd) { barrier_.BlockOsd(osd); }

void App::ResyncNotify(uint16_t osd) { barrier_.Resync(osd); }

void App::OperateBlockID(int op, int kind, uint32_t link_id) { block_links_.OperateBlockID(op, kind, link_id); }

void App::LoadBlockLinkIDs(int kind, const std::vector<uint32_t>& ids) {
  block_links_.LoadBlockLinkIDs(kind, std::list<uint32_t>(ids.begin(), ids.end()));
}

const std::vector<uint32_t>& App::LocalFeatures() {
  static const std::vector<uint32_t> kFeatures = {0, 1, 2, 4, 8, 9, 12};
  return kFeatures;
}
