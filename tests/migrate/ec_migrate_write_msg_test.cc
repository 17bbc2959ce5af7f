// The migrate write record's bytes: the trailing truncate and sparse
// bytes, a buffer list longer than the record holds, a payload cut short.
#include "migrate/ec_migrate_write_msg.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex_bytes.h"

namespace {

std::string Payload(const NetMessage& m) {
  std::string buf(1 << 16, '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  buf.resize(enc.length());
  return buf;
}

TEST(ECMigrateWriteMsg, BytesWithTheTrailingFlagsAndTheBufferListRule) {
  ECMigrateWriteMsg m;
  m.header.featureFlags = ECMigrateWriteMsg::kInternal | ECMigrateWriteMsg::kProject | ECMigrateWriteMsg::kSlave;
  m.session_id = 9;
  m.fh = "ecfakefh#E";
  m.osd = 4;
  m.start_index = 1;
  m.path_info.ownerId = 7;
  m.path_info.parentEntryId = "P";
  m.access_flags = 4;
  m.block_size = 4096;
  m.off = 8192;
  m.cnt = 100;
  m.project_id = 5;
  m.loff = 4096;
  m.lcnt = 50;
  m.task_id = "t1";
  m.truncate = true;
  m.sparse = false;
  Bytes want;
  want.u32(9).str("ecfakefh#E").zeros(1).u16(4).u32(1).u32(7).str("P").zeros(2).u32(4).u32(4096);
  want.u64(8192).u64(100).u64(5).u64(4096).u64(50).str("t1").zeros(1).u8(1).u8(0);
  ASSERT_EQ(Payload(m), want.b);
  EXPECT_EQ(m.opcode(), OpCodes::kECMigrateWrite);
  EXPECT_EQ(m.GetFeatureMask(), 0x17f);

  ECMigrateWriteMsg back;
  back.header.featureFlags = m.header.featureFlags;
  ASSERT_TRUE(back.DecodePayload(want.data(), want.size()));
  EXPECT_EQ(back.fh, "ecfakefh#E");
  EXPECT_EQ(back.project_id, 5u);
  EXPECT_EQ(back.task_id, "t1");
  EXPECT_TRUE(back.truncate);
  EXPECT_FALSE(back.sparse);
  // A payload that ends before the sparse byte fails.
  EXPECT_FALSE(back.DecodePayload(want.data(), want.size() - 1));

  // A buffer list of 258 entries keeps its count and carries no entry, so
  // the two trailing bytes are where both sides expect them.
  ECMigrateWriteMsg g;
  g.header.featureFlags = ECMigrateWriteMsg::kGds;
  g.gds.dma_count = 258;
  g.sparse = true;
  const std::string wire = Payload(g);
  ECMigrateWriteMsg gb;
  gb.header.featureFlags = ECMigrateWriteMsg::kGds;
  ASSERT_TRUE(gb.DecodePayload(wire.data(), wire.size()));
  EXPECT_EQ(gb.gds.dma_count, 258u);
  EXPECT_TRUE(gb.sparse);
  EXPECT_EQ(wire.size(), Payload(ECMigrateWriteMsg()).size() + 8 + 4 + 8);
}

}  // namespace
