// The usage query records byte for byte, the answers' layouts by feature
// bits, the refusals of short and mis-sized payloads, and the operator texts.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "net/message/catalogue/quota_info_msgs.h"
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

TEST(QuotaInfoRequest, FormsByQueryType) {
  struct Case {
    const char* name;
    int32_t query_type;
    Bytes middle;
  };
  const Case cases[] = {
      {"single id", QuotaQueryType_SINGLE_ID, Bytes().u32(1234)},
      {"range", QuotaQueryType_ID_RANGE, Bytes().u32(5).u32(4294967295u)},
      {"list", QuotaQueryType_ID_LIST, Bytes().u32(8 + 8).u32(2).u32(7).u32(9)},
      {"unknown type: no middle", 9, Bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire;
    wire.u32(static_cast<uint32_t>(c.query_type)).u32(QuotaDataType_GROUP);
    wire.b += c.middle.b;
    wire.u32(QuotaTargetSelection_SINGLE).u16(3).u16(77);
    GetQuotaInfoMsg d;
    ASSERT_TRUE(d.DecodePayload(wire.data(), wire.size()));
    EXPECT_EQ(d.query_type, c.query_type);
    EXPECT_EQ(d.type, QuotaDataType_GROUP);
    EXPECT_EQ(d.target_selection, QuotaTargetSelection_SINGLE);
    EXPECT_EQ(d.target_osd_id, 3);
    EXPECT_EQ(d.extra_target_id, 77);
    EXPECT_EQ(EncodeAll(d), wire.b);
    for (size_t cut = 1; cut <= 4; ++cut) {
      GetQuotaInfoMsg s;
      EXPECT_FALSE(s.DecodePayload(wire.data(), wire.size() - cut)) << cut;
    }
  }
  Bytes bad;  // byte size says three ids, count two
  bad.u32(QuotaQueryType_ID_LIST).u32(1).u32(8 + 12).u32(2).u32(7).u32(9).u32(0).u16(0).u16(0);
  GetQuotaInfoMsg d;
  EXPECT_FALSE(d.DecodePayload(bad.data(), bad.size()));
}

TEST(QuotaInfoAnswer, RecordsOf25BytesAndACheckedCount) {
  GetQuotaInfoRespMsg m;
  m.quota_inode_support = 1;
  m.records.own = {{1000, QuotaDataType_USER, 4096, 3, true}, {1001, QuotaDataType_USER, 0, 1, true}};
  Bytes wire;
  wire.u32(1).u32(2);
  wire.u64(4096).u64(3).u32(1000).u32(1).u8(1);
  wire.u64(0).u64(1).u32(1001).u32(1).u8(1);
  EXPECT_EQ(EncodeAll(m), wire.b);
  EXPECT_EQ(wire.size(), GetQuotaInfoRespMsg::PayloadSize(2));
  GetQuotaInfoRespMsg d;
  ASSERT_TRUE(d.DecodePayload(wire.data(), wire.size()));
  EXPECT_EQ(d.records.get(), m.records.own);
  GetQuotaInfoRespMsg s;
  EXPECT_FALSE(s.DecodePayload(wire.data(), wire.size() - 1));
  // A count far beyond the bytes fails before any record is built.
  Bytes huge;
  huge.u32(1).u32(0xFFFFFFFFu).u64(1);
  GetQuotaInfoRespMsg h;
  EXPECT_FALSE(h.DecodePayload(huge.data(), huge.size()));
}

TEST(ProjectQuotaData, RequestWithAndWithoutMultiplier) {
  GetProjectQuotaDataMsg m;
  m.id = 12;
  m.project_ids.own = {77, 100000077};
  Bytes plain;
  plain.u16(12).u32(8 + 16).u32(2).u64(77).u64(100000077);
  EXPECT_EQ(EncodeAll(m), plain.b);
  m.header.featureFlags = GetProjectQuotaDataMsg::kEC;
  m.multiplier = 3;
  Bytes ec = plain;
  ec.u32(3);
  EXPECT_EQ(EncodeAll(m), ec.b);
  GetProjectQuotaDataMsg d;
  d.header.featureFlags = GetProjectQuotaDataMsg::kEC;
  ASSERT_TRUE(d.DecodePayload(ec.data(), ec.size()));
  EXPECT_EQ(d.multiplier, 3);
  EXPECT_EQ(d.project_ids.get(), (std::list<uint64_t>{77, 100000077}));
  GetProjectQuotaDataMsg s;  // the EC form without its multiplier
  s.header.featureFlags = GetProjectQuotaDataMsg::kEC;
  EXPECT_FALSE(s.DecodePayload(plain.data(), plain.size()));
  Bytes bad;
  bad.u16(12).u32(8 + 8).u32(2).u64(77).u64(1);
  GetProjectQuotaDataMsg b;
  EXPECT_FALSE(b.DecodePayload(bad.data(), bad.size()));
}

TEST(ProjectQuotaData, AnswerRecordLayoutByFeatureBits) {
  ProjectQuotaDataUsed u;
  u.project_id = 7;
  u.used_count = 1;
  u.reserved_used = 2;
  u.reserved_count = 3;
  u.local_used = 4;
  u.s3_used = 5;
  u.mixed_used = 6;
  struct Case {
    uint16_t bits;
    std::vector<uint64_t> values;  // after project_id and used_count
  };
  const Case cases[] = {
      {0x0, {2, 3}}, {0x2, {2, 3}}, {0x4, {4, 5, 6}}, {0x8, {2, 3, 5}}, {0x6, {2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    GetProjectQuotaDataRespMsg m;
    m.header.featureFlags = c.bits;
    m.records.emplace_back(u);
    Bytes wire;
    wire.u32(0).u32(static_cast<uint32_t>(8 + 8 * (2 + c.values.size()))).u32(1).u64(7).u64(1);
    for (uint64_t v : c.values) wire.u64(v);
    EXPECT_EQ(EncodeAll(m), wire.b);
    GetProjectQuotaDataRespMsg d;
    d.header.featureFlags = c.bits;
    ASSERT_TRUE(d.DecodePayload(wire.data(), wire.size()));
    ASSERT_EQ(d.records.size(), 1u);
    EXPECT_EQ(EncodeAll(d), wire.b);
    GetProjectQuotaDataRespMsg s;
    s.header.featureFlags = c.bits;
    EXPECT_FALSE(s.DecodePayload(wire.data(), wire.size() - 8));
  }
}

TEST(QuotaDataTexts, ListMapAndPerOsdMap) {
  const QuotaData a{1000, QuotaDataType_USER, 4096, 3, true};
  const QuotaData b{1001, QuotaDataType_USER, 0, 1, true};
  std::ostringstream list;
  QuotaData::QuotaDataListToStr({a, b}, &list);
  EXPECT_EQ(list.str(), "ID: 1000 size: 4096 inodes: 3\nID: 1001 size: 0 inodes: 1\n");
  std::ostringstream none;
  QuotaData::QuotaDataListToStr({}, &none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream empty;
  QuotaData::QuotaDataMapToStr({}, QuotaDataType_GROUP, &empty);
  EXPECT_EQ(empty.str(), "0 used quota for group IDs: \n");
  std::ostringstream per_osd;
  QuotaData::QuotaDataMapForOsdToStr({{7, {{1001, b}, {1000, a}}}, {2, {}}}, QuotaDataType_NONE, &per_osd);
  EXPECT_EQ(per_osd.str(),
            "Quota data of 2 osds.\n"
            "Used quota for  IDs on osd: 2\n"
            "0 used quota for  IDs: \n"
            "Used quota for  IDs on osd: 7\n"
            "2 used quota for  IDs: \n"
            "ID: 1000 size: 4096 inodes: 3\n"
            "ID: 1001 size: 0 inodes: 1\n");
}

}  // namespace
