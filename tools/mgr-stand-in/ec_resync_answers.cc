// EC resync's part of the stand-in. Keys:
//   ec_resync_feature_off=ID,ID   the oss node list shows these node ids
//                                 without feature bit 12 (EC start notice
//                                 with parameters); every other oss node
//                                 has it
//   ec_comm_override=M:P:T@PORT   once per new text: sends the EC
//                                 last-contact override (2199, local osd
//                                 M, peer P, time T, no abort) to the
//                                 daemon on TCP PORT and logs
//                                 "ec comm override master=.. peer=..
//                                 time=.. result=.."; text after PORT is
//                                 ignored, so a new suffix sends again
//   ec_resync_stats=M:P@PORT      once per new text: asks for the figures
//                                 of the pair's EC resync (2201) and logs
//                                 "ec resync stats master=.. peer=..
//                                 len=.. status=.. ..."
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "answers.h"
#include "conn_auth.h"
#include "mgr_stand_in.h"
#include "net/message/catalogue/ec_resync_msgs.h"
#include "net/message/catalogue/last_ping_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "nodes/node.h"
#include "nodes/node_list_msgs.h"
#include "nodes/node_list_resp_msgs.h"
#include "scenario_rows.h"

namespace {

constexpr unsigned kECResyncFeature = 12;

AnswerFn g_inner_get_nodes;

std::unique_ptr<NetMessage> GetNodes(const StandInRequest& req, StandInContext& ctx) {
  std::unique_ptr<NetMessage> r = g_inner_get_nodes ? g_inner_get_nodes(req, ctx) : nullptr;
  auto* list = dynamic_cast<GetNodesRespMsg*>(r.get());
  if (list == nullptr) return r;
  std::set<uint64_t> off;
  for (const std::string& id : standin::Split(ctx.scenario().Str("ec_resync_feature_off"), ',')) {
    uint64_t v = 0;
    if (standin::ParseNum(id, 0xFFFFFFFFu, &v)) off.insert(v);
  }
  for (const std::shared_ptr<Node>& n : list->GetNodeList()) {
    if (!n || n->type != NODETYPE_Oss) continue;
    BitStore flags = n->GetFeatureFlags();
    if (flags.num_bits() <= kECResyncFeature) flags.SetSize(32);
    flags.SetBit(kECResyncFeature, off.count(n->num_id) == 0);
    n->SetFeatureFlags(&flags);
  }
  return r;
}

bool RecvAll(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t r = ::recv(fd, buf + got, len - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One request and its answer with the daemon on 127.0.0.1:port; false when
// the exchange failed. `answer` decodes the payload.
bool Exchange(uint16_t port, const NetMessage& req, uint16_t resp_op, NetMessage* answer, uint32_t* len) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 && SendStandInConnAuth(fd)) {
    const std::vector<char> buf = EncodeStandInMsg(req);
    char head[NetMessageHeader::kLength];
    NetMessageHeader h;
    if (!buf.empty() && ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(buf.size()) &&
        RecvAll(fd, head, sizeof(head)) && NetMessageHeader::Parse(head, sizeof(head), &h) &&
        h.msgLength >= NetMessageHeader::kLength && h.msgLength < (1u << 20) && h.opcode == resp_op) {
      std::vector<char> payload(h.msgLength - NetMessageHeader::kLength);
      answer->header = h;
      ok = RecvAll(fd, payload.data(), payload.size()) && answer->DecodePayload(payload.data(), payload.size());
      *len = h.msgLength;
    }
  }
  ::close(fd);
  return ok;
}

// "A:B...@PORT" (or "A:B:C@PORT"): the numbers before '@' and the port.
bool ParseTarget(const std::string& text, size_t want, std::vector<uint64_t>* nums, uint16_t* port) {
  const size_t at = text.find('@');
  if (at == std::string::npos) return false;
  std::string p = text.substr(at + 1);
  const size_t stop = p.find_first_not_of("0123456789");
  if (stop != std::string::npos) p = p.substr(0, stop);
  uint64_t v = 0;
  if (!standin::ParseNum(p, 65535, &v)) return false;
  *port = static_cast<uint16_t>(v);
  nums->clear();
  for (const std::string& part : standin::Split(text.substr(0, at), ':')) {
    if (!standin::ParseNum(part, INT64_MAX, &v)) return false;
    nums->push_back(v);
  }
  return nums->size() == want;
}

bool NewText(const std::string& key, const std::string& value) {
  static std::mutex m;
  static std::map<std::string, std::string> last;
  std::lock_guard lk(m);
  if (last[key] == value) return false;
  last[key] = value;
  return true;
}

void Tick(StandInContext& ctx) {
  const std::string ov = ctx.scenario().Str("ec_comm_override");
  std::vector<uint64_t> n;
  uint16_t port = 0;
  if (NewText("ec_comm_override", ov) && ParseTarget(ov, 3, &n, &port)) {
    SetLastECCommOverrideMsg req;
    req.local_osd = static_cast<uint16_t>(n[0]);
    req.peer_osd = static_cast<uint16_t>(n[1]);
    req.timestamp = static_cast<int64_t>(n[2]);
    req.abort = 0;
    SetLastECCommOverrideRespMsg resp;
    uint32_t len = 0;
    const bool ok = Exchange(port, req, SetLastECCommOverrideRespMsg::kOpcode, &resp, &len);
    ctx.Log("ec comm override master=%u peer=%u time=%lld result=%s", req.local_osd, req.peer_osd,
            static_cast<long long>(req.timestamp), ok ? std::to_string(resp.value).c_str() : "error");
  }
  const std::string st = ctx.scenario().Str("ec_resync_stats");
  if (NewText("ec_resync_stats", st) && ParseTarget(st, 2, &n, &port)) {
    GetOssECResyncStatsMsg req(static_cast<uint16_t>(n[0]), static_cast<uint16_t>(n[1]));
    GetOssECResyncStatsRespMsg resp;
    uint32_t len = 0;
    if (!Exchange(port, req, GetOssECResyncStatsRespMsg::kOpcode, &resp, &len)) {
      ctx.Log("ec resync stats master=%u peer=%u error=exchange", req.local_osd, req.peer_osd);
      return;
    }
    const OssECResyncJobStats& s = resp.stats;
    ctx.Log(
        "ec resync stats master=%u peer=%u len=%u status=%d start=%lld end=%lld discovered_files=%llu "
        "discovered_dirs=%llu queued_files=%llu queued_dirs=%llu synced_files=%llu synced_dirs=%llu "
        "failed_files=%llu failed_dirs=%llu since=%lld full=%d",
        req.local_osd, req.peer_osd, len, s.status, static_cast<long long>(s.start_time),
        static_cast<long long>(s.end_time), static_cast<unsigned long long>(s.discovered_files),
        static_cast<unsigned long long>(s.discovered_dirs), static_cast<unsigned long long>(s.queued_files),
        static_cast<unsigned long long>(s.queued_dirs), static_cast<unsigned long long>(s.synced_files),
        static_cast<unsigned long long>(s.synced_dirs), static_cast<unsigned long long>(s.failed_files),
        static_cast<unsigned long long>(s.failed_dirs), static_cast<long long>(s.resync_start_ts),
        s.is_fullresync ? 1 : 0);
  }
}

AnswerRegistrar reg(
    [](AnswerTable& t) {
      if (const AnswerFn* inner = t.Find(GetNodesMsg::kOpcode)) g_inner_get_nodes = *inner;
      t.Add(GetNodesMsg::kOpcode, &GetNodes);
      t.AddTick(&Tick);
    },
    true);

}  // namespace
