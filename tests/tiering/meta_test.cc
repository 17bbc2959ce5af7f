#include "tiering/meta.h"

#include <gtest/gtest.h>

#include "support/hex_bytes.h"

namespace {

using tiering::details::Meta;
using BS = Meta::BlockStatus;

void AddBlock(Meta& m, uint32_t i, uint8_t flags) {
  auto& slot = m.bmap[i];
  slot = std::make_unique<BS>();
  slot->i = i;
  slot->flags = flags;
}

// The value written field by field, in the stored order (exported,
// block_size, s3chunk_size after the entries).
Bytes Fixture(uint64_t flags, int64_t s3valid, std::initializer_list<std::pair<uint32_t, uint8_t>> entries,
              int64_t exported, int64_t block_size, int64_t s3size, uint64_t projid, int64_t ec_bs,
              uint32_t ec_start, int64_t ec_eof) {
  Bytes b;
  b.u64(2).u64(flags).u64(static_cast<uint64_t>(s3valid)).u32(static_cast<uint32_t>(entries.size()));
  for (auto [i, f] : entries) b.u32(i).u8(f);
  b.u64(static_cast<uint64_t>(exported))
      .u64(static_cast<uint64_t>(block_size))
      .u64(static_cast<uint64_t>(s3size));
  b.u64(projid).u64(static_cast<uint64_t>(ec_bs)).u32(ec_start).u64(static_cast<uint64_t>(ec_eof));
  return b;
}

TEST(TierMeta, RecordBytes) {
  Meta fresh;
  EXPECT_EQ(fresh.Pack(), Fixture(0, -1, {}, 0, -1, -1, 0, 0, 0, -1).b) << "a new chunk stores 80 bytes";
  EXPECT_EQ(fresh.Pack().size(), 80u);

  Meta m;
  m.flags = 3;
  m.s3valid = 5000;
  m.block_size = 1 << 20;
  m.s3chunk_size = 3670016;
  m.exported = 1;
  m.project_id = 42;
  m.ec_block_size = 65536;
  m.ec_start_index = 2;
  m.ec_eof = 123;
  m.version = 9;  // every save writes 2
  AddBlock(m, 5, BS::kFilledDirty);
  AddBlock(m, 3, BS::kFilling);
  AddBlock(m, 0, BS::kFilled);
  Bytes want = Fixture(3, 5000, {{0, 8}, {3, 1}, {5, 10}}, 1, 1 << 20, 3670016, 42, 65536, 2, 123);
  ASSERT_EQ(m.Pack(), want.b) << "ascending entries, filling stored as erased";
  EXPECT_EQ(m.Pack().size(), 80u + 5 * 3);
  EXPECT_EQ(m.BlockMapToStr(), "0=8 3=4 5=10 ");

  Meta back;
  ASSERT_TRUE(back.Unpack(want.b));
  EXPECT_EQ(back.flags.load(), 3u);
  EXPECT_EQ(back.s3valid, 5000);
  EXPECT_EQ(back.block_size, 1 << 20);
  EXPECT_EQ(back.s3chunk_size.load(), 3670016);
  EXPECT_EQ(back.exported.load(), 1);
  EXPECT_EQ(back.project_id.load(), 42u);
  EXPECT_EQ(back.ec_block_size, 65536);
  EXPECT_EQ(back.ec_start_index, 2u);
  EXPECT_EQ(back.ec_eof, 123);
  EXPECT_EQ(back.BlockMapToStr(), "0=8 3=1 5=10 ") << "a fill never survives a restart";
  EXPECT_EQ(back.bmap.at(5)->i, 5u);

  Meta trailing;
  EXPECT_TRUE(trailing.Unpack(want.b + "xyz")) << "bytes after the last field are ignored";

  struct Case {
    const char* name;
    std::string value;
  };
  const Case bad[] = {
      {"empty", ""},
      {"one byte short", want.b.substr(0, want.b.size() - 1)},
      {"cut in the entries", want.b.substr(0, 30)},
      {"count larger than the value", Bytes().u64(2).u64(0).u64(0).u32(0xFFFFFFFF).zeros(52).b},
  };
  for (const Case& c : bad) {
    Meta d;
    EXPECT_FALSE(d.Unpack(c.value)) << c.name;
  }
  Meta cut;
  ASSERT_FALSE(cut.Unpack(want.b.substr(0, want.b.size() - 4)));
  EXPECT_EQ(cut.ec_start_index, 2u) << "fields before the end keep what was read";
  EXPECT_EQ(cut.ec_eof, 0) << "a field read past the end becomes 0";
}

TEST(TierMeta, TrySetFillingClaims) {
  struct Case {
    uint8_t before;
    bool force;
    bool master;
    bool fill, wait;
    uint8_t after;
  };
  const Case cases[] = {
      {BS::kEmpty, false, false, true, false, BS::kFilling},
      {BS::kErased, false, false, true, false, BS::kFilling},
      {BS::kIoResync, true, false, true, false, BS::kFilling},
      {BS::kIoResync, false, true, true, false, BS::kFilling},
      {BS::kIoResync, false, false, false, true, BS::kIoResync},
      {BS::kFilling, true, true, false, true, BS::kFilling},
      {BS::kFilled, false, true, false, false, BS::kFilled},
      {BS::kFilledDirty, true, true, false, false, BS::kFilledDirty},
  };
  for (const Case& c : cases) {
    BS bs;
    bs.flags = c.before;
    int asked = 0;
    auto [fill, wait] = bs.TrySetFilling(c.force, [&] {
      ++asked;
      return c.master;
    });
    SCOPED_TRACE(testing::Message() << "before=" << int(c.before) << " force=" << c.force
                                    << " master=" << c.master);
    EXPECT_EQ(fill, c.fill);
    EXPECT_EQ(wait, c.wait);
    EXPECT_EQ(bs.flags.load(), c.after);
    if (c.before != BS::kIoResync) {
      EXPECT_EQ(asked, 0) << "the group is asked only for a block in resync";
    }
  }
  BS b;
  b.i = 4;
  b.flags = 10;
  EXPECT_EQ(b.ToStr(), "(i=4 flags=10)");
}

}  // namespace
