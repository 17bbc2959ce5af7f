#include "net/server/local_node_conn_pool.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "common/logger.h"
#include "net/server/cache_conn_worker.h"
#include "net/server/local_conn_worker.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/sock_settings.h"
#include "net/sock/socket_exception.h"

namespace {
constexpr LogTopic kTopic = LogTopic::General;
}

LocalNodeConnPool::LocalNodeConnPool(ConnPoolOwner& owner, const std::list<NicAddress>& nics)
    : NodeConnPool(owner, 0, nics, std::make_shared<std::list<NicAddress>>()), own_nics_(nics) {}

LocalNodeConnPool::LocalNodeConnPool(ConnPoolOwner& owner, std::string name)
    : NodeConnPool(owner, name), pool_name_(std::move(name)) {}

LocalNodeConnPool::~LocalNodeConnPool() {
  std::vector<Socket*> ends;
  {
    std::lock_guard<std::mutex> lk(workers_mutex_);
    for (UnixConnWorker* w : workers_) ends.push_back(w->client_endpoint());
  }
  if (!ends.empty()) ZLOG_DBG(kTopic, "Closing connections. size={}", ends.size());
  for (Socket* s : ends) LocalNodeConnPool::InvalidateSock(s);
}

Socket* LocalNodeConnPool::AcquireSocket(const ConnPoolOwner* local_node, const std::list<NicAddress>& local_nics,
                                         bool wait) {
  std::unique_lock<std::mutex> lk(workers_mutex_);
  const uint32_t cap = NodeConnPoolEnv::Get().settings.nr_conn_socks_pernode.load();
  // Every holder of a local connection may itself wait for a request it sent
  // to this node, so a wait without end at the cap can hang the whole node:
  // the wait is bounded like the making of a connection to any node.
  const uint32_t bound_ms = std::max<uint32_t>(SockSettings::Get().timeout_sock_conn_ms.load(), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (true) {
    if (avail_workers_ > 0) {
      for (UnixConnWorker* w : workers_) {
        if (!w->available) continue;
        w->available = false;
        --avail_workers_;
        return w->client_endpoint();
      }
    }
    if (estab_workers_ < cap) break;
    if (!wait) return nullptr;
    if (workers_cond_.wait_until(lk, deadline) == std::cv_status::timeout && avail_workers_ == 0 &&
        estab_workers_ >= cap) {
      ZLOG_WARN(kTopic, "No free local connection within the connect time-out. cap={} waited_ms={}", cap,
                bound_ms);
      throw SocketPoolBusyException("No free local connection within " + std::to_string(bound_ms) + " ms: all " +
                                    std::to_string(cap) + " are in use");
    }
  }

  ++estab_workers_;
  const std::string target = pool_name_.empty() ? "internal" : "localhost:" + pool_name_;
  ZLOG_DBG(kTopic, "Establishing new stream connection. to={}", target);
  const std::string index = std::to_string(++worker_seq_);
  std::unique_ptr<UnixConnWorker> worker;
  try {
    if (pool_name_.empty())
      worker = std::make_unique<LocalConnWorker>(index, local_nics);
    else
      worker = std::make_unique<CacheConnWorker>(index, pool_name_, local_nics);
    worker->Start();
  } catch (...) {
    // The slot counted above goes back before the failure reaches the
    // caller; the index stays used.
    --estab_workers_;
    workers_cond_.notify_one();
    throw;
  }
  ZLOG_DBG(kTopic, "Connected to node={}", target);
  UnixConnWorker* w = worker.release();
  workers_.push_back(w);
  Socket* end = w->client_endpoint();
  if (local_node) {
    try {
      SetPeerInfo(end, local_node);
    } catch (const SocketException&) {
      // The caller's first exchange fails on this connection and drops it.
      ZLOG_WARN(kTopic, "Failed to send peer info. to={}", target);
    }
  }
  return end;
}

void LocalNodeConnPool::ReleaseSocket(Socket* sock) {
  std::lock_guard<std::mutex> lk(workers_mutex_);
  for (UnixConnWorker* w : workers_) {
    if (w->client_endpoint() != sock) continue;
    if (!w->available) {
      w->available = true;
      ++avail_workers_;
    }
    workers_cond_.notify_one();
    return;
  }
  ZLOG_ERR(kTopic, "Tried to release a socket that was not found in the pool");
}

void LocalNodeConnPool::InvalidateSock(Socket* sock) {
  UnixConnWorker* w = nullptr;
  {
    std::lock_guard<std::mutex> lk(workers_mutex_);
    auto it = std::find_if(workers_.begin(), workers_.end(),
                           [sock](UnixConnWorker* x) { return x->client_endpoint() == sock; });
    if (it == workers_.end()) {
      ZLOG_ERR(kTopic, "Tried to remove a socket that was not found in the pool");
      return;
    }
    w = *it;
    if (w->available) {
      w->available = false;
      --avail_workers_;
    }
    --estab_workers_;
    workers_.erase(it);
    workers_cond_.notify_one();
  }
  w->TerminateSelf();
  try {
    sock->ShutdownAndRecvDisconnect(1500);
    ZLOG_INFO(kTopic, "Disconnected to node. peer={}", sock->peer_name);
  } catch (const SocketException& e) {
    ZLOG_ERR(kTopic, "Exceptional disconnect. peer={}, err={}", sock->peer_name, e.what());
  }
  w->Join();
  delete w;
}

std::list<NicAddress> LocalNodeConnPool::nic_list() { return own_nics_; }

uint32_t LocalNodeConnPool::estab_workers() {
  std::lock_guard<std::mutex> lk(workers_mutex_);
  return estab_workers_;
}

uint32_t LocalNodeConnPool::avail_workers() {
  std::lock_guard<std::mutex> lk(workers_mutex_);
  return avail_workers_;
}

size_t LocalNodeConnPool::num_workers() {
  std::lock_guard<std::mutex> lk(workers_mutex_);
  return workers_.size();
}
