#include "cluster/sync/heartbeat_msg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/heartbeat_msg_ex.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/oss_gate.h"
#include "cluster/sync/sync_messages.h"
#include "common/socket_tk.h"
#include "handler_harness.h"
#include "net/message/ack_msg.h"
#include "net/message/net_message_factory.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "support/log_capture.h"

namespace {

constexpr size_t kHeaderLen = 40;

NicAddress Nic(const char* ip, const char* name, NicAddrType type = NICADDRTYPE_STANDARD) {
  NicAddress n;
  n.name = name;
  n.nic_type = type;
  if (strchr(ip, ':') != nullptr) {
    n.ip.type = IpAddrType_V6;
    inet_pton(AF_INET6, ip, n.ip.addr);
  } else {
    n.ip.type = IpAddrType_V4;
    inet_pton(AF_INET, ip, n.ip.addr);
  }
  return n;
}

void Fill(HeartbeatMsg* hb, uint32_t type, uint32_t id, bool master = false) {
  hb->node_name = "node" + std::to_string(id);
  hb->node_type = type;
  hb->node_id = id;
  hb->is_master = master;
  hb->version_number = HeartbeatMsg::kVersionNumber;
  hb->version_text = "7.3.0.1.202601010000.abcdef0";
  hb->port_udp = 7002;
  hb->port_tcp = 7003;
  hb->nics = {Nic("10.0.0.5", "eth0")};
  hb->own_features.SetBit(3, true);
}

std::vector<char> Wire(const NetMessage& m) {
  std::vector<char> wire(m.MeasureMessage());
  Encoder enc = m.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
  EXPECT_FALSE(enc.Failed());
  wire.resize(enc.length());
  return wire;
}

// A decoded message with the bytes it was decoded from: its ack id is a view
// into them, so they live as long as the message.
struct Decoded {
  std::vector<char> wire;
  std::unique_ptr<HeartbeatMsg> msg;
  HeartbeatMsg* operator->() const { return msg.get(); }
};

Decoded RoundTrip(const HeartbeatMsg& m) {
  Decoded d{Wire(m), std::make_unique<HeartbeatMsg>()};
  d->header.featureFlags = m.header.featureFlags;
  EXPECT_TRUE(d->DecodePayload(d.wire.data() + kHeaderLen, d.wire.size() - kHeaderLen));
  return d;
}

TEST(HeartbeatCodec, RoundTripKeepsEveryField) {
  HeartbeatMsg m;
  Fill(&m, NODETYPE_Mgr, 9, true);
  m.nics.push_back(Nic("fd00::7", "ib0", NICADDRTYPE_RDMA));
  m.sync_nics = {Nic("10.1.0.5", "eth1")};
  m.SetAckId("ack-1");
  m.header.featureFlags = HeartbeatMsg::kRegistrationFeatures;
  auto out = RoundTrip(m);
  EXPECT_EQ(out->node_name, "node9");
  EXPECT_EQ(out->node_type, static_cast<uint32_t>(NODETYPE_Mgr));
  EXPECT_EQ(out->node_id, 9u);
  EXPECT_TRUE(out->is_master);
  EXPECT_EQ(out->version_text, m.version_text);
  EXPECT_EQ(out->port_udp, 7002);
  EXPECT_EQ(out->port_tcp, 7003);
  EXPECT_EQ(out->AckId(), "ack-1");
  ASSERT_EQ(out->nics.size(), 2u);
  EXPECT_EQ(out->nics.back().ip.type, IpAddrType_V6);
  EXPECT_EQ(out->nics.back().nic_type, NICADDRTYPE_RDMA);
  ASSERT_EQ(out->sync_nics.size(), 1u);
  EXPECT_EQ(out->sync_nics.front().name, "eth1");
  EXPECT_TRUE(out->features->GetBit(3));
}

TEST(HeartbeatCodec, WithoutIpv6BitOnlyIpv4NicsAreSentAndCounted) {
  HeartbeatMsg m;
  Fill(&m, NODETYPE_Oss, 4);
  m.nics = {Nic("fd00::1", "v6"), Nic("10.0.0.1", "v4"), Nic("fd00::2", "v6b")};
  m.header.featureFlags = 0;
  auto out = RoundTrip(m);
  ASSERT_EQ(out->nics.size(), 1u);
  EXPECT_EQ(out->nics.front().name, "v4");
  EXPECT_TRUE(out->version_text.empty());  // no version bit: no text
}

TEST(HeartbeatCodec, AckIdFieldIsPaddedToFourBytes) {
  HeartbeatMsg base;
  Fill(&base, NODETYPE_Oss, 4);
  const size_t empty_len = Wire(base).size();
  struct Case {
    const char* id;
    size_t field;
  } cases[] = {{"", 8},         {"a", 8},         {"abc", 8},         {"abcd", 12},
               {"abcdefg", 12}, {"abcdefgh", 16}, {"abcdefghijk", 16}};
  for (const auto& c : cases) {
    HeartbeatMsg m;
    Fill(&m, NODETYPE_Oss, 4);
    m.SetAckId(c.id);
    EXPECT_EQ(Wire(m).size() - empty_len + 8, c.field) << c.id;
    EXPECT_EQ(RoundTrip(m)->AckId(), c.id);
  }
}

TEST(HeartbeatCodec, ExtensionFieldsAreReadAndTruncationFails) {
  HeartbeatMsg m;
  Fill(&m, NODETYPE_Oss, 4);
  m.header.featureFlags = HeartbeatMsg::kVersionInfo;
  std::vector<char> wire = Wire(m);
  std::string payload(wire.data() + kHeaderLen, wire.size() - kHeaderLen);
  auto str = [](const std::string& s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    return std::string(reinterpret_cast<char*>(&n), 4) + s + std::string(1, '\0');
  };
  uint32_t num = 77;
  std::string ext = payload + str("x1") + str("x2") + str("x3") + std::string(reinterpret_cast<char*>(&num), 4);
  HeartbeatMsg in;
  in.header.featureFlags = HeartbeatMsg::kVersionInfo | HeartbeatMsg::kTwoStrings | HeartbeatMsg::kStringAndU32;
  ASSERT_TRUE(in.DecodePayload(ext.data(), ext.size()));
  EXPECT_EQ(in.ext_str_1, "x1");
  EXPECT_EQ(in.ext_str_3, "x3");
  EXPECT_EQ(in.ext_u32, 77u);
  EXPECT_EQ(in.node_id, 4u);
  // Trailing bytes are allowed; a payload cut anywhere is not.
  HeartbeatMsg trailing;
  trailing.header.featureFlags = HeartbeatMsg::kVersionInfo;
  EXPECT_TRUE(trailing.DecodePayload(ext.data(), ext.size()));
  for (size_t cut : {payload.size() - 1, payload.size() / 2, size_t{10}}) {
    HeartbeatMsg shorter;
    shorter.header.featureFlags = HeartbeatMsg::kVersionInfo;
    EXPECT_FALSE(shorter.DecodePayload(payload.data(), cut)) << cut;
  }
}

// Every field and every optional part (header bits 0xfe), byte by byte.
TEST(HeartbeatCodec, EveryOptionalFieldMatchesTheByteFixture) {
  HeartbeatMsg m;
  m.header.featureFlags = 0xfe;
  m.own_features.SetBit(3, true);
  m.u64_1 = 1;
  m.u64_2 = 2;
  m.node_type = NODETYPE_Oss;
  m.version_number = HeartbeatMsg::kVersionNumber;
  m.version_text = "7.3";
  m.node_name = "n1";
  m.SetAckId("ab");
  m.node_id = 5;
  m.u32_1 = 6;
  m.bool_1 = true;
  m.port_udp = 7002;
  m.port_tcp = 7003;
  m.nics = {Nic("10.0.0.5", "eth0")};
  m.nics.front().state = 1;
  m.nics.front().link_layer = 2;
  m.sync_nics = {Nic("fd00::7", "ib0", NICADDRTYPE_RDMA)};
  m.sync_nics.front().link_layer = 1;
  m.ext_str_1 = "x1";
  m.ext_str_2 = "x2";
  m.ext_str_3 = "x3";
  m.ext_u32 = 77;
  const char* const fixture[] = {
      "20000000 00000000 08000000 00000000",  // feature flags: 32 bits, bit 3
      "0100000000000000 0200000000000000",  // two u64
      "02000000 00030704",  // node type, version number
      "03000000 372e33 00",  // version text (0x08)
      "02000000 6e31 00",  // node name
      "02000000 6162 00 00",  // ack id, padded to 4
      "05000000 06000000 01 00 5a1b 5b1b",  // id, u32, bool, is_master, ports
      // NIC list, format 0x0b: mark, family, pad, address, name, type, pad, state, link
      "01000000 00000000 00 000000 0a000005000000000000000000000000",
      "65746830000000000000000000000000 00 000000 01000000 02000000",
      // sync NIC list (0x04), same format
      "01000000 00000000 01 000000 fd000000000000000000000000000007",
      "69623000000000000000000000000000 01 000000 00000000 01000000",
      "02000000 7831 00 02000000 7832 00",  // two strings (0x10)
      "02000000 7833 00 4d000000",  // string and u32 (0x80)
  };
  std::string expect;
  for (const char* part : fixture)
    for (const char* p = part; *p != '\0'; p++) {
      if (*p == ' ') continue;
      expect.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
      p++;
    }
  std::vector<char> wire = Wire(m);
  ASSERT_EQ(std::string(wire.data() + kHeaderLen, wire.size() - kHeaderLen), expect);
  HeartbeatMsg in;
  in.header.featureFlags = 0xfe;
  ASSERT_TRUE(in.DecodePayload(expect.data(), expect.size()));
  EXPECT_EQ(in.ext_str_2, "x2");
  EXPECT_EQ(in.ext_u32, 77u);
  EXPECT_EQ(in.sync_nics.front().link_layer, 1u);
  std::vector<char> again = Wire(in);
  EXPECT_EQ(std::string(again.data() + kHeaderLen, again.size() - kHeaderLen), expect);
}

// Whatever header bits a heartbeat carries, what it decodes it writes back
// byte for byte: the encoder and the decoder walk the same fields.
TEST(HeartbeatCodec, DecodedRecordEncodesTheSameBytesUnderEveryFeatureCombination) {
  for (uint32_t f = 0; f <= 0xff; f++) {
    HeartbeatMsg m;
    Fill(&m, NODETYPE_Oss, 4);
    m.header.featureFlags = static_cast<uint16_t>(f);
    m.nics.push_back(Nic("fd00::4", "v6"));
    m.sync_nics = {Nic("10.1.0.4", "eth1")};
    m.SetAckId("ack");
    m.ext_str_1 = "one";
    m.ext_str_3 = "three";
    m.ext_u32 = 9;
    std::vector<char> first = Wire(m);
    auto out = RoundTrip(m);
    std::vector<char> second = Wire(*out.msg);
    EXPECT_EQ(first, second) << std::hex << f;
  }
}

TEST(HeartbeatCodec, InterfaceNameWithoutTerminatorIsCutToFifteenCharacters) {
  HeartbeatMsg m;
  Fill(&m, NODETYPE_Oss, 4);
  m.nics = {Nic("10.0.0.1", "0123456789abcdef")};  // the encoder cuts it already
  m.header.featureFlags = 0;
  std::vector<char> wire = Wire(m);
  // Overwrite the name field of the last (only) record with 16 non-NUL bytes.
  const size_t rec = 4 + 16 + 1 + 3;
  size_t name_at = wire.size() - rec + 4;
  memset(wire.data() + name_at, 'Z', 16);
  HeartbeatMsg in;
  in.header.featureFlags = 0;
  ASSERT_TRUE(in.DecodePayload(wire.data() + kHeaderLen, wire.size() - kHeaderLen));
  ASSERT_EQ(in.nics.size(), 1u);
  EXPECT_EQ(in.nics.front().name, std::string(15, 'Z'));
}

// The mgr is 127.0.0.1; the oss store knows node 5 with UDP port 7002.
struct HeartbeatHandler : ::testing::Test, HandlerHarness {
  HeartbeatHandler() {
    ctx.mgr_nodes = &mgr;
    ctx.oss_nodes = &oss;
    ctx.mds_nodes = &mds;
    ctx.fill_local_heartbeat = [](HeartbeatMsg* hb) {
      hb->node_name = "self";
      hb->node_id = 3;
      hb->version_text = "7.3.0.1.202601010000.abcdef0";
      hb->port_udp = 7102;
      hb->port_tcp = 7103;
      hb->nics = {Nic("10.0.0.3", "eth0"), Nic("fd00::3", "eth0v6")};
      hb->sync_nics = {Nic("fd00::3", "eth0v6"), Nic("10.0.0.3", "eth0")};
    };
    ProcessRegistry::Get().sync_context = &ctx;
    oss.AddNode(
        std::make_shared<Node>("node5", 5, 7002, 7003, std::list<NicAddress>{Nic("10.0.0.5", "eth0")}, nullptr));
  }

  SyncContext ctx;
  NodeStoreServers mgr{NODETYPE_Mgr, true};
  NodeStoreServers oss{NODETYPE_Oss, false};
  NodeStoreServers mds{NODETYPE_Mds, true};
};

// Only the mgr adds a node, moves it or makes it the master. Any other
// sender may refresh a known node's liveness, version and flags, and only
// from that node's own address (10.0.0.5 for node 5). Every heartbeat here
// announces the NIC 10.0.0.66, UDP port 7500 and feature bit 3.
TEST_F(HeartbeatHandler, WhoMayChangeWhat) {
  enum Verdict { kMerged, kRefreshed, kRefused };
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t id;
    const char* name;  // null: "node<id>"
    bool master;
    const char* from;
    Verdict verdict;
  } cases[] = {
      {"master mgr from the mgr address", NODETYPE_Mgr, 9, nullptr, true, "127.0.0.1", kMerged},
      {"master mgr from elsewhere", NODETYPE_Mgr, 9, nullptr, true, "127.0.0.2", kRefused},
      {"oss claiming master from elsewhere", NODETYPE_Oss, 8, nullptr, true, "127.0.0.2", kRefused},
      {"new oss from elsewhere", NODETYPE_Oss, 8, nullptr, false, "127.0.0.2", kRefused},
      {"new oss from the mgr", NODETYPE_Oss, 8, nullptr, false, "127.0.0.1", kMerged},
      {"new mds from elsewhere", NODETYPE_Mds, 2, nullptr, false, "127.0.0.2", kRefused},
      {"new mds from the mgr", NODETYPE_Mds, 2, nullptr, false, "127.0.0.1", kMerged},
      {"known oss moved from elsewhere", NODETYPE_Oss, 5, nullptr, false, "127.0.0.2", kRefused},
      {"known oss moved by the mgr", NODETYPE_Oss, 5, nullptr, false, "127.0.0.1", kMerged},
      {"known oss from its own address", NODETYPE_Oss, 5, nullptr, false, "10.0.0.5", kRefreshed},
      {"known oss id under another name", NODETYPE_Oss, 5, "other", false, "10.0.0.5", kRefused},
      {"known oss claiming master from its own address", NODETYPE_Oss, 5, nullptr, true, "10.0.0.5", kRefused},
      {"this daemon's own id from elsewhere", NODETYPE_Oss, 3, "self", false, "10.0.0.3", kRefused},
  };
  oss.SetLocalNode(std::make_shared<LocalNode>("self", 3, 7102, 7103));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mgr.DelNode(9);
    oss.DelNode(8);
    oss.DelNode(5);
    mds.DelNode(2);
    oss.AddNode(
        std::make_shared<Node>("node5", 5, 7002, 7003, std::list<NicAddress>{Nic("10.0.0.5", "eth0")}, nullptr));
    const int64_t beat_before = oss.RefNode(5)->GetLastHeartbeatTime();
    sink.sent.clear();
    LogCapture log;
    HeartbeatMsg hb;
    Fill(&hb, c.type, c.id, c.master);
    if (c.name != nullptr) hb.node_name = c.name;
    hb.nics = {Nic("10.0.0.66", "eth9")};
    hb.port_udp = 7500;
    hb.header.featureFlags = HeartbeatMsg::kVersionInfo;
    hb.SetAckId("hb-ack");
    Deliver(hb, c.from);
    NodeStoreServers& store = c.type == NODETYPE_Mgr ? mgr : c.type == NODETYPE_Mds ? mds : oss;
    std::shared_ptr<Node> node = store.RefNode(c.id);
    EXPECT_EQ(log.Contains("Refused heartbeat from a non-mgr address"), c.verdict == kRefused);
    if (c.verdict == kMerged) {
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->GetPortUdp(), 7500);
      EXPECT_EQ(node->is_master.load(), c.master);
      ASSERT_EQ(node->conn_pool->nic_list().size(), 1u);
      EXPECT_EQ(SocketTk::IpAddrToStr(node->conn_pool->nic_list().front().ip), "10.0.0.66");
    } else if (c.id == 5) {
      // What the mgr told stays: ports, addresses, no master mark.
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->GetPortUdp(), 7002);
      EXPECT_FALSE(node->is_master.load());
      for (NodeConnPool* pool : {node->conn_pool.get(), node->sync_pool.get()}) {
        ASSERT_EQ(pool->nic_list().size(), 1u);
        EXPECT_EQ(SocketTk::IpAddrToStr(pool->nic_list().front().ip), "10.0.0.5");
      }
      // Liveness, version and flags only from the node itself.
      const bool refreshed = c.verdict == kRefreshed;
      EXPECT_EQ(node->GetLastHeartbeatTime() != beat_before, refreshed);
      EXPECT_EQ(node->HasFeature(3), refreshed);
      EXPECT_EQ(node->VersionText(), refreshed ? hb.version_text : "");
    } else if (c.id != 3) {
      EXPECT_EQ(node, nullptr);
    }
    // Acknowledged whatever the verdict.
    ASSERT_EQ(sink.sent.size(), 1u);
    auto ack = Sent(0);
    ASSERT_EQ(ack->opcode(), AckMsg::kOpcode);
    EXPECT_EQ(static_cast<AckMsg*>(ack.get())->Text(), "hb-ack");
  }
  EXPECT_FALSE(oss.local_node()->HasFeature(3));
  EXPECT_EQ(oss.local_node()->GetPortUdp(), 7102);
  EXPECT_EQ(mgr.RefFirstNode(), nullptr);
}

// The chain a forged peer needs: a heartbeat of a new oss node from its own
// address, then a request that only storage servers may send. The gate,
// bound to the same stores as in the daemon, keeps refusing that address;
// once the mgr announces the node there, it admits it.
TEST_F(HeartbeatHandler, ForgedHeartbeatMakesNoStoragePeer) {
  OsdMapper osds;
  ASSERT_EQ(osds.MapOsd(1, 77, 0, nullptr).first, ZarnErr_OK);
  OssGate peers;
  peers.BindToMap(
      &oss, &osds, [] { return 3u; }, [] { return OssGate::AddrList{}; });
  sockaddr_in from = Addr("127.0.0.99");
  NetMessage::RespCtx req;
  req.peer_addr = reinterpret_cast<const sockaddr*>(&from);
  ASSERT_FALSE(peers.IsFromOss(req));

  LogCapture log;
  for (int i = 0; i < 50; i++) {
    HeartbeatMsg hb;
    Fill(&hb, NODETYPE_Oss, 77);
    hb.nics = {Nic("127.0.0.99", "lo")};
    Deliver(hb, "127.0.0.99");
  }
  EXPECT_EQ(oss.RefNode(77), nullptr);
  EXPECT_FALSE(peers.IsFromOss(req));
  EXPECT_FALSE(peers.IsFromNodeOfOsd(req, 1));
  // The refusals are rate-limited: a burst of 50 writes at most 10 lines.
  const std::string text = log.Text();
  size_t lines = 0;
  for (size_t at = text.find("Refused heartbeat from a non-mgr address. from=127.0.0.99");
       at != std::string::npos; at = text.find("Refused heartbeat from a non-mgr address", at + 1))
    lines++;
  EXPECT_LE(lines, 10u);

  HeartbeatMsg vouched;
  Fill(&vouched, NODETYPE_Oss, 77);
  vouched.nics = {Nic("127.0.0.99", "lo")};
  Deliver(vouched, "127.0.0.1");
  ASSERT_NE(oss.RefNode(77), nullptr);
  EXPECT_TRUE(peers.IsFromOss(req));
  EXPECT_TRUE(peers.IsFromNodeOfOsd(req, 1)) << "the node the osd map gives for osd 1";
}

TEST_F(HeartbeatHandler, NewNodeIsLoggedAndMasterReachesTheMgrStore) {
  LogCapture log;
  HeartbeatMsg hb;
  Fill(&hb, NODETYPE_Mgr, 9, true);
  hb.header.featureFlags = HeartbeatMsg::kVersionInfo;
  Deliver(hb, "127.0.0.1");
  std::shared_ptr<Node> m = mgr.RefNode(9);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->is_master.load());
  EXPECT_EQ(m->VersionText(), hb.version_text);
  EXPECT_TRUE(m->HasFeature(3));
  EXPECT_TRUE(log.Contains("New node. node=mgr.node9.9, supports_RDMA=false"));
  EXPECT_TRUE(sink.sent.empty());  // no ack id, no ack
}

TEST_F(HeartbeatHandler, RdmaFollowsTheDaemonsOwnNicsAndAnEmptyListKeepsTheSource) {
  LogCapture log;
  HeartbeatMsg hb;
  Fill(&hb, NODETYPE_Oss, 8);
  hb.nics = {Nic("10.0.0.8", "ib0", NICADDRTYPE_RDMA)};
  Deliver(hb, "127.0.0.1");
  std::shared_ptr<Node> n = oss.RefNode(8);
  ASSERT_NE(n, nullptr);
  EXPECT_FALSE(n->conn_pool->rdma_allowed());
  EXPECT_FALSE(n->sync_pool->rdma_allowed());
  EXPECT_TRUE(log.Contains("New node. node=oss.node8.8, supports_RDMA=true"));

  // With an rdma NIC of its own the daemon lets the new node's pool use RDMA.
  ctx.local_nics = [] { return std::list<NicAddress>{Nic("10.0.0.3", "ib0", NICADDRTYPE_RDMA)}; };
  HeartbeatMsg mds_hb;
  Fill(&mds_hb, NODETYPE_Mds, 2);
  mds_hb.nics.clear();  // no NICs: reachable where it came from
  Deliver(mds_hb, "127.0.0.1");
  std::shared_ptr<Node> m = mds.RefNode(2);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->conn_pool->rdma_allowed());
  std::list<NicAddress> addrs = m->conn_pool->nic_list();
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(SocketTk::IpAddrToStr(addrs.front().ip), "127.0.0.1");
}

TEST_F(HeartbeatHandler, OtherNodeTypesAreDroppedButAcknowledged) {
  for (uint32_t type : {3u, 5u, 0u}) {
    sink.sent.clear();
    LogCapture log(LogWarn);
    HeartbeatMsg hb;
    Fill(&hb, type, 11);
    hb.SetAckId("t");
    Deliver(hb, "127.0.0.1");
    EXPECT_TRUE(log.Contains("Invalid node type. node_type=")) << type;
    EXPECT_EQ(oss.RefNode(11), nullptr);
    EXPECT_EQ(sink.sent.size(), 1u) << type;
  }
}

TEST_F(HeartbeatHandler, RequestIsAnsweredWithTheBitsItAskedFor) {
  struct Case {
    uint16_t req, answer;
    size_t nics;
    bool sync;
    bool text;
  } cases[] = {
      {0x1d, 0x2e, 2, true, true},
      {0x00, 0x00, 1, false, false},
      {0x3f, 0x6e, 2, true, true},
      {0x08, 0x08, 1, false, true},
  };
  for (const auto& c : cases) {
    sink.sent.clear();
    HeartbeatRequestMsg req;
    req.header.featureFlags = c.req;
    Deliver(req, "127.0.0.2");
    ASSERT_EQ(sink.sent.size(), 1u);
    const std::string& wire = sink.sent[0];
    HeartbeatMsg hb;
    NetMessageHeader h;
    ASSERT_TRUE(NetMessageHeader::Parse(wire.data(), wire.size(), &h));
    EXPECT_EQ(h.opcode, HeartbeatMsg::kOpcode);
    EXPECT_EQ(h.featureFlags, c.answer) << std::hex << c.req;
    hb.header.featureFlags = h.featureFlags;
    ASSERT_TRUE(hb.DecodePayload(wire.data() + kHeaderLen, wire.size() - kHeaderLen));
    EXPECT_EQ(hb.node_id, 3u);
    EXPECT_EQ(hb.node_type, static_cast<uint32_t>(NODETYPE_Oss));
    EXPECT_FALSE(hb.is_master);
    EXPECT_EQ(hb.port_udp, 7102);
    EXPECT_EQ(hb.nics.size(), c.nics) << std::hex << c.req;
    EXPECT_EQ(hb.sync_nics.size(), c.sync ? 2u : 0u);
    EXPECT_EQ(!hb.version_text.empty(), c.text);
  }
}

}  // namespace
