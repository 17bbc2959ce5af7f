// The answers of the daemon's registration and start-up downloads: node and
// osd reservations, the acknowledged registration heartbeat, MapOsds,
// MapZones, the node, osd-map, group and pool downloads, and a node-removal
// command pushed to the daemon once the downloads are done. Several daemons
// may register: one record per node name, with the id it brought or one
// granted here, the ports of its heartbeat and the osds of its MapOsds; each
// is listed in the oss node list and owns its osds in the osd map. Keys:
//   grant_node_id=N   first node id granted to a node that asks for one (21);
//                     every further name gets the next one
//   first_osd_id=N    first id granted to a new osd (101), one per osd name
//   refuse_osd=N      MapOsds refuses this osd
//   fail_downloads=N  the first N node downloads get a try-again answer
//   peer_oss_id=N     a second oss node "peer<N>" in the node list (77; 0: none)
//   extra_oss=node:port:osd,...  oss nodes "extra<node>" on 127.0.0.1:port
//                     (UDP and TCP) that hold these osds
//   mirror_groups, standby_groups, ec_groups  the group downloads of oss
//                     nodes (see the usage text for the forms)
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
#include "nic_net_answers.h"
#include "nodes/node.h"
#include "nodes/node_list_msgs.h"
#include "nodes/node_list_resp_msgs.h"
#include "scenario_rows.h"

namespace {

template <class M>
bool Decode(M& m, const StandInRequest& req) {
  m.header = req.header;
  return m.DecodePayload(req.payload, req.len);
}

std::shared_ptr<Node> LoopbackNode(const std::string& name, uint32_t id, uint16_t udp, uint16_t tcp,
                                   const std::string& addr = "127.0.0.1", bool rdma_twin = false) {
  NicAddress nic;
  nic.name = "lo";
  nic.ip.type = IpAddrType_V4;
  if (inet_pton(AF_INET, addr.c_str(), nic.ip.addr) != 1) inet_pton(AF_INET, "127.0.0.1", nic.ip.addr);
  std::list<NicAddress> nics{nic};
  if (rdma_twin) {
    // First, as the daemons order their own lists.
    nic.nic_type = NICADDRTYPE_RDMA;
    nics.push_front(nic);
  }
  auto n = std::make_shared<Node>(name, id, udp, tcp, nics, nullptr);
  n->type = NODETYPE_Oss;
  return n;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the daemons told the stand-in, and what the push has done.
struct State {
  std::mutex mutex;
  std::map<std::string, uint16_t> osd_ids;  // granted ids by osd name
  uint16_t next_osd = 0;
  uint64_t downloads_failed = 0;
  std::map<std::string, StandInDaemon> daemons;  // by node name
  std::map<std::string, uint32_t> granted;  // node ids granted here, by name
  uint32_t next_grant = 0;
  std::map<uint16_t, uint32_t> osd_owner;  // osd -> node id, from MapOsds
  uint16_t last_udp = 0;  // of the latest heartbeat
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
  uint32_t id = m.nodeId;
  if (id == 0) {
    State& s = S();
    std::lock_guard<std::mutex> lk(s.mutex);
    auto it = s.granted.find(m.nodeName);
    if (it == s.granted.end()) {
      auto first = static_cast<uint32_t>(ctx.scenario().Uint("grant_node_id", 21));
      it = s.granted.emplace(m.nodeName, first + s.next_grant++).first;
    }
    id = it->second;
  }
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

std::string DaemonAddr(const std::string& name) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mutex);
  auto it = s.daemons.find(name);
  return it == s.daemons.end() ? std::string() : it->second.addr;
}

std::unique_ptr<NetMessage> Heartbeat(const StandInRequest& req, StandInContext& ctx) {
  HeartbeatMsg m;
  if (!Decode(m, req)) return nullptr;
  std::string ack(m.AckId());
  bool acked = !ack.empty() && ctx.scenario().Flag("ack_registration", true);
  {
    State& s = S();
    std::lock_guard<std::mutex> lk(s.mutex);
    StandInDaemon& d = s.daemons[m.node_name];
    d.name = m.node_name;
    if (m.node_id != 0) d.id = m.node_id;
    d.udp = m.port_udp;
    d.tcp = m.port_tcp;
    d.addr = "127.0.0.1";
    if (req.from.ss_family == AF_INET) {
      char host[INET_ADDRSTRLEN];
      const auto& in = reinterpret_cast<const sockaddr_in&>(req.from);
      if (inet_ntop(AF_INET, &in.sin_addr, host, sizeof(host)) != nullptr) d.addr = host;
    }
    // A daemon given a loopback address of its own (several on one host)
    // announces it as its NIC: peers must reach it, and see it, there.
    for (const NicAddress& nic : m.nics) {
      char host[INET_ADDRSTRLEN];
      if (nic.ip.type != IpAddrType_V4 || nic.ip.addr[0] != 127) continue;
      if (inet_ntop(AF_INET, nic.ip.addr, host, sizeof(host)) != nullptr) d.addr = host;
      break;
    }
    s.last_udp = m.port_udp;
  }
  ctx.Log("Heartbeat node=%s.%u udp=%u tcp=%u ack_id=%s acked=%d features=0x%x addr=%s", m.node_name.c_str(),
          m.node_id, m.port_udp, m.port_tcp, ack.c_str(), acked ? 1 : 0,
          static_cast<unsigned>(req.header.featureFlags), DaemonAddr(m.node_name).c_str());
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
  if (m.nodeId != 0) {
    State& s = S();
    std::lock_guard<std::mutex> lk(s.mutex);
    // An osd belongs to the node that mapped it last; the node's own list is
    // what this request names.
    for (auto it = s.osd_owner.begin(); it != s.osd_owner.end();)
      it = it->second == m.nodeId ? s.osd_owner.erase(it) : std::next(it);
    for (uint16_t osd : osds) s.osd_owner[osd] = m.nodeId;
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
    // Every registered daemon, the extra nodes, and a peer the mgr may later
    // remove; one entry per node id.
    std::map<uint32_t, std::shared_ptr<Node>> by_id;
    // self_nics: the mgr's record of each daemon's NICs, states included (nic_net_answers.cc).
    std::list<NicAddress> self_nics;
    const bool with_self = standin::SelfNics(ctx.scenario(), &self_nics);
    // rdma_oss=1: every registered daemon is listed with an RDMA twin of its address too.
    const bool rdma_oss = ctx.scenario().Flag("rdma_oss", false);
    for (const auto& [name, d] : s.daemons) {
      if (d.id == 0) continue;
      by_id[d.id] = LoopbackNode(d.name, d.id, d.udp, d.tcp, d.addr, rdma_oss);
      if (with_self) {
        by_id[d.id] = std::make_shared<Node>(d.name, d.id, d.udp, d.tcp, self_nics, nullptr);
        by_id[d.id]->type = NODETYPE_Oss;
      }
    }
    for (const auto& r : standin::Rows(ctx.scenario().Str("extra_oss"), 3)) {
      auto id = static_cast<uint32_t>(r[0]);
      auto port = static_cast<uint16_t>(r[1]);
      if (by_id.count(id) == 0) by_id[id] = LoopbackNode("extra" + std::to_string(id), id, port, port);
    }
    auto peer = static_cast<uint32_t>(ctx.scenario().Uint("peer_oss_id", 77));
    if (peer != 0 && by_id.count(peer) == 0)
      by_id[peer] = LoopbackNode("peer" + std::to_string(peer), peer, 1, 1);
    for (auto& [id, n] : by_id) nodes.push_back(n);
  }
  lk.unlock();
  ctx.Log("GetNodes type=%u nodes=%zu", m.node_type, nodes.size());
  const bool with_states = m.node_type == NODETYPE_Oss && ctx.scenario().Has("self_nics");
  auto r = std::make_unique<GetNodesRespMsg>(&Keep(std::move(nodes)), 0, false);
  r->header.featureFlags = with_states ? 0x87 : 0x7;
  return r;
}

std::map<uint16_t, uint32_t> OsdOwners(const StandInScenario& sc) {
  std::map<uint16_t, uint32_t> owner;
  {
    State& s = S();
    std::lock_guard<std::mutex> lk(s.mutex);
    owner = s.osd_owner;
  }
  for (const auto& r : standin::Rows(sc.Str("extra_oss"), 3))
    owner[static_cast<uint16_t>(r[2])] = static_cast<uint32_t>(r[0]);
  return owner;
}

std::unique_ptr<NetMessage> GetOsdMappings(const StandInRequest&, StandInContext& ctx) {
  std::map<uint16_t, uint32_t> owner = OsdOwners(ctx.scenario());
  std::list<uint16_t> osds;
  std::list<uint32_t> nodes;
  std::string text;
  for (const auto& [osd, node] : owner) {
    osds.push_back(osd);
    nodes.push_back(node);
    text += (text.empty() ? "" : ",") + std::to_string(osd) + ":" + std::to_string(node);
  }
  ctx.Log("sent osd map %s", text.c_str());
  return std::make_unique<GetOsdMappingsRespMsg>(&Keep(std::move(osds)), &Keep(std::move(nodes)));
}

// gid:a:b rows of `key` as the three lists of a group answer.
template <class M>
std::unique_ptr<NetMessage> GroupLists(const StandInScenario& sc, const std::string& key) {
  auto a = std::make_unique<M>();
  for (const auto& r : standin::Rows(sc.Str(key), 3)) {
    a->groupIds.own.push_back(static_cast<uint16_t>(r[0]));
    a->masters.own.push_back(static_cast<uint16_t>(r[1]));
    a->slaves.own.push_back(static_cast<uint16_t>(r[2]));
  }
  return a;
}

std::unique_ptr<NetMessage> GetECGroups(const StandInRequest&, StandInContext& ctx) {
  {
    State& s = S();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.downloads_done = true;
  }
  auto a = std::make_unique<GetECGroupsRespMsg>();
  std::vector<std::pair<uint16_t, ECGroup>> groups;
  standin::ParseECGroups(ctx.scenario().Str("ec_groups"), &groups, nullptr);
  for (auto& [id, g] : groups) {
    a->groupIds.own.push_back(id);
    a->groups.own.push_back(g);
  }
  ctx.Log("sent ec groups n=%zu", groups.size());
  return a;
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
  if (!s.downloads_done || s.push_acked || s.last_udp == 0) return;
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
  to.sin_port = htons(s.last_udp);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  s.pushes++;
  s.last_push_ms = NowMs();
  if (sendto(s.push_fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) return;
  ctx.Log("sent RemoveNode node_id=%u from=%s to_port=%u try=%d", node, from.c_str(), s.last_udp, s.pushes);
}

}  // namespace

uint16_t StandInDaemonUdpPort() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mutex);
  return s.last_udp;
}

std::map<uint16_t, uint32_t> StandInOsdOwners(const StandInScenario& sc) { return OsdOwners(sc); }

void StandInMapOsd(uint16_t osd, uint32_t node) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mutex);
  s.osd_owner[osd] = node;
}

void StandInUnmapOsd(uint16_t osd) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mutex);
  s.osd_owner.erase(osd);
}

std::vector<StandInDaemon> StandInDaemons() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mutex);
  std::map<uint32_t, StandInDaemon> by_id;
  for (const auto& [name, d] : s.daemons)
    if (d.id != 0) by_id[d.id] = d;
  std::vector<StandInDaemon> out;
  for (auto& [id, d] : by_id) out.push_back(d);
  return out;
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
  // Of oss nodes; the meta mirror groups of mds nodes come in another file.
  t.Add(OpCodes::kGetMirrorGroups, [](const StandInRequest&, StandInContext& ctx) -> std::unique_ptr<NetMessage> {
    auto a = GroupLists<GetMirrorGroupsRespMsg>(ctx.scenario(), "mirror_groups");
    ctx.Log("sent mirror groups n=%zu", static_cast<GetMirrorGroupsRespMsg*>(a.get())->groupIds.own.size());
    return a;
  });
  t.Add(
      OpCodes::kGetStandbyGroups, [](const StandInRequest&, StandInContext& ctx) -> std::unique_ptr<NetMessage> {
        auto a = GroupLists<GetStandbyGroupsRespMsg>(ctx.scenario(), "standby_groups");
        ctx.Log("sent standby groups n=%zu", static_cast<GetStandbyGroupsRespMsg*>(a.get())->groupIds.own.size());
        return a;
      });
  t.Add(OpCodes::kGetECGroups, GetECGroups);
  t.Add(OpCodes::kGetPool, GetPool);
  t.AddTick(PushRemoveNode);
});

}  // namespace
