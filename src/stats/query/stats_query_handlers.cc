#include "stats/query/stats_query_handlers.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "common/string_tk.h"
#include "common/zarn_err.h"
#include "net/message/net_message_factory.h"
#include "net/server/socket_response_sink.h"
#include "stats/query/stats_query_env.h"
#include "stats/storage_node_op_stats.h"

namespace {

void Count(const NetMessage& req, const NetMessage::RespCtx& ctx, StorageOpCounterTypes kind) {
  const StatsQueryEnv* env = GetStatsQueryEnv();
  if (env == nullptr || env->op_stats == nullptr) return;
  env->op_stats->updateNodeOp(SocketResponseSink::SocketOf(ctx.sock), kind, req.header.aux32, 0);
}

std::vector<StatsCollector::History> Gather(const StatsQueryEnv* env, uint64_t since) {
  std::vector<StatsCollector::History> out;
  if (env != nullptr && env->gather) env->gather(since, out);
  return out;
}

// Whether the whole message fits the worker's send buffer.
bool Fits(const NetMessage& m, uint32_t buf_size) { return m.MeasureMessage() <= buf_size; }

// Drops the oldest sample of the longest list; false when all are empty.
bool DropOldest(HighResStatsList* lists, size_t n) {
  HighResStatsList* longest = nullptr;
  for (size_t i = 0; i < n; ++i)
    if (!lists[i].empty() && (longest == nullptr || lists[i].size() > longest->size())) longest = &lists[i];
  if (longest == nullptr) return false;
  longest->pop_back();
  return true;
}

}  // namespace

const StatsQueryEnv* GetStatsQueryEnv() {
  return ProcessRegistry::Get().stats_query.load(std::memory_order_acquire);
}

void GetClientStatsMsgEx::TrimToFit(GetClientStatsRespMsg& a, bool by_user, uint32_t buf_size) {
  const uint64_t size = a.MeasureMessage();
  if (size <= buf_size || a.values.size() < 8) return;
  const size_t per_row = static_cast<size_t>(a.values[0]);
  const uint16_t f = a.header.featureFlags;
  auto one = [&](size_t i) {
    uint64_t n = 8ull * per_row + a.ips[i].size() + 1;
    if ((f & 0x2) && i < a.cidrs.size()) n += a.cidrs[i].size() + 1;
    if ((f & 0x4) && i < a.keys.size()) n += a.keys[i].size() + 1;
    return n;
  };
  // Cut whole rows (a user's rows go together) from the end until the rest
  // fits.
  uint64_t removed = 0;
  size_t keep = a.ips.size();
  while (keep > 0 && size - removed > buf_size) {
    size_t cut = keep - 1;
    removed += one(cut);
    while (by_user && cut > 0 && a.ips[cut - 1] == a.ips[keep - 1]) removed += one(--cut);
    keep = cut;
  }
  a.values.resize(8 + keep * per_row);
  a.ips.resize(keep);
  if (a.cidrs.size() > keep) a.cidrs.resize(keep);
  if (a.keys.size() > keep) a.keys.resize(keep);
  a.values[1] = 1;
}

bool GetClientStatsMsgEx::Process(RespCtx& ctx) {
  ZLOG_DBG(LogTopic::General, "Received a get client stats msg. from={}", ctx.peer_name());
  const StatsQueryEnv* env = GetStatsQueryEnv();
  const uint16_t f = header.featureFlags;
  GetClientStatsRespMsg a;
  a.header.featureFlags = static_cast<uint16_t>(0x1 | (f & (kCidrs | kKeys)));
  std::vector<std::string> cidrs, keys;
  if (env != nullptr && env->op_stats != nullptr) {
    const uint64_t limit = env->payload_limit ? env->payload_limit() : 0;
    env->op_stats->MapToUInt64Vec(cursor, limit, (f & kByUser) != 0, &a.values, &a.ips, &cidrs, &keys);
  }
  if (f & kCidrs) a.cidrs = std::move(cidrs);
  if (f & kKeys) a.keys = std::move(keys);
  if (ctx.send_buf_size > 0) TrimToFit(a, (f & kByUser) != 0, ctx.send_buf_size);
  ctx.SendResponse(a);
  return true;
}

std::set<int> GetHighResStatsMsgEx::SelectedIds(const std::set<std::string>& names) {
  std::set<int> ids;
  const StatsQueryEnv* env = GetStatsQueryEnv();
  for (const std::string& n : names) ids.insert(env != nullptr && env->cidr_to_id ? env->cidr_to_id(n) : -1);
  return ids;
}

HighResStatsList GetHighResStatsMsgEx::SumSamples(const StatsCollector::History& samples,
                                                  const std::set<int>& ids, bool all) {
  HighResStatsList out;
  for (const HighResolutionCidrStatsMap& s : samples) {
    HighResolutionStats e;
    e.reserved = s.time_ms;
    for (const auto& [id, v] : s.raw_vals) {
      if (!all && ids.count(id) == 0) continue;
      e.busy_workers += v.busy_workers;
      e.pending_works += v.pending_works;
      e.AddTraffic(v);
    }
    out.push_back(e);
  }
  return out;
}

bool GetHighResStatsMsgEx::Process(RespCtx& ctx) {
  const StatsQueryEnv* env = GetStatsQueryEnv();
  const bool named = (header.featureFlags & 0x1) != 0;
  int32_t status = 0;
  std::set<std::string> names;
  if (named) {
    names = GetcidrStrSet();
    for (const std::string& n : names) {
      if (env == nullptr || !env->check_cidr || !env->check_cidr(n)) {
        ZLOG_LIMITED(LogTopic::General, LogWarn, "Cidr={} is invalid", n);
        status = ZarnErr_InvalidArgument;
        break;
      }
    }
  }
  GetHighResStatsRespMsg a;
  a.header.featureFlags = static_cast<uint16_t>(0x1 | (named ? 0x4 : 0));
  a.status = status;
  std::vector<StatsCollector::History> got = Gather(env, since);
  if (got.size() != GetHighResStatsRespMsg::kGroups) {
    ZLOG_WARN(LogTopic::General, "Unexpect stats size expect={} actual={}", GetHighResStatsRespMsg::kGroups,
              got.size());
    for (size_t g = 0; g < GetHighResStatsRespMsg::kGroups; ++g) a.lists[g].assign(1, HighResolutionStats{});
  } else {
    const std::set<int> ids = SelectedIds(names);
    for (size_t g = 0; g < GetHighResStatsRespMsg::kGroups; ++g)
      a.lists[g] = SumSamples(got[g], ids, names.empty());
  }
  // The newest samples that fit, should the buffer be small.
  while (ctx.send_buf_size > 0 && !Fits(a, ctx.send_buf_size) &&
         DropOldest(a.lists, GetHighResStatsRespMsg::kGroups)) {
  }
  ctx.SendResponse(a);
  return true;
}

bool RequestOssDataMsgEx::Process(RespCtx& ctx) {
  const StatsQueryEnv* env = GetStatsQueryEnv();
  RequestOssDataRespMsg a;
  a.header.featureFlags = 0x1;
  std::list<OssDataOsdInfo> infos;
  HighResStatsList stats;
  if (env != nullptr) {
    if (env->node_name) a.node_name = env->node_name();
    if (env->node_id) a.node_num_id = env->node_id();
    if (env->osd_infos) infos = env->osd_infos();
    for (const OssDataOsdInfo& o : infos) {
      a.total_space += o.total_space;
      a.free_space += o.free_space;
    }
    if (env->session_count) a.session_count = env->session_count();
    if (env->local_nics) a.nics = env->local_nics();
  }
  const std::set<std::string> names = GetcidrStrSet();
  std::vector<StatsCollector::History> got = Gather(env, since);
  if (got.size() != GetHighResStatsRespMsg::kGroups) {
    ZLOG_WARN(LogTopic::General, "Unexpect stats size expect={} actual={}", GetHighResStatsRespMsg::kGroups,
              got.size());
    stats.assign(1, HighResolutionStats{});
  } else {
    stats = GetHighResStatsMsgEx::SumSamples(got[0], GetHighResStatsMsgEx::SelectedIds(names), names.empty());
  }
  if (env != nullptr && env->queue_totals) env->queue_totals(&a.general_works, &a.direct_works);
  a.stats_ref = &stats;
  a.osd_infos_ref = &infos;
  while (ctx.send_buf_size > 0 && !Fits(a, ctx.send_buf_size) && !stats.empty()) stats.pop_back();
  ctx.SendResponse(a);
  Count(*this, ctx, StorageOpCounter_OsdInfo);
  return true;
}

namespace {

// The text after the line's first ':' (the whole line without one).
std::string AfterColon(const std::string& line) {
  const size_t c = line.find(':');
  return c == std::string::npos ? line : line.substr(c + 1);
}

// KiB in an i32: a host with more than 2^31 - 1 KiB reads as that much
// rather than as a wrapped, perhaps negative, figure.
int SaturatedKiB(const std::string& text) {
  const int64_t v = StringTk::StrToInt64(text);
  return static_cast<int>(std::clamp<int64_t>(v, 0, INT32_MAX));
}

}  // namespace

void GetNodeInfoMsgEx::getCPUInfo(const std::string& root, std::string* model, int* mhz, int* count) {
  model->clear();
  *mhz = 0;
  *count = 0;
  std::ifstream in(root + "/proc/cpuinfo");
  if (!in.is_open()) return;
  std::string line;
  while (in.good() && std::getline(in, line)) {
    if (line.find("model name") != std::string::npos) *model = StringTk::trim(AfterColon(line));
    if (line.find("cpu MHz") != std::string::npos) *mhz = StringTk::StrToInt(AfterColon(line));
    if (line.find("processor") != std::string::npos) ++*count;
  }
}

void GetNodeInfoMsgEx::getMemInfo(const std::string& root, int* total, int* free) {
  *total = 0;
  *free = 0;
  std::ifstream in(root + "/proc/meminfo");
  if (!in.is_open()) return;
  std::string line;
  while (in.good() && std::getline(in, line)) {
    if (line.find("MemTotal") != std::string::npos) *total = SaturatedKiB(AfterColon(line));
    if (line.find("MemFree") != std::string::npos) *free = SaturatedKiB(AfterColon(line));
  }
}

bool GetNodeInfoMsgEx::Process(RespCtx& ctx) {
  ZLOG_DBG(LogTopic::General, "Received a get node info msg. from={}", ctx.peer_name());
  const StatsQueryEnv* env = GetStatsQueryEnv();
  const std::string root = env != nullptr ? env->host_root : std::string();
  GetNodeInfoRespMsg a;
  getCPUInfo(root, &a.cpu_model, &a.cpu_mhz, &a.cpu_count);
  getMemInfo(root, &a.mem_total, &a.mem_free);
  if (env != nullptr) {
    if (env->log_file) a.log_path = env->log_file();
    if (env->node_name) a.node_name = env->node_name();
    if (env->node_id) a.node_num_id = env->node_id();
  }
  ctx.SendResponse(a);
  ZLOG_CTX(LogTopic::General, "Sent a msg to agent. msg_type={}", a.opcode());
  Count(*this, ctx, StorageOpCounter_NodeInfo);
  return true;
}

void RegisterStatsQueryHandlers(NetMessageFactory& f) {
  f.RegisterResponse(GetClientStatsRespMsg::kOpcode, &MakeNetMessage<GetClientStatsRespMsg>);
  f.RegisterResponse(GetHighResStatsRespMsg::kOpcode, &MakeNetMessage<GetHighResStatsRespMsg>);
  f.RegisterResponse(RequestOssDataRespMsg::kOpcode, &MakeNetMessage<RequestOssDataRespMsg>);
  f.RegisterResponse(GetNodeInfoRespMsg::kOpcode, &MakeNetMessage<GetNodeInfoRespMsg>);
  f.RegisterRequest(GetClientStatsMsg::kOpcode, &MakeNetMessage<GetClientStatsMsgEx>);
  f.RegisterRequest(GetHighResStatsMsg::kOpcode, &MakeNetMessage<GetHighResStatsMsgEx>);
  f.RegisterRequest(RequestOssDataMsg::kOpcode, &MakeNetMessage<RequestOssDataMsgEx>);
  f.RegisterRequest(GetNodeInfoMsg::kOpcode, &MakeNetMessage<GetNodeInfoMsgEx>);
}
