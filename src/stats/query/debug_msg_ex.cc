#include "stats/query/debug_msg_ex.h"

#include <atomic>
#include <cctype>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "common/string_tk.h"
#include "common/unit_tools.h"
#include "net/message/catalogue/quota_msgs.h"
#include "net/message/net_message_factory.h"
#include "net/message/plain_resp_msgs.h"
#include "quota/exceeded_quota_per_osd.h"
#include "quota/exceeded_quota_store.h"

namespace {

const char kBadOsd[] = "Invalid or missing osdID";

// An osd this daemon does not serve is named as such, not answered as a
// local osd that holds no locks.
bool ServesOsd(const DebugEnv* env, uint16_t osd) {
  return env == nullptr || !env->is_local_osd || env->is_local_osd(osd);
}

std::string UnknownOsd(uint16_t osd) { return "Unknown osd ID. osd_id=" + std::to_string(osd); }

// The switch words that read as a value: the boolean converter takes every
// other word as false, which would turn the limits off unasked.
bool IsSwitchWord(std::string w) {
  for (char& c : w) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const char* k : {"1", "y", "yes", "on", "true", "0", "n", "no", "off", "false"})
    if (w == k) return true;
  return false;
}

uint16_t OsdWord(DebugWords& w) {
  std::string s;
  w.Next(&s);
  return static_cast<uint16_t>(StringTk::StrToUInt(s) & 0xFFFF);
}

std::string Version(const DebugEnv* env) { return env && env->version ? env->version() : std::string(); }

std::string ChunkLockStoreSize(DebugWords& w, const DebugEnv* env) {
  const uint16_t osd = OsdWord(w);
  if (osd == 0) return kBadOsd;
  if (!ServesOsd(env, osd)) return UnknownOsd(osd);
  std::set<std::string> locked;
  if (env == nullptr || !env->chunk_locks || !env->chunk_locks(osd, &locked)) return "0";
  return StringTk::UIntToStr(static_cast<unsigned>(locked.size()));
}

std::string ChunkLockStoreContents(DebugWords& w, const DebugEnv* env) {
  const uint16_t osd = OsdWord(w);
  if (osd == 0) return kBadOsd;
  if (!ServesOsd(env, osd)) return UnknownOsd(osd);
  std::string max_word;
  w.Next(&max_word);
  const unsigned max = StringTk::StrToUInt(max_word);
  std::set<std::string> locked;
  if (env != nullptr && env->chunk_locks) env->chunk_locks(osd, &locked);
  const size_t n = max > 0 && max <= locked.size() ? max : locked.size();
  std::string out;
  size_t i = 0;
  for (auto it = locked.begin(); it != locked.end() && i < n; ++it, ++i) {
    out += *it;
    out += '\n';
  }
  return out;
}

std::string ResyncQueueLen(DebugWords& w, const DebugEnv* env) {
  const uint16_t osd = OsdWord(w);
  if (osd == 0) return kBadOsd;
  std::string type;
  w.Next(&type);
  std::optional<std::pair<uint32_t, uint32_t>> q;
  if (env != nullptr && env->resync_queues) q = env->resync_queues(osd);
  if (!q) return "0";
  if (type == "files") return StringTk::UIntToStr(q->first);
  if (type == "dirs") return StringTk::UIntToStr(q->second);
  return "Invalid or missing queue type";
}

// Every word is checked before anything changes, so a refusal leaves the
// three settings and the four limiters as they were.
std::string SetResyncQos(DebugWords& w, const DebugEnv* env, const NetMessage::RespCtx* ctx) {
  std::string enable, iops_word, bw_word;
  w.Next(&enable);
  w.Next(&iops_word);
  w.Next(&bw_word);
  if (env == nullptr || !env->has_mirror_resyncer || !env->has_mirror_resyncer()) return "0";
  if (env->may_change_qos && (ctx == nullptr || !env->may_change_qos(*ctx))) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Refused setresyncqos from a peer that is no mgr or agent. from={}",
                 ctx != nullptr ? ctx->peer_name() : std::string());
    return "Failed: Only a mgr or an agent may change the resync qos.";
  }
  auto ok = [&](const char* key, const std::string& text) {
    return !env->setting_ok || env->setting_ok(key, text);
  };
  unsigned iops = 0;
  if (!iops_word.empty()) {
    iops = StringTk::StrToUInt(iops_word);
    if (iops == 0) return "Failed: Qos iops limit must be greater than 0.";
    if (!ok("resync_qos_iops", iops_word)) return "Failed: Invalid qos iops limit.";
  }
  int64_t bw = 0;
  if (!bw_word.empty()) {
    bw = UnitTools::HumanStrToInt64(bw_word);
    if (bw < 1) return "Failed: Qos bandwidth limit must be greater than 0.";
    if (!ok("resync_qos_bw", bw_word)) return "Failed: Invalid qos bandwidth limit.";
  }
  if (!enable.empty() && (!IsSwitchWord(enable) || !ok("enable_resync_qos", enable)))
    return "Failed: Invalid qos enable value.";
  auto set = [&](const char* key, const std::string& text) {
    if (env->set_setting) env->set_setting(key, text);
  };
  if (!enable.empty()) set("enable_resync_qos", enable);
  if (!iops_word.empty()) {
    set("resync_qos_iops", iops_word);
    if (env->set_iops_rate) env->set_iops_rate(iops);
  }
  if (!bw_word.empty()) {
    set("resync_qos_bw", bw_word);
    if (env->set_bw_rate) env->set_bw_rate(bw);
  }
  return "Set Resync Qos Ok.";
}

std::string GetResyncQos(const DebugEnv* env) {
  bool enabled = false;
  uint32_t iops = 0;
  int64_t bw = 0;
  if (env != nullptr && env->qos_settings) env->qos_settings(&enabled, &iops, &bw);
  return std::string("resyncQosEnable: ") + (enabled ? "true" : "false") + "\n" +
         "iopsLimit: " + std::to_string(iops) + "\n" + "bwLimit: " + UnitTools::Int64ToHumanStr(bw) + "\n";
}

std::string SocketConn(DebugWords& w, const DebugEnv* env) {
  std::string type_w, id_w, detail_w, idle_w;
  w.Next(&type_w);
  w.Next(&id_w);
  w.Next(&detail_w);
  w.Next(&idle_w);
  const int type = StringTk::StrToInt(type_w);
  const uint32_t id = StringTk::StrToUInt(id_w);
  const bool detail = StringTk::StrToBool(detail_w);
  const bool idle = StringTk::StrToBool(idle_w);
  if (type != 0 && type != 1 && type != 2 && type != 4) return "Invalid or missing node type";
  if (env == nullptr || !env->socket_conn) return std::string();
  if (type == 0) return env->socket_conn(4, 0, detail, idle) + env->socket_conn(2, 0, detail, idle);
  return env->socket_conn(type, id, detail, idle);
}

std::string MsgQueueStats(const DebugEnv* env) {
  std::string out;
  if (env == nullptr || !env->queue_stats) return out;
  for (const DebugEnv::QueueStats& q : env->queue_stats()) {
    const std::string id = "* [queue id " + std::to_string(q.osd) + "]";
    out += id + " general queue stats: \n" + q.general + "\n";
    out += id + " direct queue stats: \n" + q.direct + "\n";
    out += id + " busy worker stats: \n" + q.busy + "\n";
  }
  return out;
}

std::string ListOpenFiles(const DebugEnv* env) {
  std::vector<uint32_t> ids;
  if (env != nullptr && env->session_ids) ids = env->session_ids();
  std::string out = "Found " + std::to_string(ids.size()) + " sessions.\n\n";
  const int kBudget = 10000;
  int budget = kBudget;
  const bool dbg = LogEnabled(LogTopic::General, LogDbg);
  if (dbg) ZLOG_DBG(LogTopic::General, "---------------listing first {} files---------------", kBudget);
  uint64_t total = 0, checked = 0;
  for (uint32_t id : ids) {
    std::optional<size_t> n;
    if (env->session_open_files) n = env->session_open_files(id, &budget);
    if (!n) continue;
    ++checked;
    if (*n == 0) continue;
    total += *n;
    out += std::to_string(id) + ": " + std::to_string(*n) + "\n";
  }
  if (dbg) ZLOG_DBG(LogTopic::General, "---------------{} records---------------", kBudget - budget);
  out += "\nFinal results: " + std::to_string(total) + " open files in " + std::to_string(checked) +
         " checked sessions";
  return out;
}

std::string DumpUsedData(DebugWords& w, const DebugEnv* env, const std::string& whole) {
  std::string project_w;
  w.Next(&project_w);
  const uint64_t project = StringTk::StrToUInt64(project_w);
  ZLOG_DBG(LogTopic::General, "Send project quota space used. project_id={}", project_w);
  std::string out;
  if (env == nullptr || !env->osd_ids || !env->project_used) return out;
  for (uint16_t osd : env->osd_ids()) {
    std::list<ProjectQuotaDataUsed> recs;
    if (!env->project_used(osd, project, &recs)) return "Failed to get data for " + whole;
    out += "osd <" + std::to_string(osd) + ">\n";
    for (const ProjectQuotaDataUsed& r : recs)
      out +=
          "project id: " + std::to_string(r.project_id) + ", used count: " + std::to_string(r.used_count) + "\n";
  }
  return out;
}

std::string QuotaExceeded(DebugWords& w, const DebugEnv* env) {
  const uint16_t osd = OsdWord(w);
  ExceededQuotaPerOsd* per_osd = env != nullptr && env->exceeded ? env->exceeded() : nullptr;
  if (per_osd == nullptr || !per_osd->QuotaEnforcement())
    return "No quota exceeded IDs on this oss because quota enforcement is disabled.";
  std::shared_ptr<ExceededQuotaStore> store = per_osd->get(osd);
  if (!store) return "Could not access exceeded quota store, unknown osd id.";
  return DebugInfo::processOpQuotaExceeded(w, store.get());
}

// The range is bounded: the command runs on the control queue, which the
// mgr's commands share, so a whole id space must not stall it.
std::string UsedQuota(DebugWords& w, const DebugEnv* env) {
  if (w.AtEnd()) return "Invalid or missing quota data type argument.";
  int32_t type = QuotaDataType_NONE;
  bool each_osd = false, have_range = false;
  uint32_t first = 0, last = 0;
  std::string word;
  while (w.Next(&word)) {
    if (word == "uid") {
      type = QuotaDataType_USER;
    } else if (word == "gid") {
      type = QuotaDataType_GROUP;
    } else if (word == "forEachOsd") {
      each_osd = true;
    } else if (word == "range") {
      std::string a, b;
      w.Next(&a);
      w.Next(&b);
      first = StringTk::StrToUInt(a);
      last = StringTk::StrToUInt(b);
      have_range = true;
    }
  }
  if (type == QuotaDataType_NONE) return "Invalid or missing quota data type argument.";
  if (!have_range) return "Invalid or missing range argument.";
  std::string out;
  const uint32_t max_ids = env != nullptr && env->used_quota_max_ids ? env->used_quota_max_ids() : 65536;
  if (first <= last && max_ids > 0 && static_cast<uint64_t>(last) - first >= max_ids) {
    const uint32_t served = first + (max_ids - 1);
    out += "Capped quota range. asked=" + std::to_string(first) + ".." + std::to_string(last) +
           ", served=" + std::to_string(first) + ".." + std::to_string(served) + "\n";
    last = served;
  }
  if (env == nullptr || !env->used_quota) return out;
  const char* name = type == QuotaDataType_USER ? "user" : "group";
  std::ostringstream text;
  if (!each_osd) {
    std::list<QuotaData> recs;
    env->used_quota(std::nullopt, first, last, type, &recs);
    QuotaData::QuotaDataListToStr(recs, &text);
    return out + text.str();
  }
  std::list<uint16_t> osds = env->osd_ids ? env->osd_ids() : std::list<uint16_t>{};
  text << "Quota data of " << osds.size() << " osds."
       << "\n";
  for (uint16_t osd : osds) {
    std::list<QuotaData> recs;
    env->used_quota(osd, first, last, type, &recs);
    text << recs.size() << " used quota for " << name << " IDs on osd: " << osd << "\n";
    QuotaData::QuotaDataListToStr(recs, &text);
  }
  return out + text.str();
}

}  // namespace

bool DebugWords::Next(std::string* w) {
  w->clear();
  if (!std::getline(in_, *w, ' ')) {
    w->clear();
    return false;
  }
  return true;
}

std::string DebugInfo::processOpQuotaExceeded(DebugWords& w, const ExceededQuotaStore* store) {
  if (store == nullptr) return "Invalid pool or osd ID.";
  int32_t type = QuotaDataType_NONE;
  int32_t limit = 0;
  const char* type_name = "";
  const char* limit_name = "";
  std::string word;
  while (w.Next(&word)) {
    if (word == "uid") {
      type = QuotaDataType_USER;
      type_name = "User";
    } else if (word == "gid") {
      type = QuotaDataType_GROUP;
      type_name = "Group";
    } else if (word == "size") {
      limit = QuotaLimitType_SIZE;
      limit_name = "file size";
    } else if (word == "inode") {
      limit = QuotaLimitType_INODE;
      limit_name = "inode";
    }
  }
  if (type == QuotaDataType_NONE) return "Invalid or missing quota data type argument.";
  if (limit == 0) return "Invalid or missing quota limit type argument.";
  std::list<uint32_t> ids;
  store->GetExceededQuota(&ids, type, limit);
  std::string out = std::string(type_name) + " IDs with exceeded " + limit_name + " quota:" + "\n";
  for (uint32_t id : ids) out += std::to_string(id) + "\n";
  return out;
}

std::string DebugMsgEx::processCommand(const std::string& text, const DebugEnv* env, const RespCtx* ctx) {
  const size_t sp = text.find(' ');
  const std::string word = text.substr(0, sp);
  DebugWords w(sp == std::string::npos ? std::string() : text.substr(sp + 1));
  if (env != nullptr && env->may_ask && (ctx == nullptr || !env->may_ask(*ctx))) {
    ZLOG_LIMITED(LogTopic::General, LogWarn,
                 "Refused debug command from a sender that is no node of the cluster. "
                 "command={} from={}",
                 word, ctx != nullptr ? ctx->peer_name() : std::string());
    return "Failed: Only a node of the cluster may ask.";
  }
  if (word == "version") return Version(env);
  if (word == "chunklockstoresize") return ChunkLockStoreSize(w, env);
  if (word == "chunklockstore") return ChunkLockStoreContents(w, env);
  if (word == "resyncqueuelen") return ResyncQueueLen(w, env);
  if (word == "setresyncqos") return SetResyncQos(w, env, ctx);
  if (word == "getresyncqos") return GetResyncQos(env);
  if (word == "socketconn") return SocketConn(w, env);
  if (word == "msgqueuestats") return MsgQueueStats(env);
  if (word == "listopenfiles") return ListOpenFiles(env);
  if (word == "dumpuseddata") return DumpUsedData(w, env, text);
  if (word == "quotaexceeded") return QuotaExceeded(w, env);
  if (word == "usedquota") return UsedQuota(w, env);
  return "Unknown/invalid operation";
}

bool DebugMsgEx::Process(RespCtx& ctx) {
  const std::string command(Text());
  ZLOG_DBG(LogTopic::General, "Received a dbg msg. from={}, command_string={}", ctx.peer_name(), command);
  std::string out = processCommand(command, ProcessRegistry::Get().debug.load(std::memory_order_acquire), &ctx);
  // The text ends at its first NUL; it is cut to what one message and the
  // worker's send buffer hold (header, length word, NUL, a prefix value).
  if (size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  size_t max = kMaxOutput;
  if (ctx.send_buf_size > 0) {
    const size_t room = ctx.send_buf_size > 49 ? ctx.send_buf_size - 49 : 0;
    if (room < max) max = room;
  }
  if (out.size() > max) out.resize(max);
  DebugRespMsg answer(out);
  ctx.SendResponse(answer);
  return true;
}

void RegisterDebugHandler(NetMessageFactory& f) {
  f.RegisterRequest(DebugMsg::kOpcode, &MakeNetMessage<DebugMsgEx>);
}
