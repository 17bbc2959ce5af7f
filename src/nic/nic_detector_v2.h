// The NIC detector: a thread that re-checks this node's own NIC records every
// local period (a bind test for TCP, the port state for RDMA) and sets their
// states, and that hands the pairs the pools marked unreachable to its own
// workers for a re-probe every pool period, one pass at a time. It keeps the
// nodes removed from a store until no probe refers to their pools, and offers
// the synchronous probe of one pool, the low-priority expiry walk and a
// reachability test. The App owns it; the pools reach it through
// PoolNicDetector. `mutex_` guards the pool set, the works in flight and the
// removed nodes; it is never held with a record's lock or while probing.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/thread.h"
#include "net/server/node_conn_pool_env.h"

class ConnPoolOwner;
class MultiWorkQueue;
class Node;
class NodeStoreServers;
class Work;
class Worker;

class NicDetectorV2 : public Thread, public PoolNicDetector {
 public:
  struct Periods {
    int local_ms = 5000;
    int pool_ms = 5000;
    int tick_ms = 1000;
  };
  // The set of pools to probe, the works in flight with their pool, and the
  // lock of both; shared with the works, whose references count the works
  // that still exist.
  using PoolSet = std::set<NodeConnPool*>;
  using WorkMap = std::map<const Work*, NodeConnPool*>;

  explicit NicDetectorV2(unsigned count) : NicDetectorV2(count, Periods()) {}
  NicDetectorV2(unsigned count, Periods periods);
  ~NicDetectorV2() override;

  // Which lists the local checks walk (oss by default; 3 client checks none).
  void set_node_type(uint32_t type) { node_type_ = type; }
  // The interface link test; tests replace it.
  void set_link_check(std::function<bool(const std::string& name)> check) { link_check_ = std::move(check); }

  // PoolNicDetector.
  void AddPoolToDetect(NodeConnPool* pool) override;
  int DetectLocalNic(const std::list<NicAddress>& local_nics, NicAddress& nic) override;

  // 0 when the record works, 1 when not; the record is not changed.
  static int CheckLocalNic(const std::list<NicAddress>& local_nics, NicAddress& nic,
                           const std::function<bool(const std::string&)>& link_check);
  static bool CheckLocalTcp(const std::list<NicAddress>& local_nics, NicAddress& nic);
  static bool CheckLocalRDMA(const std::list<NicAddress>& local_nics, NicAddress& nic);

  void DetectLocal();
  void DetectLocalNics(const std::shared_ptr<std::list<NicAddress>>& list);
  // Queues one probe work per marked TCP pair (a null mark included) and one
  // per RDMA record with marks.
  void DetectPool(NodeConnPool* pool);
  // Probes the pool's marked pairs on the calling thread; ends early when
  // the detector is told to stop.
  void SyncDetectPool(NodeConnPool* pool);
  void BackupDelNode(std::shared_ptr<Node> node);
  void ClearDelNodePools();
  static uint32_t ExpireLowPriorityStreamsByRole(NodeStoreServers* store);
  static bool CheckIfPeerIsReachable(const std::shared_ptr<Node>& node, bool use_sync,
                                     const ConnPoolOwner* local_node);

  // For tests: the pools waiting for a pass, the works in flight and the
  // removed nodes kept.
  size_t num_detect_pools();
  size_t num_pending_works();
  size_t num_del_nodes();
  bool HasDetectPool(NodeConnPool* pool);
  // Tells every worker to stop, wakes it and joins it; after the thread's
  // join (the destructor does it too).
  void StopWorkers();
  // The module's join: the thread when it ran, then the workers.
  void JoinWithWorkers();

 protected:
  void Run() override;

 private:
  void RunLoop();
  bool Stopping();

  Periods periods_;
  uint32_t node_type_ = 2;
  std::function<bool(const std::string&)> link_check_;
  std::shared_ptr<MultiWorkQueue> work_queue_;
  std::list<std::unique_ptr<Worker>> workers_;
  std::shared_ptr<std::mutex> mutex_ptr_;
  std::shared_ptr<PoolSet> detect_pools_;
  std::shared_ptr<WorkMap> pending_works_;
  std::list<std::shared_ptr<Node>> del_nodes_;
};
