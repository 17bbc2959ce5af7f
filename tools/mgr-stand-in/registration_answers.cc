// The answers of the daemon's registration and start-up downloads: node and
// osd reservations, the acknowledged registration heartbeat, MapOsds,
// MapZones, the node, osd-map, group and pool downloads, and a node-removal
// command pushed to the daemon once the downloads are done. Keys:
//   grant_node_id=N   node id granted to a node that asks for one (21)
//   first_osd_id=N    first id granted to a new osd (101), one per osd name
//   refuse_osd=N      MapOsds refuses this osd
//   fail_downloads=N  the first N node downloads get a try-again answer
//   peer_oss_id=N     a second oss node "peer<N>" in the node list (77; 0: none)
//   ack_registration=0  leave the registration heartbeat unacknowledged
//   push_remove_node=N  after the downloads, send RemoveNodeMsg(oss, N) to the
//                     daemon's UDP port until acknowledged (50 tries)
//   push_from=ADDR    the source address of the push (127.0.0.1)
// The state is shared by the UDP thread and the TCP connection threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "answers.h"
#include "cluster/maps/map_osds_msgs.h"
#include "cluster/maps/pool.h"
#include "cluster/sync/heartbeat_msg.h"
#include "cluster/sync/node_msgs.h"
#include "mgr_stand_in.h"
#include "net/message/ack_msg.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/catalogue/pool_resp_msgs.h"
#include "net/message/catalogue/registration_msgs.h"
#include "net/message/op_codes.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/special_resp_msg.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_list_msgs.h"
#include "nodes/node_list_resp_msgs.h"

namespace {

template <class M>
bool Decode(M& m, const StandInRequest& req) {
  m.header = req.header;
  return m.DecodePayload(req.payload, req.len);
}

std::shared_ptr<Node> LoopbackNode(const std::string& name, uint32_t id, uint16_t udp, uint16_t tcp) {
  NicAddress nic;
  nic.name = "lo";
  nic.ip.type = IpAddrType_V4;
  inet_pton(AF_INET, "127.0.0.1", nic.ip.addr);
  auto n = std::make_shared<Node>(name, id, udp, tcp, std::list<NicAddress>{nic}, nullptr);
  n->type = NODETYPE_Oss;
  return n;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the daemon told the stand-in, and what the push has done.
struct State {
  std::mutex mutex;
  std::map<std::string, uint16_t> osd_ids;  // granted ids by osd name
  uint16_t next_osd = 0;
  uint64_t downloads_failed = 0;
  std::string daemon_name;
  uint32_t daemon_id = 0;
  uint16_t daemon_udp = 0, daemon_tcp = 0;
  std::list<uint16_t> daemon_osds;
  bool downloads_done = false;
  int push_fd = -1;
  int pushes = 0;
  int64_t last_push_ms = 0;
  bool push_acked = false;
};

State& S() {
  static State s;
  return s;
}

// Holds what an answer points at until it has been encoded (answers are
// encoded right after the call, on the same thread).
template <class T>
T& Keep(T value) {
  thread_local T kept;
  kept = std::move(value);
  return kept;
}

std::unique_ptr<NetMessage> RegisterNode(const StandInRequest& req, StandInContext& ctx) {
  RegisterNodeMsg m;
  if (!Decode(m, req)) return nullptr;
  uint32_t id = m.nodeId != 0 ? m.nodeId : static_cast<uint32_t>(ctx.scenario().Uint("grant_node_id", 21));
  ctx.Log("RegisterNode name=%s node_id=%u granted=%u", m.nodeName.c_str(), m.nodeId, id);
  return std::make_unique<RegisterNodeRespMsg>(id);
}

std::unique_ptr<NetMessage> RegisterOsd(const StandInRequest& req, StandInContext& ctx) {
  RegisterOsdMsg m;
  if (!Decode(m, req)) return nullptr;
  std::string name(m.osdName, m.osdNameLen);
  uint16_t id = m.osdId;
  if (id == 0) {
    State& s = S();
    std::lock_guard<std::mutex> lk(s.mutex);
    auto it = s.osd_ids.find(name);
    if (it == s.osd_ids.end()) {
      auto first = static_cast<uint16_t>(ctx.scenario().Uint("first_osd_id", 101));
      it = s.osd_ids.emplace(name, static_cast<uint16_t>(first + s.next_osd++)).first;
    }
    id = it->second;
  }
  ctx.Log("RegisterOsd osd_id=%u name=%s granted=%u", m.osdId, name.c_str(), id);
  return std::make_unique<RegisterOsdRespMsg>(id);
}

std::unique_ptr<NetMessage> Heartbeat(const StandInRequest& req, StandInContext& ctx) {
  HeartbeatMsg m;
  if (!Decode(m, req)) return nullptr;
  std::string ack(m.AckId());
  bool acked = !ack.empty() && ctx.scenario().Flag("ack_registration", true);
  {
    State& s = S();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.daemon_name = m.node_name;
    if (m.node_id != 0) s.daemon_id = m.node_id;
    s.daemon_udp = m.port_udp;
    s.daemon_tcp = m.port_tcp;
  }
  ctx.Log("Heartbeat node=%s.%u udp=%u tcp=%u ack_id=%s acked=%d", m.node_name.c_str(), m.node_id, m.port_udp,
          m.port_tcp, ack.c_str(), acked ? 1 : 0);
  if (!acked) return nullptr;
  return std::make_unique<AckMsg>(Keep(ack));
}

std::unique_ptr<NetMessage> MapOsds(const StandInRequest& req, StandInContext& ctx) {
  MapOsdsMsg m;
  if (!Decode(m, req)) return nullptr;
  auto refuse = static_cast<uint16_t>(ctx.scenario().Uint("refuse_osd", 0));
  std::string text;
  std::vector<ZarnErr> results;
  std::list<uint16_t> osds;
  for (const OsdPoolPair& p : m.osdPools) {
    text += (text.empty() ? "" : ",") + std::to_string(p.osd) + ":" + std::to_string(p.pool);
    results.push_back(refuse != 0 && p.osd == refuse ? ZarnErr_InvalidArgument : ZarnErr_OK);
    osds.push_back(p.osd);
  }
  {
    State& s = S();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.daemon_osds = osds;
    if (m.nodeId != 0) s.daemon_id = m.nodeId;
  }
  ctx.Log("MapOsds node_id=%u pairs=%s", m.nodeId, text.c_str());
  return std::make_unique<MapOsdsRespMsg>(std::move(results));
}

std::unique_ptr<NetMessage> MapZones(const StandInRequest& req, StandInContext& ctx) {
  MapZonesMsg m;
  if (!Decode(m, req)) return nullptr;
  ctx.Log("MapZones osd=%u zone=%u", m.osd, m.zone);
  return std::make_unique<MapZonesRespMsg>(ZarnErr_OK);
}

std::unique_ptr<NetMessage> GetNodes(const StandInRequest& req, StandInContext& ctx) {
  GetNodesMsg m;
  if (!Decode(m, req)) return nullptr;
  State& s = S();
  std::unique_lock<std::mutex> lk(s.mutex);
  uint64_t fail = ctx.scenario().Uint("fail_downloads", 0);
  if (s.downloads_failed < fail) {
    s.downloads_failed++;
    ctx.Log("GetNodes type=%u refused (%llu of %llu)", m.node_type,
            static_cast<unsigned long long>(s.downloads_failed), static_cast<unsigned long long>(fail));
    return std::make_unique<SpecialRespMsg>(SpecialRespMsg::TryAgain, Keep(std::string("fail_downloads")));
  }
  std::vector<std::shared_ptr<Node>> nodes;
  if (m.node_type == NODETYPE_Oss) {
    // The daemon itself, and a peer the mgr may later remove.
    if (s.daemon_id != 0) nodes.push_back(LoopbackNode(s.daemon_name, s.daemon_id, s.daemon_udp, s.daemon_tcp));
    auto peer = static_cast<uint32_t>(ctx.scenario().Uint("peer_oss_id", 77));
    if (peer != 0) nodes.push_back(LoopbackNode("peer" + std::to_string(peer), peer, 1, 1));
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a->num_id < b->num_id; });
  }
  lk.unlock();
  ctx.Log("GetNodes type=%u nodes=%zu", m.node_type, nodes.size());
  auto r = std::make_unique<GetNodesRespMsg>(&Keep(std::move(nodes)), 0, false);
  r->header.featureFlags = 0x7;
  return r;
}

std::unique_ptr<NetMessage> GetOsdMappings(const StandInRequest&, StandInContext&) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mutex);
  std::list<uint32_t> owners(s.daemon_osds.size(), s.daemon_id);
  return std::make_unique<GetOsdMappingsRespMsg>(&Keep(s.daemon_osds), &Keep(std::move(owners)));
}

std::unique_ptr<NetMessage> GetECGroups(const StandInRequest&, StandInContext&) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mutex);
  s.downloads_done = true;
  return std::make_unique<GetECGroupsRespMsg>();
}

std::unique_ptr<NetMessage> GetPool(const StandInRequest&, StandInContext&) {
  static const std::vector<std::shared_ptr<Pool>> kNoPools;
  auto r = std::make_unique<GetPoolRespMsg>(&kNoPools);
  r->header.featureFlags = GetPoolRespMsg::kFeatureFull;
  return r;
}

// Once the downloads are done: the removal command, every 500 ms until the
// daemon acknowledges it, from the scenario's source address.
void PushRemoveNode(StandInContext& ctx) {
  auto node = static_cast<uint32_t>(ctx.scenario().Uint("push_remove_node", 0));
  if (node == 0) return;
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mutex);
  if (!s.downloads_done || s.push_acked || s.daemon_udp == 0) return;
  std::string from = ctx.scenario().Str("push_from", "127.0.0.1");
  if (s.push_fd < 0) {
    s.push_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    if (s.push_fd < 0 || bind(s.push_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ctx.Log("cannot bind push socket to %s", from.c_str());
      s.push_acked = true;  // give up
      return;
    }
  }
  char buf[512];
  ssize_t n = recv(s.push_fd, buf, sizeof(buf), 0);
  NetMessageHeader h;
  if (n > 0 && NetMessageHeader::Parse(buf, static_cast<size_t>(n), &h) && h.opcode == AckMsg::kOpcode) {
    s.push_acked = true;
    ctx.Log("RemoveNode acknowledged node_id=%u", node);
    return;
  }
  if (s.pushes >= 50 || NowMs() - s.last_push_ms < 500) return;
  RemoveNodeMsg msg(NODETYPE_Oss, node);
  std::string ack_id = "rm-" + std::to_string(node);
  msg.SetAckId(ack_id);
  std::vector<char> out = EncodeStandInMsg(msg);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s.daemon_udp);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  s.pushes++;
  s.last_push_ms = NowMs();
  if (sendto(s.push_fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) return;
  ctx.Log("sent RemoveNode node_id=%u from=%s to_port=%u try=%d", node, from.c_str(), s.daemon_udp, s.pushes);
}

}  // namespace

uint16_t StandInDaemonUdpPort() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mutex);
  return s.daemon_udp;
}

namespace {

AnswerRegistrar reg([](AnswerTable& t) {
  t.Add(RegisterNodeMsg::kOpcode, RegisterNode);
  t.Add(RegisterOsdMsg::kOpcode, RegisterOsd);
  t.Add(HeartbeatMsg::kOpcode, Heartbeat);
  t.Add(MapOsdsMsg::kOpcode, MapOsds);
  t.Add(MapZonesMsg::kOpcode, MapZones);
  t.Add(GetNodesMsg::kOpcode, GetNodes);
  t.Add(OpCodes::kGetOsdMappings, GetOsdMappings);
  t.Add(OpCodes::kGetMirrorGroups, [](const StandInRequest&, StandInContext&) -> std::unique_ptr<NetMessage> {
    return std::make_unique<GetMirrorGroupsRespMsg>();
  });
  t.Add(OpCodes::kGetStandbyGroups, [](const StandInRequest&, StandInContext&) -> std::unique_ptr<NetMessage> {
    return std::make_unique<GetStandbyGroupsRespMsg>();
  });
  t.Add(OpCodes::kGetECGroups, GetECGroups);
  t.Add(OpCodes::kGetPool, GetPool);
  t.AddTick(PushRemoveNode);
});

}  // namespace
