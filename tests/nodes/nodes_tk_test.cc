#include "nodes/nodes_tk.h"

#include <gtest/gtest.h>

#include "net/message/request_msgs.h"
#include "net/message/simple_msgs.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "nodes/test_nics.h"

namespace {

TEST(NodesTk, RetryDelayTable) {
  struct Case {
    int elapsed, lo, hi;
  } cases[] = {
      {0, 900, 1100},        {2999, 900, 1100},      {3000, 2000, 2000},     {9999, 2000, 2000},
      {10000, 5000, 5000},   {29999, 5000, 5000},    {30000, 7000, 7000},    {59999, 7000, 7000},
      {60000, 10000, 10000}, {299999, 10000, 10000}, {300000, 28000, 32000}, {1 << 30, 28000, 32000},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 20; i++) {
      int d = NodesTk::GetRetryDelayMS(c.elapsed);
      EXPECT_GE(d, c.lo) << c.elapsed;
      EXPECT_LE(d, c.hi) << c.elapsed;
    }
  }
}

TEST(NodesTk, VersionCompareDropsBuildComponents) {
  struct Case {
    const char* peer;
    const char* required;
    bool ok;
  } cases[] = {
      {"7.3.0.1.20240101.abc", "7.2.0", true},
      {"7.2.0.20240101.abc", "7.2.0.2", false},
      {"7.2.0.2.20240101.abc", "7.2.0.2", true},
      {"7.2.0.1.20240101.abc", "7.2.0", true},
      {"7.1.9.9.20240101.abc", "7.2.0", false},
      // Both components of a two-part text are the build's.
      {"7.2", "7.2.0", false},
      {"10.0.0.d.c", "9.9.9", true},  // numbers, not text
      {"7.2.0.d.c", "7.2.0", true},
      {"", "7.2.0", false},
      {"x.y.z.d.c", "7.2.0", false},
      // A component that is no number makes the peer older than anything.
      {"7.3.x.d.c", "7.2.0", false},
      {"8..0.d.c", "7.2.0", false},
      {"7.3.0.1.20240101.", "7.2.0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NodesTk::VerionSupport(c.peer, c.required), c.ok) << c.peer << " " << c.required;
}

TEST(NodesTk, HeartbeatDatagramsGetNicBitsForNewerPeers) {
  struct Case {
    const char* peer;
    uint16_t op;
    uint16_t bits;
  } cases[] = {
      {"7.2.0.1.20240101.abc", OpCodes::kHeartbeat, 0x68},
      {"7.1.9.9.20240101.abc", OpCodes::kHeartbeat, 0x08},
      {"", OpCodes::kHeartbeat, 0x08},
      {"7.3.0.1.20240101.abc", OpCodes::kHeartbeatRequest, 0x08},
  };
  for (const Case& c : cases) {
    SimpleMsg msg(c.op);
    msg.header.featureFlags = 0x08;
    NodesTk::NodeMsgPreProcess(&msg, c.peer);
    EXPECT_EQ(msg.header.featureFlags, c.bits) << c.peer << " " << c.op;
  }
}

TEST(NodesTk, NodeSupportGatesOnlyTheListedMessages) {
  const std::string old_peer = "7.1.0.d.c";
  const std::string new_peer = "7.3.0.0.d.c";
  struct Case {
    const char* name;
    uint16_t opcode;
    uint16_t features;
    uint8_t msg_flags;
    NodeType type;
    bool old_ok;
  } cases[] = {
      {"plain ping", 1105, 0x0, 0x1, NODETYPE_Oss, true},
      {"probe ping", 1105, 0x1, 0x1, NODETYPE_Oss, false},
      {"set-block to oss", 2157, 0x0, 0x1, NODETYPE_Oss, true},
      {"set-block 0x2 to oss", 2157, 0x2, 0x1, NODETYPE_Oss, false},
      {"set-block to mds", 2157, 0x0, 0x1, NODETYPE_Mds, false},
      {"read chunk", 3019, 0x0, 0x1, NODETYPE_Oss, true},
      {"read chunk with prefix", 3019, 0x0, 0x3, NODETYPE_Oss, false},
      {"nic states", 1052, 0x0, 0x1, NODETYPE_Oss, false},
      {"heartbeat request", 1019, 0x1, 0x1, NODETYPE_Oss, true},
      {"heartbeat request 0x20", 1019, 0x20, 0x1, NODETYPE_Oss, false},
      {"write chunk", 3009, 0xffff, 0x3, NODETYPE_Oss, true},
  };
  for (const auto& c : cases) {
    SimpleMsg msg(c.opcode);
    msg.header.featureFlags = c.features;
    msg.header.msgFlags = c.msg_flags;
    EXPECT_EQ(NodesTk::NodeSupport(&msg, old_peer, c.type), c.old_ok) << c.name;
    EXPECT_TRUE(NodesTk::NodeSupport(&msg, new_peer, c.type)) << c.name;
  }
}

TEST(NodesTk, MovedNodesLandInTheStoreAndLeaveTheList) {
  NodeStoreServers store(NODETYPE_Oss, true);
  std::vector<std::shared_ptr<Node>> nodes;
  for (uint32_t id : {4u, 9u}) {
    auto n = std::make_shared<Node>("n" + std::to_string(id), id, 0, 7000, std::list<NicAddress>{}, nullptr);
    n->type = NODETYPE_Oss;
    nodes.push_back(n);
  }
  NodesTk::MoveNodesFromListToStore(nodes, &store);
  EXPECT_TRUE(nodes.empty());
  EXPECT_EQ(store.GetSize(), 2u);
  EXPECT_NE(store.RefNode(9), nullptr);
}

TEST(NodesTk, LocalRdmaCapabilityReachesTheListedPools) {
  for (bool rdma : {true, false}) {
    std::list<NicAddress> local_nics{TestNic("10.0.0.1")};
    if (rdma) local_nics.push_back(TestNic("10.0.0.2", NICADDRTYPE_RDMA));
    Node local("me", 1, 0, 7000, local_nics, nullptr);
    auto peer = std::make_shared<Node>("p", 2, 0, 7000, std::list<NicAddress>{TestNic("10.0.0.9")}, nullptr);
    peer->conn_pool->set_rdma_allowed(!rdma);
    NodesTk::ApplyLocalNicCapsToList(local, {peer});
    EXPECT_EQ(peer->conn_pool->rdma_allowed(), rdma);
  }
}

}  // namespace

namespace {

// Without a UDP server of the daemon the lookup falls back to the mgr node
// download, once; a master already known is answered without looking.
TEST(NodesTk, MasterMgrIsLookedForOnceWhenNoneIsKnown) {
  struct {
    const char* what;
    bool known;  // a master in the store before the call
    bool download_adds;  // the download brings one
    bool found;
    int downloads;
  } cases[] = {
      {"known", true, false, true, 0},
      {"downloaded", false, true, true, 1},
      {"none at last", false, false, false, 1},
  };
  for (const auto& c : cases) {
    NodeStoreServers mgrs(NODETYPE_Mgr, true);
    auto master = [&mgrs] {
      auto n = std::make_shared<Node>("mgr", 1, 8008);
      n->is_master = true;
      ASSERT_TRUE(mgrs.AddNode(n));
    };
    if (c.known) master();
    int downloads = 0;
    auto download = [&] {
      downloads++;
      if (c.download_adds) master();
    };
    std::shared_ptr<Node> got = NodesTk::RefMasterMgr(
        mgrs, nullptr, nullptr, [] { return std::string("127.0.0.1"); }, 8008, download);
    EXPECT_EQ(got != nullptr, c.found) << c.what;
    EXPECT_EQ(downloads, c.downloads) << c.what;
  }
}

}  // namespace
