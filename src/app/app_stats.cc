#include "app/app_stats.h"

#include <memory>

#include "app/app.h"
#include "app/version.h"
#include "common/process_registry.h"
#include "net/server/ack_msg_ex.h"
#include "stats/query/live_stats_env.h"

namespace {

struct Installed {
  App* app = nullptr;
  StatsQueryEnv query;
  DebugEnv debug;
  std::unique_ptr<AckCountHook> ack_counter;
};
std::unique_ptr<Installed> g_installed;

LiveStatsParts PartsOf(App* a) {
  LiveStatsParts p;
  p.osd_store = a->osd_store();
  p.config = a->common_config();
  p.op_stats = a->op_stats();
  p.sessions = a->session_store();
  p.chunk_locks = a->chunk_lock_store();
  p.exceeded = a->exceeded_quota();
  p.queues = &a->osd_work_queues();
  p.collector = [a] { return a->stats_collector(); };
  p.mirror_resyncer = [a] { return a->mirror_resyncer(); };
  p.ec_resyncer = [a] { return a->ec_resyncer(); };
  p.from_cluster_node = [a](const NetMessage::RespCtx& ctx) { return a->IsFromClusterNode(ctx); };
  p.from_mgr = [a](const NetMessage::RespCtx& ctx) { return a->IsFromMgr(ctx); };
  p.servers_of_type = [a](uint32_t type) { return a->getAbstractNodeMapFromType(type); };
  p.check_cidr = [a](const std::string& n) { return a->CheckCidr(n); };
  p.cidr_to_id = [a](const std::string& n) { return a->CidrToId(n); };
  p.node_name = [a] { return a->node_name(); };
  p.node_id = [a] { return a->node_id(); };
  p.local_nics = [a] { return a->local_nic_list(); };
  p.host_root = a->host().root;
  p.version = VersionText();
  return p;
}

}  // namespace

void InstallStatsHandlers(App& app) {
  auto inst = std::make_unique<Installed>();
  inst->app = &app;
  const LiveStatsParts parts = PartsOf(&app);
  inst->query = MakeLiveStatsQueryEnv(parts);
  inst->debug = MakeLiveDebugEnv(parts);
  inst->ack_counter = MakeAckCounter(parts.op_stats);
  ProcessRegistry::Get().stats_query.store(&inst->query, std::memory_order_release);
  ProcessRegistry::Get().debug.store(&inst->debug, std::memory_order_release);
  SetAckCountHook(inst->ack_counter.get());
  g_installed = std::move(inst);
}

// The environments stay allocated until the next installation: a handler
// that loaded one just before the slot was emptied may still read it.
void UninstallStatsHandlers(App& app) {
  if (!g_installed || g_installed->app != &app) return;
  ClearAckCountHook(g_installed->ack_counter.get());
  ProcessRegistry::Withdraw(ProcessRegistry::Get().stats_query, &g_installed->query);
  ProcessRegistry::Withdraw(ProcessRegistry::Get().debug, &g_installed->debug);
}
