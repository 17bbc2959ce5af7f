// The thread that closes pooled outgoing connections running over network
// interfaces found in error. Reporters (the NIC reporter for local NICs, a
// node's NIC update for peer NICs) insert into two sets under the detector's
// lock; every 2 s the thread takes both sets and asks the pools of the mgr
// and oss nodes (and mds nodes when this is an mgr or mds) to close their
// idle streams over those NICs. Lock order: a node's mutex before this lock.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <vector>

#include "common/thread.h"
#include "net/server/conn_pool_owner.h"
#include "net/server/simple_nic_address.h"

class SocketConnDetector : public Thread {
 public:
  // The nodes of the store of one type, in the store's walking order.
  using NodesOfStore = std::function<std::vector<std::shared_ptr<ConnPoolOwner>>(NodeType store_type)>;

  SocketConnDetector(NodeType app_type, const ConnPoolOwner* local_node, NodesOfStore nodes_of_store);
  ~SocketConnDetector() override = default;

  void ReportLocalNicErr(const SimpleNicAddress& nic);
  void ReportPeerNicErrs(const std::set<const NicAddress*>& nics);

  // One cycle: takes both sets and drops the matching connections; answers
  // how many were dropped.
  uint32_t RunCycle();
  uint32_t dropNicsErrConns(const SimpleNicAddressSet& local_err, const SimpleNicAddressSet& peer_err);
  uint32_t dropNicsErrConnsByStore(NodeType store_type, const SimpleNicAddressSet& local_err,
                                   const SimpleNicAddressSet& peer_err);

 protected:
  void Run() override;
  void RunLoop();

 private:
  NodeType app_type_;
  const ConnPoolOwner* local_node_;
  NodesOfStore nodes_of_store_;
  std::shared_mutex lock_;
  SimpleNicAddressSet local_err_;
  SimpleNicAddressSet peer_err_;
};
