#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <list>
#include <memory>

#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/map_osds_msg_ex.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/sync_messages.h"
#include "common/socket_tk.h"
#include "handler_harness.h"
#include "net/message/ack_msg.h"
#include "net/message/net_message_factory.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "support/hex_bytes.h"
#include "support/log_capture.h"

namespace {

// The mgr is 127.0.0.1; this node's osd map is in the sync context.
struct MapOsdsHandler : ::testing::Test, HandlerHarness {
  MapOsdsHandler() {
    ctx.view.osd_map = &osd_map;
    ProcessRegistry::Get().sync_context = &ctx;
  }

  // Builds the received request from raw payload bytes and runs it.
  void Receive(const Bytes& payload, const sockaddr_in* from) {
    Bytes whole;
    whole.u32(static_cast<uint32_t>(40 + payload.size())).u16(0).u8(1).u8(0).zeros(8).u16(1023).zeros(22);
    whole.b += payload.b;
    decoded = Handle(whole.b.data(), whole.size(), 1023, from);
  }

  static Bytes Request(std::initializer_list<OsdPoolPair> pairs, uint32_t node, const std::string& ack) {
    Bytes b;
    b.u32(static_cast<uint32_t>(8 + 4 * pairs.size())).u32(static_cast<uint32_t>(pairs.size()));
    for (auto& p : pairs) b.u16(p.osd).u16(p.pool);
    b.u32(node).str(ack);
    return b;
  }

  SyncContext ctx;
  OsdMapper osd_map;
  bool decoded = false;
};

TEST_F(MapOsdsHandler, ThreeOsdsAnswerThreeResultsInOrder) {
  sockaddr_in mgr = Addr("127.0.0.1");
  Receive(Request({{1, 1}, {2, 1}, {3, 1}}, 12, ""), &mgr);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0].size(), 48u + 4 * 3);
  auto ans = Sent(0);
  auto* r = dynamic_cast<MapOsdsRespMsg*>(ans.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->results, (std::vector<ZarnErr>{ZarnErr_OK, ZarnErr_OK, ZarnErr_OK}));
  EXPECT_EQ(osd_map.GetNodeByOsd(2), 12u);
}

TEST_F(MapOsdsHandler, EmptyListAndAckedRequest) {
  sockaddr_in mgr = Addr("127.0.0.1");
  Receive(Request({}, 12, ""), &mgr);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0].size(), 48u);
  Receive(Request({{4, 1}}, 12, "ack-7"), &mgr);
  ASSERT_EQ(sink.sent.size(), 2u);
  auto ans = Sent(1);
  ASSERT_EQ(ans->opcode(), AckMsg::kOpcode);
  EXPECT_EQ(static_cast<AckMsg*>(ans.get())->Text(), "ack-7");
  EXPECT_EQ(osd_map.GetNodeByOsd(4), 12u);
}

TEST_F(MapOsdsHandler, SameOsdTwiceIsMappedTwice) {
  sockaddr_in mgr = Addr("127.0.0.1");
  Receive(Request({{5, 1}, {5, 1}}, 12, ""), &mgr);
  auto ans = Sent(0);
  EXPECT_EQ(static_cast<MapOsdsRespMsg*>(ans.get())->results.size(), 2u);
}

TEST_F(MapOsdsHandler, MalformedRequestsAreDropped) {
  sockaddr_in mgr = Addr("127.0.0.1");
  Bytes bad_size = Request({{1, 1}}, 12, "");
  bad_size.b[0] = 13;
  Bytes no_nul = Request({{1, 1}}, 12, "x");
  no_nul.b.back() = 'y';
  Bytes short_payload;
  short_payload.u32(8);
  for (const Bytes* b : {&bad_size, &no_nul, &short_payload}) {
    Receive(*b, &mgr);
    EXPECT_FALSE(decoded);
  }
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_EQ(osd_map.GetSize(), 0u);
}

TEST_F(MapOsdsHandler, OnlyAMgrAddressMayRemapOsds) {
  LogCapture log(LogWarn);
  sockaddr_in other = Addr("127.0.0.2");
  Receive(Request({{1, 1}}, 66, ""), &other);
  Receive(Request({{1, 1}}, 66, ""), nullptr);  // a stream connection: sender unknown
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_EQ(osd_map.GetSize(), 0u);
  EXPECT_TRUE(log.Contains("Refused mgr command"));
  // A mgr node learnt later is accepted too.
  gate.SetKnownMgrAddrs([] {
    IpAddr a;
    SocketTk::IpstrToAddr("127.0.0.2", &a);
    return std::vector<IpAddr>{a};
  });
  Receive(Request({{1, 1}}, 66, ""), &other);
  EXPECT_EQ(osd_map.GetNodeByOsd(1), 66u);
}

TEST(MgrGateTest, AddressForms) {
  MgrGate gate;
  gate.SetConfiguredAddrs(" 10.0.0.1, fe80::1,bogus,");
  sockaddr_in v4 = HandlerHarness::Addr("10.0.0.1");
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:10.0.0.1", &mapped.sin6_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_scope_id = 3;
  inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  sockaddr_in other = HandlerHarness::Addr("10.0.0.2");
  EXPECT_TRUE(gate.IsMgrAddress(reinterpret_cast<sockaddr*>(&v4)));
  EXPECT_TRUE(gate.IsMgrAddress(reinterpret_cast<sockaddr*>(&mapped)));
  EXPECT_TRUE(gate.IsMgrAddress(reinterpret_cast<sockaddr*>(&v6)));
  EXPECT_FALSE(gate.IsMgrAddress(reinterpret_cast<sockaddr*>(&other)));
  EXPECT_FALSE(gate.IsMgrAddress(nullptr));
}

// A stream connection's sink that knows its peer's address.
struct PeerSink : CaptureSink {
  explicit PeerSink(const char* ip) { SocketTk::IpstrToAddr(ip, &peer); }
  bool PeerIp(IpAddr* out) const override {
    *out = peer;
    return true;
  }
  IpAddr peer;
};

TEST(MgrGateTest, StreamRequestsAreJudgedByTheConnectionsPeer) {
  MgrGate gate;
  gate.SetConfiguredAddrs("127.0.0.1");
  struct Case {
    const char* peer;
    bool admitted;
  } cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}, {"::ffff:127.0.0.1", true}};
  for (const auto& c : cases) {
    PeerSink sink(c.peer);
    NetMessage::RespCtx rc;
    rc.sock = &sink;
    EXPECT_EQ(gate.Admit(rc, "x"), c.admitted) << c.peer;
  }
  CaptureSink unknown;  // a sink that cannot name its peer
  NetMessage::RespCtx rc;
  rc.sock = &unknown;
  EXPECT_FALSE(gate.Admit(rc, "x"));
}

// Bound to the mgr node store, the gate admits the NICs of the nodes the
// store holds at the time of the check, and nothing for a node without pools.
TEST(MgrGateTest, KnownMgrsAreTheStoresNodes) {
  NodeStoreServers mgrs(NODETYPE_Mgr, true);
  MgrGate gate;
  gate.BindToMgrStore(&mgrs);
  sockaddr_in a = HandlerHarness::Addr("127.0.0.5");
  sockaddr_in b = HandlerHarness::Addr("127.0.0.6");
  EXPECT_FALSE(gate.IsMgrAddress(reinterpret_cast<sockaddr*>(&a)));

  NicAddress nic;
  nic.name = "lo";
  ASSERT_TRUE(SocketTk::IpstrToAddr("127.0.0.5", &nic.ip));
  ASSERT_TRUE(mgrs.AddNode(std::make_shared<Node>("mgr1", 1, 8008, 8009, std::list<NicAddress>{nic}, nullptr)));
  ASSERT_TRUE(mgrs.AddNode(std::make_shared<Node>("mgr2", 2, 8008)));
  EXPECT_TRUE(gate.IsMgrAddress(reinterpret_cast<sockaddr*>(&a)));
  EXPECT_FALSE(gate.IsMgrAddress(reinterpret_cast<sockaddr*>(&b)));
}

TEST(MgrGateTest, NoGateInstalledRefusesAll) {
  ProcessRegistry::Get().mgr_gate = nullptr;
  sockaddr_in v4 = HandlerHarness::Addr("127.0.0.1");
  NetMessage::RespCtx rc;
  rc.peer_addr = reinterpret_cast<const sockaddr*>(&v4);
  EXPECT_FALSE(MgrGate::AdmitByInstance(rc, "x"));
}

}  // namespace
