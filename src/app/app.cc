#include "app/app.h"
#include "cluster/sync/mgr_gate.h"
#include "net/server/registration_udp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <new>
#include <system_error>
#include <thread>

#include "app/block_barrier.h"
#include "app/ip_white_list.h"
#include "app/served_handlers.h"
#include "app/version.h"
#include "common/config/config.h"
#include "common/err_text.h"
#include "common/exceptions.h"
#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "common/path.h"
#include "common/socket_tk.h"
#include "stats/storage_stats_collector.h"
#include "common/storage_tk_osd.h"
#include "common/string_tk.h"
#include "common/sys_info.h"
#include "common/timer_queue.h"
#include "common/user_work_container.h"
#include "common/work.h"
#include "common/worker.h"
#include "cluster/sync/oss_state_sync.h"
#include "net/message/net_message_factory.h"
#include "net/server/ack_cache.h"
#include "net/server/channel_setup_msgs.h"
#include "net/server/conn_acceptor.h"
#include "net/server/net_filter.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/server_host.h"
#include "net/server/server_settings.h"
#include "net/server/socket_conn_detector.h"
#include "net/server/tcp_server_v2.h"
#include "net/server/udp_server.h"
#include "net/server/udp_server_host.h"
#include "nic/network_card.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"
#include "nodes/node_list_resp_msgs.h"
#include "nodes/node_store_clients.h"
#include "nodes/node_store_servers.h"
#include "nodes/nodes_tk.h"
#include "storage/osd/osd_store.h"

namespace {

// How long the exit waits for the osds' file systems to take their dirty
// data (App::flushOsdsBeforeExit).
constexpr int kExitFlushLimitMs = 30000;

// The one App of the process, for the signal handler.
std::atomic<App*> g_signal_app{nullptr};
// The last interrupt signal that arrived; 0 when none is pending.
std::atomic<int> g_pending_signal{0};

// The process keeps this mask for its whole life: files it creates are
// never writable by others and never readable by the world, whatever mode a
// creator passes.
constexpr mode_t kProcessUmask = 027;

class BlockNotifyWork : public Work {
 public:
  BlockNotifyWork(std::shared_ptr<BlockBarrier> state, const Thread* target)
      : state_(std::move(state)), target_(target) {}
  void Process(char*, uint32_t, char*, uint32_t) override {
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->done++;
    auto it = state_->pending.find(target_);
    if (it != state_->pending.end()) state_->pending.erase(it);
    state_->cond.notify_all();
  }

 private:
  std::shared_ptr<BlockBarrier> state_;
  const Thread* target_;
};

class IncSyncedCounterWork : public Work {
 public:
  explicit IncSyncedCounterWork(std::shared_ptr<BlockBarrier> state) : state_(std::move(state)) {}
  void Process(char*, uint32_t, char*, uint32_t) override {
    ZLOG_INFO(LogTopic::General, "Processing increment counter");
    {
      std::lock_guard<std::mutex> lk(state_->mutex);
      state_->done++;
      state_->cond.notify_all();
    }
    ZLOG_INFO(LogTopic::General, "Processed increment counter");
  }

 private:
  std::shared_ptr<BlockBarrier> state_;
};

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
  // The list comes into the client store; sessions are left alone.
  void DownloadClients() override { (void)app_->DownloadAndSyncClientsWithoutSyncSession(); }

 private:
  App* app_;
};

// Fills a filter from a subnet file when the path is set and the file exists.
void LoadFilter(const std::string& path, NetFilter* filter) {
  if (path.empty() || access(path.c_str(), F_OK) != 0) return;
  std::list<std::string> lines;
  ICommonConfig::LoadFileToStrings(path.c_str(), lines);
  filter->ParsefilterList(lines);
}

}  // namespace

App::App(int argc, char** argv, AppHost host)
    : AbstractApp("main"), host_(std::move(host)), argc_(argc), argv_(argv) {
  set_nice_delta(0);
  if (!AbstractApp::did_runtime_check_) {
    std::cerr << "Bug: Runtime variables have not been initialized" << std::endl;
    throw InvalidConfigException("Bug: Runtime variables have not been initialized");
  }
  std::set_new_handler(&AbstractApp::HandleOutOfMemFromNew);
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "Failed to create wake-up pipe");
}

App::~App() {
  stopRegistrationServer();
  App* self = this;
  g_signal_app.compare_exchange_strong(self, nullptr);
  // Timer queues run from their construction; a start-up that ended before
  // the modules were started and joined still ends their threads first.
  for (Thread* t : std::initializer_list<Thread*>{timer_queue_.get(), config_queue_.get(),
                                                 detector_queue_.get(), conn_check_queue_.get(),
                                                 aws_queue_.get()}) {
    if (t == nullptr || t->joined()) continue;
    t->TerminateSelf();
    t->Join();
  }
  // The sync threads are joined when they ran; their objects go before the
  // stores they use.
  for (Thread* t : std::initializer_list<Thread*>{core_sync(), oss_state_sync()}) {
    if (t == nullptr || t->handle() == 0 || t->joined()) continue;
    t->TerminateSelf();
    t->Join();
  }
  unregisterSyncMessages();
  sync_.reset();
  if (CoreSync::Context() == sync_ctx_.get()) CoreSync::SetContext(nullptr);
  workersDelete();
  timer_queue_.reset();
  config_queue_.reset();
  detector_queue_.reset();
  conn_check_queue_.reset();
  aws_queue_.reset();
  stats_collector_.reset();
  conn_acceptor_.reset();
  if (NodeConnPoolEnv::Get().conn_detector.load() == socket_conn_detector_.get())
    NodeConnPoolEnv::Get().conn_detector.store(nullptr);
  socket_conn_detector_.reset();
  stream_listeners_.clear();
  ClearChannelSetupHost(server_host_.get());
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
  // The connection pools' view of this App goes with it.
  NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
  if (local_nic_list_ && pools.local_nics == local_nic_list_) {
    pools.local_nics = std::make_shared<std::list<NicAddress>>();
    pools.sync_nics.reset();
    pools.net_filter = nullptr;
    pools.tcp_filter = nullptr;
    pools.query_cidr = nullptr;
    pools.settings.conn_auth_value.store(0);
  }
  net_msg_factory_.reset();
  tcp_filter_.reset();
  net_filter_.reset();
  osd_store_.reset();
  config_.reset();
  // Nothing is logged from here on.
  Logger::logger_.reset();
  for (int& fd : wake_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void App::Run() {
  try {
    initConfig();
    runNormal();
  } catch (const InvalidConfigException& e) {
    WriteStderr(std::string("\nError: ") + e.what() + "\n\nzarn-oss version: " + VersionText() +
                "\nRefer to the default config file (/etc/zarn/zarn-oss.conf)\n\n");
    if (Logger::logger_) ZLOG(LogTopic::General, LogFatal, "err={}", e.what());
    exit_code_ = 1;
  } catch (const std::exception& e) {
    WriteStderr(std::string("\nUnrecoverable error: ") + e.what() + "\n\n");
    if (Logger::logger_) ZLOG(LogTopic::General, LogFatal, "err={}", e.what());
    exit_code_ = 3;
  }
}

void App::runNormal() {
  initLogging();

  const int numa = config_->numa_zone_bind.Val();
  if (numa >= 0) {
    BindToNumaNode(numa);
    BindToNumaMemPolicy(numa);
  }
  if (!SysInfo::EnableCoreDump(host_.root))
    throw InvalidConfigException("Unable to enable core dump.");

  preinitStorage();

  initLocalNodeIDs(node_name_, node_id_);
  initDataObjects();
  initBasicNetwork();
  InitCidrSubnet();
  if (!config_->enable_multi_channel.Val() &&
      NetworkCard::MutiIpInSameCidr(local_nic_list_.get(), sync_nic_list_.get(),
                                    [this](const IpAddr& addr) { return QueryCidrByIp(addr); })) {
    ZLOG_INFO(LogTopic::General, "update enable_multi_channel value=true");
    config_->enable_multi_channel.SetUnlocked(true);
    applyTransportSettings();
  }
  initStorage();
  RegSignalHandler();

  if (!UpdateMgrNodes(config_->conn_oss_port_udp.Val())) {
    ZLOG(LogTopic::General, LogFatal, "Waiting for zarn-mgr canceled");
    exit_code_ = 3;
    return;
  }

  // The node id (when the id file gave none) and the osds' ids are reserved
  // at the mgr; the osds are opened under the ids it grants.
  initMgrLink();
  if (node_id_ == 0) {
    if (!preregisterNode(node_name_, node_id_)) throw InvalidConfigException("Node pre-register at mgr canceled");
    if (node_id_ == 0) throw InvalidConfigException("Failed to retrieve local node id from mgr");
  }
  if (!preregisterOsds(node_id_)) throw InvalidConfigException("Osd pre-register at mgr failed");
  initPostOsdRegistration();
  initLocalNode(node_name_, node_id_);
  initLocalNodeNumIDFile(node_id_);
  logInfos();
  if (!registerAndDownloadMgrInfo()) {
    ZLOG(LogTopic::General, LogFatal, "Failed to fetch osd states from mgr. Shutting down...");
    exit_code_ = 2;
    return;
  }

  try {
    initModules();
  } catch (const ModuleInitException& e) {
    ZLOG(LogTopic::General, LogFatal, "err={}", e.what());
    ZLOG(LogTopic::General, LogFatal, "Encountered an unrecoverable error. Shutting down...");
    exit_code_ = 2;
    return;
  }
  restoreSessions();
  try {
    startModules();
  } catch (const std::system_error& e) {
    // A thread that cannot be started leaves the daemon unable to serve:
    // stop what runs and end as a module failure, never hang half-started.
    ZLOG(LogTopic::General, LogFatal, "err={}", e.what());
    ZLOG(LogTopic::General, LogFatal, "Encountered an unrecoverable error. Shutting down...");
    StopModules();
    joinModules();
    exit_code_ = 2;
    return;
  }
  {
    std::list<uint16_t> ids;
    std::list<uint8_t> reach, consistency;
    if (!downloadAndSyncOsdStates(ids, reach, consistency))
      ZLOG_ERR(LogTopic::General, "Failed to update osd states");
  }
  ready_for_io_ = true;
  ZLOG_INFO(LogTopic::General, "Service ready for io");
  // From here until the stop no session file exists on a local osd.
  deleteSessionFiles();
  joinModules();
  // Buffered chunk writes still in the page cache go to disk here, logged,
  // rather than unannounced inside the first fsync of the exit.
  flushOsdsBeforeExit(std::chrono::milliseconds(kExitFlushLimitMs));
  // Sessions are kept whatever ended the run, then every one is dropped
  // with its open files.
  storeSessions();
  dropAllSessions();
  if (module_failed_.load()) {
    ZLOG(LogTopic::General, LogFatal, "Encountered an unrecoverable error. Shutting down...");
    exit_code_ = 2;
    return;
  }
  ZLOG_INFO(LogTopic::General, "All modules stopped. Exiting now");
}

void App::initConfig() { config_ = std::make_unique<Config>(argc_, argv_); }

void App::preinitStorage() {
  OsdStoreSettings settings;
  settings.osd_data_dirs = config_->osd_data_dirs.Val();
  settings.space_full_ratio = config_->space_full_ratio.Val();
  settings.inode_full_ratio = config_->inode_full_ratio.Val();
  settings.sys_root = host_.root + "/sys";
  osd_store_ = std::make_unique<OsdStore>(std::move(settings));
}

void App::initLogging() {
  std::string path = config_->log_file.Val();
  if (!path.empty()) {
    std::string norm = Path(path).str();
    if (norm.empty() || norm[0] != '/')
      throw InvalidConfigException("Path to log file must be absolute");
  }
  if (Logger::logger_) throw std::runtime_error("attempted to create a second system-wide logger");
  Logger::logger_ = std::make_unique<Logger>(config_->log_level.Val(), path);
  ZLOG_INFO(LogTopic::General, "Daemon started");
}

void App::BindToNumaNode(int node) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (SysInfo::NrCoresOnNode(node, &cpus, host_.root) == 0) {
    ZLOG_WARN(LogTopic::General, "Detected 0 cores on numa={} err={}", node, errno);
    throw InvalidConfigException("Unable to bind to numa zone: " + std::to_string(node));
  }
  if (sched_setaffinity(getpid(), 128, &cpus) != 0) {
    ZLOG_WARN(LogTopic::General, "sched_setaffinity numa={} err={}", node, errno);
    throw InvalidConfigException("Unable to bind to numa zone: " + std::to_string(node));
  }
}

void App::BindToNumaMemPolicy(int node) {
  constexpr int kMpolPreferred = 1;
  constexpr unsigned long kMpolFMemsAllowed = 4;
  if (node < 0 || node >= 64) return;
  unsigned long mask = 1UL << node;
  long ret = syscall(SYS_set_mempolicy, kMpolPreferred, &mask, 64UL);
  ZLOG_INFO(LogTopic::General, "Bind numa node={} mask={} ret={}", node, mask, ret);
  int mode = 0;
  unsigned long allowed[16] = {};
  if (syscall(SYS_get_mempolicy, &mode, allowed, 1024UL, nullptr, kMpolFMemsAllowed) != 0)
    ZLOG_WARN(LogTopic::General, "Failed to query numa mem policy");
}

void App::initLocalNodeIDs(std::string& node_name, uint32_t& node_id) {
  const std::string& first = osd_store_->FirstOsdPath();
  std::string name_file = first.empty() ? std::string("nodename") : first + "/nodename";
  if (access(name_file.c_str(), F_OK) == 0) {
    std::list<std::string> lines;
    ICommonConfig::LoadFileToStrings(name_file.c_str(), lines);
    if (!lines.empty()) node_name = lines.front();
  }
  if (node_name.empty()) {
    utsname u;
    if (uname(&u) == 0) node_name = u.nodename;
  }
  StorageTk::ReadNodeIDFile(first, "nodeid", &node_id);
}

void App::initLocalNodeNumIDFile(uint32_t node_id) {
  std::list<std::string> paths;
  {
    std::shared_lock lk(osd_store_->storeLock);
    paths = osd_store_->osdPathsListUnlocked();
  }
  for (const auto& dir : paths) {
    // An existing file is left as it is, whatever it holds: the first
    // directory's id wins and an administrator's file is never rewritten.
    std::string path = dir + "/nodeid";
    if (access(path.c_str(), F_OK) == 0) continue;
    StorageTk::CreateNodeIDFile(dir, "nodeid", node_id);
  }
}

void App::initBasicNetwork() {
  if (config_->ClusterAddr().empty()) throw InvalidConfigException("cluster addr undefined");
  applyTransportSettings();
  net_filter_ = std::make_unique<NetFilter>();
  LoadFilter(config_->conn_subnet_filter_file.Val(), net_filter_.get());
  tcp_filter_ = std::make_unique<NetFilter>();
  LoadFilter(config_->conn_rdma_excluded_ips.Val(), tcp_filter_.get());
  std::list<NicAddress> all;
  if (host_.find_nics)
    host_.find_nics(all);
  else
    NetworkCard::FindAllNics(all, config_->yaml_cfg, false);
  const bool prefer_ipv6 = config_->prefer_ipv6.Val();
  std::list<NicAddress> conn = all;
  IPWhiteList(config_->conn_ip_whitelist_file.Val(), false).FilterAndSort(conn, prefer_ipv6);
  if (conn.empty()) throw InvalidConfigException("Couldn't find any usable conn nics");
  IPWhiteList sync_white_list(config_->sync_ip_whitelist_file.Val(), false);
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
  local_nic_list_ = std::make_shared<std::list<NicAddress>>(std::move(conn));
  sync_nic_list_ = std::make_shared<std::list<NicAddress>>(std::move(sync));
  // Every connection pool made from here on binds to these lists and
  // filters; nodes are created only after this step.
  NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
  pools.local_nics = local_nic_list_;
  pools.sync_nics = sync_nic_list_;
  pools.net_filter = net_filter_.get();
  pools.tcp_filter = tcp_filter_.get();
  pools.query_cidr = [this](const IpAddr& addr) { return QueryCidrByIp(addr); };
  net_msg_factory_ = std::make_unique<NetMessageFactory>();
  RegisterServedHandlers(*net_msg_factory_);
}

std::list<NicAddress> App::local_nic_list() const {
  return local_nic_list_ ? *local_nic_list_ : std::list<NicAddress>();
}

std::list<NicAddress> App::sync_nic_list() const {
  return sync_nic_list_ ? *sync_nic_list_ : std::list<NicAddress>();
}

void App::InitCidrSubnet() {
  for (const auto& [name, texts] : config_->net_plane_map) {
    std::vector<CidrSubnet> subnets;
    for (const std::string& text : {texts.first, texts.second}) {
      if (text.empty()) continue;
      std::vector<std::string> parts;
      StringTk::explode(text, '/', &parts);
      if (parts.size() != 2) continue;
      CidrSubnet s;
      if (!SocketTk::IpstrToAddr(parts[0], &s.addr)) continue;
      s.prefix = StringTk::StrToUInt(parts[1].c_str());
      subnets.push_back(s);
    }
    cidr_subnets_[name] = std::move(subnets);
    if (cidr_ids_.count(name) == 0) {
      cidr_ids_[name] = static_cast<int>(cidr_names_.size());
      cidr_names_.push_back(name);
    }
  }
}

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
  ZLOG_INFO(LogTopic::General, "local_node={} id={}", node_name_, node_id_);
  NetworkCard::PrintNicInfo(local_nic_list(), "conn pool");
  NetworkCard::PrintNicInfo(sync_nic_list(), "sync pool");
  if (net_filter_ && net_filter_->GetNumFilterEntries() > 0)
    ZLOG_INFO(LogTopic::General, "net_filter={}", net_filter_->GetNumFilterEntries());
  if (tcp_filter_ && tcp_filter_->GetNumFilterEntries() > 0)
    ZLOG_INFO(LogTopic::General, "TCP-only filters={}", tcp_filter_->GetNumFilterEntries());
  {
    std::shared_lock lk(osd_store_->storeLock);
    ZLOG_INFO(LogTopic::General, "num_osd={}", osd_store_->osdPathsListUnlocked().size());
  }
  if (config_->enable_worker_numa_affinity.Val() || config_->enable_listener_numa_affinity.Val() ||
      config_->numa_zone_bind.Val() >= 0) {
    int nodes = SysInfo::NrNUMANode(host_.root);
    ZLOG_INFO(LogTopic::General, "numa_node={}", nodes);
    for (int i = 0; i < nodes; i++) {
      cpu_set_t set;
      CPU_ZERO(&set);
      (void)SysInfo::NrCoresOnNode(i, &set, host_.root);
      std::string cores;
      for (int c = 0; c < 1024; c++)
        if (CPU_ISSET(c, &set)) cores += std::to_string(c) + " ";
      ZLOG_CTX(LogTopic::General, "numa_node={}, cores={}", i, cores);
    }
  }
  config_->PrintConfig();
}

bool App::registerAndDownloadMgrInfo() {
  ZLOG_INFO(LogTopic::General, "osd starting to download mgr info");
  if (!sync_ctx_) initMgrLink();
  // The registration server answers the mgr's heartbeats and receives the
  // acknowledgement of the node's registration while the main thread works.
  startRegistrationServer();
  // Every failure is retried without limit until a stop request: a failed
  // registration waits 1 second more, then every failed attempt up to 10.
  bool result = false;
  for (;;) {
    bool ok = CoreSync::RegisterNode() && CoreSync::registerOsdMappings() && CoreSync::registerZoneMappings();
    if (!ok) {
      ZLOG_DBG(LogTopic::General, "Registration at mgr failed, retrying");
      if (WaitMain(1000)) break;
    } else {
      ok = CoreSync::downloadAndSyncNodes() && CoreSync::downloadAndSyncOsdMappings() &&
           CoreSync::downloadAndSyncPool() && CoreSync::downloadAndSyncMirrorGroups() &&
           CoreSync::downloadAndSyncStandbyGroups() && CoreSync::DownloadAndSyncECGroups() && downloadStartupState();
      if (ok) {
        result = true;
        break;
      }
      ZLOG_DBG(LogTopic::General, "Download from mgr failed, retrying");
    }
    if (WaitMain(10000)) break;
  }
  stopRegistrationServer();
  if (result) ZLOG_INFO(LogTopic::General, "Register and download mgr info successfully");
  return result;
}

std::unique_ptr<UdpServerHost> App::MakeUdpHost() {
  return std::make_unique<AppUdpHost>(this, net_msg_factory_.get());
}

std::shared_ptr<MultiWorkQueue> App::NewOsdQueue(uint16_t osd) {
  return std::make_shared<MultiWorkQueue>(osd, 1000, &work_settings_);
}

void App::initPostOsdRegistration() {
  std::list<uint16_t> osds;
  osd_store_->getAllOsdIDs(&osds);
  const unsigned queues = config_->nr_work_queues.Val();
  for (uint16_t osd : osds) {
    for (unsigned q = 0; q < queues; q++) osd_work_queues_[static_cast<uint16_t>(q)][osd] = NewOsdQueue(osd);
    unlink_queues_[osd] = NewOsdQueue(osd);
    s3_unlink_queues_[osd] = NewOsdQueue(osd);
    s3_get_queues_[osd] = NewOsdQueue(osd);
    s3_put_queues_[osd] = NewOsdQueue(osd);
    ec_redo_queues_[osd] = NewOsdQueue(osd);
    if (config_->enable_user_msg_queue.Val()) {
      for (unsigned q = 0; q < queues; q++)
        osd_work_queues_[static_cast<uint16_t>(q)][osd]->ReplaceIndirectWorkList(
            new UserWorkContainer());
    }
  }
}

// ---------------------------------------------------------------- modules

void App::initModules() {
  ZLOG_DBG(LogTopic::General, "Initialize modules");
  UdpServerSettings udp_settings;
  udp_settings.enable_multi_channel = config_->enable_multi_channel.Val();
  udp_settings.tcp_buf_size = config_->tcp_buf_size.Val();
  initChunkHandlers();
  udp_host_ = std::make_unique<AppUdpHost>(this, net_msg_factory_.get());
  udp_server_ = std::make_unique<UDPServer>(udp_host_.get(), udp_settings, net_filter_.get(),
                                            local_nic_list(), ack_store(),
                                            static_cast<uint16_t>(config_->conn_oss_port_udp.Val()));
  udp_server_->set_nice_delta(-1);

  server_settings_ = std::make_unique<ServerSettings>();
  server_settings_->conn_oss_port = static_cast<uint16_t>(config_->conn_oss_port.Val());
  server_settings_->nr_conn_listeners = config_->nr_conn_listeners.Val();
  server_settings_->nr_work_queues = config_->nr_work_queues.Val();
  server_settings_->tcp_buf_size = config_->tcp_buf_size.Val();
  server_settings_->enable_polling_mode.store(config_->enable_polling_mode.Val());
  server_settings_->enable_rdma_send_notify_mode.store(config_->enable_rdma_send_notify_mode.Val());
  server_settings_->conn_auth_value = config_->conn_auth_hash;
  server_host_ = std::make_unique<AppServerHost>(this, server_settings_.get(), net_msg_factory_.get());
  // The channel set-up handlers are in the factory from the start; they take
  // the configured authentication value from this host (until it is set, a
  // 4007 admits no one).
  SetChannelSetupHost(server_host_.get());
  if (!control_queue_) control_queue_ = std::make_shared<MultiWorkQueue>(0, 1000, &work_settings_);
  server_host_->set_control_queue(control_queue_);
  {
    std::map<int, OsdQueueMap> sets;
    for (auto& [q, map] : osd_work_queues_) sets[q] = map;
    server_host_->set_work_queue_sets(std::move(sets));
  }
  server_host_->set_unlink_queues(unlink_queues_);
  server_host_->set_s3_get_queues(s3_get_queues_);
  server_host_->set_s3_put_queues(s3_put_queues_);
  server_host_->set_s3_unlink_queues(s3_unlink_queues_);
  streamListenersInit();
  server_host_->set_local_nic_list(local_nic_list());
  conn_acceptor_ = std::make_unique<ConnAcceptor>(server_host_.get(), local_nic_list(),
                                                  server_settings_->conn_oss_port);
  // The queue maps are complete here and only read afterwards; the collector
  // takes a copy of them for each sample.
  stats_collector_ = std::make_unique<StorageStatsCollector>(1000, 60, [this] {
    StorageStatsCollector::Queues q;
    for (const auto& [index, map] : osd_work_queues_) q.requests[index] = map;
    q.unlink = unlink_queues_;
    q.s3_get = s3_get_queues_;
    q.s3_put = s3_put_queues_;
    return q;
  });
  initSyncModules();
  aws_queue_ = std::make_unique<TimerQueue>(2, 3);
  config_queue_ = std::make_unique<TimerQueue>(2, 2);
  detector_queue_ = std::make_unique<TimerQueue>(2, 2);
  timer_queue_ = std::make_unique<TimerQueue>(2, 3);
  conn_check_queue_ = std::make_shared<TimerQueue>(2, 3);
  // The resyncers, NIC detector and reporter come here with their
  // subsystems. The socket connection detector closes pooled connections
  // over NICs found in error; there is no local node to skip yet.
  socket_conn_detector_ = std::make_unique<SocketConnDetector>(
      NODETYPE_Oss, nullptr, [this](NodeType type) { return PoolOwnersOf(type); });
  NodeConnPoolEnv::Get().conn_detector.store(socket_conn_detector_.get());
  // The S3 ping thread is created here by its subsystem.
  if (!control_queue_) control_queue_ = std::make_shared<MultiWorkQueue>(0, 1000, &work_settings_);
  s3ping_queue_ = std::make_shared<MultiWorkQueue>(0, 5000, &work_settings_);
  // The two S3 client pools are created here.
  WorkersInit();
  CpuAllocInit();
  // The master-switch job is created last, over the local osd ids.
  modules_created_ = true;
  ZLOG_DBG(LogTopic::General, "Module Initialized");
}

void App::streamListenersInit() {
  const unsigned n = config_->nr_conn_listeners.Val();
  for (unsigned i = 0; i < n; i++) {
    auto l = std::make_unique<StorageTCPServerV2>("connlis" + std::to_string(i + 1),
                                                  server_host_.get(), i,
                                                  config_->nr_work_queues.Val());
    l->set_nice_delta(-1);
    l->set_polling(config_->enable_polling_mode.Val());
    server_host_->AddListener(l.get());
    stream_listeners_.push_back(std::move(l));
  }
}

void App::StartListener(Thread* listener, uint32_t index) {
  auto it = listener_cpu_sets_.find(static_cast<int>(index));
  if (config_->enable_listener_numa_affinity.Val() && it != listener_cpu_sets_.end() &&
      listener->StartOnCpuSet(it->second))
    return;
  listener->Start();
}

Thread* App::GetStatefulMsgSvrByFD(int fd) {
  return server_host_ ? server_host_->GetStatefulMsgSvrByFD(fd) : nullptr;
}

void App::CreateWorkersByQueueMap(unsigned count, const std::string& prefix, int type,
                                  QueueMap& map, std::list<Worker*>& list) {
  WorkerBufSizes sizes;
  sizes.bufin_len = config_->worker_bufsize.Val();
  sizes.bufout_len = config_->worker_bufsize.Val();
  sizes.extra_buf_len = config_->worker_extra_bufsize.Val();
  unsigned k = 0;
  for (auto& [osd, queue] : map) {
    k++;
    for (unsigned i = 0; i < count; i++) {
      std::string name = prefix + std::to_string(i + 1);
      if (map.size() > 1) name += "-" + std::to_string(k);
      list.push_back(NewWorker(name, queue, type, sizes, static_cast<int>(i)));
    }
  }
}

void App::CreateWorkers(unsigned count, const std::string& prefix, int type,
                        const std::shared_ptr<MultiWorkQueue>& queue, std::list<Worker*>& list,
                        uint64_t bufsize, int nice_delta) {
  WorkerBufSizes sizes;
  sizes.bufin_len = bufsize;
  sizes.bufout_len = bufsize;
  sizes.extra_buf_len = 0;
  for (unsigned i = 0; i < count; i++) {
    Worker* w = NewWorker(prefix + std::to_string(i + 1), queue, type, sizes, static_cast<int>(i));
    w->set_nice_delta(nice_delta);
    list.push_back(w);
  }
}

void App::WorkersInit() {
  const Config& c = *config_;
  const unsigned queues = c.nr_work_queues.Val();
  const unsigned nr_workers = c.nr_workers.Val();
  ZLOG_INFO(LogTopic::General,
            "nr_work_queues={} nr_workers={} nr_dworkers={} nr_unlink_workers={} "
            "nr_s3_unlink_workers={} nr_s3get_workers={} nr_s3put_workers={}",
            queues, nr_workers, 1, c.nr_threads_unlink.Val(), c.nr_threads_s3_unlink.Val(),
            c.nr_threads_s3_get.Val(), c.nr_threads_s3_put.Val());
  const std::pair<const char*, unsigned> counts[] = {
      {"nr_s3_get_workers", c.nr_threads_s3_get.Val()},
      {"nr_s3_put_workers", c.nr_threads_s3_put.Val()},
      {"nr_s3_unlink_workers", c.nr_threads_s3_unlink.Val()},
      {"nr_unlink_workers", c.nr_threads_unlink.Val()},
      {"nr_work_queues", queues},
      {"nr_workers", nr_workers}};
  for (const auto& [name, value] : counts)
    if (value == 0) ZLOG_INFO(LogTopic::General, "{} is set to 0", name);
  ZLOG_INFO(LogTopic::General, "enable_listener_numa_affinity={} enable_worker_numa_affinity={}",
            c.enable_listener_numa_affinity.Val(), c.enable_worker_numa_affinity.Val());
  // No queue may be left without workers: a queue nobody serves would hold
  // its requests for ever.
  if (queues == 0) throw InvalidConfigException("nr_work_queues must not be 0");
  if (nr_workers < queues) {
    throw InvalidConfigException(fmt::format("workers_per_queue is 0 nr_workers={} nr_work_queues={}",
                                             nr_workers, queues));
  }
  const unsigned per_queue = nr_workers / queues;
  for (unsigned q = 0; q < queues; q++) {
    QueueMap& map = osd_work_queues_[static_cast<uint16_t>(q)];
    CreateWorkersByQueueMap(per_queue, fmt::format("w{}-", q), 1, map, workers_);
    unsigned k = 0;
    for (auto& [osd, queue] : map) {
      k++;
      std::string name = fmt::format("dw{}-1", q);
      if (map.size() > 1) name += "-" + std::to_string(k);
      WorkerBufSizes sizes;
      sizes.bufin_len = c.worker_bufsize.Val();
      sizes.bufout_len = c.worker_bufsize.Val();
      sizes.extra_buf_len = c.worker_extra_bufsize.Val();
      workers_.push_back(NewWorker(name, queue, QueueWorkType_Direct, sizes, 0));
    }
  }
  CreateWorkers(c.nr_threads_control.Val(), "control", 1, control_queue_, control_workers_,
                c.worker_bufsize.Val(), -1);
  CreateWorkersByQueueMap(c.nr_threads_s3_get.Val(), "s3getw", 1, s3_get_queues_, s3_workers_);
  CreateWorkersByQueueMap(c.nr_threads_s3_put.Val(), "s3putw", 1, s3_put_queues_, s3_workers_);
  CreateWorkersByQueueMap(c.nr_threads_unlink.Val(), "unlinkw", 1, unlink_queues_, workers_);
  CreateWorkersByQueueMap(c.nr_threads_s3_unlink.Val(), "s3unlinkw", 1, s3_unlink_queues_,
                          workers_);
  CreateWorkers(4, "s3ping", 1, s3ping_queue_, s3_workers_, c.worker_bufsize.Val(), 0);
  CreateWorkersByQueueMap(c.nr_threads_ec_redo.Val(), "ecredow", 1, ec_redo_queues_, workers_);
}

void App::CpuAllocInit() {
  const int bind = config_->numa_zone_bind.Val();
  std::map<int, std::list<int>> cores;
  int numa_count = SysInfo::GetAllCores(cores, config_->cpu_whitelist.Val(), bind, host_.root);
  ZLOG_INFO(LogTopic::General, "Found numa_count {}", numa_count);
  if (bind != -1)
    ZLOG_INFO(LogTopic::General, "Start on numa {} cpu_count {}", bind, cores[bind].size());
  // Without a node to choose from, no thread gets a CPU set and all start
  // unbound.
  if (bind == -1 && numa_count <= 0) return;
  auto node_for = [&](unsigned i) { return bind != -1 ? bind : static_cast<int>(i % numa_count); };
  if (config_->enable_listener_numa_affinity.Val()) {
    for (unsigned i = 0; i < config_->nr_conn_listeners.Val(); i++) {
      int node = node_for(i);
      std::list<int>& list = cores[node];
      if (list.empty()) {
        ZLOG_WARN(LogTopic::General, "No enough cores for epoll threads. numa_id {}", node);
        return;
      }
      int cpu = list.back();
      list.pop_back();
      cpu_set_t set;
      CPU_ZERO(&set);
      if (cpu < 1024) CPU_SET(cpu, &set);
      listener_cpu_sets_[static_cast<int>(i)] = set;
    }
  }
  if (config_->enable_worker_numa_affinity.Val()) {
    std::list<uint16_t> osds;
    osd_store_->getAllOsdIDs(&osds);
    for (uint16_t osd : osds) {
      int node = node_for(osd);
      const std::list<int>& list = cores[node];
      if (list.empty()) {
        ZLOG_WARN(LogTopic::General, "No enough cores in numa for normal workers");
        return;
      }
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu : list)
        if (cpu < 1024) CPU_SET(cpu, &set);
      worker_cpu_sets_[osd] = set;
    }
  }
}

void App::startModules() {
  ZLOG_DBG(LogTopic::General, "Start modules");
  Thread::BlockInterruptSignals();
  try {
    udp_server_->Start();
    conn_acceptor_->Start();
    stats_collector_->Start();
    workersStart();
    for (size_t i = 0; i < stream_listeners_.size(); i++)
      StartListener(stream_listeners_[i].get(), static_cast<uint32_t>(i));
    if (core_sync() != nullptr) core_sync()->Start();
    if (oss_state_sync() != nullptr) oss_state_sync()->Start();
    // The periodic jobs: the client list 600 s after the start, then every
    // 300 s.
    if (timer_queue_)
      timer_queue_->EnqueuePeriodic(std::chrono::milliseconds(600000), std::chrono::milliseconds(300000),
                                    [this] { DownloadAndSyncClients(); });
    if (socket_conn_detector_) socket_conn_detector_->Start();
    // Listeners, the sync threads, the NIC threads, the S3 ping thread and
    // the master-switch job start here, then the periodic jobs are queued.
  } catch (...) {
    Thread::UnblockInterruptSignals();
    throw;
  }
  Thread::UnblockInterruptSignals();
  ZLOG_DBG(LogTopic::General, "Modules started");
}

void App::StartWorker(Worker* worker) {
  if (config_->enable_worker_numa_affinity.Val()) {
    // All pools of an osd share the osd's set; a worker of a shared queue
    // (osd 0) has none unless one was recorded for 0.
    std::shared_ptr<MultiWorkQueue> q = QueueOf(worker);
    auto it = q ? worker_cpu_sets_.find(q->queue_id()) : worker_cpu_sets_.end();
    if (it != worker_cpu_sets_.end() && worker->StartOnCpuSet(it->second)) return;
  }
  worker->Start();
}

std::shared_ptr<MultiWorkQueue> App::QueueOf(Worker* worker) {
  auto it = worker_queues_.find(worker);
  return it == worker_queues_.end() ? nullptr : it->second.lock();
}

Worker* App::NewWorker(const std::string& name, const std::shared_ptr<MultiWorkQueue>& queue,
                       int type, const WorkerBufSizes& sizes, int index) {
  auto* w = new Worker(name, queue, static_cast<QueueWorkType>(type), sizes);
  w->set_index(index);
  worker_queues_[w] = queue;
  return w;
}

void App::workersStart() {
  for (auto* list : {&workers_, &s3_workers_, &control_workers_})
    for (Worker* w : *list) StartWorker(w);
  std::lock_guard<std::mutex> lk(workers_started_mutex_);
  workers_started_ = true;
}

void App::StopModules() {
  {
    // Taken shared as the barriers expect; the flag itself is atomic, since
    // other threads read it without the lock.
    std::shared_lock lk(modules_lock_);
    stopping_.store(true);
  }
  // Exchanges with the mgr wait up to 120 s for an answer: they end now.
  closeMgrPools();
  for (auto& l : stream_listeners_) l->TerminateSelf();
  if (udp_server_) udp_server_->TerminateSelf();
  workersStop();
  for (auto [queue, text] : {std::pair<TimerQueue*, const char*>{config_queue_.get(), "Config queue stopped"},
                             {timer_queue_.get(), "Timer queue stopped"},
                             {aws_queue_.get(), "Aws queue stopped"},
                             {conn_check_queue_.get(), "Conn check queue stopped"},
                             {detector_queue_.get(), "Detector queue stopped"}}) {
    if (queue == nullptr) continue;
    queue->TerminateSelf();
    ZLOG_INFO(LogTopic::General, "{}", text);
  }
  for (Thread* t : std::initializer_list<Thread*>{core_sync(), oss_state_sync()})
    if (t != nullptr) t->TerminateSelf();
  if (socket_conn_detector_) socket_conn_detector_->TerminateSelf();
  if (stats_collector_) stats_collector_->TerminateSelf();
  if (conn_acceptor_) conn_acceptor_->TerminateSelf();
  TerminateSelf();
  // Wakes the main thread wherever it waits.
  char b = 0;
  (void)!write(wake_pipe_[1], &b, 1);
}

void App::closeMgrPools() {
  NodeStoreServers* mgrs = mgr_nodes();
  if (mgrs == nullptr) return;
  uint32_t woken = 0;
  for (const std::shared_ptr<Node>& n : mgrs->RefAllNodes()) {
    if (n->conn_pool) woken += n->conn_pool->CloseForStop();
    if (n->sync_pool) woken += n->sync_pool->CloseForStop();
  }
  if (woken > 0) ZLOG_INFO(LogTopic::General, "Closed {} connections to the mgr for the stop", woken);
}

void App::HandleModuleException(std::exception& e) {
  module_failed_.store(true);
  AbstractApp::HandleModuleException(e);
}

void App::workersStop() {
  std::shared_lock lk(modules_lock_);
  for (auto* list : {&workers_, &s3_workers_, &control_workers_}) {
    for (Worker* w : *list) w->TerminateSelf();
    for (Worker* w : *list) {
      std::shared_ptr<MultiWorkQueue> q = QueueOf(w);
      if (q) q->AddDirectWork(new DummyWork(), UINT32_MAX);
    }
  }
}

void App::joinModules() {
  ZLOG_INFO(LogTopic::General, "Join modules");
  // The main thread waits here while the daemon runs; a signal is acted on
  // here, outside the handler.
  while (!WaitMain(1000)) {
  }
  if (stats_collector_ && stats_collector_->handle() != 0 && !stats_collector_->joined())
    stats_collector_->Join();
  workersJoin();
  for (Thread* t : std::initializer_list<Thread*>{udp_server_.get(), conn_acceptor_.get()})
    if (t != nullptr && t->handle() != 0) WaitForModuleTermination(t);
  for (auto& l : stream_listeners_)
    if (l->handle() != 0) WaitForModuleTermination(l.get());
  if (socket_conn_detector_ && socket_conn_detector_->handle() != 0)
    WaitForModuleTermination(socket_conn_detector_.get());
  for (Thread* t : std::initializer_list<Thread*>{config_queue_.get(), timer_queue_.get(),
                                                 aws_queue_.get(), conn_check_queue_.get(),
                                                 detector_queue_.get()})
    WaitForModuleTermination(t);
  for (Thread* t : std::initializer_list<Thread*>{core_sync(), oss_state_sync()})
    if (t != nullptr && t->handle() != 0) WaitForModuleTermination(t);
  ZLOG_INFO(LogTopic::General, "Modules joined");
}

void App::workersJoin() {
  for (auto* list : {&workers_, &s3_workers_, &control_workers_})
    for (Worker* w : *list) WaitForModuleTermination(w);
  std::lock_guard<std::mutex> lk(workers_started_mutex_);
  workers_started_ = false;
}

void App::workersDelete() {
  std::unique_lock lk(modules_lock_);
  for (auto* list : {&workers_, &s3_workers_, &control_workers_}) {
    for (Worker* w : *list) delete w;
    list->clear();
  }
  worker_queues_.clear();
}

void App::WaitForModuleTermination(Thread* thread) {
  if (thread == nullptr || thread->joined()) return;
  if (thread->TimedJoin(2000)) return;
  ZLOG_WARN(LogTopic::General, "Waiting for module={} to stop", thread->name());
  thread->Join();
  ZLOG_WARN(LogTopic::General, "module={} stopped", thread->name());
}

void App::IncreaseRlimitNrFd(unsigned long rlimit_nofile) {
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

std::vector<std::pair<uint16_t, std::string>> App::LocalOsdDirs() {
  std::vector<std::pair<uint16_t, std::string>> out;
  if (!osd_store_) return out;
  std::list<uint16_t> ids;
  osd_store_->getAllOsdIDs(&ids);
  for (uint16_t id : ids) {
    std::string path;
    if (!osd_store_->GetPath(id, &path)) path.clear();
    out.emplace_back(id, path);
  }
  return out;
}


// ---------------------------------------------------------------- signals

void App::SignalHandler(int sig) {
  // Only async-signal-safe calls: restore the default action (a second
  // signal ends the process at once), record the signal, wake the main thread.
  int saved = errno;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  g_pending_signal.store(sig);
  App* app = g_signal_app.load();
  if (app != nullptr) {
    char b = 1;
    (void)!write(app->wake_pipe_[1], &b, 1);
  }
  errno = saved;
}

void App::RegSignalHandler() {
  g_signal_app.store(this);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = &App::SignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void App::HandlePendingSignal() {
  char buf[64];
  while (read(wake_pipe_[0], buf, sizeof(buf)) > 0) {
  }
  int sig = g_pending_signal.exchange(0);
  if (sig == 0) return;
  if (sig == SIGINT)
    ZLOG_ERR(LogTopic::General, "Received a SIGINT. Shutting down...");
  else if (sig == SIGTERM)
    ZLOG_ERR(LogTopic::General, "Received a SIGTERM. Shutting down...");
  else
    ZLOG_ERR(LogTopic::General, "Received an unknown signal. Shutting down...");
  StopModules();
}

bool App::WaitMain(int ms) {
  if (IsTerminating()) return true;
  pollfd p{wake_pipe_[0], POLLIN, 0};
  int n = poll(&p, 1, ms);
  if (n > 0) HandlePendingSignal();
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
  bool found = false;
  unsigned retries = 0;
  for (;;) {
    if (IsTerminating()) break;
    std::string addrs = config_->ClusterAddr();
    auto mgr_port = static_cast<uint16_t>(config_->conn_mgr_port_udp.Val());
    {
      std::atomic<bool> done{false};
      std::thread watcher;
      if (on_main) {
        watcher = std::thread([this, &done] {
          while (!done.load()) {
            pollfd p{wake_pipe_[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0) HandlePendingSignal();
          }
        });
      }
      try {
        (void)NodesTk::WaitForMgrHeartbeats(this, server, mgr_nodes(), addrs, mgr_port, 3000);
      } catch (const SocketException& e) {
        ZLOG_WARN(LogTopic::General, "Exception: {}", e.what());
      }
      done.store(true);
      if (watcher.joinable()) watcher.join();
    }
    std::shared_ptr<Node> master = mgr_nodes()->RefFirstNode();
    if (master) {
      ZLOG_INFO(LogTopic::General, "Found master mgr={}", master->name);
      found = true;
      break;
    }
    int level = retries % 5 == 0 ? LogWarn : LogDbg;
    ZLOG(LogTopic::General, level, "Cant find master mgr from={} nr={}", addrs, MgrNodeCount());
    retries++;
    if (WaitMain(1000)) break;
  }
  if (temporary) {
    temporary->TerminateSelf();
    temporary->Join();
    temporary.reset();
  }
  return found;
}

// ---------------------------------------------------------------- barriers

int App::RunBlockBarrier(const std::function<bool(Worker*)>& select, bool markers_gone_ends) {
  const Thread* self = Thread::CurrentThread();
  auto unpark = [this, self] {
    auto it = barrier_parked_.find(self);
    if (it != barrier_parked_.end()) barrier_parked_.erase(it);
  };
  // One initiator at a time. While this thread waits for its turn, and while
  // it waits in its own barrier, it runs no request: another barrier counts
  // it as passed, so two barriers started on two workers never wait for
  // each other.
  {
    std::unique_lock<std::mutex> lk(barrier_mutex_);
    barrier_parked_.insert(self);
    while (barrier_running_) {
      barrier_cond_.wait_for(lk, std::chrono::milliseconds(100));
      if (barrier_running_ && IsTerminating()) {
        unpark();
        return 1;
      }
    }
    barrier_running_ = true;
  }
  auto state = std::make_shared<BlockBarrier>();
  {
    std::shared_lock lk(modules_lock_);
    for (Worker* w : workers_) {
      if (w == self || !select(w)) continue;
      auto q = QueueOf(w);
      if (!q) continue;
      {
        std::lock_guard<std::mutex> g(state->mutex);
        state->pending.insert(w);
      }
      q->AddPersonalWork(new BlockNotifyWork(state, w), w->personal_works());
    }
  }
  int end = -1;
  while (end < 0) {
    std::multiset<const Thread*> pending;
    {
      std::unique_lock<std::mutex> lk(state->mutex);
      if (state->pending.empty()) {
        end = 0;
        break;
      }
      pending = state->pending;
    }
    {
      std::lock_guard<std::mutex> lk(barrier_mutex_);
      bool all_parked = true;
      for (const Thread* t : pending) all_parked = all_parked && barrier_parked_.count(t) != 0;
      if (all_parked) {
        end = 0;
        break;
      }
    }
    {
      std::unique_lock<std::mutex> lk(state->mutex);
      state->cond.wait_for(lk, std::chrono::milliseconds(100));
      if (state->pending.empty()) {
        end = 0;
        break;
      }
    }
    if (IsTerminating()) {
      end = 1;
    } else if (markers_gone_ends && state.use_count() == 1) {
      // A marker that ran drops its reference right after counting: only
      // markers still pending now went away unrun.
      std::atomic_thread_fence(std::memory_order_acquire);
      std::lock_guard<std::mutex> lk(state->mutex);
      end = state->pending.empty() ? 0 : 2;
    }
  }
  {
    std::lock_guard<std::mutex> lk(barrier_mutex_);
    barrier_running_ = false;
    unpark();
  }
  barrier_cond_.notify_all();
  return end;
}

void App::BlockNotify() {
  ZLOG_INFO(LogTopic::General, "Block notify work starting");
  switch (RunBlockBarrier([](Worker*) { return true; }, false)) {
    case 0: ZLOG_INFO(LogTopic::General, "Block notify work complete"); break;
    case 1: ZLOG_WARN(LogTopic::General, "Block notify work exit as app is shutting down"); break;
    default: ZLOG_WARN(LogTopic::General, "The number of workers has been reduced"); break;
  }
}

void App::BlockOsdNotify(uint16_t osd) {
  ZLOG_INFO(LogTopic::General, "Block notify work start osd={}", osd);
  auto select = [osd](Worker* w) {
    std::string name;
    if (w->work_info()) {
      if (w->work_info()->queue_id() != osd) return false;
      name = w->name();
    } else if (osd != 0) {
      return false;
    }
    return name.find("unlink") == std::string::npos;
  };
  switch (RunBlockBarrier(select, true)) {
    case 0: ZLOG_INFO(LogTopic::General, "Block notify work complete osd={}", osd); break;
    case 1: ZLOG_WARN(LogTopic::General, "Block notify work exit as app is shutting down"); break;
    default: ZLOG_WARN(LogTopic::General, "The number of workers has been reduced"); break;
  }
}

void App::ResyncNotify(uint16_t osd) {
  auto state = std::make_shared<BlockBarrier>();
  uint32_t posted = 0;
  {
    std::lock_guard<std::mutex> started(workers_started_mutex_);
    if (!workers_started_) return;
    std::shared_lock lk(modules_lock_);
    for (Worker* w : workers_) {
      auto q = QueueOf(w);
      if (!q || q->queue_id() != osd) continue;
      q->AddPersonalWork(new IncSyncedCounterWork(state), w->personal_works());
      posted++;
    }
  }
  ZLOG_INFO(LogTopic::General, "nr_workers={}", posted);
  auto stopped = [this] {
    std::lock_guard<std::mutex> lk(workers_started_mutex_);
    return !workers_started_;
  };
  if (WaitBarrier(state, posted, stopped) != BarrierEnd::kComplete)
    ZLOG_WARN(LogTopic::General, "Resync notify work exit as app is shutting down");
}

// ---------------------------------------------------------------- cidrs

int App::CidrToId(const std::string& cidr) {
  auto it = cidr_ids_.find(cidr);
  return it == cidr_ids_.end() ? -1 : it->second;
}

std::string App::IdToCidr(int id) {
  if (id < 0 || id >= static_cast<int>(cidr_names_.size())) return {};
  return cidr_names_[static_cast<size_t>(id)];
}

namespace {

bool PrefixMatches(const uint8_t* a, const uint8_t* b, unsigned prefix) {
  unsigned full = prefix / 8;
  if (memcmp(a, b, full) != 0) return false;
  unsigned rest = prefix % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

bool SubnetMatches(const CidrSubnet& s, const IpAddr& addr) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  IpAddr a = addr;
  if (a.type != IpAddrType_V4 && a.type != IpAddrType_V6) {
    a = IpAddr();
    a.type = IpAddrType_V4;
  }
  if (a.type == IpAddrType_V6 && memcmp(a.addr, kMapped, 12) == 0) {
    if (s.addr.type != IpAddrType_V4) return PrefixMatches(a.addr, s.addr.addr, std::min(s.prefix, 128u));
    IpAddr v4;
    v4.type = IpAddrType_V4;
    memcpy(v4.addr, a.addr + 12, 4);
    a = v4;
  }
  if (a.type != s.addr.type) return false;
  unsigned max = a.type == IpAddrType_V4 ? 32 : 128;
  return PrefixMatches(a.addr, s.addr.addr, std::min(s.prefix, max));
}

bool IsLoopback(const IpAddr& a) {
  static const uint8_t kV6Loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a.type == IpAddrType_V4) return a.addr[0] == 127;
  if (a.type == IpAddrType_V6) return memcmp(a.addr, kV6Loop, 16) == 0;
  return false;
}

}  // namespace

std::string App::QueryCidrByIp(const IpAddr& addr) {
  for (const auto& [name, subnets] : cidr_subnets_) {
    if (subnets.empty() || IsLoopback(addr)) return name;
    for (const CidrSubnet& s : subnets)
      if (SubnetMatches(s, addr)) return name;
  }
  return {};
}

void App::OperateBlockID(int op, int kind, uint32_t link_id) { block_links_.OperateBlockID(op, kind, link_id); }

void App::LoadBlockLinkIDs(int kind, const std::vector<uint32_t>& ids) {
  block_links_.LoadBlockLinkIDs(kind, std::list<uint32_t>(ids.begin(), ids.end()));
}

const std::vector<uint32_t>& App::LocalFeatures() {
  static const std::vector<uint32_t> kFeatures = {0, 1, 2, 4, 8, 9, 12};
  return kFeatures;
}
