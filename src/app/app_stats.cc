#include "app/app_stats.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "app/app.h"
#include "app/version.h"
#include "common/config/config.h"
#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "common/process_registry.h"
#include "net/server/ack_msg_ex.h"
#include "net/server/socket_response_sink.h"
#include "net/sock/socket.h"
#include "nodes/node_store_servers.h"
#include "quota/exceeded_quota_per_osd.h"
#include "quota/quota_tk.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/mirror/mirror_resyncer.h"
#include "stats/query/debug_msg_ex.h"
#include "stats/query/stats_query_env.h"
#include "stats/storage_node_op_stats.h"
#include "stats/storage_stats_collector.h"
#include "storage/chunk/chunk_lock_store.h"
#include "storage/chunk/project_quota_tk.h"
#include "storage/chunk/session_store.h"
#include "storage/osd/osd_store.h"

namespace {

struct Installed {
  App* app = nullptr;
  StatsQueryEnv query;
  DebugEnv debug;
};
std::unique_ptr<Installed> g_installed;

std::list<uint16_t> LocalOsds(App* a) {
  std::list<uint16_t> ids;
  if (OsdStore* s = a->osd_store()) s->getAllOsdIDs(&ids);
  ids.sort();
  return ids;
}

// The limiters of both resync managers, each taken from its manager.
void ForEachLimiters(App* a, const std::function<void(MirrorResyncLimiters&)>& fn) {
  if (MirrorResyncer* m = a->mirror_resyncer()) fn(m->limiters());
  if (ECResyncer* e = a->ec_resyncer()) fn(e->limiters());
}

ConfigItem* QosItem(App* a, const std::string& key) {
  Config* c = a->common_config();
  if (c == nullptr) return nullptr;
  if (key == "enable_resync_qos") return &c->enable_resync_qos;
  if (key == "resync_qos_iops") return &c->resync_qos_iops;
  if (key == "resync_qos_bw") return &c->resync_qos_bw;
  return nullptr;
}

void FillQuery(App* a, StatsQueryEnv& q) {
  q.op_stats = a->op_stats();
  q.gather = [a](uint64_t since, std::vector<StatsCollector::History>& out) {
    if (StorageStatsCollector* c = a->stats_collector()) c->GatherStatsSince(since, out);
  };
  q.payload_limit = [a]() -> uint64_t {
    Config* c = a->common_config();
    return c != nullptr ? c->clientstats_payload_limit.Val() : 0;
  };
  q.check_cidr = [a](const std::string& n) { return a->CheckCidr(n); };
  q.cidr_to_id = [a](const std::string& n) { return a->CidrToId(n); };
  q.node_name = [a] { return a->node_name(); };
  q.node_id = [a] { return a->node_id(); };
  q.local_nics = [a] { return a->local_nic_list(); };
  q.osd_infos = [a] {
    std::list<OssDataOsdInfo> out;
    OsdStore* s = a->osd_store();
    if (s == nullptr) return out;
    std::list<OsdInfo> infos;
    s->generateOsdInfoList(LocalOsds(a), infos);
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
  };
  q.session_count = [a]() -> uint32_t {
    SessionStore* s = a->session_store();
    return s != nullptr ? static_cast<uint32_t>(s->GetSize()) : 0;
  };
  q.queue_totals = [a](uint32_t* general, uint32_t* direct) {
    for (const auto& [index, map] : a->osd_work_queues()) {
      for (const auto& [osd, queue] : map) {
        if (!queue) continue;
        uint64_t g = 0, d = 0;
        queue->ContainerSizes(&g, &d);
        *general += static_cast<uint32_t>(g);
        *direct += static_cast<uint32_t>(d);
      }
    }
  };
  q.log_file = [a]() -> std::string {
    Config* c = a->common_config();
    return c != nullptr ? c->log_file.Val() : std::string();
  };
  q.host_root = a->host().root;
}

void FillDebug(App* a, DebugEnv& d) {
  // The console shows what no other request shows: only to nodes of the
  // cluster.
  d.may_ask = [a](const NetMessage::RespCtx& ctx) { return a->IsFromClusterNode(ctx); };
  d.version = [] { return std::string(VersionText()); };
  d.chunk_locks = [a](uint16_t osd, std::set<std::string>* locked) {
    ChunkLockStore* s = a->chunk_lock_store();
    ChunkLockStoreContents* c = s != nullptr ? s->peekOsdLockStore(osd) : nullptr;
    if (c == nullptr) return false;
    std::lock_guard lk(c->mutex);
    *locked = c->locked_chunks;
    return true;
  };
  d.has_mirror_resyncer = [a] { return a->mirror_resyncer() != nullptr; };
  d.resync_queues = [a](uint16_t osd) -> std::optional<std::pair<uint32_t, uint32_t>> {
    MirrorResyncer* m = a->mirror_resyncer();
    uint32_t files = 0, dirs = 0;
    if (m == nullptr || !m->QueueLengths(osd, &files, &dirs)) return std::nullopt;
    return std::make_pair(files, dirs);
  };
  d.setting_ok = [a](const std::string& key, const std::string& text) {
    ConfigItem* item = QosItem(a, key);
    std::string t = text;
    return item != nullptr && item->FormatCheck(t);
  };
  d.set_setting = [a](const std::string& key, const std::string& text) {
    if (ConfigItem* item = QosItem(a, key)) {
      bool changed = false;
      (void)item->InitStr(text, false, &changed);
    }
  };
  d.set_iops_rate = [a](uint32_t iops) {
    ForEachLimiters(a, [iops](MirrorResyncLimiters& l) {
      if (RateLimiterInterface* r = l.iops_limiter()) r->set_rate(iops);
    });
  };
  d.set_bw_rate = [a](int64_t bw) {
    ForEachLimiters(a, [bw](MirrorResyncLimiters& l) {
      if (RateLimiterInterface* r = l.bw_limiter()) r->set_rate(static_cast<double>(bw));
    });
  };
  d.qos_settings = [a](bool* enabled, uint32_t* iops, int64_t* bw) {
    if (Config* c = a->common_config()) {
      *enabled = c->enable_resync_qos.Val();
      *iops = c->resync_qos_iops.Val();
      *bw = c->resync_qos_bw.Val();
    }
  };
  // The one word that changes live state: only the mgr (by its registered
  // addresses) or a peer that announced itself as the agent.
  d.may_change_qos = [a](const NetMessage::RespCtx& ctx) {
    if (a->IsFromMgr(ctx)) return true;
    Socket* s = SocketResponseSink::SocketOf(ctx.sock);
    return s != nullptr && s->peer_node_type == NODETYPE_Agent;
  };
  d.socket_conn = [a](int type, uint32_t id, bool detail, bool idle) {
    NodeStoreServers* s = a->getAbstractNodeMapFromType(static_cast<uint32_t>(type));
    return s != nullptr ? s->SocketConn(id, detail, idle) : std::string();
  };
  d.queue_stats = [a] {
    std::vector<DebugEnv::QueueStats> out;
    for (const auto& [index, map] : a->osd_work_queues()) {
      for (const auto& [osd, queue] : map) {
        if (!queue) continue;
        DebugEnv::QueueStats q;
        q.osd = osd;
        queue->ConvertStatsToStr(q.general, q.direct, q.busy);
        out.push_back(std::move(q));
      }
    }
    return out;
  };
  d.session_ids = [a] {
    std::vector<uint32_t> ids;
    if (SessionStore* s = a->session_store()) s->GetAllSessionID(&ids);
    return ids;
  };
  d.session_open_files = [a](uint32_t id, int* budget) -> std::optional<size_t> {
    SessionStore* s = a->session_store();
    Session* session = s != nullptr ? s->RefSession(id, false) : nullptr;
    if (session == nullptr) return std::nullopt;
    const size_t n = session->files.GetSize();
    if (n != 0 && LogEnabled(LogTopic::General, LogDbg)) session->files.PrintFileMap(*budget);
    s->UnrefSession(session);
    return n;
  };
  d.osd_ids = [a] { return LocalOsds(a); };
  d.is_local_osd = [a](uint16_t osd) {
    std::string path;
    OsdStore* s = a->osd_store();
    return s != nullptr && s->GetPath(osd, &path);
  };
  d.project_used = [a](uint16_t osd, uint64_t project, std::list<ProjectQuotaDataUsed>* out) {
    OsdStore* s = a->osd_store();
    if (s == nullptr) return false;
    auto device_of = [s](uint16_t o) { return s->GetQuotaBlockDevice(o); };
    return ProjectQuotaTk::ListProjectQuotaInfo(device_of, osd, {project}, *out, 1);
  };
  d.exceeded = [a] { return a->exceeded_quota(); };
  d.used_quota = [a](std::optional<uint16_t> osd, uint32_t first, uint32_t last, int32_t type,
                     std::list<QuotaData>* out) {
    OsdStore* s = a->osd_store();
    if (s == nullptr) return false;
    QuotaTk::Devices devices;
    if (!osd) {
      devices = s->QuotaBlockDevices();
    } else if (std::optional<QuotaBlockDevice> dev = s->GetQuotaBlockDevice(*osd)) {
      devices[*osd] = *dev;
    }
    return QuotaTk::requestQuotaForRange(&devices, first, last, type, out);
  };
  d.used_quota_max_ids = [a]() -> uint32_t {
    Config* c = a->common_config();
    return c != nullptr ? c->quota_query_max_ids.Val() : 65536;
  };
}

// The answer of a served acknowledgement counts as "ack".
class AppAckCounter : public AckCountHook {
 public:
  explicit AppAckCounter(App* a) : app_(a) {}
  void CountAck(Socket* conn, uint32_t uid) override {
    if (StorageNodeOpStats* s = app_->op_stats()) s->updateNodeOp(conn, StorageOpCounter_Ack, uid, 0);
  }

 private:
  App* app_;
};
std::unique_ptr<AppAckCounter> g_ack_counter;

}  // namespace

void InstallStatsHandlers(App& app) {
  auto inst = std::make_unique<Installed>();
  inst->app = &app;
  FillQuery(&app, inst->query);
  FillDebug(&app, inst->debug);
  ProcessRegistry::Get().stats_query.store(&inst->query, std::memory_order_release);
  ProcessRegistry::Get().debug.store(&inst->debug, std::memory_order_release);
  g_installed = std::move(inst);
  g_ack_counter = std::make_unique<AppAckCounter>(&app);
  SetAckCountHook(g_ack_counter.get());
}

// The environments stay allocated until the next installation: a handler
// that loaded one just before the slot was emptied may still read it.
void UninstallStatsHandlers(App& app) {
  if (!g_installed || g_installed->app != &app) return;
  if (g_ack_counter) ClearAckCountHook(g_ack_counter.get());
  ProcessRegistry::Withdraw(ProcessRegistry::Get().stats_query, &g_installed->query);
  ProcessRegistry::Withdraw(ProcessRegistry::Get().debug, &g_installed->debug);
}
