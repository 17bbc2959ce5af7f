// The daemon's own node and its heartbeat from one spec: what the record's
// pools and the heartbeat carry with and without sync NICs of its own, and
// the record's place in the oss node store.
#include "cluster/sync/local_node.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "cluster/sync/heartbeat_msg.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "nodes/store_attachments.h"

namespace {

NicAddress Nic(const char* ip, const char* name) {
  NicAddress n;
  n.name = name;
  n.ip.type = IpAddrType_V4;
  inet_pton(AF_INET, ip, n.ip.addr);
  return n;
}

std::vector<std::string> Names(const std::list<NicAddress>& nics) {
  std::vector<std::string> out;
  for (const NicAddress& n : nics) out.push_back(n.name);
  return out;
}

LocalNodeSpec Spec(std::list<NicAddress> sync_nics) {
  LocalNodeSpec s;
  s.name = "self";
  s.id = 7;
  s.port_udp = 8003;
  s.port_tcp = 8004;
  s.nics = {Nic("10.0.0.1", "eth0"), Nic("10.0.1.1", "eth1")};
  s.sync_nics = std::move(sync_nics);
  s.version_text = "v-test";
  s.features = {0, 4, 12};
  return s;
}

TEST(LocalNode, PoolsAndHeartbeatFollowTheNics) {
  struct {
    const char* what;
    std::list<NicAddress> sync_nics;
    std::vector<std::string> sync_pool, heartbeat_sync;
  } cases[] = {
      {"own sync NICs", {Nic("10.0.9.1", "ib0")}, {"ib0"}, {"ib0"}},
      {"no sync NICs", {}, {"eth0", "eth1"}, {"eth1", "eth0"}},
  };
  for (auto& c : cases) {
    const LocalNodeSpec spec = Spec(c.sync_nics);
    std::shared_ptr<LocalNode> node = MakeLocalNode(spec);
    EXPECT_EQ(node->type, NODETYPE_Oss) << c.what;
    EXPECT_EQ(node->num_id, 7u) << c.what;
    EXPECT_EQ(node->port_tcp(), 8004) << c.what;
    EXPECT_EQ(node->version_text, "v-test") << c.what;
    EXPECT_EQ(node->version_code, HeartbeatMsg::kVersionNumber) << c.what;
    EXPECT_TRUE(node->HasFeature(4) && node->HasFeature(12)) << c.what;
    EXPECT_FALSE(node->HasFeature(1)) << c.what;
    EXPECT_EQ(Names(node->conn_pool->nic_list()), (std::vector<std::string>{"eth0", "eth1"})) << c.what;
    EXPECT_EQ(Names(node->sync_pool->nic_list()), c.sync_pool) << c.what;

    HeartbeatMsg hb;
    FillLocalHeartbeat(spec, &hb);
    EXPECT_EQ(hb.node_name, "self") << c.what;
    EXPECT_EQ(hb.node_id, 7u) << c.what;
    EXPECT_EQ(hb.port_udp, 8003) << c.what;
    EXPECT_EQ(hb.port_tcp, 8004) << c.what;
    EXPECT_EQ(hb.version_text, "v-test") << c.what;
    EXPECT_EQ(hb.features, &hb.own_features) << c.what;
    EXPECT_TRUE(hb.own_features.GetBit(12)) << c.what;
    EXPECT_FALSE(hb.own_features.GetBit(1)) << c.what;
    EXPECT_EQ(Names(hb.nics), (std::vector<std::string>{"eth0", "eth1"})) << c.what;
    EXPECT_EQ(Names(hb.sync_nics), c.heartbeat_sync) << c.what;
  }
}

// Records the capacity pools the store is asked to add.
struct Pools : CapacityPoolsView {
  std::vector<std::pair<uint16_t, uint32_t>> added;
  void remove(uint16_t) override {}
  bool AddIfNotExists(uint16_t id, uint32_t type) override {
    added.emplace_back(id, type);
    return true;
  }
};

TEST(LocalNode, BecomesTheStoresOwnNode) {
  NodeStoreServers oss(NODETYPE_Oss, false);
  std::shared_ptr<LocalNode> node = MakeLocalNode(Spec({}));
  AddLocalNode(oss, node);
  EXPECT_EQ(oss.local_node(), node);

  NodeStoreServers with_pools(NODETYPE_Oss, false);
  Pools pools;
  with_pools.AttachCapacityLayers(&pools);
  AddLocalNode(with_pools, node);
  EXPECT_EQ(pools.added, (std::vector<std::pair<uint16_t, uint32_t>>{{7, 1}}));
}

}  // namespace
