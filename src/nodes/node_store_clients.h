// The client nodes the mgr knows, by numeric id, with each client's
// name-to-id entry and its client uuid (for the per-client statistics).
// `mutex_` guards the nodes and names, `uuid_lock_` the uuids, so uuid readers
// never wait for the store mutex. Lock order: store mutex, uuid lock; store
// mutex, node mutex, pool mutex. Any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "nodes/abstract_node_map.h"

class INodeStoreClients : public AbstractNodeMap {
 public:
  INodeStoreClients() : AbstractNodeMap(NODETYPE_Client) {}
  virtual bool UpdateLastHeartbeatTime(uint32_t id) = 0;
  virtual bool DelNode(uint32_t id) = 0;
  virtual std::shared_ptr<Node> RefNode(uint32_t id) = 0;
  virtual bool IsNodeActive(uint32_t id) = 0;
  virtual void SyncNodes(const std::vector<std::shared_ptr<Node>>& list, std::list<uint32_t>& added,
                         std::list<uint32_t>& removed, bool update_existing, Node* local) = 0;
  virtual std::shared_ptr<Node> RefLastNode() = 0;
  virtual uint32_t GenerateNewNumID(const std::string& name) = 0;
};

class NodeStoreClients : public INodeStoreClients {
 public:
  explicit NodeStoreClients(bool direct_conns) : direct_conns_(direct_conns) {}
  ~NodeStoreClients() override;

  bool AddNode(std::shared_ptr<Node> node) override { return AddNodeEx(std::move(node), nullptr); }
  bool AddNodeEx(std::shared_ptr<Node> node, uint32_t* out_id) override;
  std::shared_ptr<Node> RefFirstNode() override;
  std::shared_ptr<Node> RefNextNode(const std::shared_ptr<Node>& node) override;
  std::vector<std::shared_ptr<Node>> RefAllNodes() override;
  NodePage RefNodesOffset(uint32_t after, uint32_t count) override;
  uint64_t GetSize() override;
  bool UpdateLastHeartbeatTime(uint32_t id) override;
  bool DelNode(uint32_t id) override;
  std::shared_ptr<Node> RefNode(uint32_t id) override;
  bool IsNodeActive(uint32_t id) override;
  void SyncNodes(const std::vector<std::shared_ptr<Node>>& list, std::list<uint32_t>& added,
                 std::list<uint32_t>& removed, bool update_existing, Node* local) override;
  std::shared_ptr<Node> RefLastNode() override;
  // This store hands out no ids: clients without one are refused.
  uint32_t GenerateNewNumID(const std::string&) override { return 0; }

  bool IsNodeActive(const std::string& uuid);
  std::string NodeId2ClientUuid(uint32_t id);

 private:
  std::mutex mutex_;
  std::condition_variable client_added_;
  bool direct_conns_;
  std::map<uint32_t, std::shared_ptr<Node>> nodes_;
  std::map<std::string, uint32_t> ids_by_name_;
  std::shared_mutex uuid_lock_;
  std::unordered_map<uint32_t, std::string> uuids_by_id_;
};
