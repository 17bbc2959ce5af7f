#include "stats/query/live_stats_env.h"

#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/config/config.h"
#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "net/server/socket_response_sink.h"
#include "net/sock/node_type.h"
#include "net/sock/socket.h"
#include "nodes/node_store_servers.h"
#include "quota/quota_tk.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/mirror/mirror_resyncer.h"
#include "stats/storage_node_op_stats.h"
#include "stats/storage_stats_collector.h"
#include "storage/chunk/chunk_lock_store.h"
#include "storage/chunk/project_quota_tk.h"
#include "storage/chunk/session_store.h"
#include "storage/osd/osd_store.h"

namespace {

std::list<uint16_t> LocalOsds(OsdStore* s) {
  std::list<uint16_t> ids;
  if (s != nullptr) s->getAllOsdIDs(&ids);
  ids.sort();
  return ids;
}

// The QoS settings the console may read and change.
ConfigItem* QosItem(Config* c, const std::string& key) {
  if (c == nullptr) return nullptr;
  if (key == "enable_resync_qos") return &c->enable_resync_qos;
  if (key == "resync_qos_iops") return &c->resync_qos_iops;
  if (key == "resync_qos_bw") return &c->resync_qos_bw;
  return nullptr;
}

// The limiters of both resync managers, each taken from its manager.
template <class Fn>
void ForEachLimiters(const LiveStatsParts& p, Fn fn) {
  if (MirrorResyncer* m = p.mirror_resyncer ? p.mirror_resyncer() : nullptr) fn(m->limiters());
  if (ECResyncer* e = p.ec_resyncer ? p.ec_resyncer() : nullptr) fn(e->limiters());
}

template <class Fn>
void ForEachQueue(const std::map<uint16_t, LiveStatsParts::QueueMap>* queues, Fn fn) {
  if (queues == nullptr) return;
  for (const auto& [index, map] : *queues) {
    for (const auto& [osd, queue] : map) {
      if (queue) fn(osd, *queue);
    }
  }
}

std::list<OssDataOsdInfo> OsdInfos(OsdStore* s) {
  std::list<OssDataOsdInfo> out;
  if (s == nullptr) return out;
  std::list<OsdInfo> infos;
  s->generateOsdInfoList(LocalOsds(s), infos);
  for (const OsdInfo& i : infos) {
    OssDataOsdInfo o;
    o.osd_id = i.osdID;
    o.path = i.path;
    // An unmeasured file system (-1) reads as empty.
    o.total_space = i.totalSize > 0 ? static_cast<uint64_t>(i.totalSize) : 0;
    o.free_space = i.freeSize > 0 ? static_cast<uint64_t>(i.freeSize) : 0;
    o.total_inodes = i.inodesTotal > 0 ? static_cast<uint64_t>(i.inodesTotal) : 0;
    o.free_inodes = i.inodesFree > 0 ? static_cast<uint64_t>(i.inodesFree) : 0;
    o.state = static_cast<uint8_t>(i.state);
    out.push_back(std::move(o));
  }
  return out;
}

bool UsedQuota(OsdStore* s, std::optional<uint16_t> osd, uint32_t first, uint32_t last, int32_t type,
               std::list<QuotaData>* out) {
  if (s == nullptr) return false;
  QuotaTk::Devices devices;
  if (!osd) {
    devices = s->QuotaBlockDevices();
  } else if (std::optional<QuotaBlockDevice> dev = s->GetQuotaBlockDevice(*osd)) {
    devices[*osd] = *dev;
  }
  return QuotaTk::requestQuotaForRange(&devices, first, last, type, out);
}

std::optional<size_t> SessionOpenFiles(SessionStore* s, uint32_t id, int* budget) {
  Session* session = s != nullptr ? s->RefSession(id, false) : nullptr;
  if (session == nullptr) return std::nullopt;
  const size_t n = session->files.GetSize();
  if (n != 0 && LogEnabled(LogTopic::General, LogDbg)) session->files.PrintFileMap(*budget);
  s->UnrefSession(session);
  return n;
}

class OpStatsAckCounter : public AckCountHook {
 public:
  explicit OpStatsAckCounter(StorageNodeOpStats* stats) : stats_(stats) {}
  void CountAck(Socket* conn, uint32_t uid) override {
    if (stats_ != nullptr) stats_->updateNodeOp(conn, StorageOpCounter_Ack, uid, 0);
  }

 private:
  StorageNodeOpStats* stats_;
};

}  // namespace

std::unique_ptr<AckCountHook> MakeAckCounter(StorageNodeOpStats* op_stats) {
  return std::make_unique<OpStatsAckCounter>(op_stats);
}

StatsQueryEnv MakeLiveStatsQueryEnv(const LiveStatsParts& p) {
  StatsQueryEnv q;
  OsdStore* store = p.osd_store;
  Config* c = p.config;
  SessionStore* sessions = p.sessions;
  q.op_stats = p.op_stats;
  q.gather = [collector = p.collector](uint64_t since, std::vector<StatsCollector::History>& out) {
    if (StorageStatsCollector* s = collector ? collector() : nullptr) s->GatherStatsSince(since, out);
  };
  q.payload_limit = [c]() -> uint64_t { return c != nullptr ? c->clientstats_payload_limit.Val() : 0; };
  q.check_cidr = p.check_cidr;
  q.cidr_to_id = p.cidr_to_id;
  q.node_name = p.node_name;
  q.node_id = p.node_id;
  q.local_nics = p.local_nics;
  q.osd_infos = [store] { return OsdInfos(store); };
  q.session_count = [sessions]() -> uint32_t {
    return sessions != nullptr ? static_cast<uint32_t>(sessions->GetSize()) : 0;
  };
  q.queue_totals = [queues = p.queues](uint32_t* general, uint32_t* direct) {
    ForEachQueue(queues, [&](uint16_t, MultiWorkQueue& queue) {
      uint64_t g = 0, d = 0;
      queue.ContainerSizes(&g, &d);
      *general += static_cast<uint32_t>(g);
      *direct += static_cast<uint32_t>(d);
    });
  };
  q.log_file = [c]() -> std::string { return c != nullptr ? c->log_file.Val() : std::string(); };
  q.host_root = p.host_root;
  return q;
}

DebugEnv MakeLiveDebugEnv(const LiveStatsParts& p) {
  DebugEnv d;
  OsdStore* store = p.osd_store;
  Config* c = p.config;
  SessionStore* sessions = p.sessions;
  // The console shows what no other request shows: only to nodes of the
  // cluster.
  d.may_ask = p.from_cluster_node;
  d.version = [v = p.version] { return v; };
  d.chunk_locks = [locks = p.chunk_locks](uint16_t osd, std::set<std::string>* locked) {
    ChunkLockStoreContents* contents = locks != nullptr ? locks->peekOsdLockStore(osd) : nullptr;
    if (contents == nullptr) return false;
    std::lock_guard lk(contents->mutex);
    *locked = contents->locked_chunks;
    return true;
  };
  d.has_mirror_resyncer = [get = p.mirror_resyncer] { return get && get() != nullptr; };
  d.resync_queues = [get = p.mirror_resyncer](uint16_t osd) -> std::optional<std::pair<uint32_t, uint32_t>> {
    MirrorResyncer* m = get ? get() : nullptr;
    uint32_t files = 0, dirs = 0;
    if (m == nullptr || !m->QueueLengths(osd, &files, &dirs)) return std::nullopt;
    return std::make_pair(files, dirs);
  };
  d.setting_ok = [c](const std::string& key, const std::string& text) {
    ConfigItem* item = QosItem(c, key);
    std::string t = text;
    return item != nullptr && item->FormatCheck(t);
  };
  d.set_setting = [c](const std::string& key, const std::string& text) {
    if (ConfigItem* item = QosItem(c, key)) {
      bool changed = false;
      (void)item->InitStr(text, false, &changed);  // a bad text keeps the old value
    }
  };
  d.set_iops_rate = [p](uint32_t iops) {
    ForEachLimiters(p, [iops](MirrorResyncLimiters& l) {
      if (RateLimiterInterface* r = l.iops_limiter()) r->set_rate(iops);
    });
  };
  d.set_bw_rate = [p](int64_t bw) {
    ForEachLimiters(p, [bw](MirrorResyncLimiters& l) {
      if (RateLimiterInterface* r = l.bw_limiter()) r->set_rate(static_cast<double>(bw));
    });
  };
  d.qos_settings = [c](bool* enabled, uint32_t* iops, int64_t* bw) {
    if (c == nullptr) return;
    *enabled = c->enable_resync_qos.Val();
    *iops = c->resync_qos_iops.Val();
    *bw = c->resync_qos_bw.Val();
  };
  // The one word that changes live state: only the mgr (by its registered
  // addresses) or a peer that announced itself as the agent.
  d.may_change_qos = [from_mgr = p.from_mgr](const NetMessage::RespCtx& ctx) {
    if (from_mgr && from_mgr(ctx)) return true;
    Socket* s = SocketResponseSink::SocketOf(ctx.sock);
    return s != nullptr && s->peer_node_type == NODETYPE_Agent;
  };
  d.socket_conn = [servers = p.servers_of_type](int type, uint32_t id, bool detail, bool idle) {
    NodeStoreServers* s = servers ? servers(static_cast<uint32_t>(type)) : nullptr;
    return s != nullptr ? s->SocketConn(id, detail, idle) : std::string();
  };
  d.queue_stats = [queues = p.queues] {
    std::vector<DebugEnv::QueueStats> out;
    ForEachQueue(queues, [&](uint16_t osd, MultiWorkQueue& queue) {
      DebugEnv::QueueStats q;
      q.osd = osd;
      queue.ConvertStatsToStr(q.general, q.direct, q.busy);
      out.push_back(std::move(q));
    });
    return out;
  };
  d.session_ids = [sessions] {
    std::vector<uint32_t> ids;
    if (sessions != nullptr) sessions->GetAllSessionID(&ids);
    return ids;
  };
  d.session_open_files = [sessions](uint32_t id, int* budget) { return SessionOpenFiles(sessions, id, budget); };
  d.osd_ids = [store] { return LocalOsds(store); };
  d.is_local_osd = [store](uint16_t osd) {
    std::string path;
    return store != nullptr && store->GetPath(osd, &path);
  };
  d.project_used = [store](uint16_t osd, uint64_t project, std::list<ProjectQuotaDataUsed>* out) {
    if (store == nullptr) return false;
    auto device_of = [store](uint16_t o) { return store->GetQuotaBlockDevice(o); };
    return ProjectQuotaTk::ListProjectQuotaInfo(device_of, osd, {project}, *out, 1);
  };
  d.exceeded = [exceeded = p.exceeded] { return exceeded; };
  d.used_quota = [store](std::optional<uint16_t> osd, uint32_t first, uint32_t last, int32_t type,
                         std::list<QuotaData>* out) { return UsedQuota(store, osd, first, last, type, out); };
  d.used_quota_max_ids = [c]() -> uint32_t { return c != nullptr ? c->quota_query_max_ids.Val() : 65536; };
  return d;
}
