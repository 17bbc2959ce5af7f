#include "net/message/catalogue/osd_cmd_msgs.h"

#include <gtest/gtest.h>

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

TEST(OsdCmdMsgs, EncodeTheWireLayouts) {
  // The path padded to 4 from the start of its field: 4 + 5 + NUL + 2.
  EXPECT_EQ(Payload(AddOsdMsg("/osd1")), Bytes().str("/osd1").zeros(2).b);
  EXPECT_EQ(Payload(RmOsdMsg(7)), Bytes().u16(7).b);
  EXPECT_EQ(Payload(UpOsdMsg(8)), Bytes().u16(8).b);
  EXPECT_EQ(Payload(UnregisterOldOsdMsg(9)), Bytes().u16(9).b);
  UnmapOsdMsg unmap(3);
  unmap.SetAckId("ab");
  EXPECT_EQ(Payload(unmap), Bytes().u16(3).str("ab").b);
  RegisterNewOsdMsg reg;
  reg.node_id = 70000;
  reg.osd_id = 101;
  reg.zone_id = 2;
  reg.pool_id = 1;
  EXPECT_EQ(Payload(reg), Bytes().u32(70000).u16(101).u16(2).u16(1).b);
  StatOsdPathRespMsg stat;
  stat.result = 15;
  stat.size_total = -1;
  const std::string s = Payload(stat);
  EXPECT_EQ(s.size(), 36u);
  EXPECT_EQ(s, Bytes().u32(15).u64(~0ull).zeros(24).b);
}

// What reaches no handler: payloads the decoders refuse, next to the
// smallest ones they take.
TEST(OsdCmdMsgs, DecodersRefuseShortAndUnterminatedPayloads) {
  struct Row {
    const char* what;
    NetMessage* msg;
    std::string payload;
    bool ok;
  };
  AddOsdMsg add;
  UnmapOsdMsg unmap;
  RmOsdMsg rm;
  UpOsdMsg up;
  StatOsdPathRespMsg stat;
  const Row rows[] = {
      {"add", &add, Bytes().str("/osd1").zeros(2).b, true},
      {"add path past the payload", &add, Bytes().u32(9).raw({'/', 'o', 's', 'd', '1', 0}).zeros(2).b, false},
      {"add padding cut", &add, Bytes().str("/osd1").b, false},
      {"add without NUL", &add, Bytes().u32(4).raw({'/', 'o', 's', 'd', 'x'}).zeros(3).b, false},
      {"unmap", &unmap, Bytes().u16(3).str("").b, true},
      {"unmap of 6 bytes", &unmap, Bytes().u16(3).u32(0).b, false},
      {"unmap ack past the payload", &unmap, Bytes().u16(3).u32(4).raw({'a', 'b', 0}).b, false},
      {"rm", &rm, Bytes().u16(3).b, true},
      {"rm short", &rm, Bytes().u8(3).b, false},
      {"up short", &up, Bytes().u8(3).b, false},
      {"stat answer short", &stat, Bytes().u32(0).u64(1).b, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.msg->DecodePayload(r.payload.data(), r.payload.size()), r.ok);
  }
  ASSERT_TRUE(add.DecodePayload(rows[0].payload.data(), rows[0].payload.size()));
  EXPECT_EQ(add.path, "/osd1");
  const std::string with_ack = Bytes().u16(5).str("a1").b;
  ASSERT_TRUE(unmap.DecodePayload(with_ack.data(), with_ack.size()));
  EXPECT_EQ(unmap.osd_id, 5);
  EXPECT_EQ(unmap.AckId(), "a1");
}

TEST(OsdCmdMsgs, RegisterNewOsdReadsMissingFieldsAsZero) {
  RegisterNewOsdMsg m;
  const std::string p = Bytes().u32(51).u16(101).b;
  EXPECT_TRUE(m.DecodePayload(p.data(), p.size()));
  EXPECT_EQ(m.node_id, 51u);
  EXPECT_EQ(m.osd_id, 101);
  EXPECT_EQ(m.zone_id, 0);
  EXPECT_EQ(m.pool_id, 0);
}

}  // namespace
