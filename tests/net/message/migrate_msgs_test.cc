// The migration records as the mgr and storage servers exchange them: byte
// fixtures of the order, of a piece with and without its attribute group,
// the layout precedence of the order, the progress answer, and the
// factory's refusal of pieces whose data is cut short.
#include "net/message/migrate_msgs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "net/message/net_message_factory.h"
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

TEST(MigrateMsgs, OrderBytesAndLayoutPrecedence) {
  MigrateChunkFileMsg m;
  m.eid = "E1";
  m.from_id = 3;
  m.to_id = 4;
  m.user_id = 1000;
  m.group_id = 100;
  m.path_info.ownerId = 7;
  m.path_info.parentEntryId = "P";
  m.ec_block_size = 65536;
  m.ec_start_index = 2;
  Bytes want;
  want.str("E1");  // alignment 1: no padding
  want.u16(3).u16(4).u32(1000).u32(100).u32(7).str("P").zeros(2).u64(65536).u32(2);
  ASSERT_EQ(Payload(m), want.b);

  MigrateChunkFileMsg back;
  ASSERT_TRUE(back.DecodePayload(want.data(), want.size()));
  EXPECT_EQ(back.eid, "E1");
  EXPECT_EQ(back.to_id, 4);
  EXPECT_EQ(back.path_info.parentEntryId, "P");
  EXPECT_EQ(back.ec_block_size, 65536);
  EXPECT_EQ(back.ec_start_index, 2);
  EXPECT_FALSE(back.DecodePayload(want.data(), want.size() - 1));

  using L = MigrateChunkFileMsg::Layout;
  const struct {
    uint16_t flags;
    L layout;
  } rows[] = {
      {0x0, L::kStandby}, {0x4, L::kStandby}, {0x1, L::kPlain}, {0x9, L::kPlain},
      {0x3, L::kPlain},   {0xA, L::kMirror},  {0x8, L::kEC},    {0xC, L::kEC},
  };
  for (const auto& r : rows) {
    m.header.featureFlags = r.flags;
    EXPECT_EQ(m.layout(), r.layout) << r.flags;
  }
  EXPECT_EQ(m.GetFeatureMask(), 0xF);
}

TEST(MigrateMsgs, PieceWithAndWithoutAttributes) {
  static const char kData[] = "xyz";
  MigrateLocalFileMsg m;
  m.header.featureFlags = MigrateLocalFileMsg::kMirror | MigrateLocalFileMsg::kHasAttrs;
  m.chunk_path = "7/1/2/P/c";
  m.from_id = 1;
  m.to_id = 2;
  m.offset = 0x200000;
  m.length = 3;
  m.project_id = 5;
  m.user_id = 10;
  m.group_id = 11;
  m.mode = 0100640;
  m.owner_uid = 12;
  m.owner_gid = 13;
  m.mtime_sec = 14;
  m.mtime_nsec = 15;
  m.atime_sec = 16;
  m.atime_nsec = 17;
  m.data = kData;
  Bytes fixed;
  fixed.str("7/1/2/P/c").zeros(2).u16(1).u16(2).u64(0x200000).u32(3).u64(5).u32(10).u32(11);
  Bytes attrs;
  attrs.u32(0100640).u32(12).u32(13).u64(14).u64(15).u64(16).u64(17);
  ASSERT_EQ(attrs.b.size(), 44u);
  ASSERT_EQ(Payload(m), fixed.b + attrs.b + "xyz");

  MigrateLocalFileMsg back;
  back.header.featureFlags = m.header.featureFlags;
  std::string wire = fixed.b + attrs.b + "xyz";
  ASSERT_TRUE(back.DecodePayload(wire.data(), wire.size()));
  EXPECT_EQ(back.chunk_path, "7/1/2/P/c");
  EXPECT_EQ(back.offset, 0x200000);
  EXPECT_EQ(back.mode, 0100640u);
  EXPECT_EQ(back.atime_nsec, 17);
  // A view into the receive buffer.
  EXPECT_EQ(back.data, wire.data() + fixed.b.size() + 44);
  EXPECT_FALSE(back.DecodePayload(wire.data(), wire.size() - 1));

  // Without 0x10 the data follows group_id directly; length 0 needs none.
  m.header.featureFlags = MigrateLocalFileMsg::kPlain;
  EXPECT_EQ(Payload(m), fixed.b + "xyz");
  MigrateLocalFileMsg plain;
  std::string short_wire = fixed.b;
  EXPECT_FALSE(plain.DecodePayload(short_wire.data(), short_wire.size()));
  std::memset(short_wire.data() + 28, 0, 4);  // length 0
  EXPECT_TRUE(plain.DecodePayload(short_wire.data(), short_wire.size()));
  EXPECT_EQ(plain.length, 0u);
  EXPECT_EQ(m.GetFeatureMask(), 0x21FF);
}

TEST(MigrateMsgs, ProgressAnswerCollections) {
  std::vector<uint16_t> ids;
  std::vector<int64_t> left;
  MigrateOsdInfoRespMsg empty(&ids, &left);
  Bytes want;
  want.u32(8).u32(0).u32(8).u32(0);
  EXPECT_EQ(Payload(empty), want.b);

  ids = {1, 4};
  left = {100, -1};
  MigrateOsdInfoRespMsg two(&ids, &left);
  Bytes w2;
  w2.u32(12).u32(2).u16(1).u16(4).u32(24).u32(2).u64(100).u64(~0ull);
  ASSERT_EQ(Payload(two), w2.b);
  MigrateOsdInfoRespMsg back;
  ASSERT_TRUE(back.DecodePayload(w2.data(), w2.size()));
  EXPECT_EQ(back.osd_ids, ids);
  EXPECT_EQ(back.remaining, left);
  // A byte size that disagrees with the elements is refused.
  std::string bad = w2.b;
  bad[0] = 14;
  EXPECT_FALSE(back.DecodePayload(bad.data(), bad.size()));
}

}  // namespace
