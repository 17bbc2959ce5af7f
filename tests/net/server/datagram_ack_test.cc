// Acknowledged and plain datagram sends of the UDP server against fake
// nodes on loopback addresses, and the waiting room's address check.
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/process_registry.h"
#include "net/message/net_message_factory.h"
#include "net/message/request_msgs.h"
#include "net/server/ack_cache.h"
#include "net/server/ack_msg_ex.h"
#include "net/server/socket_response_sink.h"
#include "net/server/udp_server.h"
#include "net/sock/standard_socket.h"
#include "support/log_capture.h"
#include "udp_test_peer.h"

using udptest::AckIdOf;
using udptest::Addr;
using udptest::FakeNode;
using udptest::UdpClient;

namespace {

class DatagramAckTest : public ::testing::Test {
 protected:
  DatagramAckTest() : host_(&factory_) {
    RegisterDatagramHandlers(factory_);
    server_ =
        std::make_unique<UDPServer>(&host_, UdpServerSettings{}, &filter_, std::list<NicAddress>{}, &acks_, 0);
    server_->Start();
  }
  ~DatagramAckTest() override {
    server_->TerminateSelf();
    server_->Join();
  }

  // Before the server's thread starts and after its join: the capture swaps
  // the process logger that thread reads.
  LogCapture log_{LogInfo};
  NetMessageFactory factory_;
  UdpServerHost host_;
  NetFilter filter_;
  AckCache acks_;
  std::unique_ptr<UDPServer> server_;
};

TEST_F(DatagramAckTest, SecondPassGoesOnlyToTheSilentNodeWithTheSameId) {
  LogCapture& log = log_;
  auto a = std::make_shared<FakeNode>(7, "127.0.0.1");
  auto b = std::make_shared<FakeNode>(8, "127.0.0.2");
  auto c = std::make_shared<FakeNode>(9, "::1");
  c->set_drop_acks(1);
  RefreshConfigMsg msg;
  EXPECT_TRUE(server_->SendToNodesWithAck({a, b, c}, &msg, true, 300, 4));
  ASSERT_EQ(1u, a->Received().size());
  ASSERT_EQ(1u, b->Received().size());
  ASSERT_EQ(2u, c->Received().size());
  EXPECT_EQ(AckIdOf(c->Received()[0]), AckIdOf(c->Received()[1]));
  // One prefix per send; the ids differ only in the node id.
  std::string id_a = AckIdOf(a->Received()[0]);
  std::string prefix = id_a.substr(0, id_a.find("-dgramLis-") + 10);
  EXPECT_EQ(prefix + "7", id_a);
  EXPECT_EQ(prefix + "8", AckIdOf(b->Received()[0]));
  EXPECT_EQ(prefix + "9", AckIdOf(c->Received()[0]));
  EXPECT_TRUE(log.Contains("Send msg and retry succeed. msg_type=RefreshConfig"));
  EXPECT_TRUE(msg.AckId().empty());
  EXPECT_EQ(0u, acks_.NumEntries());
}

TEST_F(DatagramAckTest, ForgedAckFromAnotherAddressDoesNotCompleteTheWait) {
  LogCapture& log = log_;
  auto node = std::make_shared<FakeNode>(5, "127.0.0.1");
  node->set_drop_acks(-1);
  UdpClient forger("127.0.0.3");
  std::thread forge([&] {
    ASSERT_TRUE(node->WaitFor(1));
    std::string id = AckIdOf(node->Received()[0]);
    forger.SendTo("127.0.0.1", server_->port(), udptest::Encode(AckMsg(id)));
  });
  RefreshConfigMsg msg;
  EXPECT_FALSE(server_->SendToNodeWithAck(node, &msg, true, 300, 2));
  forge.join();
  EXPECT_EQ(2u, node->Received().size());
  EXPECT_TRUE(log.Contains("Ignored ack from an address not of its node."));
  EXPECT_TRUE(log.Contains("Failed to get ack msg_type=RefreshConfig node_type=oss node_name=node5 node_id=5"));
}

TEST_F(DatagramAckTest, ForgedAckLeavesTheRealOneCounting) {
  auto node = std::make_shared<FakeNode>(5, "127.0.0.1");
  node->set_drop_acks(1);
  UdpClient forger("127.0.0.3");
  std::thread forge([&] {
    ASSERT_TRUE(node->WaitFor(1));
    forger.SendTo("127.0.0.1", server_->port(), udptest::Encode(AckMsg(AckIdOf(node->Received()[0]))));
  });
  RefreshConfigMsg msg;
  EXPECT_TRUE(server_->SendToNodeWithAck(node, &msg, false, 300, 3));
  forge.join();
  EXPECT_EQ(2u, node->Received().size());
}

TEST_F(DatagramAckTest, SilentNodeGetsEveryAttemptThenFalse) {
  LogCapture& log = log_;
  auto node = std::make_shared<FakeNode>(3, "127.0.0.1");
  node->set_drop_acks(-1);
  RefreshConfigMsg msg;
  EXPECT_FALSE(server_->SendToNodeWithAck(node, &msg, false, 100, 4));
  EXPECT_EQ(4u, node->Received().size());
  size_t retry = 0, exit = 0;
  for (const auto& l : log.Lines()) {
    if (l.find("wait_acks_timeo=100ms and retry") != std::string::npos) retry++;
    if (l.find("wait_acks_timeo=100ms and exit") != std::string::npos) exit++;
  }
  EXPECT_EQ(3u, retry);
  EXPECT_EQ(1u, exit);
  EXPECT_FALSE(log.Contains("Failed to get ack"));
}

TEST_F(DatagramAckTest, FailureLinesAreLimitedToThree) {
  LogCapture& log = log_;
  DatagramPeers nodes;
  for (uint32_t id = 1; id <= 5; id++) {
    auto n = std::make_shared<FakeNode>(id, "127.0.0.1");
    n->set_drop_acks(-1);
    nodes.push_back(n);
  }
  RefreshConfigMsg msg;
  EXPECT_FALSE(server_->SendToNodesWithAck(nodes, &msg, true, 50, 1));
  size_t lines = 0;
  for (const auto& l : log.Lines())
    if (l.find("Failed to get ack") != std::string::npos) lines++;
  EXPECT_EQ(3u, lines);
}

TEST_F(DatagramAckTest, ZeroAttemptsAndNoNodes) {
  auto node = std::make_shared<FakeNode>(3, "127.0.0.1");
  RefreshConfigMsg msg;
  EXPECT_FALSE(server_->SendToNodeWithAck(node, &msg, false, 100, 0));
  EXPECT_TRUE(server_->SendToNodesWithAck({}, &msg, false, 100, 4));
  // A plain send after them is the first datagram the node sees.
  MirrorPingMsg ping;
  server_->SendToNodes({node}, &ping, 0, 0);
  ASSERT_TRUE(node->WaitFor(1));
  EXPECT_EQ(1u, node->Received().size());
  EXPECT_EQ(0u, acks_.NumEntries());
}

TEST_F(DatagramAckTest, AckIdsOfTwoSendsDifferInTheCounter) {
  auto node = std::make_shared<FakeNode>(4, "127.0.0.1");
  RefreshConfigMsg msg;
  EXPECT_TRUE(server_->SendToNodeWithAck(node, &msg, false, 1000, 2));
  EXPECT_TRUE(server_->SendToNodeWithAck(node, &msg, false, 1000, 2));
  auto got = node->Received();
  ASSERT_EQ(2u, got.size());
  EXPECT_NE(AckIdOf(got[0]), AckIdOf(got[1]));
}

TEST_F(DatagramAckTest, AckCounterStartsAtARandomValue) {
  // Two servers made one after the other would number their sends alike if
  // the counter began at a fixed value.
  std::set<uint32_t> starts;
  for (int i = 0; i < 3; i++) {
    UDPServer s(&host_, {}, &filter_, {}, &acks_, 0);
    starts.insert(s.IncAckCounter());
  }
  EXPECT_GT(starts.size(), 1u);
}

TEST_F(DatagramAckTest, PlainSendGoesOncePerTcpAddressAndHonoursTheFilter) {
  LogCapture& log = log_;
  log.SetLevel(LogDbg);
  auto node = std::make_shared<FakeNode>(6, "127.0.0.1");
  NicAddress tcp1, tcp2, rdma;
  tcp1.ip = Addr("127.0.0.1");
  tcp2.ip = Addr("127.0.0.1");
  rdma.ip = Addr("127.0.0.1");
  rdma.nic_type = NICADDRTYPE_RDMA;
  node->set_nics({tcp1, rdma, tcp2});
  MirrorPingMsg ping;
  server_->SendToNodes({node}, &ping, 1, 10);
  ASSERT_TRUE(node->WaitFor(4));

  // A non-empty filter refuses an address outside it (loopback passes).
  NetFilter only_ten;
  only_ten.ParsefilterList({"10.0.0.0/8"});
  UDPServer filtered(&host_, {}, &only_ten, {}, &acks_, 0);
  NicAddress outside;
  outside.ip = Addr("192.0.2.1");
  auto far = std::make_shared<FakeNode>(11, "127.0.0.1");
  far->set_nics({outside});
  filtered.SendMsgToNode(*far, &ping);
  EXPECT_TRUE(log.Contains("Couldn't sendmsg to 192.0.2.1 cause net filter"));
}

TEST_F(DatagramAckTest, FeatureAdaptationIsPerNode) {
  // An old client first must not strip the bits for a current oss after it.
  class Old : public FakeNode {
   public:
    using FakeNode::FakeNode;
    bool HasFeature(unsigned) const override { return false; }
  };
  auto old_client = std::make_shared<Old>(1, "127.0.0.1", NODETYPE_Client);
  auto oss = std::make_shared<FakeNode>(2, "127.0.0.2");
  HeartbeatRequestMsg msg;
  server_->SendToNodes({old_client, oss}, &msg, 0, 0);
  ASSERT_TRUE(old_client->WaitFor(1));
  ASSERT_TRUE(oss->WaitFor(1));
  auto flags = [](const std::string& d) { return static_cast<uint16_t>(uint8_t(d[4]) | uint8_t(d[5]) << 8); };
  EXPECT_EQ(0x0, flags(old_client->Received()[0]));
  EXPECT_EQ(0xd, flags(oss->Received()[0]));
  EXPECT_EQ(0xd, msg.header.featureFlags);
}

TEST(AckCacheTest, AckCountsOnlyFromAnAddressOfItsNode) {
  AckCache cache;
  WaitAckMap waits, acked;
  WaitAckNotification note;
  WaitAck w;
  w.ack_id = "A-1-dgramLis-7";
  w.addrs = {Addr("10.1.0.7"), Addr("fd00::7")};
  waits.emplace(w.ack_id, w);
  cache.RegWaitAcks(&waits, &acked, &note);
  struct Case {
    const char* from;
    bool counts;
  } cases[] = {{"10.1.0.8", false}, {"fd00::8", false}, {"::ffff:10.1.0.9", false}};
  for (const auto& tc : cases) EXPECT_EQ(tc.counts, cache.ReceivedAck(w.ack_id, Addr(tc.from))) << tc.from;
  EXPECT_FALSE(cache.ReceivedAck("unknown", Addr("10.1.0.7")));
  // The node's own address, seen through an IPv6 socket as IPv4-mapped.
  EXPECT_TRUE(cache.ReceivedAck(w.ack_id, Addr("::ffff:10.1.0.7")));
  EXPECT_TRUE(cache.WaitForAckCompletion(&waits, &note, 0));
  EXPECT_EQ(1u, acked.size());
  // Late duplicate: no entry left.
  EXPECT_FALSE(cache.ReceivedAck(w.ack_id, Addr("10.1.0.7")));
  cache.UnregWaitAcks(&waits);
  EXPECT_EQ(0u, cache.NumEntries());
}

TEST(AckMsgExTest, AckOverAConnectionCountsOnlyFromItsNodesAddress) {
  AckCache cache;
  ProcessRegistry::Get().ack_cache = &cache;
  StandardSocket listener(AF_INET, SOCK_STREAM, 0, {});
  listener.Bind(Addr("127.0.0.1"), 0);
  listener.Listen();
  sockaddr_storage ss;
  socklen_t sl = sizeof(ss);
  getsockname(listener.GetFD(), reinterpret_cast<sockaddr*>(&ss), &sl);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&ss), sl));
  sockaddr_storage peer;
  uint32_t pl = sizeof(peer);
  std::unique_ptr<Socket> conn(listener.Accept(reinterpret_cast<sockaddr*>(&peer), &pl));
  SocketResponseSink sink(conn.get());

  struct Case {
    const char* node_addr;
    bool counts;
  } cases[] = {{"127.0.0.9", false}, {"127.0.0.1", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.node_addr);
    WaitAckMap waits, acked;
    WaitAckNotification note;
    WaitAck w;
    w.ack_id = std::string("1-2-dgramLis-") + tc.node_addr;
    w.addrs = {Addr(tc.node_addr)};
    waits.emplace(w.ack_id, w);
    cache.RegWaitAcks(&waits, &acked, &note);
    AckMsgEx ack;
    ack.SetText(w.ack_id);
    char buf[256];
    NetMessage::RespCtx ctx;
    ctx.sock = &sink;
    ctx.send_buf = buf;
    ctx.send_buf_size = sizeof(buf);
    EXPECT_TRUE(ack.Process(ctx));
    EXPECT_EQ(tc.counts, waits.empty());
    cache.UnregWaitAcks(&waits);
  }
  ProcessRegistry::Get().ack_cache = nullptr;
  close(client);
}

}  // namespace
