#include "nodes/node_store_servers.h"

#include <chrono>
#include <mutex>

#include "common/logger.h"
#include "common/process_registry.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node_list_merge.h"

NodeStoreHooks& NodeStoreHooks::Get() {
  if (NodeStoreHooks* lent = ProcessRegistry::Get().node_store_hooks.load(std::memory_order_acquire))
    return *lent;
  static NodeStoreHooks defaults;
  return defaults;
}

std::vector<std::shared_ptr<Node>> AbstractNodeMap::WalkNodes() {
  std::vector<std::shared_ptr<Node>> out;
  for (auto n = RefFirstNode(); n; n = RefNextNode(n)) out.push_back(n);
  return out;
}

namespace {
const char* Role(bool master) { return master ? "master" : "slave"; }
}  // namespace

NodeStoreServers::NodeStoreServers(NodeType type, bool direct_conns)
    : AbstractNodeMap(type), direct_conns_(direct_conns) {}

NodeStoreServers::~NodeStoreServers() = default;

void NodeStoreServers::SetLocalNode(std::shared_ptr<Node> node) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  local_node_ = std::move(node);
}

std::shared_ptr<Node> NodeStoreServers::local_node() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return local_node_;
}

void NodeStoreServers::MasterOnline(const Node& node) {
  ZLOG_THROUGH(online_log_, LogTopic::States, LogInfo, "Master mgr is coming online name={}", node.name);
  master_online_.release();
}

bool NodeStoreServers::AddNodePrecheck(const Node& node) {
  if (node.num_id != 0) return true;
  ZLOG_ERR(LogTopic::States, "Should never happen: Rejecting node_id==0: name={} type={}", node.name,
           NodeTypeToStr(static_cast<int64_t>(node.type)));
  return false;
}

bool NodeStoreServers::AddNode(std::shared_ptr<Node> node) {
  if (store_type != NODETYPE_Mgr && !AddNodePrecheck(*node)) return false;
  return AddNodeEx(std::move(node), nullptr);
}

bool NodeStoreServers::AddNodeEx(std::shared_ptr<Node> node, uint32_t* out_id) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  return AddNodeUnlocked(std::move(node), out_id);
}

bool NodeStoreServers::AddNodeUnlocked(std::shared_ptr<Node> node, uint32_t* out_id) {
  auto set_out = [out_id](uint32_t v) {
    if (out_id) *out_id = v;
  };
  uint32_t id = node->num_id;
  const std::string& name = node->name;
  if (local_node_ && local_node_->num_id == id) {
    ZLOG_CTX(LogTopic::States, "Skip local node name={} id={}", name, id);
    set_out(id);
    return false;
  }
  if (id == 0) {
    uint32_t gen = GenerateNodeID(*node);
    if (gen == 0) {
      ZLOG_ERR(LogTopic::States, "Failed to generate node id name={}", name);
      set_out(0);
      return false;
    }
    node->num_id = gen;
    id = gen;
  }
  auto it = nodes_.find(id);
  if (it == nodes_.end()) {
    uint32_t existing = RetrieveNodeIDFromName(name);
    if (existing != 0 && existing != id) {
      ZLOG_INFO(LogTopic::States, "Reject node with same name={} id={} existing_id={}", name, id, existing);
      set_out(existing);
      return true;
    }
    node->type = store_type;
    if (node->conn_pool) node->conn_pool->set_direct(direct_conns_);
    bool master = node->is_master.load();
    ZLOG_DBG(LogTopic::States, "Add new node name={} id={} is_master={}", name, id, master);
    nodes_.emplace(id, node);
    if (store_type == NODETYPE_Mgr && master) MasterOnline(*node);
    set_out(id);
    return true;
  }
  Node& e = *it->second;
  if (e.name != name) {
    ZLOG_ERR(LogTopic::States, "Conflicted node id={} active={} curr={}", id, e.name, name);
    set_out(0);
    return false;
  }
  bool new_master = node->is_master.load();
  if (store_type == NODETYPE_Mgr) {
    bool old_master = e.is_master.load();
    if (old_master != new_master)
      ZLOG_THROUGH(role_log_, LogTopic::States, LogWarn, "Update existing node name={} from={} to={}", name,
                   Role(old_master), Role(new_master));
    ZLOG_DBG(LogTopic::States, "Update existing node name={} is_master={}", name, new_master);
  }
  e.TakeUpdateFrom(*node);
  bool was_master = e.is_master.exchange(new_master);
  if (store_type == NODETYPE_Mgr && new_master && !was_master) MasterOnline(e);
  set_out(id);
  return false;
}

uint32_t NodeStoreServers::GenerateNodeID(const Node& node) {
  uint32_t e = RetrieveNodeIDFromName(node.name);
  if (e != 0) return e;
  if (nodes_.size() > 0xFFFD) return 0;
  uint32_t local_id = local_node_ ? local_node_->num_id : 0;
  for (uint32_t id = 1; id != 0; ++id)
    if (id != local_id && nodes_.count(id) == 0) return id;
  return 0;
}

uint32_t NodeStoreServers::RetrieveNodeIDFromName(const std::string& name) {
  if (store_type == NODETYPE_Mds || store_type == NODETYPE_Oss) return 0;
  if (local_node_ && local_node_->name == name) return local_node_->num_id;
  for (const auto& [id, n] : nodes_)
    if (n->name == name) return id;
  return 0;
}

bool NodeStoreServers::CheckNodeIDCollision(uint32_t id) {
  return (local_node_ && local_node_->num_id == id) || nodes_.count(id) != 0;
}

void NodeStoreServers::SyncNodes(const std::vector<std::shared_ptr<Node>>& list, std::list<uint32_t>& added,
                                 std::list<uint32_t>& removed, bool update_existing, Node* local) {
  std::vector<std::shared_ptr<Node>> keep;
  {
    std::unique_lock<std::shared_mutex> lk(lock_);
    // The local node counts as held whether nodes_ has it or not: listed, it
    // is no new node; not listed, it is not removed.
    std::optional<uint32_t> local_id;
    if (local_node_) local_id = local_node_->num_id;
    MergeNodeList(list, nodes_, local_id, update_existing, added, removed, keep);
  }
  for (uint32_t id : removed) DelNode(id);
  bool rdma_conn = false, rdma_sync = false;
  if (local) {
    if (local->conn_pool) rdma_conn = NicListSupportsRdma(local->conn_pool->nic_list());
    if (local->sync_pool) rdma_sync = NicListSupportsRdma(local->sync_pool->nic_list());
  }
  for (auto& n : keep) {
    if (local) {
      if (n->conn_pool) n->conn_pool->set_rdma_allowed(rdma_conn);
      if (n->sync_pool) n->sync_pool->set_rdma_allowed(rdma_sync);
    }
    AddNodeEx(n, nullptr);
  }
}

bool NodeStoreServers::DelNode(uint32_t id) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  if (auto& backup = NodeStoreHooks::Get().backup_del_node) backup(it->second);
  if (capacity_pools_) capacity_pools_->remove(static_cast<uint16_t>(id));
  if (osd_mapper_) osd_mapper_->UnmapByNodeID(id);
  if (state_store_) state_store_->RmOsd(static_cast<uint16_t>(id));
  nodes_.erase(it);
  return true;
}

bool NodeStoreServers::SetRootNodeID(uint32_t id, bool force, bool mirrored) {
  if (id == 0 && !force) return false;
  std::unique_lock<std::shared_mutex> lk(lock_);
  return SetRootNodeIDUnlocked(id, force, mirrored);
}

bool NodeStoreServers::SetRootNodeIDUnlocked(uint32_t id, bool force, bool mirrored) {
  if (id == 0 && !force) return false;
  if (root_node_ != 0) {
    if (mirrored && !root_mirrored_) {
      root_node_ = id;
      root_mirrored_ = true;
      return true;
    }
    if (!force) return false;
  }
  root_node_ = id;
  root_mirrored_ = mirrored;
  return true;
}

uint32_t NodeStoreServers::root_node_id() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return root_node_;
}

bool NodeStoreServers::IsRootMirrored() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return root_mirrored_;
}

std::shared_ptr<Node> NodeStoreServers::RefNodeUnlocked(uint32_t id) {
  if (local_node_ && local_node_->num_id == id) return local_node_;
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

std::shared_ptr<Node> NodeStoreServers::RefNode(uint32_t id) {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return RefNodeUnlocked(id);
}

std::shared_ptr<Node> NodeStoreServers::RefRootNode(const MirrorMapperView* mapper) {
  std::shared_lock<std::shared_mutex> lk(lock_);
  uint32_t r = root_node_;
  if (root_mirrored_) {
    uint32_t master = 0;
    if (!mapper || !mapper->GetMaster(static_cast<uint16_t>(r), &master)) master = 0;
    r = master;
  }
  return RefNodeUnlocked(r);
}

std::shared_ptr<Node> NodeStoreServers::RefNodeByOsdID(uint16_t osd, const OsdMapperView* mapper, ZarnErr* err) {
  uint32_t node_id = 0;
  if (!mapper || !mapper->GetNodeId(osd, &node_id) || node_id == 0) {
    if (err) *err = ZarnErr_UnknownOsd;
    return nullptr;
  }
  auto n = RefNode(node_id);
  if (err) *err = n ? ZarnErr_OK : ZarnErr_UknownNode;
  return n;
}

std::vector<std::shared_ptr<Node>> NodeStoreServers::RefNodesByNameUnlocked(const std::string& name) {
  std::vector<std::shared_ptr<Node>> out;
  if (local_node_ && local_node_->name == name) out.push_back(local_node_);
  for (const auto& [id, n] : nodes_)
    if (n->name == name) out.push_back(n);
  return out;
}

std::vector<std::shared_ptr<Node>> NodeStoreServers::RefNodesByName(const std::string& name) {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return RefNodesByNameUnlocked(name);
}

std::vector<std::shared_ptr<Node>> NodeStoreServers::RefAllNodes() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  std::vector<std::shared_ptr<Node>> out;
  if (local_node_) out.push_back(local_node_);
  for (const auto& [id, n] : nodes_) out.push_back(n);
  return out;
}

std::shared_ptr<Node> NodeStoreServers::RefFirstNode() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  if (store_type == NODETYPE_Mgr) {
    if (nodes_.empty()) {
      ZLOG_INFO(LogTopic::General, "Active mgr node set is empty");
      return nullptr;
    }
    for (const auto& [id, n] : nodes_) {
      if (n->is_master.load()) return n;
      ZLOG_CTX(LogTopic::General, "Node={} is not master mgr", n->ToStr());
    }
    ZLOG_THROUGH(no_master_log_, LogTopic::General, LogInfo, "Failed to find master mgr");
    return nullptr;
  }
  std::shared_ptr<Node> best = nodes_.empty() ? nullptr : nodes_.begin()->second;
  if (local_node_ && (!best || local_node_->num_id < best->num_id)) best = local_node_;
  return best;
}

std::shared_ptr<Node> NodeStoreServers::RefNextNode(const std::shared_ptr<Node>& node) {
  if (!node) return nullptr;
  std::shared_lock<std::shared_mutex> lk(lock_);
  uint32_t id = node->num_id;
  auto it = nodes_.upper_bound(id);
  std::shared_ptr<Node> best = it == nodes_.end() ? nullptr : it->second;
  if (local_node_ && local_node_->num_id > id && (!best || local_node_->num_id < best->num_id))
    best = local_node_;
  return best;
}

NodePage NodeStoreServers::RefNodesOffset(uint32_t, uint32_t) { return NodePage{}; }

uint64_t NodeStoreServers::GetSize() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return nodes_.size() + (local_node_ ? 1 : 0);
}

bool NodeStoreServers::IsNodeActive(uint32_t id) {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return CheckNodeIDCollision(id);
}

bool NodeStoreServers::UpdateLastHeartbeatTime(uint32_t id) {
  auto n = RefNode(id);
  if (!n) return false;
  n->UpdateLastHeartbeatTime();
  return true;
}

uint32_t NodeStoreServers::CloseForStop() {
  uint32_t woken = 0;
  for (const std::shared_ptr<Node>& n : RefAllNodes()) {
    if (n->conn_pool) woken += n->conn_pool->CloseForStop();
    if (n->sync_pool) woken += n->sync_pool->CloseForStop();
  }
  return woken;
}

bool NodeStoreServers::WaitForMgr(int timeout_ms) {
  if (timeout_ms <= 0) return false;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::milliseconds(timeout_ms);
  while (true) {
    {
      std::shared_lock<std::shared_mutex> lk(lock_);
      for (const auto& [id, n] : nodes_)
        if (n->is_master.load()) return true;
    }
    if (master_online_.try_acquire_until(deadline))
      ZLOG_THROUGH(woken_log_, LogTopic::States, LogInfo, "Woken up by condition");
    if (std::chrono::steady_clock::now() >= deadline) {
      std::shared_lock<std::shared_mutex> lk(lock_);
      for (const auto& [id, n] : nodes_)
        if (n->is_master.load()) return true;
      return false;
    }
  }
}

std::string NodeStoreServers::ToStr(uint32_t id) {
  std::shared_lock<std::shared_mutex> lk(lock_);
  auto n = RefNodeUnlocked(id);
  if (n) return n->ToStr();
  return "Unknown node: " + NodeTypeToStr(static_cast<int64_t>(store_type)) + " [ID: " + std::to_string(id) + "]";
}

std::string NodeStoreServers::SocketConn(uint32_t id, bool per_pair, bool with_ages) {
  std::vector<std::shared_ptr<Node>> picked;
  {
    std::shared_lock<std::shared_mutex> lk(lock_);
    if (id == 0) {
      for (const auto& [i, n] : nodes_) picked.push_back(n);
    } else if (auto it = nodes_.find(id); it != nodes_.end()) {
      picked.push_back(it->second);
    }
  }
  std::string out;
  for (auto& n : picked) out += n->SocketConn(per_pair, with_ages);
  return out;
}

void NodeStoreServers::AttachOsdMapper(OsdMapperView* m) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  osd_mapper_ = m;
}

void NodeStoreServers::AttachCapacityLayers(CapacityPoolsView* p) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  capacity_pools_ = p;
}

CapacityPoolsView* NodeStoreServers::capacity_pools() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return capacity_pools_;
}

void NodeStoreServers::AttachStateStore(OsdStateStoreView* s) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  state_store_ = s;
}
