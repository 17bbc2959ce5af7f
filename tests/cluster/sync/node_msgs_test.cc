#include "cluster/sync/node_msgs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/sync_messages.h"
#include "handler_harness.h"
#include "net/message/ack_msg.h"
#include "net/message/net_message_factory.h"
#include "net/message/simple_msgs.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "support/log_capture.h"

namespace {

// The mgr is 127.0.0.1; oss node 5 serves osds 1 and 2, node 6 osd 3.
struct NodeRemoval : ::testing::Test, HandlerHarness {
  NodeRemoval() {
    oss.AttachOsdMapper(&osd_view);
    ctx.oss_nodes = &oss;
    ctx.mds_nodes = &mds;
    ctx.cluster_addr = [this](const std::string& received) {
      if (!GetAllMgrIpRespMsgEx::Replaces(cluster_addr, received)) return false;
      cluster_addr = received;
      return true;
    };
    ProcessRegistry::Get().sync_context = &ctx;
    for (uint32_t id : {5u, 6u}) oss.AddNode(std::make_shared<Node>("host" + std::to_string(id), id, 7002));
    osd_map.MapOsd(1, 5, 1, nullptr);
    osd_map.MapOsd(2, 5, 1, nullptr);
    osd_map.MapOsd(3, 6, 1, nullptr);
  }

  SyncContext ctx;
  OsdMapper osd_map;
  OsdMapperNodeView osd_view{&osd_map};
  NodeStoreServers oss{NODETYPE_Oss, false};
  NodeStoreServers mds{NODETYPE_Mds, false};
  std::string cluster_addr = "127.0.0.1";
};

TEST_F(NodeRemoval, FromTheMgrRemovesNodeAndOsdsAndAcknowledges) {
  LogCapture log;
  RemoveNodeMsg msg(NODETYPE_Oss, 5);
  msg.SetAckId("a1");
  Deliver(msg, "127.0.0.1");
  EXPECT_EQ(oss.RefNode(5), nullptr);
  EXPECT_FALSE(osd_map.HasOsd(1));
  EXPECT_FALSE(osd_map.HasOsd(2));
  EXPECT_EQ(osd_map.GetNodeByOsd(3), 6u);
  ASSERT_EQ(sink.sent.size(), 1u);
  auto ack = Sent(0);
  ASSERT_EQ(ack->opcode(), AckMsg::kOpcode);
  EXPECT_EQ(static_cast<AckMsg*>(ack.get())->Text(), "a1");
  EXPECT_TRUE(log.Contains("Removed node. node=oss.host5.5"));
  EXPECT_TRUE(log.Contains("Number of nodes in the system. mds=0, oss=1"));
}

TEST_F(NodeRemoval, SameDatagramFromAnotherLoopbackAddressIsIgnored) {
  LogCapture log(LogWarn);
  RemoveNodeMsg msg(NODETYPE_Oss, 5);
  msg.SetAckId("a1");
  Deliver(msg, "127.0.0.2");
  EXPECT_NE(oss.RefNode(5), nullptr);
  EXPECT_TRUE(osd_map.HasOsd(1));
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_TRUE(log.Contains("Refused mgr command"));
}

TEST_F(NodeRemoval, OtherTypesAndUnknownIdsAnswerZeroWithoutChange) {
  LogCapture log;
  Deliver(RemoveNodeMsg(NODETYPE_Mds, 5), "127.0.0.1");
  Deliver(RemoveNodeMsg(NODETYPE_Oss, 99), "127.0.0.1");
  EXPECT_NE(oss.RefNode(5), nullptr);
  ASSERT_EQ(sink.sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto r = Sent(i);
    ASSERT_EQ(r->opcode(), 1014);
    EXPECT_EQ(static_cast<SimpleIntMsg*>(r.get())->value, 0);
  }
  EXPECT_FALSE(log.Contains("Removed node"));
}

TEST_F(NodeRemoval, MgrListIsKeptWhenShorterAndTaughtToTheGate) {
  struct Case {
    std::string current, received;
    bool replaces;
  } cases[] = {
      {"a,b,c", "a,b", false},   {"a,b,c", "a,b,c,d", true}, {"a,b,c", "a,b,x", true},
      {"a,b,c", "a,b,c", false}, {"a", "", false},           {"", "", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(GetAllMgrIpRespMsgEx::Replaces(c.current, c.received), c.replaces)
        << c.current << "|" << c.received;

  GetAllMgrIpRespMsg list;
  list.allIp = "127.0.0.1,127.0.0.3";
  Deliver(list, "127.0.0.2");  // not a mgr: ignored
  EXPECT_EQ(cluster_addr, "127.0.0.1");
  Deliver(list, "127.0.0.1");
  EXPECT_EQ(cluster_addr, "127.0.0.1,127.0.0.3");
  sockaddr_in third = Addr("127.0.0.3");
  EXPECT_TRUE(gate.IsMgrAddress(reinterpret_cast<sockaddr*>(&third)));
  EXPECT_TRUE(sink.sent.empty());
}

}  // namespace
