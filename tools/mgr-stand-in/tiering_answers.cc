// The tiering side of the mgr: the S3 refresh notice (RefreshS3InfoMsg
// 1147), pushed over UDP, and the bucket states reports (1194).
// Keys:
//   s3_refresh_file=PATH  every change of the file's content (after the first
//                         look at it) pushes one notice to every daemon's UDP
//                         port; the ack id is the content without its line
//                         end ("-" for an empty id)
//   s3_refresh_from=ADDR  the notice's source address; without it the notice
//                         leaves from the stand-in's own UDP socket
// Each push is logged "sent RefreshS3Info ack_id=... from=... to_port=..."
// and counted as "s3_refresh_pushes"; the acknowledgements are logged by the
// AckMsg answer (config_answers.cc), the downloads as received 1145.
// The bucket states a daemon reports (1194) are logged as
// "s3 bucket states node=N states=id:state,..." and answered 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "answers.h"
#include "mgr_stand_in.h"
#include "net/message/catalogue/s3_config_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"

namespace {

struct RefreshState {
  std::mutex mutex;
  bool looked = false;
  std::string last;
  int from_fd = -1;
  bool from_failed = false;
};

RefreshState& S() {
  static RefreshState s;
  return s;
}

std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int BoundSocket(RefreshState& s, const std::string& from, StandInContext& ctx) {
  if (s.from_fd >= 0 || s.from_failed) return s.from_fd;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (fd < 0 || inet_pton(AF_INET, from.c_str(), &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ctx.Log("cannot bind s3 refresh socket to %s", from.c_str());
    if (fd >= 0) close(fd);
    s.from_failed = true;
    return -1;
  }
  s.from_fd = fd;
  return fd;
}

void PushOnChange(StandInContext& ctx) {
  std::string path = ctx.scenario().Str("s3_refresh_file");
  if (path.empty()) return;
  RefreshState& s = S();
  std::lock_guard<std::mutex> lk(s.mutex);
  std::string now = Content(path);
  if (!s.looked) {
    s.looked = true;
    s.last = now;
    return;
  }
  if (now == s.last) return;
  std::vector<uint16_t> ports;
  for (const StandInDaemon& d : StandInDaemons())
    if (d.udp != 0) ports.push_back(d.udp);
  if (ports.empty()) return;
  s.last = now;
  std::string ack_id = now;
  while (!ack_id.empty() && (ack_id.back() == '\n' || ack_id.back() == '\r')) ack_id.pop_back();
  if (ack_id == "-") ack_id.clear();
  RefreshS3InfoMsg msg;
  msg.SetAckId(ack_id);
  for (uint16_t port : ports) {
    sockaddr_storage to{};
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &in->sin_addr);
    ctx.Bump("s3_refresh_pushes");
    std::string from = ctx.scenario().Str("s3_refresh_from");
    bool sent = false;
    if (from.empty()) {
      sent = ctx.SendDatagram(to, sizeof(sockaddr_in), msg);
      from = "own";
    } else {
      int fd = BoundSocket(s, from, ctx);
      std::vector<char> out = EncodeStandInMsg(msg);
      sent = fd >= 0 && !out.empty() &&
             sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)) ==
                 static_cast<ssize_t>(out.size());
    }
    ctx.Log("sent RefreshS3Info ack_id=%s from=%s to_port=%u ok=%d", ack_id.c_str(), from.c_str(), port,
            sent ? 1 : 0);
  }
}

// Replaces the plain 1194 answer: the same answer, with the states logged.
std::unique_ptr<NetMessage> BucketStates(const StandInRequest& req, StandInContext& ctx) {
  ctx.Bump("s3_bucket_state");
  S3BucketStateMsg m;
  m.header = req.header;
  std::string text;
  if (m.DecodePayload(req.payload, req.len)) {
    for (const auto& [id, st] : m.states)
      text += (text.empty() ? "" : ",") + std::to_string(id) + ":" + std::to_string(st);
  } else {
    text = "undecodable";
  }
  ctx.Log("s3 bucket states node=%u states=%s", m.nodeId, text.c_str());
  return std::make_unique<S3BucketStateRespMsg>(0);
}

AnswerRegistrar reg([](AnswerTable& t) { t.AddTick(PushOnChange); });
AnswerRegistrar late_reg([](AnswerTable& t) { t.Add(S3BucketStateMsg::kOpcode, &BucketStates); }, true);

}  // namespace
