// In-memory stores for the group creators: servers by name (a server may run
// several nodes), an osd map, pools, a mgr node, and a link that answers the
// size queries and the set-group commands from tables and records them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cluster/groups/group_creator_base.h"
#include "cluster/groups/group_creator_link.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/pool_store.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "nodes/test_nics.h"

class TableLink : public GroupCreatorLink {
 public:
  struct Size {
    ZarnErr result = ZarnErr_OK;
    int64_t total = 1000;
  };
  struct Answer {
    bool delivered = true;
    ZarnErr result = ZarnErr_OK;
    uint16_t group_id = 0;
  };

  ZarnErr StatOsdPath(Node&, uint16_t osd, int64_t* free_bytes, int64_t* total_bytes, int64_t* free_inodes,
                      int64_t* total_inodes, bool raw, RpcTimeoutCfg) override {
    queried.push_back(osd);
    raw_seen = raw_seen || raw;
    Size s;
    if (auto it = sizes.find(osd); it != sizes.end()) s = it->second;
    *free_bytes = s.total / 2;
    *total_bytes = s.total;
    *free_inodes = 5;
    *total_inodes = 10;
    return s.result;
  }
  bool SetGroup(Node& mgr, const SetGroupCommand& cmd, RpcTimeoutCfg, ZarnErr* result,
                uint16_t* answer_group_id) override {
    sent.push_back(cmd);
    mgr_ids.push_back(mgr.num_id);
    Answer a;
    if (!answers.empty()) {
      a = answers.front();
      answers.erase(answers.begin());
    }
    if (!a.delivered) return false;
    *result = a.result;
    *answer_group_id = a.group_id;
    return true;
  }

  std::map<uint16_t, Size> sizes;
  std::vector<Answer> answers;  // in order; the default answers 0
  std::vector<uint16_t> queried;
  bool raw_seen = false;
  std::vector<SetGroupCommand> sent;
  std::vector<uint32_t> mgr_ids;
};

class CreatorStores {
 public:
  CreatorStores() {
    EXPECT_EQ(pools.CreatePool(kOtherPool, "other", nullptr, nullptr, nullptr).first, ZarnErr_OK);
  }

  static constexpr uint16_t kOtherPool = 7;

  // A node `id` of server `server` whose first IPv4 NIC is `ip`.
  void AddNode(uint32_t id, const std::string& server, const std::string& ip) {
    std::list<NicAddress> nics;
    if (!ip.empty()) nics.push_back(TestNic(ip.c_str()));
    auto n = std::make_shared<Node>(server, id, 0, 9000, nics, nullptr);
    n->type = NODETYPE_Oss;
    ASSERT_TRUE(nodes.AddNode(n));
  }
  // A free osd of node `node`, in the default pool or in `pool`.
  void AddOsd(uint16_t osd, uint32_t node, uint16_t pool = PoolStore::DEFAULT_POOL_ID) {
    ASSERT_EQ(osd_map.MapOsd(osd, node, 0, nullptr).first, ZarnErr_OK);
    ASSERT_EQ(free_osds.MapOsd(osd, node, 0, nullptr).first, ZarnErr_OK);
    ASSERT_EQ(pools.AddOsd(osd, node, pool, false), ZarnErr_OK);
  }
  // One node per server, named s<id>, each at its own address 10.0.0.<id>.
  void AddServers(const std::vector<std::pair<uint32_t, std::vector<uint16_t>>>& servers) {
    for (auto& [id, osds] : servers) {
      AddNode(id, "s" + std::to_string(id), "10.0.0." + std::to_string(id));
      for (uint16_t o : osds) AddOsd(o, id);
    }
  }
  void AddMgr() {
    auto mgr = std::make_shared<Node>("mgr", 77, 0, 9001, std::list<NicAddress>{TestNic("127.0.0.1")}, nullptr);
    mgr->type = NODETYPE_Mgr;
    mgr->is_master = true;  // the mgr store answers its master first
    ASSERT_TRUE(mgrs.AddNode(mgr));
  }
  void Wire(GroupCreatorBase& c) {
    c.mgr_nodes = &mgrs;
    c.pools = &pools;
    c.member_nodes = &nodes;
    c.osd_map = &osd_map;
    c.free_osds = &free_osds;
    c.link = &link;
    c.out = &out;
    c.err = &err;
  }
  std::vector<std::string> OutLines() const { return Split(out.str()); }
  std::vector<std::string> ErrLines() const { return Split(err.str()); }
  static std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::list<uint16_t> FreeOsds() const {
    std::map<uint16_t, uint32_t> m;
    free_osds.GetMapping(m);
    std::list<uint16_t> out_ids;
    for (auto& [o, n] : m) out_ids.push_back(o);
    return out_ids;
  }

  NodeStoreServers nodes{NODETYPE_Oss, true};
  NodeStoreServers mgrs{NODETYPE_Mgr, true};
  NodeStoreServers metas{NODETYPE_Mds, true};
  OsdMapper osd_map;
  OsdMapper free_osds;
  PoolStore pools{nullptr, nullptr, nullptr, nullptr, false};
  TableLink link;
  std::ostringstream out;
  std::ostringstream err;
};
