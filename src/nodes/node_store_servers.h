// The known server nodes of one type (mgr, mds or oss) by numeric id, with
// the daemon's own node as the oss store's local node, the master mgr mark,
// the mds root id and id generation. Filled from the mgr's lists and
// heartbeats. `lock_` (reader/writer) guards everything; nodes are updated in
// place, never replaced. Lock order: store lock, node mutex, pool mutex.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/log_rate_limit.h"
#include "common/zarn_err.h"
#include "nodes/abstract_node_map.h"
#include "nodes/store_attachments.h"

class NodeStoreServers : public AbstractNodeMap {
 public:
  NodeStoreServers(NodeType type, bool direct_conns);
  ~NodeStoreServers() override;

  bool AddNode(std::shared_ptr<Node> node) override;
  bool AddNodeEx(std::shared_ptr<Node> node, uint32_t* out_id) override;
  std::shared_ptr<Node> RefFirstNode() override;
  std::shared_ptr<Node> RefNextNode(const std::shared_ptr<Node>& node) override;
  std::vector<std::shared_ptr<Node>> RefAllNodes() override;
  NodePage RefNodesOffset(uint32_t after, uint32_t count) override;
  uint64_t GetSize() override;
  std::string SocketConn(uint32_t id, bool per_pair, bool with_ages) override;
  virtual bool DelNode(uint32_t id);
  virtual bool SetRootNodeID(uint32_t id, bool force, bool mirrored);
  virtual bool SetRootNodeIDUnlocked(uint32_t id, bool force, bool mirrored);

  bool AddNodeUnlocked(std::shared_ptr<Node> node, uint32_t* out_id);
  bool AddNodePrecheck(const Node& node);
  uint32_t GenerateNodeID(const Node& node);
  uint32_t RetrieveNodeIDFromName(const std::string& name);
  bool CheckNodeIDCollision(uint32_t id);
  void SyncNodes(const std::vector<std::shared_ptr<Node>>& list, std::list<uint32_t>& added,
                 std::list<uint32_t>& removed, bool update_existing, Node* local);
  std::shared_ptr<Node> RefNode(uint32_t id);
  std::shared_ptr<Node> RefRootNode(const MirrorMapperView* mapper);
  std::shared_ptr<Node> RefNodeByOsdID(uint16_t osd, const OsdMapperView* mapper, ZarnErr* err);
  std::vector<std::shared_ptr<Node>> RefNodesByName(const std::string& name);
  std::vector<std::shared_ptr<Node>> RefNodesByNameUnlocked(const std::string& name);
  bool IsNodeActive(uint32_t id);
  bool UpdateLastHeartbeatTime(uint32_t id);
  bool WaitForMgr(int timeout_ms);
  // Part of the daemon's stop: both pools of every node refuse new exchanges
  // and wake those waiting for an answer; the connections closed.
  uint32_t CloseForStop();
  std::string ToStr(uint32_t id);
  uint32_t root_node_id();
  bool IsRootMirrored();
  void AttachOsdMapper(OsdMapperView* m);
  void AttachCapacityLayers(CapacityPoolsView* p);
  // The attached capacity pools; null when none is attached.
  CapacityPoolsView* capacity_pools();
  void AttachStateStore(OsdStateStoreView* s);
  void SetLocalNode(std::shared_ptr<Node> node);
  std::shared_ptr<Node> local_node();

 private:
  std::shared_ptr<Node> RefNodeUnlocked(uint32_t id);
  void MasterOnline(const Node& node);

  std::shared_mutex lock_;
  std::counting_semaphore<> master_online_{0};
  // A mgr that heartbeats but takes no connection (this daemon out of
  // descriptors) is marked slave by every failed call and master again by
  // its next heartbeat: the lines of that round are limited, each its own.
  LogRateLimit role_log_{LogRateLimit::kPeerIntervalMs, LogRateLimit::kPeerBurst};
  LogRateLimit online_log_{LogRateLimit::kPeerIntervalMs, LogRateLimit::kPeerBurst};
  LogRateLimit woken_log_{LogRateLimit::kPeerIntervalMs, LogRateLimit::kPeerBurst};
  LogRateLimit no_master_log_{LogRateLimit::kPeerIntervalMs, LogRateLimit::kPeerBurst};
  uint32_t root_node_ = 0;
  bool root_mirrored_ = false;
  std::map<uint32_t, std::shared_ptr<Node>> nodes_;
  std::shared_ptr<Node> local_node_;
  CapacityPoolsView* capacity_pools_ = nullptr;
  OsdMapperView* osd_mapper_ = nullptr;
  OsdStateStoreView* state_store_ = nullptr;
  bool direct_conns_;
};
