// The connection pools of the daemon's own node: a request the daemon sends
// to itself takes a connection from here like any other, but the connection
// is in-process, served by a worker thread of this pool that runs each
// request's handler and answers on it. Owned by the local node. Any thread
// may call any operation; `workers_mutex_` guards the workers, the counters,
// the index counter and every worker's `available`, and is held while a
// worker is made and started and while the peer information goes to it;
// stopping and joining a worker happen after it is released. The base
// pool's own lists, counters and lock are not used by these operations.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "net/server/node_conn_pool.h"

class UnixConnWorker;

class LocalNodeConnPool : public NodeConnPool {
 public:
  // A pool over in-process socket pairs; `nics` is what nic_list answers.
  LocalNodeConnPool(ConnPoolOwner& owner, const std::list<NicAddress>& nics);
  // A named pool: its connections are named sockets with `name` as path.
  LocalNodeConnPool(ConnPoolOwner& owner, std::string name);
  ~LocalNodeConnPool() override;

  // The client end of an idle or new connection; null at the cap
  // (nr_conn_socks_pernode, read on every call) when `wait` is false.
  // With `wait` it waits at the cap for at most the connect time-out
  // (timeout_sock_conn_ms) and then throws SocketPoolBusyException.
  // Throws ModuleInitException when a new connection cannot be made.
  Socket* AcquireSocket(const ConnPoolOwner* local_node, const std::list<NicAddress>& local_nics,
                        bool wait) override;
  void ReleaseSocket(Socket* sock) override;
  // Stops, joins and deletes the worker of `sock`.
  void InvalidateSock(Socket* sock) override;
  std::list<NicAddress> nic_list() override;

  uint32_t estab_workers();
  uint32_t avail_workers();
  size_t num_workers();

 private:
  const std::list<NicAddress> own_nics_;
  std::list<UnixConnWorker*> workers_;
  uint32_t avail_workers_ = 0;
  uint32_t estab_workers_ = 0;
  const std::string pool_name_;
  uint32_t worker_seq_ = 0;
  std::mutex workers_mutex_;
  std::condition_variable workers_cond_;
};
