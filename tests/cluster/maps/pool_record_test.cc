#include <gtest/gtest.h>

#include <vector>

#include "cluster/maps/pool.h"

namespace {

std::string Encode(const std::shared_ptr<Pool>& pool, int fmt) {
  Encoder measure;
  Pool::EncodeFmt(fmt, pool, measure);
  std::vector<char> buf(measure.length());
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  Pool::EncodeFmt(fmt, pool, enc);
  EXPECT_FALSE(enc.Failed());
  EXPECT_EQ(enc.length(), measure.length());
  return std::string(buf.data(), enc.length());
}

bool Decode(const std::string& bytes, int fmt, Pool& into) {
  Decoder dec(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return into.InitFromDesBuf(dec, fmt) && dec.position() == bytes.size();
}

TEST(PoolRecord, EmptyPoolSizes) {
  auto pool = std::make_shared<Pool>(0, "");
  EXPECT_EQ(Encode(pool, 5).size(), 179u);
  EXPECT_EQ(Encode(pool, 6).size(), 227u);
}

TEST(PoolRecord, RoundTripAndVersions) {
  auto pool = std::make_shared<Pool>(5, "fast");
  pool->AddOsd(1, 10);
  pool->AddOsd(2, 10);
  pool->AddGroup(3);
  pool->AddStandby(4);
  pool->AddECGroup(6);
  Pool v6(0, "");
  ASSERT_TRUE(Decode(Encode(pool, 6), 6, v6));
  EXPECT_EQ(v6.GetId(), 5);
  EXPECT_EQ(v6.osds(), (std::set<uint16_t>{1, 2}));
  EXPECT_EQ(v6.osdLayers()->GetNodeLayers()[CapacityPoolType_Low].at(10), (std::set<uint16_t>{1, 2}));
  EXPECT_EQ(v6.ec_groups(), (std::set<uint16_t>{6}));
  CapacityPoolType type;
  EXPECT_TRUE(v6.ecGroupLayers()->GetLayerAssignment(6, &type));
  Pool v5(0, "");
  ASSERT_TRUE(Decode(Encode(pool, 5), 5, v5));
  EXPECT_TRUE(v5.ec_groups().empty());
  EXPECT_EQ(v5.standbys(), (std::set<uint16_t>{4}));
}

TEST(PoolRecord, DescriptionWithoutZeroByteFails) {
  std::string bytes = Encode(std::make_shared<Pool>(1, "abcd"), 5);
  ASSERT_EQ(bytes[2 + 4 + 4], '\0');
  bytes[2 + 4 + 4] = 'x';
  Pool p(0, "");
  EXPECT_FALSE(Decode(bytes, 5, p));
}

TEST(PoolRecord, RepeatedOsdToNodeKeepsTheLast) {
  auto pool = std::make_shared<Pool>(1, "");
  std::string bytes = Encode(pool, 5);
  // The osd-to-node map is the u32 count 0 right after the node layers:
  // 2 + 5 + 24 + 40 + 24 bytes into the record.
  size_t at = 2 + 5 + 24 + 40 + 24;
  std::string entries("\x02\x00\x00\x00\x07\x00\x02\x00\x00\x00\x07\x00\x09\x00\x00\x00", 16);
  bytes.replace(at, 4, entries);
  Pool p(0, "");
  ASSERT_TRUE(Decode(bytes, 5, p));
  EXPECT_EQ(p.osdLayers()->GetOsdToNode().at(7), 9u);
}

TEST(PoolRecord, LayerCollectionsOfAnotherCountAreRefused) {
  std::string bytes = Encode(std::make_shared<Pool>(1, ""), 5);
  // Drop the last (fourth) empty set of the osd layers: 3 sets remain.
  size_t at = 2 + 5 + 24;
  std::string layers("\x20\x00\x00\x00\x03\x00\x00\x00", 8);
  for (int i = 0; i < 3; i++) layers += std::string("\x08\x00\x00\x00\x00\x00\x00\x00", 8);
  bytes.replace(at, 40, layers);
  Pool p(0, "");
  EXPECT_FALSE(Decode(bytes, 5, p));
  EXPECT_EQ(p.osdLayers()->GetLayers().size(), 4u);
}

TEST(PoolRecord, CutShortFails) {
  std::string bytes = Encode(std::make_shared<Pool>(1, "x"), 6);
  Pool p(0, "");
  EXPECT_FALSE(Decode(bytes.substr(0, bytes.size() - 1), 6, p));
}

}  // namespace
