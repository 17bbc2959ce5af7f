#include "stats/storage_node_op_stats.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <map>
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
  NoteAddress(rec, ip, cidr_id);
  refs.client_set = &rec.counters;
  refs.user_set = UserSet(*refs.user, cidr_id);
  return refs;
}

void NodeOpStats::NoteAddress(ClientStatsInfo& rec, const std::string& ip, int32_t cidr_id) {
  if (rec.cidr_id.load(std::memory_order_relaxed) != static_cast<uint32_t>(cidr_id))
    rec.cidr_id.store(static_cast<uint32_t>(cidr_id), std::memory_order_relaxed);
  {
    std::shared_lock rl(*rec.lock);
    if (rec.ips.count(ip) != 0) return;
  }
  std::unique_lock wl(*rec.lock);
  rec.ips.insert(ip);
}

OpCounter* NodeOpStats::UserSet(UserStatsInfo& user, int32_t cidr_id) {
  if (cidr_id >= 0 && static_cast<size_t>(cidr_id) < user.counters.size()) return &user.counters[cidr_id];
  return &user.no_network;
}

bool NodeOpStats::CountExisting(const std::string& ip, uint32_t uid, int32_t cidr_id, uint32_t node_id,
                                uint32_t kind, uint64_t bytes, std::string* uuid) {
  std::shared_lock lk(lock_);
  auto c = client_stats_.find(node_id);
  if (c == client_stats_.end()) return false;
  auto u = user_stats_.find(uid);
  if (u == user_stats_.end()) return false;
  ClientStatsInfo& rec = *c->second;
  NoteAddress(rec, ip, cidr_id);
  if (uuid != nullptr) {
    std::shared_lock rl(*rec.lock);
    *uuid = rec.client_uuid;
  }
  IncOpCounter(&rec.counters, kind, bytes);
  IncOpCounter(UserSet(*u->second, cidr_id), kind, bytes);
  return true;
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

std::string NodeOpStats::CidrName(uint32_t id) const {
  return id_to_cidr_ ? id_to_cidr_(static_cast<int>(id)) : std::string();
}

uint64_t NodeOpStats::GetMaxIpsNumPerVector(const OpCounter* counter, uint64_t payload_limit) {
  // The difference is taken in 32 bits, as the row formula always had it.
  const uint32_t room = static_cast<uint32_t>(payload_limit - 64);
  return room / (8 * static_cast<uint64_t>(counter->size) + 94);
}

bool NodeOpStats::ReserveVector(const OpCounter* counter, uint64_t rows, std::vector<uint64_t>* values) {
  values->reserve(rows * static_cast<uint64_t>(counter->size) + 8);
  return true;
}

namespace {

std::string JoinIps(const std::set<std::string>& ips) {
  std::string out;
  for (const std::string& ip : ips) {
    if (!out.empty()) out += ',';
    out += ip;
  }
  return out;
}

// Rows allowed after the first: every remaining entry without a limit. A
// limit below the 64 header bytes allows none.
uint64_t RowsAllowed(uint64_t remaining, const OpCounter& first, uint64_t payload_limit) {
  if (payload_limit == 0) return remaining;
  if (payload_limit < 64) return 0;
  return std::min(remaining, NodeOpStats::GetMaxIpsNumPerVector(&first, payload_limit));
}

void HeaderValues(int32_t size, std::vector<uint64_t>* values) {
  values->push_back(static_cast<uint64_t>(size));
  values->push_back(0);
  values->push_back(1);
  for (int i = 0; i < 5; ++i) values->push_back(0);
}

// The entries after `cursor` in key order: all for an empty cursor; for a
// key no longer present, those that follow its place in key order.
template <class M>
typename M::const_iterator FirstAfter(const M& m, const std::string& cursor) {
  return cursor.empty() ? m.begin() : m.upper_bound(cursor);
}

}  // namespace

void NodeOpStats::MapToUInt64Vec(const std::string& cursor, uint64_t payload_limit, bool by_user,
                                 std::vector<uint64_t>* values, std::vector<std::string>* ips,
                                 std::vector<std::string>* cidrs, std::vector<std::string>* keys) {
  if (!by_user) {
    std::vector<ClientStatsCopy> recs = ClientStatsMapToVec();
    std::stable_sort(recs.begin(), recs.end(), [](const ClientStatsCopy& a, const ClientStatsCopy& b) {
      return a.create_time < b.create_time;
    });
    std::map<std::string, ClientStatsCopy> merged;
    for (ClientStatsCopy& r : recs) {
      std::string key = r.client_uuid.empty() ? JoinIps(r.ips) : r.client_uuid;
      if (key.empty()) continue;
      auto [it, fresh] = merged.try_emplace(key);
      if (fresh) {
        it->second = std::move(r);
        continue;
      }
      ClientStatsCopy& have = it->second;
      have.ips = std::move(r.ips);
      have.cidr_id = r.cidr_id;
      if (have.counters.size() < r.counters.size()) have.counters.resize(r.counters.size(), 0);
      for (size_t i = 0; i < r.counters.size(); ++i) have.counters[i] += r.counters[i];
    }
    auto it = FirstAfter(merged, cursor);
    if (it == merged.end()) return;
    OpCounter shape(static_cast<int32_t>(it->second.counters.size()));
    const uint64_t rows =
        RowsAllowed(static_cast<uint64_t>(std::distance(it, merged.cend())), shape, payload_limit);
    ReserveVector(&shape, rows, values);
    ips->reserve(rows);
    cidrs->reserve(rows);
    keys->reserve(rows);
    HeaderValues(shape.size, values);
    uint64_t written = 0;
    for (; it != merged.end(); ++it, ++written) {
      if (written == rows) {
        (*values)[1] = 1;
        break;
      }
      ips->push_back(JoinIps(it->second.ips));
      cidrs->push_back(CidrName(it->second.cidr_id));
      keys->push_back(it->first);
      values->insert(values->end(), it->second.counters.begin(), it->second.counters.end());
    }
    return;
  }
  struct UserCopy {
    int64_t create_time = 0;
    std::vector<std::vector<uint64_t>> sets;
  };
  std::vector<std::pair<uint32_t, UserCopy>> recs;
  {
    std::shared_lock lk(lock_);
    recs.reserve(user_stats_.size());
    for (const auto& [uid, rec] : user_stats_) {
      UserCopy c;
      c.create_time = rec->create_time;
      for (const auto& s : rec->counters) c.sets.push_back(s.Values());
      recs.emplace_back(uid, std::move(c));
    }
  }
  std::stable_sort(recs.begin(), recs.end(),
                   [](const auto& a, const auto& b) { return a.second.create_time < b.second.create_time; });
  std::map<std::string, UserCopy> users;
  for (auto& [uid, c] : recs) users.emplace(std::to_string(uid), std::move(c));
  auto it = FirstAfter(users, cursor);
  if (it == users.end()) return;
  OpCounter shape(opcounter_size_);
  const uint64_t rows = RowsAllowed(static_cast<uint64_t>(std::distance(it, users.cend())), shape, payload_limit);
  const uint32_t networks = GetCidrCount();
  ReserveVector(&shape, rows * networks, values);
  HeaderValues(shape.size, values);
  uint64_t written = 0;
  for (; it != users.end(); ++it, ++written) {
    if (written == rows) {
      (*values)[1] = 1;
      break;
    }
    for (uint32_t n = 0; n < networks; ++n) {
      ips->push_back(it->first);
      cidrs->push_back(CidrName(n));
      keys->emplace_back();
      if (n < it->second.sets.size()) {
        values->insert(values->end(), it->second.sets[n].begin(), it->second.sets[n].end());
      } else {
        values->insert(values->end(), static_cast<size_t>(shape.size), 0);
      }
    }
  }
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
  const std::string ip = GetNodeMapIP(sock);
  const bool ctx_log = LogEnabled(LogTopic::General, LogCtx);
  std::string uuid;
  if (!CountExisting(ip, uid, sock->cidr_id, sock->peer_node_id, kind, bytes, ctx_log ? &uuid : nullptr)) {
    uuid = client_uuid_ ? client_uuid_(sock->peer_node_id) : std::string();
    CounterRefs refs = GetNodeMapOpCounterList(ip, uid, sock->cidr_id, uuid, sock->peer_node_id);
    IncOpCounter(refs.client_set, kind, bytes);
    IncOpCounter(refs.user_set, kind, bytes);
  }
  if (ctx_log) {
    ZLOG_CTX(LogTopic::General,
             "Update opcounter from={} cidr={} op_type={} node_type={} node_id={} client_uuid={}",
             SocketTk::IpAddrToStr(sock->peer_addr), sock->cidr, StorageOpCounterTypeToStr(kind),
             static_cast<uint32_t>(sock->peer_node_type), sock->peer_node_id, uuid);
  }
}
