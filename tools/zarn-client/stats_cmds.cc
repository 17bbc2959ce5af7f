#include "tools/zarn-client/stats_cmds.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "net/message/net_message_header.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/sock/standard_socket.h"
#include "stats/stats_msgs.h"
#include "stats/storage_node_op_stats.h"
#include "tools/common/tool_cli.h"

namespace {

// Sends `req` and decodes the answer into `answer`; 0, 1 (undecodable or
// another opcode) or 3 (nothing came).
int Exchange(StandardSocket& s, int timeout_ms, const NetMessage& req, NetMessage* answer) {
  SendMsg(s, req);
  // Kept past the call: a decoded text points into it.
  static std::string wire;
  wire = RecvWholeMessage(s, timeout_ms);
  NetMessageHeader h;
  if (wire.size() < NetMessageHeader::kLength || !NetMessageHeader::Parse(wire.data(), wire.size(), &h)) {
    printf("no answer\n");
    return 3;
  }
  answer->header = h;
  if (h.opcode != answer->opcode() ||
      !answer->DecodePayload(wire.data() + NetMessageHeader::kLength, wire.size() - NetMessageHeader::kLength)) {
    printf("undecodable answer op=%u (%s)\n", h.opcode, OpCodes::ToStr(h.opcode).c_str());
    return 1;
  }
  return 0;
}

void PrintStats(const HighResolutionStats& s) {
  printf("time=%" PRIu64 " busy=%u queued=%u written=%" PRIu64 " read=%" PRIu64 " sent=%" PRIu64
         " received=%" PRIu64 " reqs=%u\n",
         s.reserved, s.busy_workers, s.pending_works, s.bytes_written, s.bytes_read, s.net_bytes_sent,
         s.net_bytes_received, s.work_reqs);
}

int ClientStats(StandardSocket& s, int timeout_ms, const StatsFlags& f) {
  std::string cursor = f.cursor;
  int pages = 0;
  for (;;) {
    GetClientStatsMsg req;
    req.cursor = cursor;
    req.header.featureFlags =
        static_cast<uint16_t>((f.by_user ? 0x1 : 0) | (f.cidrs ? 0x2 : 0) | (f.keys || f.all ? 0x4 : 0));
    GetClientStatsRespMsg a;
    if (int rc = Exchange(s, timeout_ms, req, &a); rc != 0) return rc;
    ++pages;
    const uint64_t per_row = a.values.empty() ? 0 : a.values[0];
    const uint64_t more = a.values.size() > 1 ? a.values[1] : 0;
    printf("more=%" PRIu64 " rows=%zu features=0x%x\n", more, a.ips.size(), a.header.featureFlags);
    for (size_t r = 0; r < a.ips.size(); ++r) {
      printf("key=%s ips=%s cidr=%s", r < a.keys.size() ? a.keys[r].c_str() : "", a.ips[r].c_str(),
             r < a.cidrs.size() ? a.cidrs[r].c_str() : "");
      for (uint64_t k = 0; k < per_row; ++k) {
        const size_t at = 8 + r * per_row + k;
        if (at < a.values.size())
          printf(" %s=%" PRIu64, StorageOpCounterTypeToStr(static_cast<uint32_t>(k)).c_str(), a.values[at]);
      }
      printf("\n");
    }
    if (!f.all || more == 0 || a.ips.empty()) break;
    cursor = f.by_user ? a.ips.back() : a.keys.back();
  }
  if (f.all) printf("pages=%d\n", pages);
  return 0;
}

int HighRes(StandardSocket& s, int timeout_ms, const StatsFlags& f) {
  GetHighResStatsMsg req;
  req.since = f.since;
  if (f.has_cidr_list) {
    req.header.featureFlags = 0x1;
    req.cidrs = f.cidr_list;
  }
  GetHighResStatsRespMsg a;
  if (int rc = Exchange(s, timeout_ms, req, &a); rc != 0) return rc;
  if (a.header.featureFlags & 0x4) printf("status=%s\n", toolcli::ResultText(a.status).c_str());
  const size_t groups = (a.header.featureFlags & 0x1) ? GetHighResStatsRespMsg::kGroups : 1;
  for (size_t g = 0; g < groups; ++g) {
    printf("group=%zu samples=%zu\n", g, a.lists[g].size());
    for (const HighResolutionStats& e : a.lists[g]) PrintStats(e);
  }
  return 0;
}

int OssData(StandardSocket& s, int timeout_ms, const StatsFlags& f) {
  RequestOssDataMsg req;
  req.since = f.since;
  if (f.has_cidr_list) {
    req.header.featureFlags = 0x1;
    req.cidrs = f.cidr_list;
  }
  RequestOssDataRespMsg a;
  if (int rc = Exchange(s, timeout_ms, req, &a); rc != 0) return rc;
  printf("node=%s id=%u features=0x%x\n", a.node_name.c_str(), a.node_num_id, a.header.featureFlags);
  for (const NicAddress& n : a.nics) printf("nic=%s type=%d\n", n.name.c_str(), static_cast<int>(n.nic_type));
  printf("general_works=%u direct_works=%u\n", a.general_works, a.direct_works);
  printf("total_space=%" PRIu64 " free_space=%" PRIu64 "\n", a.total_space, a.free_space);
  printf("sessions=%u\n", a.session_count);
  for (const OssDataOsdInfo& o : a.own.osd_infos)
    printf("osd=%u path=%s total=%" PRIu64 " free=%" PRIu64 " inodes=%" PRIu64 " free_inodes=%" PRIu64
           " state=%u\n",
           o.osd_id, o.path.c_str(), o.total_space, o.free_space, o.total_inodes, o.free_inodes, o.state);
  printf("samples=%zu\n", a.own.stats.size());
  for (const HighResolutionStats& e : a.own.stats) PrintStats(e);
  return 0;
}

int NodeInfo(StandardSocket& s, int timeout_ms) {
  GetNodeInfoMsg req;
  GetNodeInfoRespMsg a;
  if (int rc = Exchange(s, timeout_ms, req, &a); rc != 0) return rc;
  printf("node=%s id=%u\ncpu_model=%s\ncpu_count=%d cpu_mhz=%d\nmem_total=%d mem_free=%d\nlog_path=%s\n",
         a.node_name.c_str(), a.node_num_id, a.cpu_model.c_str(), a.cpu_count, a.cpu_mhz, a.mem_total, a.mem_free,
         a.log_path.c_str());
  return 0;
}

int Debug(StandardSocket& s, int timeout_ms, const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ' ';
    text += words[i];
  }
  DebugMsg req(text);
  DebugRespMsg a;
  if (int rc = Exchange(s, timeout_ms, req, &a); rc != 0) return rc;
  fwrite(a.Text().data(), 1, a.Text().size(), stdout);
  printf("\n");
  return DebugAnswerFailed(std::string(a.Text())) ? 1 : 0;
}

}  // namespace

void AddStatsCommands(CLI::App& app, StatsFlags* f) {
  CLI::App* debug = app.add_subcommand("debug", "a debug console command; prints its answer");
  debug->add_option("WORDS", f->words, "the command and its arguments")->required();
  CLI::App* cs = app.add_subcommand("clientstats", "the client statistics, a row per client");
  cs->add_flag("--by-user", f->by_user, "rows per user (feature 0x1)");
  cs->add_flag("--cidrs", f->cidrs, "rows per network (0x2)");
  cs->add_flag("--keys", f->keys, "with the row keys (0x4)");
  cs->add_flag("--all", f->all, "page with the cursor to the last row");
  cs->add_option("--cursor", f->cursor, "start after this row key");
  for (const char* name : {"highres", "ossdata"}) {
    CLI::App* sub = app.add_subcommand(name, std::string(name) == "highres"
                                                 ? "the high-resolution samples"
                                                 : "the node, NIC, work, space, session and osd figures");
    toolcli::AddInt(*sub, "--since", &f->since, "samples after this time (ms)");
    sub->add_option_function<std::string>(
           "--cidrs",
           [f](const std::string& v) {
             f->cidr_list = v;
             f->has_cidr_list = true;
           },
           "the networks asked about, a,b,...")
        ->type_name("LIST");
  }
  app.add_subcommand("nodeinfo", "the node's description (sent as an agent unless --peer says otherwise)");
}

bool IsStatsCommand(const std::string& w) {
  return w == "debug" || w == "clientstats" || w == "highres" || w == "ossdata" || w == "nodeinfo";
}

bool DebugAnswerFailed(const std::string& text) {
  return text == "Unknown/invalid operation" || text.rfind("Failed:", 0) == 0 ||
         text.rfind("Invalid or missing", 0) == 0;
}

int RunStatsCommand(ClientConnOptions conn, int timeout_ms, const std::string& command, const StatsFlags& f) {
  if (command == "nodeinfo" && !conn.has_peer) {
    conn.has_peer = true;
    conn.peer_type = 5;
  }
  try {
    std::unique_ptr<StandardSocket> sock = OpenChannel(conn, false);
    if (command == "debug") return Debug(*sock, timeout_ms, f.words);
    if (command == "clientstats") return ClientStats(*sock, timeout_ms, f);
    if (command == "highres") return HighRes(*sock, timeout_ms, f);
    if (command == "ossdata") return OssData(*sock, timeout_ms, f);
    return NodeInfo(*sock, timeout_ms);
  } catch (const SocketException& e) {
    printf("no answer\n");
    fprintf(stderr, "%s: %s\n", e.name().c_str(), e.what());
    return 3;
  }
}
