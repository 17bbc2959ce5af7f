#include "nodes/node.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/socket_tk.h"
#include "net/server/node_conn_pool.h"
#include "nodes/test_nics.h"

namespace {

NicAddress Nic(const char* ip) { return TestNic(ip); }

TEST(NodeTest, FeatureBitsOutsideTheSetAreClear) {
  Node n("a", 1, 0, 0, {}, nullptr);
  for (unsigned b : {0u, 1u, 31u, 32u, 100u}) EXPECT_FALSE(n.HasFeature(b)) << b;
  BitStore f;
  f.SetSize(13);
  f.ClearBits();
  f.SetBit(12, true);
  f.SetBit(4, true);
  n.SetFeatureFlags(&f);
  EXPECT_TRUE(n.HasFeature(12));
  EXPECT_TRUE(n.HasFeature(4));
  EXPECT_FALSE(n.HasFeature(5));
  EXPECT_FALSE(n.HasFeature(20));
}

TEST(NodeTest, ToStrNamesTypeNameAndId) {
  struct Case {
    NodeType type;
    const char* name;
    uint32_t id;
    const char* want;
  } cases[] = {
      {NODETYPE_Oss, "host7", 12, "oss.host7.12"},
      {NODETYPE_Mgr, "m", 1, "mgr.m.1"},
      {static_cast<NodeType>(7), "x", 3, "7.x.3"},
      {NODETYPE_Invalid, "y", 0, "0.y.0"},
  };
  for (const auto& c : cases) {
    Node n(c.name, c.id, 0);
    n.type = c.type;
    EXPECT_EQ(n.ToStr(), c.want);
  }
}

TEST(NodeTest, NodeWithoutSyncListHasSyncPoolOverItsMainList) {
  std::list<NicAddress> nics{Nic("10.0.0.1"), Nic("10.0.0.2")};
  Node n("a", 1, 7000, 7001, nics, nullptr);
  ASSERT_TRUE(n.conn_pool && n.sync_pool);
  EXPECT_EQ(n.sync_pool->nic_list().size(), 2u);
  EXPECT_EQ(n.port_tcp(), 7001);
  std::list<NicAddress> sync{Nic("10.1.0.1")};
  Node m("b", 2, 7000, 7001, nics, &sync);
  EXPECT_EQ(m.sync_pool->nic_list().size(), 1u);
}

TEST(NodeTest, UpdateNicsWithUdpPortZeroKeepsThePortAndAppliesBothLists) {
  Node n("a", 1, 7000, 7001, {Nic("10.0.0.1")}, nullptr);
  n.UpdateNics(0, 0, {Nic("10.0.0.9"), Nic("10.0.0.8")}, {Nic("10.1.0.1")});
  EXPECT_EQ(n.GetPortUdp(), 7000);
  EXPECT_EQ(n.port_tcp(), 7001);
  EXPECT_EQ(n.conn_pool->nic_list().size(), 2u);
  EXPECT_EQ(n.sync_pool->nic_list().size(), 1u);
  n.UpdateNics(8000, 8001, {}, {});
  EXPECT_EQ(n.GetPortUdp(), 8000);
  EXPECT_EQ(n.port_tcp(), 8001);
}

// The addresses a sender is matched against: both pools' NICs in their
// plain form (a v4-mapped NIC matches its IPv4 sender), none without pools.
TEST(NodeTest, AddrsAndHasAddrCoverBothPools) {
  std::list<NicAddress> sync{Nic("10.1.0.1")};
  Node n("a", 1, 7000, 7001, {Nic("10.0.0.1"), Nic("::ffff:10.0.0.2")}, &sync);
  std::vector<std::string> addrs;
  for (const IpAddr& a : n.Addrs()) addrs.push_back(SocketTk::IpAddrToStr(a.Plain()));
  EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.1.0.1"}));
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.1.0.1"}) EXPECT_TRUE(n.HasAddr(Nic(ip).ip)) << ip;
  EXPECT_FALSE(n.HasAddr(Nic("10.0.0.3").ip));
  Node bare("b", 2, 7000);
  EXPECT_TRUE(bare.Addrs().empty());
  EXPECT_FALSE(bare.HasAddr(Nic("10.0.0.1").ip));
}

TEST(NodeTest, SocketConnHasSectionsOfExistingPoolsInOrder) {
  Node with("a", 4, 0, 0, {}, nullptr);
  with.type = NODETYPE_Oss;
  std::string t = with.SocketConn(false, false);
  EXPECT_EQ(t.find("node_id=4 node_type=oss\n"), 0u);
  ASSERT_NE(t.find("conn_pool\n"), std::string::npos);
  EXPECT_LT(t.find("conn_pool\n"), t.find("sync_pool\n"));
  Node without("b", 5, 0);
  EXPECT_EQ(without.SocketConn(false, false), "node_id=5 node_type=0\n");
}

TEST(NodeTest, WaitForNewHeartbeat) {
  Node n("a", 1, 0);
  int64_t seen = n.GetLastHeartbeatTime();
  EXPECT_FALSE(n.WaitForNewHeartbeat(&seen, 0));
  EXPECT_FALSE(n.WaitForNewHeartbeat(&seen, -5));
  int64_t other = seen - 1;
  EXPECT_TRUE(n.WaitForNewHeartbeat(&other, 0));
  std::thread t([&] { n.UpdateLastHeartbeatTime(); });
  // The update from the other thread ends the wait long before the limit.
  EXPECT_TRUE(n.WaitForNewHeartbeat(&seen, 60000));
  t.join();
  EXPECT_NE(n.GetLastHeartbeatTime(), seen);
}

TEST(NodeTest, LocalNodeAnswersItsOwnTcpPort) {
  LocalNode l("me", 3, 7002, 7003);
  EXPECT_EQ(l.port_tcp(), 7003);
  EXPECT_FALSE(l.conn_pool);
}

}  // namespace
