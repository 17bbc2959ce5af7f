// The answers of the tests that run the daemon and the stand-in over two
// networks. Keys:
//   mgr_nics=ADDR,...     the NIC list of this mgr's heartbeat
//   self_nics=ADDR/STATE,...  each daemon's NICs in the oss node list, with
//                         these states (the mgr's record of the node)
//   publish_by_net=FROM:ANSWER:DELAY_MS,...  a state publication (1057) from
//                         the daemon address FROM is answered ANSWER (a
//                         number, or none for no answer) after DELAY_MS;
//                         other senders get the usual answer
//   push_refresh_nics=TYPE:COUNT[:FROM]  each new value sends COUNT refresh
//                         orders (1052) for node type TYPE to every daemon,
//                         from FROM (an address of this host) or from the
//                         stand-in's own socket
#include "nic_net_answers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "answers.h"
#include "cluster/sync/osd_state_publication.h"
#include "common/socket_tk.h"
#include "net/message/plain_resp_msgs.h"
#include "nic/nic_msgs.h"
#include "scenario_rows.h"

namespace standin {

std::list<NicAddress> MgrNics(const StandInScenario& sc) {
  std::list<NicAddress> out;
  for (const std::string& t : Split(sc.Str("mgr_nics"), ',')) {
    NicAddress n;
    n.name = "mgr" + std::to_string(out.size());
    if (!t.empty() && SocketTk::IpstrToAddr(t, &n.ip) && n.ip.type == IpAddrType_V4) out.push_back(n);
  }
  return out;
}

bool SelfNics(const StandInScenario& sc, std::list<NicAddress>* out) {
  if (!sc.Has("self_nics")) return false;
  out->clear();
  for (const std::string& t : Split(sc.Str("self_nics"), ',')) {
    const size_t slash = t.find('/');
    NicAddress n;
    n.name = "self" + std::to_string(out->size());
    if (!SocketTk::IpstrToAddr(t.substr(0, slash), &n.ip)) continue;
    n.state = slash != std::string::npos && t.substr(slash + 1) != "0" ? 1 : 0;
    out->push_back(n);
  }
  return true;
}

}  // namespace standin

namespace {

struct NetRow {
  std::string from;
  std::string answer;
  unsigned delay_ms = 0;
};

bool FindRow(const StandInScenario& sc, const std::string& from_addr, NetRow* row) {
  for (const std::string& r : standin::Split(sc.Str("publish_by_net"), ',')) {
    const std::vector<std::string> f = standin::Split(r, ':');
    if (f.size() != 3 || f[0] != from_addr) continue;
    row->from = f[0];
    row->answer = f[1];
    uint64_t d = 0;
    row->delay_ms = standin::ParseNum(f[2], 600000, &d) ? static_cast<unsigned>(d) : 0;
    return true;
  }
  return false;
}

std::string HostOf(const std::string& from_text) {
  const size_t colon = from_text.rfind(':');
  return colon == std::string::npos ? from_text : from_text.substr(0, colon);
}

AnswerFn g_publication;

std::unique_ptr<NetMessage> PublicationByNet(const StandInRequest& req, StandInContext& ctx) {
  std::unique_ptr<NetMessage> usual = g_publication ? g_publication(req, ctx) : nullptr;
  NetRow row;
  if (!FindRow(ctx.scenario(), HostOf(req.from_text), &row)) return usual;
  ctx.Log("publication by net from=%s answer=%s delay_ms=%u", req.from_text.c_str(), row.answer.c_str(),
          row.delay_ms);
  if (row.delay_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(row.delay_ms));
  uint64_t v = 0;
  if (!standin::ParseNum(row.answer, INT32_MAX, &v)) return nullptr;
  return std::make_unique<ChangeOsdConsistencyStatesRespMsg>(static_cast<int32_t>(v));
}

// Sends the refresh orders of a new push_refresh_nics value (UDP thread).
void PushRefreshNics(StandInContext& ctx) {
  static std::string last;
  const std::string value = ctx.scenario().Str("push_refresh_nics");
  if (value.empty() || value == last) return;
  last = value;
  const std::vector<std::string> f = standin::Split(value, ':');
  uint64_t type = 0, count = 0;
  if (f.size() < 2 || !standin::ParseNum(f[0], INT32_MAX, &type) || !standin::ParseNum(f[1], 1000, &count)) {
    ctx.Log("push_refresh_nics refused: %s", value.c_str());
    return;
  }
  int fd = -1;
  if (f.size() >= 3) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (fd < 0 || inet_pton(AF_INET, f[2].c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ctx.Log("cannot bind refresh push socket to %s", f[2].c_str());
      if (fd >= 0) close(fd);
      return;
    }
  }
  RefreshNicsStatesMsg msg;
  msg.node_type = static_cast<int32_t>(type);
  const std::vector<char> wire = EncodeStandInMsg(msg);
  for (const StandInDaemon& d : StandInDaemons()) {
    if (d.udp == 0) continue;
    sockaddr_storage to{};
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_port = htons(d.udp);
    if (inet_pton(AF_INET, d.addr.c_str(), &in->sin_addr) != 1) continue;
    int sent = 0;
    for (uint64_t i = 0; i < count; i++) {
      const bool ok = fd >= 0 ? sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to),
                                       sizeof(sockaddr_in)) == static_cast<ssize_t>(wire.size())
                              : ctx.SendDatagram(to, sizeof(sockaddr_in), msg);
      sent += ok ? 1 : 0;
    }
    ctx.Log("sent RefreshNicsStates type=%llu to=%s:%u from=%s n=%d", static_cast<unsigned long long>(type),
            d.addr.c_str(), d.udp, f.size() >= 3 ? f[2].c_str() : "self", sent);
  }
  if (fd >= 0) close(fd);
}

AnswerRegistrar reg(
    [](AnswerTable& t) {
      if (const AnswerFn* fn = t.Find(ChangeOsdConsistencyStatesMsg::kOpcode)) g_publication = *fn;
      t.Add(ChangeOsdConsistencyStatesMsg::kOpcode, &PublicationByNet);
      t.AddTick(PushRefreshNics);
    },
    true);

}  // namespace
