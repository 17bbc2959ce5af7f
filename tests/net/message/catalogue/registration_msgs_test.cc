#include "net/message/catalogue/registration_msgs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/hex_bytes.h"

namespace {

NicAddress V4(const char* ip, const char* name, uint32_t type = 0) {
  NicAddress n;
  n.ip.type = IpAddrType_V4;
  inet_pton(AF_INET, ip, n.ip.addr);
  n.name = name;
  n.nic_type = static_cast<NicAddrType>(type);
  return n;
}

NicAddress V6(const char* ip, const char* name) {
  NicAddress n;
  n.ip.type = IpAddrType_V6;
  inet_pton(AF_INET6, ip, n.ip.addr);
  n.name = name;
  return n;
}

std::string EncodeList(const std::list<NicAddress>& nics, uint32_t fmt) {
  std::vector<char> buf(1024);
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  EncodeNicList(fmt, nics, enc);
  EXPECT_FALSE(enc.Failed());
  return std::string(buf.data(), enc.length());
}

std::list<NicAddress> DecodeList(const std::string& bytes, uint32_t fmt, bool* ok = nullptr) {
  std::list<NicAddress> out;
  Decoder dec(bytes.data(), static_cast<uint32_t>(bytes.size()));
  DecodeNicList(fmt, dec, out);
  if (ok != nullptr) *ok = dec.Ok();
  return out;
}

TEST(NicList, EmptyListIsTheCountAlone) {
  EXPECT_EQ(EncodeList({}, NicAddressFormat_Extended), Bytes().u32(0).b);
}

TEST(NicList, Ipv4OnlyFormLeavesIpv6OutOfWritingAndCount) {
  std::string bytes = EncodeList({V4("10.0.0.1", "eth0", 1), V6("fe80::1", "eth1")}, 0);
  Bytes want;
  want.u32(1).raw({10, 0, 0, 1}).name16("eth0").u8(1).zeros(3);
  EXPECT_EQ(bytes, want.b);
}

TEST(NicList, ExtendedFormWithStateAndLinkLayer) {
  NicAddress n = V6("fe80::1", "ib0");
  n.mark = 7;
  n.state = 1;
  n.link_layer = 2;
  uint32_t fmt = NicAddressFormat_Extended | NicAddressFormat_State | NicAddressFormat_LinkLayer;
  std::string bytes = EncodeList({n}, fmt);
  Bytes want;
  want.u32(1).u32(7).u8(1).zeros(3).raw({0xfe, 0x80}).zeros(13).u8(1).name16("ib0").u8(0).zeros(3).u32(1).u32(2);
  EXPECT_EQ(bytes, want.b);
  auto back = DecodeList(bytes, fmt);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.front().ip, n.ip);
  EXPECT_EQ(back.front().mark, 7u);
  EXPECT_EQ(back.front().state, 1u);
  EXPECT_EQ(back.front().link_layer, 2u);
}

TEST(NicList, Ipv4OnlyReadAsTagged) {
  std::string bytes = EncodeList({V4("10.1.2.3", "eth0", 1)}, 0);
  auto back = DecodeList(bytes, NicAddressFormat_Tagged);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.front().ip, V4("10.1.2.3", "").ip);
  EXPECT_EQ(back.front().name, "eth0");
  EXPECT_EQ(back.front().nic_type, NICADDRTYPE_RDMA);
  uint32_t as_value = 0;
  memcpy(&as_value, back.front().ip.addr, 4);
  EXPECT_EQ(back.front().mark, as_value);
}

TEST(NicList, TaggedRoundTrip) {
  NicAddress n = V6("2001:db8::5", "eth9");
  n.nic_type = NICADDRTYPE_NAMED;
  n.state = 1;
  n.link_layer = 1;
  uint32_t fmt = NicAddressFormat_Tagged | NicAddressFormat_State | NicAddressFormat_LinkLayer;
  auto back = DecodeList(EncodeList({n}, fmt), fmt);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.front().mark, kNicTaggedMark);
  EXPECT_EQ(back.front().ip, n.ip);
  EXPECT_EQ(back.front().nic_type, NICADDRTYPE_NAMED);
  EXPECT_EQ(back.front().name, "eth9");
  EXPECT_EQ(back.front().state, 1u);
  EXPECT_EQ(back.front().link_layer, 1u);
}

// The forms the fixtures above leave out, byte for byte, and each read back in
// its own form.
TEST(NicList, RecordBytesOfTheRemainingForms) {
  NicAddress v4 = V4("10.1.2.3", "eth0", 1);
  v4.mark = 9;
  v4.state = 1;
  v4.link_layer = 2;
  NicAddress v6 = V6("fe80::1", "ib0");
  v6.link_layer = 1;
  struct Case {
    const char* what;
    NicAddress nic;
    uint32_t fmt;
    Bytes want;
  } cases[] = {
      {"ipv4-only with state and link layer", v4, NicAddressFormat_State | NicAddressFormat_LinkLayer,
       Bytes().raw({10, 1, 2, 3}).name16("eth0").u8(1).zeros(3).u32(1).u32(2)},
      {"ipv4-only with link layer alone", v4, NicAddressFormat_LinkLayer,
       Bytes().raw({10, 1, 2, 3}).name16("eth0").u8(1).zeros(3).u32(2)},
      {"extended, an IPv4 address and its mark", v4, NicAddressFormat_Extended,
       Bytes().u32(9).u8(0).zeros(3).raw({10, 1, 2, 3}).zeros(12).name16("eth0").u8(1).zeros(3)},
      {"tagged, an IPv4 address: the tag hides the mark", v4, NicAddressFormat_Tagged | NicAddressFormat_Extended,
       Bytes().u32(0xFFFFFFFF).u8(0).zeros(3).raw({10, 1, 2, 3}).zeros(12).name16("eth0").u8(1).zeros(3)},
      {"tagged, an IPv6 address with link layer", v6, NicAddressFormat_Tagged | NicAddressFormat_LinkLayer,
       Bytes()
           .u32(0xFFFFFFFF)
           .u8(1)
           .zeros(3)
           .raw({0xfe, 0x80})
           .zeros(13)
           .u8(1)
           .name16("ib0")
           .u8(0)
           .zeros(3)
           .u32(1)},
  };
  for (const auto& c : cases) {
    std::string bytes = EncodeList({c.nic}, c.fmt);
    EXPECT_EQ(bytes, Bytes().u32(1).b + c.want.b) << c.what;
    bool ok = false;
    auto back = DecodeList(bytes, c.fmt, &ok);
    EXPECT_TRUE(ok) << c.what;
    ASSERT_EQ(back.size(), 1u) << c.what;
    EXPECT_EQ(back.front().ip, c.nic.ip) << c.what;
    EXPECT_EQ(back.front().name, c.nic.name) << c.what;
    EXPECT_EQ(back.front().nic_type, c.nic.nic_type) << c.what;
    EXPECT_EQ(back.front().state, (c.fmt & NicAddressFormat_State) ? c.nic.state : 0u) << c.what;
    EXPECT_EQ(back.front().link_layer, (c.fmt & NicAddressFormat_LinkLayer) ? c.nic.link_layer : 0u) << c.what;
  }
}

// A decoded record carries no scope from the wire, and a family the record
// does not know reads as the IPv4 address 0.0.0.0.
TEST(NicList, DecodedDefaultsAndUnknownFamily) {
  Bytes b;
  b.u32(1).u32(5).u8(7).zeros(3).raw({10, 1, 2, 3}).zeros(12).name16("eth0").u8(0).zeros(3);
  auto back = DecodeList(b.b, NicAddressFormat_Extended);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.front().ip, V4("0.0.0.0", "").ip);
  EXPECT_EQ(back.front().ip.scope_id, -1);
  EXPECT_EQ(back.front().scope, 0xFFFFFFFFu);
  EXPECT_EQ(back.front().mark, 5u);
}

TEST(NicList, UnterminatedNameIsCutTo15) {
  Bytes b;
  b.u32(1).raw({10, 0, 0, 1}).name16("abcdefghijklmnop").u8(0).zeros(3);
  auto back = DecodeList(b.b, 0);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.front().name, "abcdefghijklmno");
}

TEST(NicList, ShortRecordIsNotAppended) {
  Bytes b;
  b.u32(2).raw({10, 0, 0, 1}).name16("eth0").u8(0).zeros(3).raw({10, 0, 0, 2});
  bool ok = true;
  auto back = DecodeList(b.b, 0, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(back.size(), 1u);
}

// Hand-written request: feature bits 0, so the NIC list is in the IPv4-only
// form and neither the version text nor the sync NIC list is present.
TEST(RegisterNodeMsg, DecodesAHandWrittenRequest) {
  Bytes b;
  b.u32(32).u32(0).u32(0x1317).u32(0);  // feature set of 32 bits
  b.u64(0).u64(0).str("node-a");
  b.u32(1).raw({192, 168, 1, 9}).name16("eth0").u8(0).zeros(3);
  b.u32(2).u32(0x04070300).u32(0).u32(0).u8(0).u16(8003).u16(8005);
  RegisterNodeMsg m;
  ASSERT_TRUE(m.DecodePayload(b.data(), b.size()));
  EXPECT_EQ(m.features.num_bits(), 32u);
  for (uint32_t bit : {0, 1, 2, 4, 8, 9, 12}) EXPECT_TRUE(m.features.GetBit(bit)) << bit;
  EXPECT_FALSE(m.features.GetBit(3));
  EXPECT_EQ(m.nodeName, "node-a");
  ASSERT_EQ(m.nics.size(), 1u);
  EXPECT_EQ(m.nics.front().ip, V4("192.168.1.9", "").ip);
  EXPECT_EQ(m.nodeType, 2u);
  EXPECT_EQ(m.versionNumber, RegisterNodeMsg::kVersionNumber);
  EXPECT_EQ(m.udpPort, 8003);
  EXPECT_EQ(m.tcpPort, 8005);
  EXPECT_TRUE(m.versionText.empty());
  EXPECT_TRUE(m.syncNics.empty());
  // One byte short: the decode fails.
  RegisterNodeMsg shorter;
  EXPECT_FALSE(shorter.DecodePayload(b.data(), b.size() - 1));
}

TEST(RegisterNodeMsg, AllFeaturesRoundTripWithReversedSyncList) {
  RegisterNodeMsg m;
  m.header.featureFlags = 0x7;
  for (uint32_t bit : {0, 1, 2, 4, 8, 9, 12}) {
    m.features.SetSize(32);
    m.features.SetBit(bit, true);
  }
  m.nodeName = "oss1";
  m.nics = {V4("10.0.0.1", "eth0"), V6("fe80::2", "eth1")};
  m.nodeType = 2;
  m.versionNumber = RegisterNodeMsg::kVersionNumber;
  m.versionText = RegisterNodeMsg::kVersionText;
  m.udpPort = 1;
  m.tcpPort = 2;
  std::vector<char> buf(2048);
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  ASSERT_FALSE(enc.Failed());
  RegisterNodeMsg back;
  back.header.featureFlags = 0x7;
  ASSERT_TRUE(back.DecodePayload(buf.data(), enc.length()));
  EXPECT_EQ(back.versionText, RegisterNodeMsg::kVersionText);
  ASSERT_EQ(back.nics.size(), 2u);
  ASSERT_EQ(back.syncNics.size(), 2u);
  EXPECT_EQ(back.syncNics.front().ip, m.nics.back().ip);
  EXPECT_EQ(back.syncNics.back().ip, m.nics.front().ip);
  EXPECT_EQ(back.tcpPort, 2);
}

TEST(RegisterOsdMsg, WithAndWithoutCapacity) {
  std::string name = "osd-name";
  RegisterOsdMsg m(name, 0, 1ull << 40);
  m.header.featureFlags = RegisterOsdMsg::kFeatureCapacity;
  std::vector<char> buf(256);
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  Bytes want;
  want.str("osd-name").u16(0).u64(1ull << 40);
  EXPECT_EQ(std::string(buf.data(), enc.length()), want.b);

  Bytes plain;
  plain.str("x").u16(12);
  RegisterOsdMsg back;
  ASSERT_TRUE(back.DecodePayload(plain.data(), plain.size()));
  EXPECT_EQ(std::string(back.osdName, back.osdNameLen), "x");
  EXPECT_EQ(back.osdId, 12);
  EXPECT_EQ(back.capacity, 0u);
}

TEST(MapZonesMsg, FixtureAndAckId) {
  MapZonesMsg m(3, 9);
  std::vector<char> buf(64);
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  Bytes want;
  want.u16(3).u16(9).str("");
  EXPECT_EQ(std::string(buf.data(), enc.length()), want.b);

  Bytes acked;
  acked.u16(4).u16(2).str("z1");
  MapZonesMsg back;
  ASSERT_TRUE(back.DecodePayload(acked.data(), acked.size()));
  EXPECT_EQ(back.osd, 4);
  EXPECT_EQ(back.zone, 2);
  EXPECT_EQ(back.AckId(), "z1");
  Bytes cut;
  cut.u16(4).u16(2).u32(5);
  EXPECT_FALSE(back.DecodePayload(cut.data(), cut.size()));
}

TEST(SmallAnswers, Decode) {
  Bytes zero;
  zero.u32(0);
  RegisterNodeRespMsg refused(5);
  ASSERT_TRUE(refused.DecodePayload(zero.data(), zero.size()));
  EXPECT_EQ(refused.nodeId, 0u);
  Bytes zones;
  zones.u32(ZarnErr_UnknownPool);
  MapZonesRespMsg mz;
  ASSERT_TRUE(mz.DecodePayload(zones.data(), zones.size()));
  EXPECT_EQ(mz.result, ZarnErr_UnknownPool);
  Bytes add;
  add.u32(9).u16(3);
  AddPoolRespMsg ap;
  ASSERT_TRUE(ap.DecodePayload(add.data(), add.size()));
  EXPECT_EQ(ap.u16_1, 3);
}

}  // namespace
