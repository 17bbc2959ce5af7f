// Mirror resync's part of the stand-in. Keys:
//   mds_root_mirrored=ID     the mds node list names root ID as mirrored
//                            (without nodes), so the resync job copies the
//                            S3-usage family
//   resync_stats=OSD@PORT    once per new text: asks the daemon listening on
//                            TCP PORT for osd OSD's mirror resync figures
//                            (2093) and logs the answer as one line
//                            "resync stats osd=.. status=.. ..."; text
//                            after PORT is ignored, so a new suffix
//                            (OSD@PORT,2) asks again
// The consistency states a daemon sets (1055) are applied by the answer in
// consistency_answers.cc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "answers.h"
#include "conn_auth.h"
#include "mgr_stand_in.h"
#include "net/message/request_msgs.h"
#include "net/message/resync_msgs.h"
#include "net/sock/node_type.h"
#include "nodes/node.h"
#include "nodes/node_list_msgs.h"
#include "nodes/node_list_resp_msgs.h"

namespace {

AnswerFn g_plain_get_nodes;

std::unique_ptr<NetMessage> GetNodes(const StandInRequest& req, StandInContext& ctx) {
  GetNodesMsg m;
  m.header = req.header;
  const uint64_t root = ctx.scenario().Uint("mds_root_mirrored", 0);
  if (root != 0 && m.DecodePayload(req.payload, req.len) && m.node_type == NODETYPE_Mds) {
    static const std::vector<std::shared_ptr<Node>> kNone;
    ctx.Log("GetNodes type=%u nodes=0 root=%llu mirrored=1", m.node_type, static_cast<unsigned long long>(root));
    auto r = std::make_unique<GetNodesRespMsg>(&kNone, static_cast<uint32_t>(root), true);
    r->header.featureFlags = 0x7;
    return r;
  }
  return g_plain_get_nodes ? g_plain_get_nodes(req, ctx) : nullptr;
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

// One 2093 exchange with the daemon on 127.0.0.1:port; the logged text.
std::string QueryStats(uint16_t osd, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "error=socket";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out = "error=connect";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 && SendStandInConnAuth(fd)) {
    const std::vector<char> buf = EncodeStandInMsg(GetOssResyncStatsMsg(osd));
    char head[NetMessageHeader::kLength];
    NetMessageHeader h;
    out = "error=exchange";
    if (!buf.empty() && ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(buf.size()) &&
        RecvAll(fd, head, sizeof(head)) && NetMessageHeader::Parse(head, sizeof(head), &h) &&
        h.msgLength >= NetMessageHeader::kLength && h.msgLength < (1u << 20)) {
      std::vector<char> payload(h.msgLength - NetMessageHeader::kLength);
      GetOssResyncStatsRespMsg r;
      r.header = h;
      if (RecvAll(fd, payload.data(), payload.size()) && h.opcode == GetOssResyncStatsRespMsg::kOpcode &&
          r.DecodePayload(payload.data(), payload.size())) {
        const OssResyncJobStats& s = r.stats;
        char line[512];
        snprintf(line, sizeof(line),
                 "len=%u status=%d start=%lld end=%lld discovered_files=%lld discovered_dirs=%lld "
                 "queued_files=%lld queued_dirs=%lld synced_files=%lld synced_dirs=%lld failed_files=%lld "
                 "failed_dirs=%lld kv_fetched=%lld kv_synced=%lld kv_failed=%lld since=%lld full=%d",
                 h.msgLength, s.status, static_cast<long long>(s.start_time), static_cast<long long>(s.end_time),
                 static_cast<long long>(s.discovered_files), static_cast<long long>(s.discovered_dirs),
                 static_cast<long long>(s.queued_files), static_cast<long long>(s.queued_dirs),
                 static_cast<long long>(s.synced_files), static_cast<long long>(s.synced_dirs),
                 static_cast<long long>(s.failed_files), static_cast<long long>(s.failed_dirs),
                 static_cast<long long>(s.kv_fetched), static_cast<long long>(s.kv_synced),
                 static_cast<long long>(s.kv_failed), static_cast<long long>(s.resync_start_ts),
                 s.is_fullresync ? 1 : 0);
        out = line;
      } else {
        out = "error=answer opcode=" + std::to_string(h.opcode);
      }
    }
  }
  ::close(fd);
  return out;
}

void StatsTick(StandInContext& ctx) {
  static std::mutex m;
  static std::string last;
  const std::string want = ctx.scenario().Str("resync_stats");
  {
    std::lock_guard lk(m);
    if (want == last) return;
    last = want;
  }
  const size_t at = want.find('@');
  if (at == std::string::npos) return;
  const auto osd = static_cast<uint16_t>(std::stoul(want.substr(0, at)));
  const auto port = static_cast<uint16_t>(std::stoul(want.substr(at + 1)));
  ctx.Log("resync stats osd=%u %s", osd, QueryStats(osd, port).c_str());
}

AnswerRegistrar reg(
    [](AnswerTable& t) {
      if (const AnswerFn* plain = t.Find(GetNodesMsg::kOpcode)) g_plain_get_nodes = *plain;
      t.Add(GetNodesMsg::kOpcode, &GetNodes);
      t.AddTick(&StatsTick);
    },
    true);

}  // namespace
