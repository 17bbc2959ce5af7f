#include <gtest/gtest.h>

#include <vector>

#include "net/message/catalogue/block_io_msgs.h"
#include "net/message/catalogue/quota_msgs.h"
#include "support/hex_bytes.h"

namespace {

template <class M>
std::string EncodeAll(const M& m) {
  std::vector<char> buf(1 << 12);
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  return std::string(buf.data(), enc.length());
}

TEST(ExceededQuotaAnswer, FixtureAndShortPayloads) {
  Bytes b;
  b.u16(4).u32(1).u32(2).u32(8 + 8).u32(2).u32(100).u32(7).u32(29);
  RequestExceededQuotaRespMsg d;
  EXPECT_EQ(d.result, static_cast<uint32_t>(ZarnErr_InvalidArgument));
  ASSERT_TRUE(d.DecodePayload(b.data(), b.size()));
  EXPECT_EQ(d.pool_id, 4);
  EXPECT_EQ(d.quota_data_type, QuotaDataType_USER);
  EXPECT_EQ(d.limit_type, QuotaLimitType_INODE);
  EXPECT_EQ(d.ids.get(), (std::list<uint32_t>{100, 7}));
  EXPECT_EQ(d.result, 29u);
  EXPECT_EQ(EncodeAll(d), b.b);

  // 10 bytes: the three fixed fields, then no collection.
  RequestExceededQuotaRespMsg s1;
  EXPECT_FALSE(s1.DecodePayload(b.data(), 10));
  // Ends after the collection: no result.
  RequestExceededQuotaRespMsg s2;
  EXPECT_FALSE(s2.DecodePayload(b.data(), b.size() - 4));
  // The notice has no result word.
  SetExceededQuotaMsg n;
  ASSERT_TRUE(n.DecodePayload(b.data(), b.size() - 4));
  EXPECT_EQ(n.ids.get().size(), 2u);
  // A byte size that is not 8 + 4 * count fails.
  Bytes bad;
  bad.u16(4).u32(1).u32(2).u32(8 + 12).u32(2).u32(100).u32(7).u32(0);
  SetExceededQuotaMsg n2;
  EXPECT_FALSE(n2.DecodePayload(bad.data(), bad.size()));
}

TEST(ExceededQuotaRequest, Fixture) {
  RequestExceededQuotaMsg m(QuotaDataType_GROUP, QuotaLimitType_SIZE, 9);
  EXPECT_EQ(EncodeAll(m), Bytes().u32(2).u32(1).u16(9).u16(0).b);
  RequestExceededQuotaMsg d;
  std::string w = EncodeAll(m);
  EXPECT_FALSE(d.DecodePayload(w.data(), w.size() - 1));
}

TEST(ProjectQuotaQuery, FormsByQueryType) {
  struct Case {
    uint32_t type;
    std::string mnt;
    std::string want;
  };
  const Case cases[] = {
      {5, "", Bytes().u32(5).b},
      {0, "", Bytes().u32(0).u32(1).u32(2).u32(3).b},
      {3, "/m", Bytes().u32(3).str("/m").b},
      {1, "/m", Bytes().u32(1).b},
  };
  for (const auto& c : cases) {
    ListProjectQuotaInfoMsg m(c.type);
    m.cnt = 1;
    m.time = 2;
    m.nid = 3;
    m.mnt_path = c.mnt;
    EXPECT_EQ(EncodeAll(m), c.want) << c.type;
  }
  ListProjectQuotaInfoMsg m(5);
  EXPECT_EQ(m.ToStr(), "ei=(cnt=0 time=0 nid=0) query_type=5 mnt_path=");
}

TEST(ProjectQuotaAnswer, IdForm) {
  Bytes b;
  b.u32(5).u32(8 + 16).u32(2).u64(7).u64(7);
  ListProjectQuotaInfoRespMsg d;
  ASSERT_TRUE(d.DecodePayload(b.data(), b.size()));
  EXPECT_EQ(d.project_ids.get(), (std::list<uint64_t>{7, 7}));
  ListProjectQuotaInfoRespMsg e;
  Bytes empty;
  empty.u32(6).u32(8).u32(0);
  ASSERT_TRUE(e.DecodePayload(empty.data(), empty.size()));
  EXPECT_TRUE(e.project_ids.get().empty());
}

TEST(ProjectQuotaAnswer, RecordListWithTailValueTwice) {
  // Query type 3 and feature 0x4: format 0x01 | 0x08 | 0x10.
  Bytes el;
  for (int i = 1; i <= 7; ++i) el.u64(i);
  el.u64(50).u8(1).u8(0);  // tail value and flags
  el.u32(8).u32(9).u32(10);  // words
  el.u64(51);  // the second tail value wins
  el.str("ab").u8(0);  // 4 + 2 + 1 + 1 padding
  Bytes b;
  b.u32(3).u8(1).u8(0).u32(static_cast<uint32_t>(8 + el.size())).u32(1);
  b.b += el.b;
  ListProjectQuotaInfoRespMsg d;
  d.header.featureFlags = 0x4;
  ASSERT_TRUE(d.DecodePayload(b.data(), b.size()));
  ASSERT_EQ(d.records.get().size(), 1u);
  const auto& r = d.records.get().front();
  EXPECT_EQ(r.tail_value, 51u);
  EXPECT_TRUE(r.tail_flags[0]);
  EXPECT_EQ(r.words[2], 10u);
  EXPECT_EQ(r.values[6], 7u);
  EXPECT_EQ(r.text, "ab");
  EXPECT_TRUE(d.flag_a);
}

TEST(ProjectQuotaAnswer, SingleRecordOptionalGroupsInOrder) {
  ListProjectQuotaInfoRespMsg m;
  m.query_type = 0;
  m.header.featureFlags = 0xf;
  m.values = {1, 2, 3, 4, 5, 6, 7};
  m.words = {8, 9, 10};
  m.text = "t";
  m.ext_words = {11, 12};
  m.ext_flag = true;
  m.extra_values = {13, 14, 15};
  m.tail_value = 16;
  m.tail_flags = {false, true};
  m.last_value = 17;
  Bytes b;
  b.u32(0);
  for (int i = 1; i <= 7; ++i) b.u64(i);
  b.u32(8).u32(9).u32(10).str("t").zeros(2);
  b.u32(11).u32(12).u8(1).u64(13).u64(14).u64(15).u64(16).u8(0).u8(1).u64(17);
  EXPECT_EQ(EncodeAll(m), b.b);
  m.header.featureFlags = 0;
  Bytes shortb;
  shortb.u32(0);
  for (int i = 1; i <= 7; ++i) shortb.u64(i);
  shortb.u32(8).u32(9).u32(10).str("t").zeros(2);
  EXPECT_EQ(EncodeAll(m), shortb.b);
}

TEST(SmallQuotaAnswers, Fixtures) {
  AddProjectQuotaInfoRespMsg a;
  a.word1 = 1;
  a.value = 2;
  a.word2 = 3;
  EXPECT_EQ(EncodeAll(a), Bytes().u32(1).u64(2).u32(3).b);
  GetDefaultQuotaRespMsg g;
  g.default_values = {1, 2, 3, 4};
  EXPECT_EQ(EncodeAll(g), Bytes().u64(1).u64(2).u64(3).u64(4).b);
}

TEST(BlockIOOp, Fixtures) {
  BlockIOOpMsg m(BlockIOOpMsg::kOpList, 0, 0);
  EXPECT_EQ(EncodeAll(m), Bytes().u32(2).u32(0).u32(0).b);
  Bytes b;
  b.u32(0).u32(12).u32(1).u32(5).u32(8).u32(0);
  BlockIOOpRespMsg d;
  ASSERT_TRUE(d.DecodePayload(b.data(), b.size()));
  EXPECT_EQ(d.kind0.get(), (std::list<uint32_t>{5}));
  EXPECT_TRUE(d.kind1.get().empty());
  // An empty collection must say 8.
  Bytes bad;
  bad.u32(0).u32(12).u32(1).u32(5).u32(9).u32(0);
  BlockIOOpRespMsg d2;
  EXPECT_FALSE(d2.DecodePayload(bad.data(), bad.size()));
}

}  // namespace
