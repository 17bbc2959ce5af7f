#include <gtest/gtest.h>

#include "net/message/catalogue/nic_address_codec.h"
#include "net/message/decoder.h"
#include "net/message/encoder.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_list_msgs.h"
#include "nodes/test_nics.h"

namespace {

std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string Unhex(const std::string& h) {
  std::string out;
  std::string clean;
  for (char c : h)
    if (c != ' ') clean.push_back(c);
  for (size_t i = 0; i + 1 < clean.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Encode(Node& n, bool full, bool v6, bool sync, bool ver, bool attrs, bool nonics, bool states,
                   bool link, bool ident) {
  Encoder measure;
  Node::EncodeNode(n, full, v6, sync, ver, attrs, nonics, states, link, ident, measure);
  std::string out(measure.length(), '\0');
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  Node::EncodeNode(n, full, v6, sync, ver, attrs, nonics, states, link, ident, enc);
  EXPECT_FALSE(enc.Failed());
  return out;
}

std::string List(uint32_t count, const std::string& records) {
  std::string head(8, '\0');
  std::memcpy(head.data(), &count, 4);
  return head + records;
}

// An oss with one IPv4 and one IPv6 NIC, encoded without any selector: the
// IPv6 NIC is left out of the IPv4-only list.
const char* kPlainRecord =
    "20000000 00000000 00000000 00000000"  // feature set: 32 bits, reserved, bits, pad word
    "04000000 6f737331 00000000"  // name "oss1", aligned to 4
    "01000000"  // NIC count
    "0a000005 65746830 00000000 00000000 00000000 00 000000"  // 10.0.0.5 "eth0" tcp
    "00030704"  // version code 0x04070300
    "07000000 5a1b 5b1b 02"  // id 7, udp 7002, tcp 7003, oss
    "000000";  // padding to 72 bytes

// A client with every selector but the whole-list and no-NIC ones.
const char* kFullRecord =
    "20000000 00000000 10000000 00000000"  // feature bit 4
    "02000000 6331 0000"  // name "c1"
    "01000000"  // main list, format 0xb
    "00000000 00 000000 0a000005 00000000 00000000 00000000"
    "65746830 00000000 00000000 00000000 00 000000 00000000 00000000"
    "01000000"  // sync list, format 0xb
    "00000000 01 000000 fe800000 00000000 00000000 00000001"
    "69623000 00000000 00000000 00000000 01 000000 01000000 00000000"
    "00030704"  // version code
    "07000000 372e332e302e31 00"  // "7.3.0.1"
    "09000000 0100 0200 03"  // id 9, udp 1, tcp 2, client
    "01000000 61 00 00000000 00"  // attrs "a", ""
    "01000000 78 00 05000000 01000000 75 00"  // "x", 5, "u"
    "00000000";  // padding to 192 bytes

std::shared_ptr<Node> PlainNode() {
  auto n = std::make_shared<Node>("oss1", 7, 7002, 7003,
                                  std::list<NicAddress>{TestNic("10.0.0.5"), TestNic("fd00::5")}, nullptr);
  n->type = NODETYPE_Oss;
  n->version_code = 0x04070300;
  return n;
}

std::shared_ptr<Node> FullNode() {
  std::list<NicAddress> sync{TestNic("fe80::1", NICADDRTYPE_RDMA, 1, "ib0")};
  auto n = std::make_shared<Node>("c1", 9, 1, 2, std::list<NicAddress>{TestNic("10.0.0.5")}, &sync);
  n->type = NODETYPE_Client;
  n->version_code = 0x04070300;
  n->version_text = "7.3.0.1";
  BitStore f;
  f.SetSize(32);
  f.ClearBits();
  f.SetBit(4, true);
  n->SetFeatureFlags(&f);
  n->client_attr1 = "a";
  n->client_attr3 = "x";
  n->client_attr4 = 5;
  n->client_uuid = "u";
  return n;
}

void ExpectSameNic(const NicAddress& a, const NicAddress& b) {
  EXPECT_TRUE(SameNic(a, b));
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.state, b.state);
}

TEST(NodeCodecTest, PlainRecordGoldenBytes) {
  auto n = PlainNode();
  std::string got = Encode(*n, false, false, false, false, false, false, false, false, false);
  EXPECT_EQ(Hex(got), Hex(Unhex(kPlainRecord)));
  EXPECT_EQ(got.size(), 72u);

  std::string wire = List(1, Unhex(kPlainRecord));
  Decoder dec(wire.data(), static_cast<uint32_t>(wire.size()));
  std::vector<std::shared_ptr<Node>> out;
  Node::DecodeVec(out, false, false, false, false, false, false, false, false, false, dec);
  ASSERT_TRUE(dec.Ok());
  ASSERT_EQ(out.size(), 1u);
  Node& d = *out[0];
  EXPECT_EQ(d.name, "oss1");
  EXPECT_EQ(d.num_id, 7u);
  EXPECT_EQ(d.GetPortUdp(), 7002);
  EXPECT_EQ(d.port_tcp(), 7003);
  EXPECT_EQ(d.type, NODETYPE_Oss);
  EXPECT_EQ(d.version_code, 0x04070300u);
  EXPECT_EQ(d.VersionText(), "");
  auto nics = d.conn_pool->nic_list();
  ASSERT_EQ(nics.size(), 1u);
  ExpectSameNic(nics.front(), TestNic("10.0.0.5"));
  // Without a sync list the sync pool runs over the main list.
  EXPECT_EQ(d.sync_pool->nic_list().size(), 1u);
}

TEST(NodeCodecTest, FullRecordGoldenBytes) {
  auto n = FullNode();
  std::string got = Encode(*n, false, true, true, true, true, false, true, true, true);
  EXPECT_EQ(Hex(got), Hex(Unhex(kFullRecord)));
  EXPECT_EQ(got.size(), 192u);

  std::string wire = List(1, Unhex(kFullRecord));
  Decoder dec(wire.data(), static_cast<uint32_t>(wire.size()));
  std::vector<std::shared_ptr<Node>> out;
  Node::DecodeVec(out, false, true, true, true, true, false, true, true, true, dec);
  ASSERT_TRUE(dec.Ok());
  ASSERT_EQ(out.size(), 1u);
  Node& d = *out[0];
  EXPECT_EQ(d.name, "c1");
  EXPECT_EQ(d.num_id, 9u);
  EXPECT_EQ(d.type, NODETYPE_Client);
  EXPECT_EQ(d.VersionText(), "7.3.0.1");
  EXPECT_TRUE(d.HasFeature(4));
  EXPECT_FALSE(d.HasFeature(3));
  EXPECT_EQ(d.client_attr1, "a");
  EXPECT_EQ(d.client_attr2, "");
  EXPECT_EQ(d.client_attr3, "x");
  EXPECT_EQ(d.client_attr4, 5u);
  EXPECT_EQ(d.client_uuid, "u");
  auto sync = d.sync_pool->nic_list();
  ASSERT_EQ(sync.size(), 1u);
  ExpectSameNic(sync.front(), TestNic("fe80::1", NICADDRTYPE_RDMA, 1, "ib0"));
  ExpectSameNic(d.conn_pool->nic_list().front(), TestNic("10.0.0.5"));
}

TEST(NodeCodecTest, SelectorEdges) {
  // Only IPv6 NICs, no ipv6 selector: an empty main list.
  auto v6 = std::make_shared<Node>("n", 1, 0, 0, std::list<NicAddress>{TestNic("fd00::1")}, nullptr);
  std::string a = Encode(*v6, false, false, false, false, false, false, false, false, false);
  std::string none = Encode(*v6, false, false, true, false, false, true, false, false, false);
  // With no_nics there is no list at all, and the sync selector adds nothing.
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(none.size(), 40u);
  EXPECT_EQ(a.substr(24, 4), std::string(4, '\0'));
  // The whole-list form writes the IPv6 NIC tagged.
  std::string full = Encode(*v6, true, false, false, false, false, false, false, false, false);
  EXPECT_EQ(Hex(full.substr(24, 8)), "01000000ffffffff");

  std::string wire = List(1, none);
  Decoder dec(wire.data(), static_cast<uint32_t>(wire.size()));
  std::vector<std::shared_ptr<Node>> out;
  Node::DecodeVec(out, false, false, true, false, false, true, false, false, false, dec);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->sync_pool->nic_list().empty());
}

TEST(NodeCodecTest, ListFailures) {
  std::string rec = Unhex(kPlainRecord);
  std::vector<std::shared_ptr<Node>> out{PlainNode()};
  {
    std::string w = "\x01\x00";  // fails before the count
    Decoder dec(w.data(), static_cast<uint32_t>(w.size()));
    Node::DecodeVec(out, false, false, false, false, false, false, false, false, false, dec);
    EXPECT_EQ(out.size(), 1u);
  }
  {
    std::string w = List(0, "");
    Decoder dec(w.data(), static_cast<uint32_t>(w.size()));
    Node::DecodeVec(out, false, false, false, false, false, false, false, false, false, dec);
    EXPECT_TRUE(out.empty());
  }
  {
    std::string w = List(3, rec + rec + rec.substr(0, 40));
    Decoder dec(w.data(), static_cast<uint32_t>(w.size()));
    Node::DecodeVec(out, false, false, false, false, false, false, false, false, false, dec);
    EXPECT_FALSE(dec.Ok());
    EXPECT_EQ(out.size(), 2u);
  }
  {
    // A count far beyond the bytes ends at the first record that does not fit.
    std::string w = List(0xFFFFFFFF, rec);
    Decoder dec(w.data(), static_cast<uint32_t>(w.size()));
    Node::DecodeVec(out, false, false, false, false, false, false, false, false, false, dec);
    EXPECT_EQ(out.size(), 1u);
  }
}

TEST(NicCodecTest, FormsRoundTrip) {
  NicAddress v4 = TestNic("10.1.2.3", NICADDRTYPE_RDMA, 1, "a-very-long-interface-name");
  struct Case {
    uint32_t write_fmt, read_fmt;
    size_t size;
  } cases[] = {{0, 0, 24},     {0x2, 0x2, 28}, {0xa, 0xa, 32}, {0x1, 0x1, 44},
               {0x4, 0x4, 44}, {0x0, 0x4, 24}, {0xf, 0xf, 52}};
  for (const auto& c : cases) {
    std::string buf(64, '\0');
    Encoder enc(buf.data(), 64);
    ASSERT_TRUE(EncodeNicFmt(c.write_fmt, v4, enc));
    EXPECT_EQ(enc.length(), c.size) << c.write_fmt;
    std::string wire(4, '\0');
    wire[0] = 1;
    wire += buf.substr(0, enc.length());
    Decoder dec(wire.data(), static_cast<uint32_t>(wire.size()));
    std::list<NicAddress> out;
    DecodeNicList(c.read_fmt, dec, out);
    ASSERT_EQ(out.size(), 1u) << c.write_fmt;
    EXPECT_TRUE(SameIp(out.front().ip, v4.ip));
    EXPECT_EQ(out.front().name, "a-very-long-int");
    EXPECT_EQ(out.front().nic_type, NICADDRTYPE_RDMA);
    EXPECT_EQ(out.front().state, (c.read_fmt & 0x2) ? 1u : 0u);
  }
  // IPv4-only form: an IPv6 address is neither written nor counted.
  std::string buf(128, '\0');
  Encoder enc(buf.data(), 128);
  EncodeNicList(0, {TestNic("10.0.0.1"), TestNic("fd00::1")}, enc);
  EXPECT_EQ(enc.length(), 28u);
  EXPECT_EQ(buf[0], 1);
}

TEST(NodeListMsgsTest, Payloads) {
  GetNodesMsg plain(2);
  EXPECT_EQ(plain.MeasureMessage(), 44u);
  GetNodesMsg paged(3);
  paged.header.featureFlags = 0x10;
  paged.offset = 12;
  paged.max_count = 100;
  std::string b(paged.MeasureMessage(), '\0');
  paged.EncodeMessage(b.data(), static_cast<uint32_t>(b.size()));
  GetNodesMsg back;
  back.header.featureFlags = 0x10;
  ASSERT_TRUE(back.DecodePayload(b.data() + 40, b.size() - 40));
  EXPECT_EQ(back.node_type, 3u);
  EXPECT_EQ(back.offset, 12u);
  EXPECT_EQ(back.max_count, 100u);
  EXPECT_FALSE(back.DecodePayload(b.data() + 40, 6));
  EXPECT_EQ(back.node_type, 3u);
  EXPECT_EQ(back.offset, 0u);

  recycle::RecycleMsg r7;
  r7.op = 7;
  EXPECT_EQ(r7.MeasureMessage(), 44u);
  recycle::RecycleMsg r1;
  r1.op = 1;
  EXPECT_EQ(r1.MeasureMessage(), 48u);
  recycle::RecycleMsg r0;
  r0.path = "/p";
  r0.active = true;
  r0.expire_time = -1;
  std::string w(r0.MeasureMessage(), '\0');
  r0.EncodeMessage(w.data(), static_cast<uint32_t>(w.size()));
  recycle::RecycleMsg rb;
  ASSERT_TRUE(rb.DecodePayload(w.data() + 40, w.size() - 40));
  EXPECT_EQ(rb.path, "/p");
  EXPECT_EQ(rb.expire_time, -1);
  EXPECT_EQ(rb.ToStr(),
            "(op=0, msg='(codever=0 path=/p active=1 expire_time=-1 inode_used=0 space_used=0 threads=0)')");
  EXPECT_FALSE(rb.DecodePayload(w.data() + 40, 14));
  EXPECT_EQ(rb.path, "");
}

}  // namespace
