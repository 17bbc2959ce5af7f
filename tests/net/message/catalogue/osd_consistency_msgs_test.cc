#include "net/message/catalogue/osd_consistency_msgs.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "support/hex_bytes.h"

namespace {

std::string Payload(const NetMessage& m) {
  std::vector<char> buf(4096);
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  return std::string(buf.data(), enc.length());
}

// A set request of two osds with ack id "ab" (u32 2, "ab", NUL, one pad byte).
Bytes SetRequestBytes(bool with_master) {
  Bytes b;
  b.u32(2).coll16({5, 99});
  b.u32(8 + 2).u32(2).u8(0).u8(1);
  b.str("ab").zeros(1);
  b.u8(1).u8(0);
  if (with_master) b.u16(7);
  return b;
}

TEST(SetOsdConsistencyStatesMsg, EncodesTheWireLayout) {
  std::list<uint16_t> ids{5, 99};
  std::list<uint8_t> states{0, 1};
  SetOsdConsistencyStatesMsg m(&ids, &states);
  m.SetAckId("ab");
  m.isPublish = true;
  EXPECT_EQ(Payload(m), SetRequestBytes(false).b);
  m.SetMasterOsd(7);
  EXPECT_EQ(m.header.featureFlags, SetOsdConsistencyStatesMsg::FLAG_HAS_MASTER);
  EXPECT_EQ(Payload(m), SetRequestBytes(true).b);
}

TEST(SetOsdConsistencyStatesMsg, RoundTripOwnsItsLists) {
  struct Case {
    const char* what;
    uint16_t flags;
    bool force;
    std::string ack;
  } cases[] = {
      {"no flags, empty ack id", 0, false, ""},
      {"every flag, force, ack id filling its padding", 0x7, true, "abc"},
      {"no notify and mark", 0x5, true, "ack-1234"},
  };
  for (const auto& c : cases) {
    std::list<uint16_t> ids{3, 4, 65535};
    std::list<uint8_t> states{2, 3, 0};
    SetOsdConsistencyStatesMsg out(&ids, &states);
    out.header.featureFlags = c.flags;
    out.masterOsdId = 9;
    out.isForce = c.force;
    out.SetAckId(c.ack);
    std::string bytes = Payload(out);
    ids.clear();
    states.clear();

    SetOsdConsistencyStatesMsg in;
    in.header.featureFlags = c.flags;
    ASSERT_TRUE(in.DecodePayload(bytes.data(), bytes.size())) << c.what;
    EXPECT_EQ(in.osdIds.get(), (std::list<uint16_t>{3, 4, 65535})) << c.what;
    EXPECT_EQ(in.consistencyStates.get(), (std::list<uint8_t>{2, 3, 0})) << c.what;
    EXPECT_EQ(in.AckId(), c.ack) << c.what;
    EXPECT_EQ(in.isForce, c.force) << c.what;
    EXPECT_FALSE(in.isPublish) << c.what;
    EXPECT_EQ(in.masterOsdId, (c.flags & 0x2) ? 9 : 0) << c.what;
    EXPECT_TRUE(in.ShapeOk()) << c.what;
  }
}

TEST(SetOsdConsistencyStatesMsg, DecodedFieldsOfAHandWrittenRequest) {
  Bytes b = SetRequestBytes(true);
  b.u8(0xee).u8(0xee);  // bytes after the last field are accepted
  b.b[b.size() - 6] = '\x05';  // isPublish: any non-zero byte is true
  SetOsdConsistencyStatesMsg m;
  m.header.featureFlags = SetOsdConsistencyStatesMsg::FLAG_HAS_MASTER;
  m.header.msgFlags |= NetMessageHeader::kFlagPrefix;  // no prefix, whatever the header says
  ASSERT_TRUE(m.DecodePayload(b.data(), b.size()));
  EXPECT_EQ(m.senderNodeType, 2u);
  EXPECT_EQ(m.osdIds.get(), (std::list<uint16_t>{5, 99}));
  EXPECT_EQ(m.AckId(), "ab");
  // The ack id is a view into the received bytes.
  EXPECT_EQ(m.ack_id, b.data() + 4 + 12 + 10 + 4);
  EXPECT_TRUE(m.isPublish);
  EXPECT_EQ(m.masterOsdId, 7);
  EXPECT_EQ(m.GetFeatureMask(), 7);
}

TEST(SetOsdConsistencyStatesMsg, UnequalListsDecodeButAreNotWellShaped) {
  Bytes b;
  b.u32(2).coll16({1, 2, 3}).u32(8 + 2).u32(2).u8(0).u8(0).str("").zeros(3).u8(0).u8(0);
  SetOsdConsistencyStatesMsg m;
  ASSERT_TRUE(m.DecodePayload(b.data(), b.size()));
  EXPECT_FALSE(m.ShapeOk());
}

TEST(SetOsdConsistencyStatesMsg, RefusesShortAndDamagedPayloads) {
  const std::string good = SetRequestBytes(true).b;
  for (size_t cut = 0; cut < good.size(); ++cut) {
    SetOsdConsistencyStatesMsg m;
    m.header.featureFlags = SetOsdConsistencyStatesMsg::FLAG_HAS_MASTER;
    EXPECT_FALSE(m.DecodePayload(good.data(), cut)) << "cut at " << cut;
  }
  // Without the master flag the request ends two bytes earlier.
  const std::string plain = SetRequestBytes(false).b;
  {
    SetOsdConsistencyStatesMsg m;
    EXPECT_TRUE(m.DecodePayload(plain.data(), plain.size()));
    m.header.featureFlags = SetOsdConsistencyStatesMsg::FLAG_HAS_MASTER;
    EXPECT_FALSE(m.DecodePayload(plain.data(), plain.size())) << "master flag without the field";
  }
  struct Case {
    const char* what;
    size_t offset;
    std::string value;
  } cases[] = {
      {"id collection byte size one too large", 4, Bytes().u32(13).b},
      {"id collection byte size one too small", 4, Bytes().u32(11).b},
      {"id count beyond the payload", 8, Bytes().u32(0x7fffffff).b},
      {"state collection byte size wrong", 16, Bytes().u32(9).b},
      {"state count larger than its byte size says", 20, Bytes().u32(3).b},
      {"byte after the ack id not NUL", 32, "x"},
      {"ack id length beyond the payload", 26, Bytes().u32(1000).b},
  };
  for (const auto& c : cases) {
    std::string bytes = plain;
    bytes.replace(c.offset, c.value.size(), c.value);
    SetOsdConsistencyStatesMsg m;
    EXPECT_FALSE(m.DecodePayload(bytes.data(), bytes.size())) << c.what;
  }
}

TEST(GetOsdConsistencyStatesMsg, RoundTripAndRefusals) {
  GetOsdConsistencyStatesMsg out({3, 42});
  std::string bytes = Payload(out);
  EXPECT_EQ(bytes, Bytes().coll16({3, 42}).b);
  GetOsdConsistencyStatesMsg in;
  ASSERT_TRUE(in.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_EQ(in.osdIds, (std::vector<uint16_t>{3, 42}));
  EXPECT_EQ(in.GetFeatureMask(), 0);

  // With the prefix flag the u32 prefix comes first.
  Bytes prefixed;
  prefixed.u32(77).coll16({8});
  GetOsdConsistencyStatesMsg p;
  p.header.msgFlags |= NetMessageHeader::kFlagPrefix;
  ASSERT_TRUE(p.DecodePayload(prefixed.data(), prefixed.size()));
  EXPECT_EQ(p.prefixValue, 77u);
  EXPECT_EQ(p.osdIds, (std::vector<uint16_t>{8}));

  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    GetOsdConsistencyStatesMsg m;
    EXPECT_FALSE(m.DecodePayload(bytes.data(), cut)) << "cut at " << cut;
  }
  std::string wrong_size = bytes;
  wrong_size.replace(0, 4, Bytes().u32(10).b);
  GetOsdConsistencyStatesMsg m;
  EXPECT_FALSE(m.DecodePayload(wrong_size.data(), wrong_size.size()));
}

TEST(GetOsdConsistencyStatesRespMsg, RoundTripAndRefusals) {
  GetOsdConsistencyStatesRespMsg out({OsdConsistencyState_Dirty, OsdConsistencyState_Warning});
  std::string bytes = Payload(out);
  EXPECT_EQ(bytes, Bytes().u32(16).u32(2).u32(1).u32(2).b);
  GetOsdConsistencyStatesRespMsg in;
  ASSERT_TRUE(in.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_EQ(in.consistencyStates,
            (std::vector<OsdConsistencyState>{OsdConsistencyState_Dirty, OsdConsistencyState_Warning}));

  EXPECT_EQ(Payload(GetOsdConsistencyStatesRespMsg()), Bytes().u32(8).u32(0).b);

  // A value the daemon does not know is kept as received.
  Bytes odd;
  odd.u32(12).u32(1).u32(9);
  GetOsdConsistencyStatesRespMsg o;
  ASSERT_TRUE(o.DecodePayload(odd.data(), odd.size()));
  EXPECT_EQ(static_cast<uint32_t>(o.consistencyStates.at(0)), 9u);

  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    GetOsdConsistencyStatesRespMsg m;
    EXPECT_FALSE(m.DecodePayload(bytes.data(), cut)) << "cut at " << cut;
  }
  std::string two_byte_elements = Bytes().u32(12).u32(2).u16(1).u16(2).b;
  GetOsdConsistencyStatesRespMsg m;
  EXPECT_FALSE(m.DecodePayload(two_byte_elements.data(), two_byte_elements.size()));
}

}  // namespace
