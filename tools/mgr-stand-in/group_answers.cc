// The mgr's side of the group creators: the set-group commands (1212, 1045,
// 1077) answered from scripts and logged one line per group, and what the
// creators read besides the maps: oss nodes that share a server name and
// pools with chosen osds. Keys (all optional):
//   set_ec_group_script=a,b,...       answers to SetECGroup in order: results
//                                     (0, 7, 9, 15, 5 ...) or none for no
//                                     answer at all
//   set_mirror_group_script, set_standby_group_script  the same for the
//                                     mirror and standby commands
//   set_group_result=N                the answer once a script is used up (0)
//   first_group_id=N                  the id answered to an accepted group
//                                     sent with id 0 (1001, counting up)
//   oss_servers=node:server,...       these oss nodes of the node list are
//                                     named "server<server>": nodes with one
//                                     name are one server
//   oss_hosts=node:n,...              these oss nodes are reached at 127.0.0.n
//                                     (their host key in the creators)
//   pools=pool:osd/osd/...,...        the pool download holds these pools
//                                     (an osd in none is outside every pool);
//                                     an osd may be written osd@layer or
//                                     osd@layer@node: its capacity layer
//                                     (0 Normal, 1 Low, 2 Emergency,
//                                     3 Abnormal; Low otherwise) and its node
//                                     (from extra_oss, or 0, otherwise);
//                                     without the key the other answers serve
// Every command is logged as "set-group kind=... result=..." with its fields.
#include <arpa/inet.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "answers.h"
#include "cluster/groups/group_msgs.h"
#include "cluster/maps/pool.h"
#include "mgr_stand_in.h"
#include "net/message/ack_msg.h"
#include "net/message/catalogue/pool_resp_msgs.h"
#include "net/message/op_codes.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_list_msgs.h"
#include "nodes/node_list_resp_msgs.h"
#include "scenario_rows.h"

namespace {

struct SetCommand {
  const char* kind = "";
  uint16_t group_id = 0, master = 0, second = 0, k = 0, m = 0;
  uint32_t node_type = 0;
  std::vector<uint16_t> osds;
  bool allow_update = false;
  std::string ack_id;
};

template <class M>
bool Decode(M& m, const StandInRequest& req, SetCommand* c) {
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) return false;
  c->ack_id = std::string(m.AckId());
  c->allow_update = m.allowUpdate;
  c->group_id = m.groupId;
  c->master = m.masterOsdId;
  return true;
}

bool Parse(const StandInRequest& req, SetCommand* c) {
  switch (req.header.opcode) {
    case OpCodes::kSetECGroup: {
      SetECGroupMsg m;
      c->kind = "ec";
      if (!Decode(m, req, c)) return false;
      c->k = m.k;
      c->m = m.m;
      c->osds = m.osdIds;
      return true;
    }
    case OpCodes::kSetMirrorGroup: {
      SetMirrorGroupMsg m;
      c->kind = "mirror";
      if (!Decode(m, req, c)) return false;
      c->node_type = m.nodeType;
      c->second = m.slaveOsdId;
      return true;
    }
    default: {
      SetStandbyGroupMsg m;
      c->kind = "standby";
      if (!Decode(m, req, c)) return false;
      c->second = m.standbyOsdId;
      return true;
    }
  }
}

std::atomic<uint32_t> granted_ids{0};

std::unique_ptr<NetMessage> SetGroup(const StandInRequest& req, StandInContext& ctx) {
  ctx.Bump("set_groups");
  SetCommand c;
  if (!Parse(req, &c)) {
    ctx.Log("set-group undecodable opcode=%u len=%zu from=%s", req.header.opcode, req.len, req.from_text.c_str());
    return nullptr;
  }
  std::string script = std::string("set_") + c.kind + "_group_script";
  std::optional<int32_t> result = ctx.NextResult(script, "set_group_result");
  uint16_t id = 0;
  if (result && *result == 0) {
    id = c.group_id;
    if (id == 0)
      id = static_cast<uint16_t>(ctx.scenario().Uint("first_group_id", 1001) + granted_ids.fetch_add(1));
  }
  std::string osds;
  for (uint16_t o : c.osds) osds += (osds.empty() ? "" : ",") + std::to_string(o);
  ctx.Log(
      "set-group kind=%s group_id=%u node_type=%u master=%u second=%u k=%u m=%u osds=%s allow_update=%u ack=%s "
      "from=%s result=%s answered_id=%u",
      c.kind, c.group_id, c.node_type, c.master, c.second, c.k, c.m, osds.c_str(), c.allow_update ? 1u : 0u,
      c.ack_id.c_str(), req.from_text.c_str(), result ? std::to_string(*result).c_str() : "none", id);
  if (!result) return nullptr;
  if (!c.ack_id.empty()) {
    thread_local std::string kept;
    kept = c.ack_id;
    return std::make_unique<AckMsg>(kept);
  }
  auto r = static_cast<ZarnErr>(*result);
  if (req.header.opcode == OpCodes::kSetECGroup) return std::make_unique<SetECGroupRespMsg>(r, id);
  if (req.header.opcode == OpCodes::kSetMirrorGroup) return std::make_unique<SetMirrorGroupRespMsg>(r, id);
  return std::make_unique<SetStandbyGroupRespMsg>(r, id);
}

// The oss node list with the nodes of `oss_servers` named after their server
// and those of `oss_hosts` reached at their own loopback address.
AnswerFn ShapeNodes(AnswerFn before) {
  return [before](const StandInRequest& req, StandInContext& ctx) -> std::unique_ptr<NetMessage> {
    std::unique_ptr<NetMessage> a = before ? before(req, ctx) : nullptr;
    auto* list = dynamic_cast<GetNodesRespMsg*>(a.get());
    std::map<uint64_t, uint64_t> servers, hosts;
    for (const auto& r : standin::Rows(ctx.scenario().Str("oss_servers"), 2)) servers[r[0]] = r[1];
    for (const auto& r : standin::Rows(ctx.scenario().Str("oss_hosts"), 2))
      if (r[1] >= 1 && r[1] <= 254) hosts[r[0]] = r[1];
    if (list == nullptr || (servers.empty() && hosts.empty())) return a;
    thread_local std::vector<std::shared_ptr<Node>> kept;
    kept.clear();
    for (const std::shared_ptr<Node>& n : list->GetNodeList()) {
      std::string name = n->name;
      if (n->type == NODETYPE_Oss && servers.count(n->num_id) != 0)
        name = "server" + std::to_string(servers[n->num_id]);
      std::list<NicAddress> nics;
      if (n->conn_pool) nics = n->conn_pool->nic_list();
      if (n->type == NODETYPE_Oss && hosts.count(n->num_id) != 0) {
        NicAddress nic;
        nic.name = "lo";
        nic.ip.type = IpAddrType_V4;
        std::string addr = "127.0.0." + std::to_string(hosts[n->num_id]);
        inet_pton(AF_INET, addr.c_str(), nic.ip.addr);
        nics = {nic};
      }
      auto copy = std::make_shared<Node>(name, n->num_id, n->port_udp, n->port_tcp(), nics, nullptr);
      copy->type = n->type;
      kept.push_back(copy);
    }
    auto r = std::make_unique<GetNodesRespMsg>(&kept, list->root_id, list->root_mirrored);
    r->header.featureFlags = list->header.featureFlags;
    return r;
  };
}

// "pool:osd/osd/..." rows; each osd's node from extra_oss (0 otherwise).
bool ParsePools(const StandInScenario& s, std::vector<std::shared_ptr<Pool>>* pools) {
  std::string text = s.Str("pools");
  if (text.empty()) return false;
  std::map<uint16_t, uint32_t> node_of;
  for (const auto& r : standin::Rows(s.Str("extra_oss"), 3))
    node_of[static_cast<uint16_t>(r[2])] = static_cast<uint32_t>(r[0]);
  for (const std::string& item : standin::Split(text, ',')) {
    std::vector<std::string> f = standin::Split(item, ':');
    uint64_t id = 0;
    if (f.size() != 2 || !standin::ParseNum(f[0], UINT16_MAX, &id) || id == 0) continue;
    auto pool = std::make_shared<Pool>(static_cast<uint16_t>(id), "pool" + f[0]);
    // The layers as a mgr holds them, set whole (moving an osd between
    // layers one call at a time leaves empty node entries behind); the
    // answer writes them with the pool's own record writer.
    OsdCapacityPools::Record record;
    record.layers.resize(kNumCapacityPoolTypes);
    record.layers_by_node.resize(kNumCapacityPoolTypes);
    if (!f[1].empty()) {
      for (const std::string& o : standin::Split(f[1], '/')) {
        std::vector<std::string> parts = standin::Split(o, '@');
        uint64_t osd = 0, layer = CapacityPoolType_Low, node = 0;
        if (parts.empty() || parts.size() > 3 || !standin::ParseNum(parts[0], UINT16_MAX, &osd)) continue;
        if (parts.size() > 1 && !standin::ParseNum(parts[1], CapacityPoolType_Abnormal, &layer)) continue;
        if (parts.size() > 2) {
          if (!standin::ParseNum(parts[2], UINT32_MAX, &node)) continue;
        } else if (auto it = node_of.find(static_cast<uint16_t>(osd)); it != node_of.end()) {
          node = it->second;
        }
        pool->AddOsd(static_cast<uint16_t>(osd), static_cast<uint32_t>(node));
        record.layers[layer].insert(static_cast<uint16_t>(osd));
        record.osd_nodes[static_cast<uint16_t>(osd)] = static_cast<uint32_t>(node);
      }
    }
    OsdCapacityPools::GroupOsdsByNode(record.layers, record.osd_nodes, record.layers_by_node);
    pool->osdLayers()->SetFromRecord(std::move(record));
    pools->push_back(pool);
  }
  return true;
}

AnswerFn ScenarioPools(AnswerFn before) {
  return [before](const StandInRequest& req, StandInContext& ctx) -> std::unique_ptr<NetMessage> {
    thread_local std::vector<std::shared_ptr<Pool>> kept;
    kept.clear();
    if (!ParsePools(ctx.scenario(), &kept)) return before ? before(req, ctx) : nullptr;
    ctx.Log("sent pools n=%zu", kept.size());
    auto r = std::make_unique<GetPoolRespMsg>(&kept);
    r->header.featureFlags = GetPoolRespMsg::kFeatureFull;
    return r;
  };
}

AnswerRegistrar reg(
    [](AnswerTable& t) {
      t.Add(OpCodes::kSetECGroup, &SetGroup);
      t.Add(OpCodes::kSetMirrorGroup, &SetGroup);
      t.Add(OpCodes::kSetStandbyGroup, &SetGroup);
      const AnswerFn* nodes = t.Find(GetNodesMsg::kOpcode);
      t.Add(GetNodesMsg::kOpcode, ShapeNodes(nodes ? *nodes : AnswerFn()));
      const AnswerFn* pools = t.Find(OpCodes::kGetPool);
      t.Add(OpCodes::kGetPool, ScenarioPools(pools ? *pools : AnswerFn()));
    },
    true);

}  // namespace
