#include "tiering/tiering_check_clean_msgs.h"

#include <gtest/gtest.h>

#include "support/hex_bytes.h"

namespace {

TEST(TieringCheckCleanMsgs, FieldsInWireOrderAndUnreadOnesCarried) {
  TieringCheckCleanMsg m;
  m.op = 0;
  m.eid = "E1";
  m.path_info = PathInfo{7, "P"};
  m.mds = 2;
  m.group = 9;
  m.u32_a = 11;
  m.str_a = "x";
  m.flag_a = true;
  m.i64_b = -5;
  m.tiering_id = 3;
  m.buckets.default_bucket_id = 5;
  m.ids = {1, 2};
  m.flag_b = true;
  Encoder measure;
  m.EncodePayload(measure);
  std::string buf(measure.length(), '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  ASSERT_FALSE(enc.Failed());
  Bytes head;
  head.u32(0).str("E1").u32(7).str("P").zeros(2).u16(2).u16(9).u32(11).u32(0).str("x").str("");
  EXPECT_EQ(buf.substr(0, head.b.size()), head.b) << "op, eid (align 1), path info (align 4), mds, group";

  TieringCheckCleanMsg back;
  back.header = m.header;
  ASSERT_TRUE(back.DecodePayload(buf.data(), buf.size()));
  EXPECT_EQ(back.eid, "E1");
  EXPECT_EQ(back.path_info.parentEntryId, "P");
  EXPECT_EQ(back.group, 9);
  EXPECT_EQ(back.tiering_id, 3u);
  EXPECT_EQ(back.buckets.default_bucket_id, 5u);
  EXPECT_EQ(back.ids, (std::vector<uint16_t>{1, 2}));
  EXPECT_TRUE(back.flag_b);
  EXPECT_EQ(back.i64_b, -5);
  TieringCheckCleanMsg cut;
  cut.header = m.header;
  EXPECT_FALSE(cut.DecodePayload(buf.data(), buf.size() - 1)) << "a short payload fails";

  TieringCheckCleanRespMsg r(20, true);
  Encoder re;
  char rb[5];
  re = Encoder(rb, 5);
  r.EncodePayload(re);
  EXPECT_EQ(std::string(rb, 5), Bytes().u32(20).u8(1).b);
}

}  // namespace
