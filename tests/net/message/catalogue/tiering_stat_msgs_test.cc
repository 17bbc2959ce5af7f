#include "net/message/catalogue/tiering_stat_msgs.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/hex_bytes.h"

namespace {

template <class M>
std::string EncodeAll(const M& m) {
  std::vector<char> buf(1 << 16);
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  return std::string(buf.data(), enc.length());
}

Bytes ResyncBytes(uint8_t full_byte) {
  Bytes b;
  b.u32(9).u64(100).u64(200).u8(full_byte).u32(2).u32(3).u64(4).u64(5).u64(6);
  return b;
}

TEST(TieringStatMsgs, ResyncInfoFixtureAndFullByte) {
  std::list<S3TieringResyncInfo> infos(1);
  S3TieringResyncInfo& r = infos.front();
  r = {9, 100, 200, true, 2, 3, 4, 5, 6};
  GetS3TieringResyncDataRespMsg m;
  m.result = 0;
  m.resync_infos.ref = &infos;
  Bytes want;
  want.u32(0).u32(8 + S3TieringResyncInfo::kWireBytes).u32(1);
  want.b += ResyncBytes(1).b;
  EXPECT_EQ(ResyncBytes(1).size(), S3TieringResyncInfo::kWireBytes);
  ASSERT_EQ(EncodeAll(m), want.b);

  // Any non-zero byte is true and re-encodes as 1.
  Bytes seven;
  seven.u32(0).u32(8 + 53).u32(1);
  seven.b += ResyncBytes(7).b;
  GetS3TieringResyncDataRespMsg d;
  ASSERT_TRUE(d.DecodePayload(seven.data(), seven.size()));
  ASSERT_EQ(d.resync_infos.get().size(), 1u);
  EXPECT_EQ(d.resync_infos.get().front(), r);
  EXPECT_EQ(EncodeAll(d), want.b);
}

TEST(TieringStatMsgs, RecoverStatCarriesInfoOnlyOnSuccess) {
  ListS3TieringRecoverStatRespMsg m;
  m.result = 34;
  m.recover_info.tiering_id = 5;
  EXPECT_EQ(EncodeAll(m), Bytes().u32(34).b);
  ListS3TieringRecoverStatRespMsg d;
  Bytes b = Bytes().u32(34);
  ASSERT_TRUE(d.DecodePayload(b.data(), b.size()));
  EXPECT_EQ(d.recover_info, S3TieringResyncInfo());

  Bytes ok = Bytes().u32(0);
  ok.b += ResyncBytes(1).b;
  ASSERT_TRUE(d.DecodePayload(ok.data(), ok.size()));
  EXPECT_EQ(d.recover_info.epoch, 3u);
  // A result of 0 with no info behind it fails.
  Bytes cut = Bytes().u32(0).u32(9);
  EXPECT_FALSE(d.DecodePayload(cut.data(), cut.size()));
  const char none[8] = {};
  EXPECT_FALSE(d.DecodePayload(none, 0));
}

TEST(TieringStatMsgs, FileStatisticListsFollowFeatureBits) {
  std::list<TieringFileStatisticCfg> a = {{1, 2, 3, 4}};
  std::list<TieringFileStatisticCfg> b = {{5, 6, 7, 8}, {9, 10, 11, 12}};
  struct Row {
    uint16_t features;
    size_t bytes;
  } rows[] = {{0, 4}, {0x1, 4 + 8 + 28}, {0x2, 4 + 8 + 56}, {0x3, 4 + 8 + 28 + 8 + 56}};
  for (const auto& r : rows) {
    ListTieringFileStatisticRespMsg m;
    m.header.featureFlags = r.features;
    m.first_stats.ref = &a;
    m.second_stats.ref = &b;
    std::string wire = EncodeAll(m);
    EXPECT_EQ(wire.size(), r.bytes) << r.features;
    ListTieringFileStatisticRespMsg d;
    d.header.featureFlags = r.features;
    ASSERT_TRUE(d.DecodePayload(wire.data(), wire.size()));
    EXPECT_EQ(d.first_stats.get(), (r.features & 1) ? a : std::list<TieringFileStatisticCfg>{});
    EXPECT_EQ(d.second_stats.get(), (r.features & 2) ? b : std::list<TieringFileStatisticCfg>{});
  }
}

TEST(TieringStatMsgs, RecordsKeepSenderTimeAndRefuseBadSizes) {
  S3TieringStatRespMsg m;
  auto rec = std::make_shared<TieringRecord>();
  rec->trec_u32_1 = 1;
  rec->created = 12345;
  rec->trec_flag = 7;
  rec->trec_count_5 = 99;
  m.records.push_back(rec);
  std::string wire = EncodeAll(m);
  EXPECT_EQ(wire.size(), 4 + 8 + TieringRecord::kWireBytes);
  S3TieringStatRespMsg d;
  ASSERT_TRUE(d.DecodePayload(wire.data(), wire.size()));
  ASSERT_EQ(d.records.size(), 1u);
  EXPECT_EQ(d.records[0]->created, 12345u);
  EXPECT_EQ(d.records[0]->trec_flag.load(), 7);
  EXPECT_EQ(d.records[0]->trec_count_5.load(), 99u);
  EXPECT_GT(TieringRecord().created, 0u);

  Bytes empty = Bytes().u32(0).u32(8).u32(0);
  ASSERT_TRUE(d.DecodePayload(empty.data(), empty.size()));
  EXPECT_TRUE(d.records.empty());
  Bytes lying = Bytes().u32(0).u32(8).u32(1).zeros(65);
  EXPECT_FALSE(d.DecodePayload(lying.data(), lying.size()));
  Bytes cut = Bytes().u32(0).u32(8 + 65).u32(1).zeros(60);
  EXPECT_FALSE(d.DecodePayload(cut.data(), cut.size()));
}

}  // namespace
