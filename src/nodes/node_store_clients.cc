#include "nodes/node_store_clients.h"

#include "common/logger.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node_list_merge.h"
#include "nodes/store_attachments.h"

NodeStoreClients::~NodeStoreClients() = default;

bool NodeStoreClients::AddNodeEx(std::shared_ptr<Node> node, uint32_t* out_id) {
  std::unique_lock<std::mutex> lk(mutex_);
  uint32_t id = node->num_id;
  const std::string name = node->name;
  if (id == 0) {
    id = GenerateNewNumID(name);
    if (id == 0) {
      ZLOG_ERR(LogTopic::General, "Failed to generate a new client id.");
      return false;
    }
    node->num_id = id;
    ZLOG_INFO(LogTopic::General, "Dispatch a new client. client id={}", id);
  }
  auto it = nodes_.find(id);
  if (it == nodes_.end()) {
    if (node->conn_pool) node->conn_pool->set_direct(direct_conns_);
    ids_by_name_[name] = id;
    {
      std::unique_lock<std::shared_mutex> ul(uuid_lock_);
      uuids_by_id_[id] = node->client_uuid;
    }
    nodes_.emplace(id, node);
    client_added_.notify_all();
    if (out_id) *out_id = id;
    return true;
  }
  Node& e = *it->second;
  if (e.name != name) {
    ZLOG_ERR(LogTopic::General,
             "Numeric ID collision for two different string IDs: new node name={}, old node name={}", name,
             e.name);
    if (out_id) *out_id = 0;
    return false;
  }
  e.TakeUpdateFrom(*node);
  // The client attributes are written only under the store mutex.
  e.client_attr4 = node->client_attr4;
  e.client_uuid = node->client_uuid;
  {
    std::unique_lock<std::shared_mutex> ul(uuid_lock_);
    uuids_by_id_[id] = e.client_uuid;
  }
  if (auto& hook = NodeStoreHooks::Get().update_client_uuid) hook(id, e.client_uuid);
  if (out_id) *out_id = id;
  return false;
}

void NodeStoreClients::SyncNodes(const std::vector<std::shared_ptr<Node>>& list, std::list<uint32_t>& added,
                                 std::list<uint32_t>& removed, bool update_existing, Node* local) {
  std::vector<std::shared_ptr<Node>> keep;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    MergeNodeList(list, nodes_, std::nullopt, update_existing, added, removed, keep);
  }
  for (uint32_t id : removed) DelNode(id);
  bool rdma = false;
  if (local && local->conn_pool) rdma = NicListSupportsRdma(local->conn_pool->nic_list());
  for (auto& n : keep) {
    if (local && n->conn_pool) n->conn_pool->set_rdma_allowed(rdma);
    AddNode(n);
  }
}

bool NodeStoreClients::DelNode(uint32_t id) {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  ids_by_name_.erase(it->second->name);
  nodes_.erase(it);
  {
    std::unique_lock<std::shared_mutex> ul(uuid_lock_);
    uuids_by_id_.erase(id);
  }
  if (auto& hook = NodeStoreHooks::Get().delete_stats_record) hook(id);
  return true;
}

std::shared_ptr<Node> NodeStoreClients::RefNode(uint32_t id) {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

std::shared_ptr<Node> NodeStoreClients::RefFirstNode() {
  std::lock_guard<std::mutex> lk(mutex_);
  return nodes_.empty() ? nullptr : nodes_.begin()->second;
}

std::shared_ptr<Node> NodeStoreClients::RefLastNode() {
  std::lock_guard<std::mutex> lk(mutex_);
  return nodes_.empty() ? nullptr : nodes_.rbegin()->second;
}

std::shared_ptr<Node> NodeStoreClients::RefNextNode(const std::shared_ptr<Node>& node) {
  if (!node) return nullptr;
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = nodes_.upper_bound(node->num_id);
  return it == nodes_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Node>> NodeStoreClients::RefAllNodes() {
  std::lock_guard<std::mutex> lk(mutex_);
  std::vector<std::shared_ptr<Node>> out;
  out.reserve(nodes_.size());
  for (const auto& [id, n] : nodes_) out.push_back(n);
  return out;
}

NodePage NodeStoreClients::RefNodesOffset(uint32_t after, uint32_t count) {
  std::lock_guard<std::mutex> lk(mutex_);
  NodePage page;
  auto it = nodes_.upper_bound(after);
  while (it != nodes_.end() && page.nodes.size() < count) {
    page.nodes.push_back(it->second);
    ++it;
  }
  page.end = it == nodes_.end();
  return page;
}

uint64_t NodeStoreClients::GetSize() {
  std::lock_guard<std::mutex> lk(mutex_);
  return nodes_.size();
}

bool NodeStoreClients::IsNodeActive(uint32_t id) {
  std::lock_guard<std::mutex> lk(mutex_);
  return nodes_.count(id) != 0;
}

bool NodeStoreClients::UpdateLastHeartbeatTime(uint32_t id) {
  auto n = RefNode(id);
  if (!n) return false;
  n->UpdateLastHeartbeatTime();
  return true;
}

bool NodeStoreClients::IsNodeActive(const std::string& uuid) {
  std::shared_lock<std::shared_mutex> lk(uuid_lock_);
  for (const auto& [id, u] : uuids_by_id_)
    if (u == uuid) return true;
  return false;
}

std::string NodeStoreClients::NodeId2ClientUuid(uint32_t id) {
  std::shared_lock<std::shared_mutex> lk(uuid_lock_);
  auto it = uuids_by_id_.find(id);
  return it == uuids_by_id_.end() ? std::string() : it->second;
}
