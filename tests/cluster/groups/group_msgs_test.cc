// The group commands' payloads as the mgr writes them: byte fixtures of each
// command and answer, and the shapes the decoders refuse so the framework
// drops the message.
#include "cluster/groups/group_msgs.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/hex_bytes.h"

namespace {

template <class Msg>
bool Decodes(Msg& m, const std::string& payload) {
  return m.DecodePayload(payload.data(), payload.size());
}

template <class Msg>
std::string Payload(const Msg& m) {
  Encoder measure;
  m.EncodePayload(measure);
  std::string out(measure.length(), '\0');
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  return out;
}

TEST(GroupMsgs, SetECGroupLayout) {
  // m in bytes 2-3, k in bytes 6-7.
  Bytes b;
  b.u16(0).u16(2).u16(11).u16(4).u32(8 + 12).u32(6);
  for (uint16_t o : {11, 12, 13, 14, 15, 16}) b.u16(o);
  b.u8(1).str("a1");
  SetECGroupMsg m;
  ASSERT_TRUE(Decodes(m, b.b));
  EXPECT_EQ(m.k, 4);
  EXPECT_EQ(m.m, 2);
  EXPECT_EQ(m.masterOsdId, 11);
  EXPECT_EQ(m.osdIds, (std::vector<uint16_t>{11, 12, 13, 14, 15, 16}));
  EXPECT_TRUE(m.allowUpdate);
  EXPECT_EQ(m.AckId(), "a1");
  EXPECT_EQ(Payload(m), b.b);
}

TEST(GroupMsgs, SetMirrorAndStandbyLayouts) {
  Bytes mirror;
  mirror.u32(2).u16(5).u16(6).u16(9).u8(0).str("");
  SetMirrorGroupMsg m;
  ASSERT_TRUE(Decodes(m, mirror.b));
  EXPECT_EQ(m.nodeType, 2u);
  EXPECT_EQ(m.masterOsdId, 5);
  EXPECT_EQ(m.slaveOsdId, 6);
  EXPECT_EQ(m.groupId, 9);
  EXPECT_FALSE(m.allowUpdate);
  EXPECT_TRUE(m.AckId().empty());
  EXPECT_EQ(Payload(m), mirror.b);

  Bytes standby;
  standby.u16(5).u16(6).u16(9).u8(7).str("x");
  SetStandbyGroupMsg s;
  ASSERT_TRUE(Decodes(s, standby.b));
  EXPECT_EQ(s.standbyOsdId, 6);
  EXPECT_TRUE(s.allowUpdate);
  EXPECT_EQ(s.AckId(), "x");
}

TEST(GroupMsgs, AnswersAndRemoveLayouts) {
  SetECGroupRespMsg resp(ZarnErr_AlreadyExist, 0);
  EXPECT_EQ(Payload(resp), Bytes().u32(7).u16(0).u16(0).b);
  SetStandbyGroupRespMsg ok(ZarnErr_OK, 300);
  EXPECT_EQ(Payload(ok), Bytes().u32(0).u16(300).u16(0).b);
  RemoveMirrorGroupRespMsg rm(ZarnErr_NotEmpty);
  EXPECT_EQ(Payload(rm), Bytes().u32(13).b);

  RemoveECGroupMsg ec;
  ASSERT_TRUE(Decodes(ec, Bytes().u32(2).u16(40).u8(0).u8(3).b));
  EXPECT_EQ(ec.groupId, 40);
  EXPECT_FALSE(ec.checkOnly);
  EXPECT_TRUE(ec.force);
  RemoveStandbyGroupMsg st;
  ASSERT_TRUE(Decodes(st, Bytes().u16(41).u8(1).u8(0).b));
  EXPECT_EQ(st.groupId, 41);
  EXPECT_TRUE(st.checkOnly);
  EXPECT_FALSE(st.force);
}

TEST(GroupMsgs, RefusedShapes) {
  struct Case {
    const char* name;
    std::function<bool()> decodes;
  };
  const Case cases[] = {
      {"EC list byte size 8 + 2n + 2",
       [] {
         SetECGroupMsg m;
         return Decodes(m, Bytes().u16(0).u16(1).u16(1).u16(1).u32(14).u32(2).u16(1).u16(2).u8(0).str("").b);
       }},
      {"EC list byte size 8 for two ids",
       [] {
         SetECGroupMsg m;
         return Decodes(m, Bytes().u16(0).u16(1).u16(1).u16(1).u32(8).u32(2).u16(1).u16(2).u8(0).str("").b);
       }},
      {"EC ack id without its 0 byte",
       [] {
         SetECGroupMsg m;
         Bytes b = Bytes().u16(0).u16(1).u16(1).u16(1).u32(10).u32(1).u16(1).u8(0).u32(2);
         b.b += "ab!";
         return Decodes(m, b.b);
       }},
      {"mirror cut inside the ack id",
       [] {
         SetMirrorGroupMsg m;
         return Decodes(m, Bytes().u32(2).u16(5).u16(6).u16(9).u8(0).u32(4).b + "ab");
       }},
      {"standby without ack id",
       [] {
         SetStandbyGroupMsg m;
         return Decodes(m, Bytes().u16(5).u16(6).u16(9).u8(0).b);
       }},
      {"7-byte EC remove",
       [] {
         RemoveECGroupMsg m;
         return Decodes(m, Bytes().u32(2).u16(40).u8(0).b);
       }},
      {"3-byte standby remove",
       [] {
         RemoveStandbyGroupMsg m;
         return Decodes(m, Bytes().u16(40).u8(0).b);
       }},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.decodes()) << c.name;
}

}  // namespace
