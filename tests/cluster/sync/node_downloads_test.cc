#include <gtest/gtest.h>

#include <memory>

#include "cluster/sync/map_downloads.h"
#include "fake_mgr.h"
#include "net/server/node_conn_pool.h"
#include "net/sock/node_type.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "support/log_capture.h"

namespace {

std::shared_ptr<Node> N(uint32_t id) {
  NicAddress nic;
  nic.ip.type = IpAddrType_V4;
  nic.ip.addr[0] = 10;
  nic.ip.addr[3] = static_cast<uint8_t>(id);
  nic.name = "eth0";
  return std::make_shared<Node>("n" + std::to_string(id), id, 7002, 7003, std::list<NicAddress>{nic}, nullptr);
}

// This node is oss 7; the store knows oss 5 and 6.
struct NodeDownloads : ::testing::Test {
  NodeDownloads() {
    oss.SetLocalNode(std::make_shared<LocalNode>("self", 7, 7002, 7003));
    for (uint32_t id : {5u, 6u}) oss.AddNode(N(id));
  }
  NodeStoreServers oss{NODETYPE_Oss, false};
  NodeStoreServers mds{NODETYPE_Mds, true};
  FakeMgr mgr;
};

TEST_F(NodeDownloads, ListsReplaceTheStoresAndTheLocalNodeStays) {
  LogCapture log;
  mgr.node_lists[NODETYPE_Oss] = {N(5)};  // 6 is gone, 7 (this node) omitted
  mgr.node_lists[NODETYPE_Mds] = {N(2), N(3)};
  mgr.root_id = 3;
  ASSERT_TRUE(MapDownloads::Nodes(mgr, &oss, &mds));
  EXPECT_NE(oss.RefNode(5), nullptr);
  EXPECT_EQ(oss.RefNode(6), nullptr);
  EXPECT_EQ(mds.GetSize(), 2u);
  EXPECT_EQ(mds.root_node_id(), 3u);
  EXPECT_NE(oss.local_node(), nullptr);
  EXPECT_TRUE(log.Contains("Removed node. removed_node_size=1, node_type=oss"));
  EXPECT_TRUE(log.Contains("Added nodes. added_node_size=2, node_type=mds"));
}

TEST_F(NodeDownloads, FailedFetchesKeepTheStoresAndAreLogged) {
  mgr.node_lists[NODETYPE_Oss] = {N(5)};
  mgr.node_lists[NODETYPE_Mds] = {N(2)};
  {
    LogCapture log(LogWarn);
    mgr.node_fetch_failures = 1;  // the oss fetch
    EXPECT_FALSE(MapDownloads::Nodes(mgr, &oss, &mds));
    EXPECT_NE(oss.RefNode(6), nullptr);
    EXPECT_TRUE(log.Contains("Failed to fetch osd nodes. err=")) << log.Text();
  }
  {
    // The mds fetch fails after the oss list was applied: that stays.
    LogCapture log(LogWarn);
    // The oss fetch answers, the mds fetch fails.
    struct Script : FakeMgr {
      MgrCall FetchNodes(uint32_t type, std::vector<std::shared_ptr<Node>>* n, uint32_t* r, bool* m,
                         ZarnErr* e) override {
        if (type == NODETYPE_Mds) {
          *e = ZarnErr_RpcTimedout;
          return MgrCall::Failed;
        }
        return FakeMgr::FetchNodes(type, n, r, m, e);
      }
    } script;
    script.node_lists = mgr.node_lists;
    EXPECT_FALSE(MapDownloads::Nodes(script, &oss, &mds));
    EXPECT_EQ(oss.RefNode(6), nullptr);
    EXPECT_EQ(mds.GetSize(), 0u);
    EXPECT_TRUE(log.Contains("Failed to fetch client nodes. err=")) << log.Text();
  }
  mgr.present = false;
  EXPECT_FALSE(MapDownloads::Nodes(mgr, &oss, &mds));
}

}  // namespace
