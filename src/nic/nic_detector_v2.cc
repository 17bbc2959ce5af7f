#include "nic/nic_detector_v2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "common/socket_tk.h"
#include "common/time.h"
#include "common/work.h"
#include "common/worker.h"
#include "net/server/node_conn_pool.h"
#include "net/server/peer_nic_list.h"
#include "net/sock/socket_exception.h"
#include "nic/rdma_queries.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

namespace {

constexpr LogTopic kTopic = LogTopic::General;

bool IsLinkLocalV6(const IpAddr& a) {
  return a.type == IpAddrType_V6 && a.addr[0] == 0xfe && (a.addr[1] & 0xc0) == 0x80;
}

// One probe: one TCP pair, or every marked pair of one RDMA peer record.
class NicDetectorWork : public Work {
 public:
  NicDetectorWork(std::shared_ptr<NicDetectorV2::WorkMap> pending, std::shared_ptr<NicDetectorV2::PoolSet> pools,
                  std::shared_ptr<std::mutex> mutex, NodeConnPool* pool, std::shared_ptr<PeerNicList> peer_nics,
                  const NicAddress* peer_nic, const NicAddress* local_nic, bool all_marks)
      : pending_(std::move(pending)),
        pools_(std::move(pools)),
        mutex_(std::move(mutex)),
        pool_(pool),
        peer_nics_(std::move(peer_nics)),
        peer_nic_(peer_nic),
        local_nic_(local_nic),
        all_marks_(all_marks) {}

  void Process(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout) override {
    bool ok = true;
    if (all_marks_) {
      for (const auto& [local, t] : peer_nics_->GetMarks(peer_nic_)) {
        (void)t;
        ok = pool_->CheckPair(peer_nics_, *peer_nic_, local, bufin, lenin, bufout, lenout) && ok;
      }
    } else {
      ok = pool_->CheckPair(peer_nics_, *peer_nic_, local_nic_, bufin, lenin, bufout, lenout);
    }
    std::lock_guard<std::mutex> lk(*mutex_);
    if (!ok) pools_->insert(pool_);
    pending_->erase(this);
  }

 private:
  std::shared_ptr<NicDetectorV2::WorkMap> pending_;
  std::shared_ptr<NicDetectorV2::PoolSet> pools_;
  std::shared_ptr<std::mutex> mutex_;
  NodeConnPool* pool_;
  std::shared_ptr<PeerNicList> peer_nics_;
  const NicAddress* peer_nic_;
  const NicAddress* local_nic_;
  bool all_marks_;
};

WorkerBufSizes ProbeBuffers() {
  WorkerBufSizes s;
  s.bufin_len = 64 * 1024;
  s.bufout_len = 64 * 1024;
  s.extra_buf_len = 0;
  return s;
}

}  // namespace

NicDetectorV2::NicDetectorV2(unsigned count, Periods periods)
    : Thread("NicDetectorV2"),
      periods_(periods),
      link_check_([](const std::string& name) { return SocketTk::IsValidInterface(name); }),
      work_queue_(std::make_shared<MultiWorkQueue>(0, 1000)),
      mutex_ptr_(std::make_shared<std::mutex>()),
      detect_pools_(std::make_shared<PoolSet>()),
      pending_works_(std::make_shared<WorkMap>()) {
  for (unsigned i = 1; i <= count; i++)
    workers_.push_back(
        std::make_unique<Worker>("nicdw" + std::to_string(i), work_queue_, QueueWorkType_Direct, ProbeBuffers()));
}

NicDetectorV2::~NicDetectorV2() {
  StopWorkers();
  std::lock_guard<std::mutex> lk(*mutex_ptr_);
  del_nodes_.clear();
}

void NicDetectorV2::JoinWithWorkers() {
  if (handle() != 0 && !joined()) Join();
  StopWorkers();
}

void NicDetectorV2::StopWorkers() {
  // Every worker is told before any is woken: a wake-up taken by a worker
  // not yet told would be spent, and the last one would never wake.
  for (auto& w : workers_) w->TerminateSelf();
  for (auto& w : workers_) work_queue_->AddPersonalWork(new DummyWork(), w->personal_works());
  for (auto& w : workers_)
    if (w->handle() != 0 && !w->joined()) w->Join();
  workers_.clear();
}

void NicDetectorV2::Run() {
  RegSignalHandler();
  for (auto& w : workers_) {
    w->set_app(app());
    w->Start();
  }
  RunLoop();
  ZLOG_DBG(kTopic, "Module stopped");
}

bool NicDetectorV2::Stopping() {
  std::lock_guard<std::mutex> lk(mutex_);
  return terminating_;
}

void NicDetectorV2::RunLoop() {
  int64_t local_timer = CoarseNowMs();
  int64_t pool_timer = local_timer;
  const int local_p = node_type_ == 4 ? std::min(periods_.local_ms, 2000) : periods_.local_ms;
  const int pool_p = node_type_ == 4 ? std::min(periods_.pool_ms, 2000) : periods_.pool_ms;
  while (!WaitForTerminate(std::chrono::milliseconds(periods_.tick_ms))) {
    const int64_t now = CoarseNowMs();
    if (node_type_ != 3 && now - local_timer >= local_p) {
      DetectLocal();
      local_timer = CoarseNowMs();
    }
    if (mutex_ptr_.use_count() > 1) {
      // Works of the previous pass still exist: the next pass waits for them.
      pool_timer = now;
      continue;
    }
    if (now - pool_timer < pool_p) continue;
    pool_timer = now;
    ClearDelNodePools();
    PoolSet pools;
    {
      std::lock_guard<std::mutex> lk(*mutex_ptr_);
      pools = *detect_pools_;
    }
    for (NodeConnPool* p : pools) DetectPool(p);
  }
}

void NicDetectorV2::AddPoolToDetect(NodeConnPool* pool) {
  std::lock_guard<std::mutex> lk(*mutex_ptr_);
  detect_pools_->insert(pool);
}

int NicDetectorV2::DetectLocalNic(const std::list<NicAddress>& local_nics, NicAddress& nic) {
  return CheckLocalNic(local_nics, nic, link_check_);
}

int NicDetectorV2::CheckLocalNic(const std::list<NicAddress>& local_nics, NicAddress& nic,
                                 const std::function<bool(const std::string&)>& link_check) {
  bool valid = link_check ? link_check(nic.name) : SocketTk::IsValidInterface(nic.name);
  if (valid) {
    if (nic.nic_type == NICADDRTYPE_RDMA)
      valid = CheckLocalRDMA(local_nics, nic);
    else if (nic.nic_type == NICADDRTYPE_STANDARD)
      valid = CheckLocalTcp(local_nics, nic);
  }
  const bool was_up = NicStateOf(nic) == 0;
  if (valid != was_up)
    ZLOG_INFO(kTopic, "Local nic(name={} ip={} type={}) is {}", nic.name, SocketTk::IpAddrToStr(nic.ip),
              static_cast<uint32_t>(nic.nic_type), valid ? "valid" : "invalid");
  else
    ZLOG_DBG(kTopic, "Local nic(name={} ip={} type={}) is {}", nic.name, SocketTk::IpAddrToStr(nic.ip),
             static_cast<uint32_t>(nic.nic_type), valid ? "valid" : "invalid");
  return valid ? 0 : 1;
}

bool NicDetectorV2::CheckLocalTcp(const std::list<NicAddress>&, NicAddress& nic) {
  ZLOG_DBG(kTopic, "Check local tcp addr={}", nic.ToStr());
  int fd;
  sockaddr_storage ss;
  std::memset(&ss, 0, sizeof(ss));
  socklen_t len;
  if (nic.ip.type == IpAddrType_V6) {
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ZLOG_DBG(kTopic, "Cannot create socket v6 addr={}", nic.ToStr());
      return false;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, nic.ip.addr, 16);
    // A link-local address binds only with its interface as the scope.
    if (IsLinkLocalV6(nic.ip) && nic.scope != 0xFFFFFFFF) a->sin6_scope_id = nic.scope;
    len = sizeof(sockaddr_in6);
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ZLOG_DBG(kTopic, "Cannot create socket addr={}", nic.ToStr());
      return false;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, nic.ip.addr, 4);
    len = sizeof(sockaddr_in);
  }
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  const int err = errno;
  close(fd);
  if (!ok) ZLOG_DBG(kTopic, "Local address is invalidate addr={} err={}", nic.ToStr(), std::strerror(err));
  return ok;
}

bool NicDetectorV2::CheckLocalRDMA(const std::list<NicAddress>&, NicAddress& nic) {
  bool active = false;
  std::string err;
  if (!RdmaQueries::Get().QueryPortActive(nic.ip, &active, &err)) {
    ZLOG_WARN(kTopic, "Failed to check local rdma ip={} err={}", SocketTk::IpAddrToStr(nic.ip), err);
    return false;
  }
  return active;
}

void NicDetectorV2::DetectLocal() {
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  switch (node_type_) {
    case 4:
    case 5: DetectLocalNics(env.local_nics); break;
    case 1:
    case 2:
      DetectLocalNics(env.local_nics);
      if (env.sync_nics && env.sync_nics != env.local_nics) DetectLocalNics(env.sync_nics);
      break;
    default: break;
  }
}

void NicDetectorV2::DetectLocalNics(const std::shared_ptr<std::list<NicAddress>>& list) {
  if (!list) return;
  for (NicAddress& nic : *list) {
    const uint32_t r = static_cast<uint32_t>(DetectLocalNic(*list, nic));
    if (r != NicStateOf(nic)) SetNicStateAndTime(nic, r, CoarseNowMs());
  }
}

void NicDetectorV2::DetectPool(NodeConnPool* pool) {
  ZLOG_CTX(kTopic, "Detect node={} is_sync={} pool={}", pool->OwnerNodeToStr(), pool->IsSyncPool(),
           static_cast<const void*>(pool));
  {
    std::lock_guard<std::mutex> lk(*mutex_ptr_);
    detect_pools_->erase(pool);
  }
  std::shared_ptr<PeerNicList> peers = pool->nic_list_ptr();
  for (const NicAddress& peer : *peers) {
    if (NicStateOf(peer) != 0) {
      ZLOG_DBG(kTopic, "Peer nic(name={} ip={}) is down and skip", peer.name, SocketTk::IpAddrToStr(peer.ip));
      continue;
    }
    std::vector<NicDetectorWork*> works;
    if (peer.nic_type == NICADDRTYPE_RDMA) {
      if (!peers->GetMarks(&peer).empty())
        works.push_back(
            new NicDetectorWork(pending_works_, detect_pools_, mutex_ptr_, pool, peers, &peer, nullptr, true));
    } else if (peer.nic_type == NICADDRTYPE_STANDARD) {
      for (const auto& [local, t] : peers->GetMarks(&peer)) {
        (void)t;
        works.push_back(
            new NicDetectorWork(pending_works_, detect_pools_, mutex_ptr_, pool, peers, &peer, local, false));
      }
    }
    for (NicDetectorWork* w : works) {
      {
        std::lock_guard<std::mutex> lk(*mutex_ptr_);
        (*pending_works_)[w] = pool;
      }
      work_queue_->AddDirectWork(w, static_cast<uint32_t>(-1));
    }
  }
}

void NicDetectorV2::SyncDetectPool(NodeConnPool* pool) {
  ZLOG_CTX(kTopic, "Detect node={} is_sync={}", pool->OwnerNodeToStr(), pool->IsSyncPool());
  {
    std::lock_guard<std::mutex> lk(*mutex_ptr_);
    detect_pools_->erase(pool);
  }
  std::shared_ptr<PeerNicList> peers = pool->nic_list_ptr();
  bool ok = true;
  for (const NicAddress& peer : *peers) {
    if (Stopping()) break;
    if (NicStateOf(peer) != 0) {
      ZLOG_DBG(kTopic, "Peer nic(name={} ip={}) is down and skip", peer.name, SocketTk::IpAddrToStr(peer.ip));
      continue;
    }
    bool stopped = false;
    for (const auto& [local, t] : peers->GetMarks(&peer)) {
      (void)t;
      if (Stopping()) {
        stopped = true;
        break;
      }
      ok = pool->CheckPair(peers, peer, local, nullptr, 0, nullptr, 0) && ok;
    }
    if (stopped) break;
  }
  if (!ok) {
    std::lock_guard<std::mutex> lk(*mutex_ptr_);
    detect_pools_->insert(pool);
  }
}

void NicDetectorV2::BackupDelNode(std::shared_ptr<Node> node) {
  std::lock_guard<std::mutex> lk(*mutex_ptr_);
  del_nodes_.push_back(std::move(node));
}

void NicDetectorV2::ClearDelNodePools() {
  // Nodes released here are destroyed after the lock is let go: a pool's
  // destructor closes sockets.
  std::list<std::shared_ptr<Node>> released;
  {
    std::lock_guard<std::mutex> lk(*mutex_ptr_);
    auto in_use = [&](NodeConnPool* p) {
      if (p == nullptr) return false;
      for (const auto& [w, pool] : *pending_works_)
        if (pool == p) return true;
      return false;
    };
    for (auto it = del_nodes_.begin(); it != del_nodes_.end();) {
      NodeConnPool* conn = (*it)->conn_pool.get();
      NodeConnPool* sync = (*it)->sync_pool.get();
      const bool conn_busy = in_use(conn), sync_busy = in_use(sync);
      if (!conn_busy && conn != nullptr) detect_pools_->erase(conn);
      if (!sync_busy && sync != nullptr) detect_pools_->erase(sync);
      if (!conn_busy && !sync_busy && it->use_count() == 1) {
        released.push_back(std::move(*it));
        it = del_nodes_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

uint32_t NicDetectorV2::ExpireLowPriorityStreamsByRole(NodeStoreServers* store) {
  if (store == nullptr) return 0;
  std::shared_ptr<Node> local = store->local_node();
  uint32_t n = 0;
  for (const std::shared_ptr<Node>& node : store->RefAllNodes()) {
    if (!node || node == local) continue;
    if (node->conn_pool) n += node->conn_pool->ExpireLowPriorityStreams();
    if (node->sync_pool) n += node->sync_pool->ExpireLowPriorityStreams();
  }
  return n;
}

bool NicDetectorV2::CheckIfPeerIsReachable(const std::shared_ptr<Node>& node, bool use_sync,
                                           const ConnPoolOwner* local_node) {
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  std::list<NicAddress> copy;
  if (use_sync && env.sync_nics)
    copy = *env.sync_nics;
  else if (env.local_nics)
    copy = *env.local_nics;
  NodeConnPool* pool = use_sync ? node->sync_pool.get() : node->conn_pool.get();
  if (pool == nullptr) return false;
  try {
    Socket* s = pool->AcquireSocket(local_node, copy, false);
    if (s != nullptr) pool->ReleaseSocket(s);
    return true;
  } catch (const SocketException&) {
    return false;
  }
}

size_t NicDetectorV2::num_detect_pools() {
  std::lock_guard<std::mutex> lk(*mutex_ptr_);
  return detect_pools_->size();
}

size_t NicDetectorV2::num_pending_works() {
  std::lock_guard<std::mutex> lk(*mutex_ptr_);
  return pending_works_->size();
}

size_t NicDetectorV2::num_del_nodes() {
  std::lock_guard<std::mutex> lk(*mutex_ptr_);
  return del_nodes_.size();
}

bool NicDetectorV2::HasDetectPool(NodeConnPool* pool) {
  std::lock_guard<std::mutex> lk(*mutex_ptr_);
  return detect_pools_->count(pool) != 0;
}
