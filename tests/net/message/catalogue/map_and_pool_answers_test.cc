#include <gtest/gtest.h>

#include <vector>

#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/catalogue/pool_resp_msgs.h"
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

template <class M>
uint32_t Measure(const M& m) {
  Encoder enc;
  m.EncodePayload(enc);
  return enc.length();
}

TEST(MapAnswers, HandWrittenMirrorGroups) {
  Bytes b;
  b.coll16({3, 5}).coll16({10, 20}).coll16({11, 21});
  GetMirrorGroupsRespMsg m;
  ASSERT_TRUE(m.DecodePayload(b.data(), b.size()));
  EXPECT_TRUE(m.ShapeOk());
  EXPECT_EQ(m.groupIds.get(), (std::list<uint16_t>{3, 5}));
  EXPECT_EQ(m.masters.get(), (std::list<uint16_t>{10, 20}));
  EXPECT_EQ(m.slaves.get(), (std::list<uint16_t>{11, 21}));
  EXPECT_EQ(EncodeAll(m), b.b);
}

TEST(MapAnswers, UnequalParallelListsAreFlagged) {
  Bytes b;
  b.coll16({3, 5}).coll16({10, 20}).coll16({11});
  GetStandbyGroupsRespMsg m;
  ASSERT_TRUE(m.DecodePayload(b.data(), b.size()));
  EXPECT_FALSE(m.ShapeOk());
}

TEST(MapAnswers, HandWrittenECGroups) {
  Bytes b;
  b.coll16({7});
  // Outer collection: head 8 + record (6 + inner collection 8 + 3*2).
  b.u32(8 + 6 + 14).u32(1).u16(2).u16(1).u16(30).coll16({30, 31, 32});
  GetECGroupsRespMsg m;
  ASSERT_TRUE(m.DecodePayload(b.data(), b.size()));
  ASSERT_TRUE(m.ShapeOk());
  ASSERT_EQ(m.groups.get().size(), 1u);
  EXPECT_EQ(m.groups.get().front(), (ECGroup{2, 1, 30, {30, 31, 32}}));
  EXPECT_EQ(EncodeAll(m), b.b);
  // An outer size that does not match what it holds fails the decode.
  Bytes bad = b;
  bad.b[10] = static_cast<char>(8 + 6 + 14 + 2);  // the outer size follows the 10-byte id list
  GetECGroupsRespMsg m2;
  EXPECT_FALSE(m2.DecodePayload(bad.data(), bad.size()));
}

TEST(MapAnswers, EmptyListsAndEmptyECGroup) {
  GetOsdStatesRespMsg empty;
  EXPECT_EQ(EncodeAll(empty), Bytes().u32(8).u32(0).u32(8).u32(0).u32(8).u32(0).b);
  GetECGroupsRespMsg one;
  std::list<uint16_t> ids = {1};
  std::list<ECGroup> groups = {ECGroup{}};
  one.groupIds.ref = &ids;
  one.groups.ref = &groups;
  EXPECT_EQ(EncodeAll(one), Bytes().coll16({1}).u32(8 + 6 + 8).u32(1).zeros(6).coll16({}).b);
}

TEST(MapAnswers, StatesAndGroupsFeatureFields) {
  GetStatesAndMirrorGroupsRespMsg m;
  std::list<uint16_t> osds = {1, 2};
  std::list<uint8_t> reach = {0, 2}, cons = {1, 0};
  m.osdIds.ref = &osds;
  m.reachStates.ref = &reach;
  m.consistencyStates.ref = &cons;
  EXPECT_EQ(Measure(m), 3 * 8 + (8 + 4) + 2 * (8 + 2));
  m.header.featureFlags = 0x3;
  m.u32_1 = 9;
  m.text = "ab";
  std::string bytes = EncodeAll(m);
  EXPECT_EQ(bytes.size(), 3 * 8 + 12 + 20 + 4 + 8u);  // text: 4 + 2 + 1, padded to 8
  GetStatesAndMirrorGroupsRespMsg back;
  back.header.featureFlags = 0x3;
  ASSERT_TRUE(back.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_TRUE(back.ShapeOk());
  EXPECT_EQ(back.reachStates.get(), reach);
  EXPECT_EQ(back.text, "ab");
  EXPECT_EQ(back.u32_1, 9u);
}

std::shared_ptr<Pool> FullPool() {
  auto p = std::make_shared<Pool>(4, "fast");
  p->AddOsd(7, 2);
  p->AddOsd(8, 3);
  p->AddGroup(11);
  p->AddStandby(12);
  p->AddECGroup(13);
  return p;
}

TEST(PoolAnswer, EmptyAnswers) {
  GetPoolRespMsg full;
  full.header.featureFlags = GetPoolRespMsg::kFeatureFull;
  EXPECT_EQ(EncodeAll(full), Bytes().u32(0).u32(0).b);
  GetPoolRespMsg shortform;
  EXPECT_EQ(EncodeAll(shortform), Bytes().u32(8).u32(0).b);
}

TEST(PoolAnswer, EmptyPoolIsPaddedToEight) {
  std::vector<std::shared_ptr<Pool>> pools = {std::make_shared<Pool>(0, "")};
  GetPoolRespMsg m(&pools);
  m.header.featureFlags = GetPoolRespMsg::kFeatureFull;
  EXPECT_EQ(Measure(m), 8u + 232u);  // 227 bytes of record, 5 of padding
  GetPoolRespMsg s(&pools);
  EXPECT_EQ(Measure(s), 8u + 179u);
}

TEST(PoolAnswer, RoundTripBothForms) {
  std::vector<std::shared_ptr<Pool>> pools = {FullPool(), std::make_shared<Pool>(9, "")};
  for (uint16_t flags : {uint16_t{0}, GetPoolRespMsg::kFeatureFull}) {
    GetPoolRespMsg m(&pools);
    m.header.featureFlags = flags;
    std::string bytes = EncodeAll(m);
    GetPoolRespMsg back;
    back.header.featureFlags = flags;
    ASSERT_TRUE(back.DecodePayload(bytes.data(), bytes.size())) << flags;
    ASSERT_EQ(back.pools().size(), 2u);
    auto p = back.pools()[0];
    EXPECT_EQ(p->GetId(), 4);
    EXPECT_EQ(p->description(), "fast");
    EXPECT_EQ(p->osds(), (std::set<uint16_t>{7, 8}));
    EXPECT_EQ(p->osdLayers()->GetOsdToNode().at(8), 3u);
    EXPECT_EQ(p->groups(), (std::set<uint16_t>{11}));
    EXPECT_EQ(p->standbys(), (std::set<uint16_t>{12}));
    EXPECT_EQ(p->ec_groups().empty(), flags == 0);
    EXPECT_EQ(EncodeAll(back), bytes);
  }
}

TEST(PoolAnswer, CountBeyondRecordsFailsAfterLastCompletePool) {
  std::vector<std::shared_ptr<Pool>> pools = {FullPool()};
  GetPoolRespMsg m(&pools);
  m.header.featureFlags = GetPoolRespMsg::kFeatureFull;
  std::string bytes = EncodeAll(m);
  bytes[0] = 2;
  GetPoolRespMsg back;
  back.header.featureFlags = GetPoolRespMsg::kFeatureFull;
  EXPECT_FALSE(back.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_EQ(back.ownedPools().size(), 1u);
  bytes[0] = static_cast<char>(0xff);
  bytes[1] = static_cast<char>(0xff);
  GetPoolRespMsg huge;
  huge.header.featureFlags = GetPoolRespMsg::kFeatureFull;
  EXPECT_FALSE(huge.DecodePayload(bytes.data(), bytes.size()));
  EXPECT_TRUE(huge.ownedPools().empty());
}

TEST(CapacityAnswers, Decode) {
  Bytes b;
  b.u32(1).u16(5).u32(8 + 4 * 8 + 2).u32(4).coll16({1}).coll16({}).coll16({}).coll16({});
  GetNodeCapacityPoolsRespMsg m;
  ASSERT_TRUE(m.DecodePayload(b.data(), b.size()));
  EXPECT_TRUE(m.ShapeOk());
  EXPECT_EQ(m.layers.at(5)[0], (std::set<uint16_t>{1}));
  Bytes r;
  r.u64(1).u64(2);
  GetOsdCapacityReportRespMsg rep;
  EXPECT_FALSE(rep.DecodePayload(r.data(), r.size()));
  EXPECT_EQ(rep.values[1], 2u);
  EXPECT_EQ(rep.values[2], 0u);
}

}  // namespace
