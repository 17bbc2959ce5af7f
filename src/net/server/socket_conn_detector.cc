#include "net/server/socket_conn_detector.h"

#include <chrono>

#include "common/logger.h"
#include "net/server/node_conn_pool.h"

SocketConnDetector::SocketConnDetector(NodeType app_type, const ConnPoolOwner* local_node,
                                       NodesOfStore nodes_of_store)
    : Thread("SocketConnDetector"),
      app_type_(app_type),
      local_node_(local_node),
      nodes_of_store_(std::move(nodes_of_store)) {}

void SocketConnDetector::ReportLocalNicErr(const SimpleNicAddress& nic) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  local_err_.insert(nic);
}

void SocketConnDetector::ReportPeerNicErrs(const std::set<const NicAddress*>& nics) {
  if (nics.empty()) return;
  std::unique_lock<std::shared_mutex> lk(lock_);
  for (const NicAddress* n : nics) peer_err_.insert(SimpleNicAddress(*n));
}

void SocketConnDetector::Run() {
  Thread::RegSignalHandler();
  RunLoop();
  ZLOG_DBG(LogTopic::General, "Module stopped");
}

void SocketConnDetector::RunLoop() {
  while (!WaitForTerminate(std::chrono::seconds(2))) RunCycle();
}

uint32_t SocketConnDetector::RunCycle() {
  SimpleNicAddressSet local, peer;
  {
    // Moving the sets out changes them: the lock is taken for writing.
    std::unique_lock<std::shared_mutex> lk(lock_);
    local.swap(local_err_);
    peer.swap(peer_err_);
  }
  if (local.empty() && peer.empty()) return 0;
  return dropNicsErrConns(local, peer);
}

uint32_t SocketConnDetector::dropNicsErrConns(const SimpleNicAddressSet& local_err,
                                              const SimpleNicAddressSet& peer_err) {
  uint32_t total = 0;
  if (app_type_ == NODETYPE_Mds || app_type_ == NODETYPE_Oss)
    total += dropNicsErrConnsByStore(NODETYPE_Mgr, local_err, peer_err);
  if (app_type_ == NODETYPE_Mgr || app_type_ == NODETYPE_Mds)
    total += dropNicsErrConnsByStore(NODETYPE_Mds, local_err, peer_err);
  total += dropNicsErrConnsByStore(NODETYPE_Oss, local_err, peer_err);
  if (total != 0) ZLOG_DBG(LogTopic::General, "Dropped idle connections. conns={}", total);
  return total;
}

uint32_t SocketConnDetector::dropNicsErrConnsByStore(NodeType store_type, const SimpleNicAddressSet& local_err,
                                                     const SimpleNicAddressSet& peer_err) {
  if (!nodes_of_store_) return 0;
  uint32_t n = 0;
  for (const auto& node : nodes_of_store_(store_type)) {
    if (!node || node.get() == local_node_) continue;
    if (node->conn_pool) n += node->conn_pool->DisconnAndResetNicsErrStreams(local_err, peer_err);
    bool same_server_type = (app_type_ == NODETYPE_Mds && node->type == NODETYPE_Mds) ||
                            (app_type_ == NODETYPE_Oss && node->type == NODETYPE_Oss);
    if (same_server_type && node->sync_pool)
      n += node->sync_pool->DisconnAndResetNicsErrStreams(local_err, peer_err);
  }
  return n;
}
