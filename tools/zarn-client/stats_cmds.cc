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

struct Flags {
  bool by_user = false, cidrs = false, keys = false, all = false;
  std::string cursor;
  uint64_t since = 0;
  bool has_cidr_list = false;
  std::string cidr_list;
  std::vector<std::string> rest;
};

bool ParseFlags(const std::vector<std::string>& words, Flags* f) {
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= words.size()) return false;
      *out = words[++i];
      return true;
    };
    std::string v;
    if (w == "--by-user") {
      f->by_user = true;
    } else if (w == "--cidrs" && words[0] == "clientstats") {
      f->cidrs = true;
    } else if (w == "--cidrs") {
      if (!value(&f->cidr_list)) return false;
      f->has_cidr_list = true;
    } else if (w == "--keys") {
      f->keys = true;
    } else if (w == "--all") {
      f->all = true;
    } else if (w == "--cursor") {
      if (!value(&f->cursor)) return false;
    } else if (w == "--since") {
      if (!value(&v)) return false;
      f->since = strtoull(v.c_str(), nullptr, 10);
    } else {
      f->rest.push_back(w);
    }
  }
  return true;
}

void PrintStats(const HighResolutionStats& s) {
  printf("time=%" PRIu64 " busy=%u queued=%u written=%" PRIu64 " read=%" PRIu64 " sent=%" PRIu64
         " received=%" PRIu64 " reqs=%u\n",
         s.reserved, s.busy_workers, s.pending_works, s.bytes_written, s.bytes_read, s.net_bytes_sent,
         s.net_bytes_received, s.work_reqs);
}

int ClientStats(StandardSocket& s, int timeout_ms, const Flags& f) {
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

int HighRes(StandardSocket& s, int timeout_ms, const Flags& f) {
  GetHighResStatsMsg req;
  req.since = f.since;
  if (f.has_cidr_list) {
    req.header.featureFlags = 0x1;
    req.cidrs = f.cidr_list;
  }
  GetHighResStatsRespMsg a;
  if (int rc = Exchange(s, timeout_ms, req, &a); rc != 0) return rc;
  if (a.header.featureFlags & 0x4) printf("status=%d\n", a.status);
  const size_t groups = (a.header.featureFlags & 0x1) ? GetHighResStatsRespMsg::kGroups : 1;
  for (size_t g = 0; g < groups; ++g) {
    printf("group=%zu samples=%zu\n", g, a.lists[g].size());
    for (const HighResolutionStats& e : a.lists[g]) PrintStats(e);
  }
  return 0;
}

int OssData(StandardSocket& s, int timeout_ms, const Flags& f) {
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
  for (size_t i = 1; i < words.size(); ++i) {
    if (i > 1) text += ' ';
    text += words[i];
  }
  DebugMsg req(text);
  DebugRespMsg a;
  if (int rc = Exchange(s, timeout_ms, req, &a); rc != 0) return rc;
  fwrite(a.Text().data(), 1, a.Text().size(), stdout);
  printf("\n");
  return 0;
}

}  // namespace

bool IsStatsCommand(const std::string& w) {
  return w == "debug" || w == "clientstats" || w == "highres" || w == "ossdata" || w == "nodeinfo";
}

int RunStatsCommand(ClientConnOptions conn, int timeout_ms, const std::vector<std::string>& words) {
  if (words.empty() || !IsStatsCommand(words[0])) return 2;
  Flags f;
  if (words[0] != "debug" && !ParseFlags(words, &f)) {
    fprintf(stderr, "%s: option without its value\n", words[0].c_str());
    return 2;
  }
  if (words[0] == "nodeinfo" && !conn.has_peer) {
    conn.has_peer = true;
    conn.peer_type = 5;
  }
  try {
    std::unique_ptr<StandardSocket> sock = OpenChannel(conn, false);
    if (words[0] == "debug") return Debug(*sock, timeout_ms, words);
    if (words[0] == "clientstats") return ClientStats(*sock, timeout_ms, f);
    if (words[0] == "highres") return HighRes(*sock, timeout_ms, f);
    if (words[0] == "ossdata") return OssData(*sock, timeout_ms, f);
    return NodeInfo(*sock, timeout_ms);
  } catch (const SocketException& e) {
    printf("no answer\n");
    fprintf(stderr, "%s: %s\n", e.name().c_str(), e.what());
    return 3;
  }
}
