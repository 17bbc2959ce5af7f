#include "stats/storage_node_op_stats.h"

#include <ctime>
#include <mutex>

#include "common/backtrace.h"
#include "common/logger.h"
#include "common/socket_tk.h"
#include "net/sock/socket.h"

namespace {

const char* const kCounterNames[] = {
    "sum",    "ack",      "setdirect", "chunksize", "setattr", "statfs", "trunc", "close",
    "fsync",  "open",     "ops_r",     "bps_r",     "ops_w",   "bps_w",  "gdb",   "hb",
    "rmnode", "nodeinfo", "osdinfo",   "unlink",    "s3put",   "s3get",  "s3del", "s3unlink",
};

}  // namespace

std::string StorageOpCounterTypeToStr(uint32_t kind) {
  if (kind < sizeof(kCounterNames) / sizeof(kCounterNames[0])) return kCounterNames[kind];
  return std::to_string(kind);
}

OpCounter::OpCounter(const OpCounter& o) : counters(o.counters.size()), size(o.size) {
  for (size_t i = 0; i < counters.size(); ++i) counters[i].store(o.counters[i].load());
}

OpCounter& OpCounter::operator=(const OpCounter& o) {
  if (this == &o) return *this;
  std::vector<std::atomic<uint64_t>> c(o.counters.size());
  for (size_t i = 0; i < c.size(); ++i) c[i].store(o.counters[i].load());
  counters.swap(c);
  size = o.size;
  return *this;
}

std::vector<uint64_t> OpCounter::Values() const {
  std::vector<uint64_t> v;
  v.reserve(counters.size());
  for (const auto& c : counters) v.push_back(c.load(std::memory_order_relaxed));
  return v;
}

NodeOpStats::NodeOpStats(int32_t opcounter_size, std::function<uint32_t()> cidr_count,
                         std::function<int64_t()> now)
    : opcounter_size_(opcounter_size), cidr_count_(std::move(cidr_count)), now_(std::move(now)) {
  if (!now_) now_ = [] { return static_cast<int64_t>(::time(nullptr)); };
}

void NodeOpStats::IncOpCounter(OpCounter* set, uint32_t kind, uint64_t bytes) {
  if (set == nullptr) return;
  if (static_cast<int64_t>(kind) >= set->size) {
    ZLOG_ERR(LogTopic::General, "Invalid operation. op_type={}", kind);
    LogCallerBacktrace();
    return;
  }
  set->counters[kind].fetch_add(1, std::memory_order_relaxed);
  set->counters[StorageOpCounter_Sum].fetch_add(1, std::memory_order_relaxed);
  if (bytes == 0) return;
  if (kind == StorageOpCounter_OpsRead && set->size > static_cast<int32_t>(StorageOpCounter_BpsRead)) {
    set->counters[StorageOpCounter_BpsRead].fetch_add(bytes, std::memory_order_relaxed);
  } else if (kind == StorageOpCounter_OpsWrite && set->size > static_cast<int32_t>(StorageOpCounter_BpsWrite)) {
    set->counters[StorageOpCounter_BpsWrite].fetch_add(bytes, std::memory_order_relaxed);
  } else {
    ZLOG_ERR(LogTopic::General, "Invalid operation. op_type={}", kind);
    LogCallerBacktrace();
  }
}

NodeOpStats::CounterRefs NodeOpStats::GetNodeMapOpCounterList(const std::string& ip, uint32_t uid,
                                                              int32_t cidr_id, const std::string& client_uuid,
                                                              uint32_t node_id) {
  CounterRefs refs;
  {
    std::shared_lock lk(lock_);
    auto c = client_stats_.find(node_id);
    auto u = user_stats_.find(uid);
    if (c != client_stats_.end()) refs.client = c->second;
    if (u != user_stats_.end()) refs.user = u->second;
  }
  if (!refs.client || !refs.user) {
    std::unique_lock lk(lock_);
    auto& c = client_stats_[node_id];
    if (!c) {
      c = std::make_shared<ClientStatsInfo>();
      c->client_uuid = client_uuid;
      c->cidr_id.store(static_cast<uint32_t>(cidr_id));
      c->counters = OpCounter(opcounter_size_);
      c->create_time = now_();
    }
    auto& u = user_stats_[uid];
    if (!u) {
      u = std::make_shared<UserStatsInfo>();
      u->counters.assign(GetCidrCount(), OpCounter(opcounter_size_));
      u->no_network = OpCounter(opcounter_size_);
      u->create_time = now_();
      u->uid = uid;
    }
    refs.client = c;
    refs.user = u;
  }
  ClientStatsInfo& rec = *refs.client;
  if (!client_uuid.empty()) {
    bool empty;
    {
      std::shared_lock rl(*rec.lock);
      empty = rec.client_uuid.empty();
    }
    if (empty) {
      std::unique_lock wl(*rec.lock);
      if (rec.client_uuid.empty()) rec.client_uuid = client_uuid;
    }
  }
  if (rec.cidr_id.load(std::memory_order_relaxed) != static_cast<uint32_t>(cidr_id))
    rec.cidr_id.store(static_cast<uint32_t>(cidr_id), std::memory_order_relaxed);
  {
    std::unique_lock wl(*rec.lock);
    rec.ips.insert(ip);
  }
  refs.client_set = &rec.counters;
  UserStatsInfo& user = *refs.user;
  if (cidr_id >= 0 && static_cast<size_t>(cidr_id) < user.counters.size())
    refs.user_set = &user.counters[cidr_id];
  else
    refs.user_set = &user.no_network;
  return refs;
}

std::vector<NodeOpStats::ClientStatsCopy> NodeOpStats::ClientStatsMapToVec() {
  std::vector<ClientStatsCopy> out;
  std::shared_lock lk(lock_);
  out.reserve(client_stats_.size());
  for (const auto& [id, rec] : client_stats_) {
    ClientStatsCopy c;
    {
      std::shared_lock rl(*rec->lock);
      c.client_uuid = rec->client_uuid;
      c.ips = rec->ips;
    }
    c.cidr_id = rec->cidr_id.load();
    c.counters = rec->counters.Values();
    c.create_time = rec->create_time;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::pair<uint32_t, std::vector<std::vector<uint64_t>>>> NodeOpStats::MapToVec() {
  std::vector<std::pair<uint32_t, std::vector<std::vector<uint64_t>>>> out;
  std::shared_lock lk(lock_);
  for (const auto& [uid, rec] : user_stats_) {
    std::vector<std::vector<uint64_t>> sets;
    for (const auto& s : rec->counters) sets.push_back(s.Values());
    out.emplace_back(uid, std::move(sets));
  }
  return out;
}

bool NodeOpStats::UpdateClientUuid(uint32_t node_id, const std::string& uuid) {
  std::unique_lock lk(lock_);
  auto it = client_stats_.find(node_id);
  if (it == client_stats_.end()) return false;
  std::unique_lock wl(*it->second->lock);
  it->second->client_uuid = uuid;
  return true;
}

bool NodeOpStats::DeleteRecord(uint32_t node_id) {
  std::unique_lock lk(lock_);
  return client_stats_.erase(node_id) > 0;
}

std::string StorageNodeOpStats::GetNodeMapIP(const Socket* sock) {
  std::string text = SocketTk::IpAddrToStr(sock->peer_addr);
  if (text == "0.0.0.0" || text == "::") text = SocketTk::IpAddrToStr(sock->local_addr);
  return text;
}

void StorageNodeOpStats::updateNodeOp(Socket* sock, StorageOpCounterTypes kind, uint32_t uid, uint64_t bytes) {
  if (sock == nullptr) return;
  std::string uuid = client_uuid_ ? client_uuid_(sock->peer_node_id) : std::string();
  std::string ip = GetNodeMapIP(sock);
  ZLOG_CTX(LogTopic::General,
           "Update opcounter from={} cidr={} op_type={} node_type={} node_id={} client_uuid={}", ip, sock->cidr,
           StorageOpCounterTypeToStr(kind), static_cast<uint32_t>(sock->peer_node_type), sock->peer_node_id,
           uuid);
  CounterRefs refs = GetNodeMapOpCounterList(ip, uid, sock->cidr_id, uuid, sock->peer_node_id);
  IncOpCounter(refs.client_set, kind, bytes);
  IncOpCounter(refs.user_set, kind, bytes);
}
