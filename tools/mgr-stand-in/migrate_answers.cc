// Chunk migration's part of the stand-in: as the mgr, it orders pushes and
// asks for the progress. Keys:
//   migrate=L:FROM:TO:OWNER:PARENT:EID:BS:SI@PORT   once per new text: sends
//                            the daemon listening on TCP PORT the order
//                            (9003) with layout bits L (1 plain, 2 mirror,
//                            4 standby, 8 erasure-coded), the source and
//                            target ids, the chunk's owner, parent entry id
//                            and entry id, and the EC block size and start
//                            index, and logs its answer (9004) as one line
//                            "migrate eid=.. result=.."; text after PORT is
//                            ignored, so a new suffix (...@PORT,2) orders
//                            again
//   migrate_osd_info=PORT    once per new text: sends 2211 and logs the
//                            answer as "migrate osd info len=.. osds=.."
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "answers.h"
#include "conn_auth.h"
#include "mgr_stand_in.h"
#include "net/message/migrate_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"

namespace {

bool RecvAll(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t r = ::recv(fd, buf + got, len - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One request and its answer with the daemon on 127.0.0.1:port; the
// answer's header and payload, or false. A push may take long: the wait is
// generous.
bool Exchange(uint16_t port, const NetMessage& req, NetMessageHeader* h, std::string* payload) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{300, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 && SendStandInConnAuth(fd)) {
    const std::vector<char> buf = EncodeStandInMsg(req);
    char head[NetMessageHeader::kLength];
    if (!buf.empty() && ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(buf.size()) &&
        RecvAll(fd, head, sizeof(head)) && NetMessageHeader::Parse(head, sizeof(head), h) &&
        h->msgLength >= NetMessageHeader::kLength && h->msgLength < (1u << 20)) {
      payload->assign(h->msgLength - NetMessageHeader::kLength, '\0');
      ok = RecvAll(fd, payload->data(), payload->size());
    }
  }
  ::close(fd);
  return ok;
}

// The fields of a "migrate=" value before its '@'.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string f;
  while (std::getline(ss, f, ':')) out.push_back(f);
  return out;
}

bool Changed(std::mutex& m, std::string& last, const std::string& want) {
  std::lock_guard lk(m);
  if (want == last) return false;
  last = want;
  return true;
}

void OrderTick(StandInContext& ctx) {
  static std::mutex m;
  static std::string last;
  const std::string want = ctx.scenario().Str("migrate");
  if (!Changed(m, last, want)) return;
  const size_t at = want.find('@');
  if (at == std::string::npos) return;
  const std::vector<std::string> f = Fields(want.substr(0, at));
  if (f.size() != 8) {
    ctx.Log("migrate bad order text=%s", want.c_str());
    return;
  }
  MigrateChunkFileMsg req;
  req.header.featureFlags = static_cast<uint16_t>(std::strtoul(f[0].c_str(), nullptr, 0));
  req.from_id = static_cast<uint16_t>(std::strtoul(f[1].c_str(), nullptr, 10));
  req.to_id = static_cast<uint16_t>(std::strtoul(f[2].c_str(), nullptr, 10));
  req.path_info.ownerId = static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 10));
  req.path_info.parentEntryId = f[4];
  req.eid = f[5];
  req.ec_block_size = std::strtoll(f[6].c_str(), nullptr, 0);
  req.ec_start_index = static_cast<int32_t>(std::strtol(f[7].c_str(), nullptr, 10));
  const auto port = static_cast<uint16_t>(std::strtoul(want.c_str() + at + 1, nullptr, 10));
  NetMessageHeader h;
  std::string payload;
  MigrateChunkFileRespMsg resp;
  if (Exchange(port, req, &h, &payload) && h.opcode == MigrateChunkFileRespMsg::kOpcode &&
      resp.DecodePayload(payload.data(), payload.size()))
    ctx.Log("migrate eid=%s result=%d", req.eid.c_str(), resp.value);
  else
    ctx.Log("migrate eid=%s result=none opcode=%u", req.eid.c_str(), h.opcode);
}

void OsdInfoTick(StandInContext& ctx) {
  static std::mutex m;
  static std::string last;
  const std::string want = ctx.scenario().Str("migrate_osd_info");
  if (!Changed(m, last, want) || want.empty()) return;
  const auto port = static_cast<uint16_t>(std::strtoul(want.c_str(), nullptr, 10));
  NetMessageHeader h;
  std::string payload;
  MigrateOsdInfoRespMsg resp;
  if (Exchange(port, MigrateOsdInfoMsg(), &h, &payload) && h.opcode == MigrateOsdInfoRespMsg::kOpcode &&
      resp.DecodePayload(payload.data(), payload.size()))
    ctx.Log("migrate osd info len=%zu osds=%zu", payload.size(), resp.osd_ids.size());
  else
    ctx.Log("migrate osd info none opcode=%u", h.opcode);
}

AnswerRegistrar reg(
    [](AnswerTable& t) {
      t.AddTick(&OrderTick);
      t.AddTick(&OsdInfoTick);
    },
    true);

}  // namespace
