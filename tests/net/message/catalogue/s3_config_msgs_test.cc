#include <gtest/gtest.h>

#include <vector>

#include "net/message/catalogue/s3_config_msgs.h"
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

// A string field padded to `align` from its length word.
Bytes& Str(Bytes& b, const std::string& s, size_t align) {
  size_t start = b.size();
  b.str(s);
  while ((b.size() - start) % align) b.u8(0);
  return b;
}

S3BucketCfg SampleBucket() {
  S3BucketCfg c;
  c.ver = 7;
  c.bucket_id = 3;
  c.host = "h1,h2";
  c.bucket_name = "bk";
  c.protocol = 0;
  c.uri = 1;
  c.access = "AKID";
  c.secret = "TOPSECRET-xyz";
  c.token = "TKN-77";
  c.region = "eu";
  c.type = 2;
  c.is_valid = true;
  c.sfile_size = 1 << 20;
  c.file_executor_nr = 4;
  c.sfile_buffer_size = 5 << 20;
  c.multi_executor_nr = 6;
  c.client_max_connections = 64;
  c.aux_a = 9;
  c.aux_b = 10;
  return c;
}

Bytes BucketBytes() {
  Bytes b;
  b.u32(7).u32(3);
  Str(b, "h1,h2", 1);
  Str(b, "bk", 1);
  b.u8(0).u8(1);
  Str(b, "AKID", 1);
  Str(b, "TOPSECRET-xyz", 1);
  Str(b, "TKN-77", 1);
  Str(b, "eu", 1);
  b.u8(2).u8(1).u64(1 << 20).u32(4).u64(5 << 20).u32(6).u32(64).u32(9).u32(10);
  return b;
}

TEST(S3BucketCfg, ByteFixtureAndStateAfterDecode) {
  S3BucketCfg c = SampleBucket();
  c.state = S3BucketState_Down;
  std::vector<char> buf(512);
  Encoder enc(buf.data(), 512);
  enc % c;
  Bytes want = BucketBytes();
  ASSERT_EQ(std::string(buf.data(), enc.length()), want.b);
  // A 4-byte string takes 9 bytes unpadded.
  EXPECT_EQ(Bytes().str("AKID").size(), 9u);

  S3BucketCfg d;
  Decoder dec(want.data(), static_cast<uint32_t>(want.size()));
  dec % d;
  ASSERT_TRUE(dec.Ok());
  EXPECT_TRUE(d == SampleBucket());
  EXPECT_EQ(d.secret, "TOPSECRET-xyz");
  EXPECT_EQ(d.state, S3BucketState_Up);  // the sender's down state is not on the wire
}

TEST(S3BucketCfg, DefaultsAndEquality) {
  S3BucketCfg d;
  EXPECT_EQ(d.protocol, 255);
  EXPECT_EQ(d.uri, 255);
  EXPECT_EQ(d.type, 255);
  EXPECT_EQ(d.state, S3BucketState_Up);
  S3BucketCfg a = SampleBucket(), b = SampleBucket();
  b.type = 9;
  b.aux_a = 1;
  b.state = S3BucketState_Down;
  EXPECT_TRUE(a == b);  // fields outside the comparison
  EXPECT_EQ(S3BucketCfgHash()(a), S3BucketCfgHash()(b));
  b.secret = "other";
  EXPECT_FALSE(a == b);
}

TEST(S3BucketCfg, TextMasksEveryCredential) {
  S3BucketCfg c = SampleBucket();
  std::string t = c.ToStr();
  EXPECT_EQ(t.find("AKID"), std::string::npos);
  EXPECT_EQ(t.find("TOPSECRET"), std::string::npos);
  EXPECT_EQ(t.find("TKN-77"), std::string::npos);
  EXPECT_NE(t.find("bucket=3.bk"), std::string::npos);
  EXPECT_NE(t.find("host=h1,h2"), std::string::npos);
  // Empty credentials print the same mask: nothing tells whether one is set.
  S3BucketCfg e = c;
  e.access.clear();
  e.secret.clear();
  e.token.clear();
  EXPECT_EQ(e.ToStr(), t);
}

S3TieringCfg SampleTiering() {
  S3TieringCfg t;
  t.tcfg_u32_1 = 11;
  t.tcfg_u32_2 = 12;
  t.path = "/abc";
  t.tcfg_str_2 = "xyz";
  t.buckets.default_bucket_id = 3;
  t.buckets.second_bucket_id = 4;
  t.buckets.state = 2;
  t.buckets.consistency = 1;
  t.tcfg_u64 = 99;
  t.tcfg_str_3 = "s3";
  t.tcfg_str_4 = "";
  t.tcfg_u32_3 = 13;
  t.tcfg_u32_4 = 14;
  return t;
}

void TieringBytes(Bytes& b, bool compact) {
  if (!compact) b.u32(11);
  b.u32(12);
  Str(b, "/abc", 4);  // 4 + 4 + 1 + 3 = 12 bytes
  Str(b, "xyz", 4);  // 8 bytes
  b.u32(3).u32(4).u8(2).u8(1).u64(99);
  Str(b, "s3", 4);
  Str(b, "", 4);
  if (!compact) b.u32(13).u32(14);
}

S3LinkCfg SampleLink(uint32_t id) {
  S3LinkCfg l;
  l.lcfg_u64_1 = 1;
  l.link_id = id;
  l.buckets.default_bucket_id = 3;
  l.lcfg_u64_2 = 2;
  l.lcfg_str = "lnk!";
  l.lcfg_flag = true;
  return l;
}

void LinkBytes(Bytes& b, uint32_t id) {
  b.u64(1).u32(id).u32(3).u32(0).u8(3).u8(0).u64(2);
  Str(b, "lnk!", 4);
  b.u8(1);
}

TEST(GetS3InfoResp, FullFormFixtureRoundTrip) {
  std::list<uint32_t> bids = {3}, tids = {21};
  std::list<S3BucketCfg> buckets = {SampleBucket()};
  std::list<S3TieringCfg> tierings = {SampleTiering()};
  std::list<S3LinkCfg> links = {SampleLink(5)};
  GetS3InfoRespMsg m;
  m.bucketIds.ref = &bids;
  m.tieringIds.ref = &tids;
  m.buckets.ref = &buckets;
  m.tierings.ref = &tierings;
  m.links.ref = &links;

  Bytes b;
  b.u32(12).u32(1).u32(3);
  Bytes bk = BucketBytes();
  b.u32(static_cast<uint32_t>(8 + bk.size())).u32(1);
  b.b += bk.b;
  b.u32(12).u32(1).u32(21);
  Bytes t;
  TieringBytes(t, false);
  b.u32(static_cast<uint32_t>(8 + t.size())).u32(1);
  b.b += t.b;
  Bytes l;
  LinkBytes(l, 5);
  b.u32(static_cast<uint32_t>(8 + l.size())).u32(1);
  b.b += l.b;
  ASSERT_EQ(EncodeAll(m), b.b);

  GetS3InfoRespMsg d;
  ASSERT_TRUE(d.DecodePayload(b.data(), b.size()));
  EXPECT_EQ(d.bucketIds.get(), bids);
  EXPECT_EQ(d.tieringIds.get(), tids);
  ASSERT_EQ(d.buckets.get().size(), 1u);
  EXPECT_TRUE(d.buckets.get().front() == SampleBucket());
  const S3TieringCfg& dt = d.tierings.get().front();
  EXPECT_EQ(dt.tcfg_u32_1, 11u);
  EXPECT_EQ(dt.path, "/abc");
  EXPECT_EQ(dt.tcfg_u32_4, 14u);
  EXPECT_EQ(dt.buckets.state, 2);
  EXPECT_FALSE(dt.exec_now.load());
  EXPECT_EQ(d.links.get().front().lcfg_str, "lnk!");
  EXPECT_TRUE(d.links.get().front().lcfg_flag);

  // The last collection's byte size must match.
  Bytes bad = b;
  size_t last = b.size() - l.size() - 8;
  bad.b[last] = static_cast<char>(bad.b[last] + 4);
  GetS3InfoRespMsg d2;
  EXPECT_FALSE(d2.DecodePayload(bad.data(), bad.size()));
}

TEST(GetS3InfoResp, CompactFormReadsOnlyTieringsAndDropsLinkWords) {
  Bytes b;
  b.u32(12).u32(1).u32(21);
  Bytes t;
  TieringBytes(t, true);
  b.u32(static_cast<uint32_t>(8 + t.size())).u32(1);
  b.b += t.b;
  b.u32(16).u32(2).u32(5).u32(3);  // one link: its id and default bucket
  GetS3InfoRespMsg d;
  d.header.featureFlags = GetS3InfoRespMsg::kFeatureCompact;
  ASSERT_TRUE(d.DecodePayload(b.data(), b.size()));
  EXPECT_TRUE(d.bucketIds.get().empty());
  EXPECT_TRUE(d.buckets.get().empty());
  EXPECT_TRUE(d.links.get().empty());
  ASSERT_EQ(d.tierings.get().size(), 1u);
  const S3TieringCfg& dt = d.tierings.get().front();
  EXPECT_EQ(dt.tcfg_u32_1, 0u);
  EXPECT_EQ(dt.tcfg_u32_2, 12u);
  EXPECT_EQ(dt.tcfg_u32_3, 0u);
  EXPECT_EQ(dt.tcfg_u32_4, 0u);
  EXPECT_EQ(dt.tcfg_str_3, "s3");

  // The sender writes the form the receiver reads: one u32 at the head.
  std::list<uint32_t> tids = {21};
  std::list<S3TieringCfg> tierings = {SampleTiering()};
  std::list<S3LinkCfg> links = {SampleLink(5)};
  GetS3InfoRespMsg m;
  m.header.featureFlags = GetS3InfoRespMsg::kFeatureCompact;
  m.tieringIds.ref = &tids;
  m.tierings.ref = &tierings;
  m.links.ref = &links;
  EXPECT_EQ(EncodeAll(m), b.b);
}

TEST(GetS3InfoResp, EmptyPayloadFailsEveryAnswer) {
  GetS3InfoRespMsg a;
  S3BucketInfoRespMsg b;
  S3TieringInfoRespMsg c;
  EXPECT_FALSE(a.DecodePayload("", 0));
  EXPECT_FALSE(b.DecodePayload("", 0));
  EXPECT_FALSE(c.DecodePayload("", 0));
}

TEST(GetS3InfoResp, UnequalListsStillDecode) {
  std::list<uint32_t> bids = {3, 4};
  std::list<S3BucketCfg> buckets = {SampleBucket()};
  GetS3InfoRespMsg m;
  m.bucketIds.ref = &bids;
  m.buckets.ref = &buckets;
  std::string wire = EncodeAll(m);
  GetS3InfoRespMsg d;
  ASSERT_TRUE(d.DecodePayload(wire.data(), wire.size()));
  EXPECT_EQ(d.bucketIds.get().size(), 2u);
  EXPECT_EQ(d.buckets.get().size(), 1u);
}

TEST(S3BucketInfoResp, MapWithRepeatedKeyKeepsTheLastSet) {
  Bytes b;
  b.u32(0);
  b.u32(2);
  b.u32(7).u32(8 + 2 + 2).u32(2).raw({'a', 0, 'b', 0});
  b.u32(7).u32(8 + 4).u32(2).raw({'c', 0, 'c', 0});
  S3BucketInfoRespMsg d;
  d.header.featureFlags = 0x2;
  ASSERT_TRUE(d.DecodePayload(b.data(), b.size()));
  ASSERT_EQ(d.names.get().size(), 1u);
  EXPECT_EQ(d.names.get().at(7), (std::set<std::string>{"c"}));
}

TEST(S3TieringInfoResp, SectionsInFixedOrder) {
  std::list<S3TieringCfg> tierings = {SampleTiering()};
  std::list<std::string> texts = {"x"};
  std::list<TieringEntry> entries = {{1, 2, 3}};
  S3TieringInfoRespMsg m;
  m.header.featureFlags = 0x7;
  m.result = 0;
  m.tinfo_value = 77;
  m.tierings.ref = &tierings;
  m.texts.ref = &texts;
  m.entries.ref = &entries;
  Bytes b;
  b.u32(0).u32(77);
  Bytes t;
  TieringBytes(t, false);
  b.u32(static_cast<uint32_t>(8 + t.size())).u32(1);
  b.b += t.b;
  b.u32(8 + 2).u32(1).raw({'x', 0});
  b.u32(1).u32(1).u64(2).u64(3);
  ASSERT_EQ(EncodeAll(m), b.b);
  S3TieringInfoRespMsg d;
  d.header.featureFlags = 0x7;
  ASSERT_TRUE(d.DecodePayload(b.data(), b.size()));
  EXPECT_EQ(d.tinfo_value, 77u);
  EXPECT_EQ(d.entries.get(), entries);
  EXPECT_EQ(d.texts.get(), texts);
}

TEST(S3BucketStateMsg, FixtureShortAndRepeatedEntries) {
  S3BucketStateMsg m(42, {{1, 3}, {5, 4}});
  Bytes b;
  b.u32(42).u32(2).u32(1).u8(3).u32(5).u8(4);
  EXPECT_EQ(EncodeAll(m), b.b);
  EXPECT_EQ(m.ToStr(), "(node_id=42)");
  S3BucketStateMsg empty(42, {});
  EXPECT_EQ(EncodeAll(empty), Bytes().u32(42).u32(0).b);

  Bytes rep;
  rep.u32(1).u32(2).u32(9).u8(3).u32(9).u8(4);
  S3BucketStateMsg d;
  ASSERT_TRUE(d.DecodePayload(rep.data(), rep.size()));
  EXPECT_EQ(d.states, (std::map<uint32_t, uint8_t>{{9, 4}}));
  S3BucketStateMsg s;
  EXPECT_FALSE(s.DecodePayload(rep.data(), rep.size() - 1));
}

}  // namespace
