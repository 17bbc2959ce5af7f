// The configuration this mgr holds for the daemon: the answer to its
// ConfigMsg download, and a RefreshConfigMsg pushed when that configuration
// changes. Keys:
//   config_file=PATH  lines of key=value (blank and "#" lines skipped): the
//                     map the download answers, read again at every request
//                     (missing file or no key: an empty map)
//   fail_config=N     the first N downloads are answered with result 1
//   push_from=ADDR    the source address of the pushed notice; without it the
//                     notice leaves from the stand-in's own UDP socket
// Every change of the file's content (after the first look at it) pushes one
// RefreshConfigMsg with the ack id "cfg-<n>" to every daemon's UDP port. Every
// AckMsg that comes back, on either socket, is logged with its ack id; the
// counters "config_requests" and "config_pushes" count downloads and pushes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "answers.h"
#include "mgr_stand_in.h"
#include "net/message/ack_msg.h"
#include "net/message/config_msgs.h"
#include "net/message/request_msgs.h"

namespace {

std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, std::string> ParseMap(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

struct PushState {
  std::mutex mutex;
  bool looked = false;
  std::string last;  // content pushed last (or first seen)
  uint64_t pushes = 0;
  int from_fd = -1;
  bool from_failed = false;
};

PushState& P() {
  static PushState p;
  return p;
}

std::unique_ptr<NetMessage> Config(const StandInRequest& req, StandInContext& ctx) {
  ConfigMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) {
    ctx.Log("Config request does not decode from=%s", req.from_text.c_str());
    return nullptr;
  }
  uint64_t n = ctx.Bump("config_requests");
  ctx.Log("Config request n=%llu op=%d key=%s node_type=%d node_id=%u", static_cast<unsigned long long>(n), m.op,
          m.key.c_str(), m.node_type, m.node_id);
  if (n <= ctx.scenario().Uint("fail_config", 0)) {
    ctx.Log("Config request refused (%llu of %llu)", static_cast<unsigned long long>(n),
            static_cast<unsigned long long>(ctx.scenario().Uint("fail_config", 0)));
    return std::make_unique<ConfigRespMsg>(1);
  }
  auto r = std::make_unique<ConfigRespMsg>(0);
  r->header.featureFlags = ConfigRespMsg::kFeatureKvMap;
  std::string path = ctx.scenario().Str("config_file");
  if (!path.empty()) {
    if (auto text = ReadText(path)) r->kv_map = ParseMap(*text);
  }
  ctx.Log("Config answered keys=%zu", r->kv_map.size());
  return r;
}

std::unique_ptr<NetMessage> Ack(const StandInRequest& req, StandInContext& ctx) {
  AckMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) {
    ctx.Log("Ack does not decode from=%s", req.from_text.c_str());
    return nullptr;
  }
  ctx.Log("Ack received ack_id=%.*s from=%s", static_cast<int>(m.Text().size()), m.Text().data(),
          req.from_text.c_str());
  return nullptr;
}

// A socket bound to `from`, made once; -1 when it cannot be bound.
int FromSocket(PushState& p, const std::string& from, StandInContext& ctx) {
  if (p.from_fd >= 0 || p.from_failed) return p.from_fd;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (fd < 0 || inet_pton(AF_INET, from.c_str(), &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ctx.Log("cannot bind config push socket to %s", from.c_str());
    if (fd >= 0) close(fd);
    p.from_failed = true;
    return -1;
  }
  p.from_fd = fd;
  return fd;
}

// Acks that reach the push_from socket (a daemon that answers a sender it
// should have ignored shows up here).
void DrainFromSocket(PushState& p, StandInContext& ctx) {
  if (p.from_fd < 0) return;
  char buf[512];
  for (;;) {
    ssize_t n = recv(p.from_fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    NetMessageHeader h;
    if (!NetMessageHeader::Parse(buf, static_cast<size_t>(n), &h) || h.opcode != AckMsg::kOpcode ||
        h.msgLength > static_cast<uint64_t>(n) || h.msgLength < NetMessageHeader::kLength)
      continue;
    AckMsg m;
    m.header = h;
    if (!m.DecodePayload(buf + NetMessageHeader::kLength, h.msgLength - NetMessageHeader::kLength)) continue;
    ctx.Log("Ack received ack_id=%.*s via=push_from", static_cast<int>(m.Text().size()), m.Text().data());
  }
}

void PushOnChange(StandInContext& ctx) {
  std::string path = ctx.scenario().Str("config_file");
  if (path.empty()) return;
  PushState& p = P();
  std::lock_guard<std::mutex> lk(p.mutex);
  DrainFromSocket(p, ctx);
  std::string now = ReadText(path).value_or("");
  if (!p.looked) {
    p.looked = true;
    p.last = now;
    return;
  }
  if (now == p.last) return;
  std::vector<uint16_t> ports;
  for (const StandInDaemon& d : StandInDaemons())
    if (d.udp != 0) ports.push_back(d.udp);
  if (ports.empty()) return;
  p.last = now;
  p.pushes++;
  RefreshConfigMsg msg;
  std::string ack_id = "cfg-" + std::to_string(p.pushes);
  msg.SetAckId(ack_id);
  // Every registered daemon holds this configuration.
  for (uint16_t port : ports) {
    sockaddr_storage to{};
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &in->sin_addr);
    ctx.Bump("config_pushes");
    std::string from = ctx.scenario().Str("push_from");
    bool sent = false;
    if (from.empty()) {
      sent = ctx.SendDatagram(to, sizeof(sockaddr_in), msg);
      from = "own";
    } else {
      int fd = FromSocket(p, from, ctx);
      std::vector<char> out = EncodeStandInMsg(msg);
      sent = fd >= 0 && !out.empty() &&
             sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)) ==
                 static_cast<ssize_t>(out.size());
    }
    ctx.Log("sent RefreshConfig ack_id=%s from=%s to_port=%u ok=%d", ack_id.c_str(), from.c_str(), port,
            sent ? 1 : 0);
  }
}

AnswerRegistrar reg([](AnswerTable& t) {
  t.Add(ConfigMsg::kOpcode, Config);
  t.Add(AckMsg::kOpcode, Ack);
  t.AddTick(PushOnChange);
});

}  // namespace
