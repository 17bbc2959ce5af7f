// The osd capacity layers: the chooser's picks and its number of draws from a
// fixed seed, the record's bytes, and the add and remove rules that keep the
// node grouping and osdNodes in step.
#include "cluster/maps/osd_capacity_pools.h"

#include <stdlib.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "cluster/maps/node_capacity_pools.h"
#include "support/hex_bytes.h"
#include "support/log_capture.h"

namespace {

constexpr uint32_t kSeed = 12345;

// How many rand_r draws lead from one state to the other (-1: none within 100).
int DrawsBetween(uint32_t from, uint32_t to) {
  unsigned int s = from;
  for (int n = 0; n <= 100; n++) {
    if (s == to) return n;
    rand_r(&s);
  }
  return -1;
}

// The value of the first draw from a state.
uint32_t FirstDraw(uint32_t seed) {
  unsigned int s = seed;
  return static_cast<uint32_t>(rand_r(&s));
}

std::set<uint16_t> Range(uint16_t first, uint16_t n) {
  std::set<uint16_t> s;
  for (uint16_t i = 0; i < n; i++) s.insert(static_cast<uint16_t>(first + i));
  return s;
}

OsdCapacityPools Pools() { return OsdCapacityPools(false, DynamicPoolLimits{}, DynamicPoolLimits{}); }

TEST(OsdCapacityChooser, NoPrefStretchesAndDraws) {
  struct Case {
    uint16_t layer_size;
    uint32_t n;
    int draws;
  };
  const Case cases[] = {
      {10, 3, 4},  // stretches [0,2], [3,5], [6,9]
      {4, 10, 5},  // every osd once, in rotated order
      {2, 2, 3},
      {1, 1, 1},  // a stretch of one osd still draws
      {1, 5, 1},
      {0, 3, 0},
      {6, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "layer " << c.layer_size << " n " << c.n);
    OsdCapacityPools pools = Pools();
    pools.SetChooserSeed(kSeed);
    const std::set<uint16_t> layer = Range(100, c.layer_size);
    std::vector<uint16_t> out;
    pools.ChooseOssNodesNoPref(layer, c.n, &out);
    EXPECT_EQ(DrawsBetween(kSeed, pools.chooserSeed()), c.draws);
    const uint32_t chosen = std::min<uint32_t>(c.n, c.layer_size);
    ASSERT_EQ(out.size(), chosen);
    if (chosen == 0) continue;
    const uint32_t start = c.layer_size > 1 ? FirstDraw(kSeed) % c.layer_size : 0;
    const uint32_t step = c.layer_size / chosen;
    for (uint32_t k = 0; k < chosen; k++) {
      // Position of the pick in the rotated order.
      const uint32_t p = (out[k] - 100 + c.layer_size - start) % c.layer_size;
      const uint32_t lo = k * step;
      const uint32_t hi = k == chosen - 1 ? c.layer_size - 1u : lo + step - 1;
      EXPECT_GE(p, lo) << "pick " << k;
      EXPECT_LE(p, hi) << "pick " << k;
    }
  }
}

TEST(OsdCapacityChooser, ChooseOsdsLayerOrder) {
  struct Case {
    const char* name;
    std::vector<std::set<uint16_t>> layers;
    uint32_t count;
    std::list<uint16_t> preferred;
    uint32_t min_count;
    std::set<uint16_t> want;  // what is chosen, in any order
    std::vector<uint16_t> tail;  // the last picks, in order
    int draws;
  };
  const Case cases[] = {
      {"normal then low, emergency untouched", {{1, 2}, {5, 6, 7, 8, 9}, {20}, {}}, 4, {}, 4, {}, {}, 6},
      {"low then emergency up to min_count", {{}, {5}, {7, 8, 9}, {}}, 3, {}, 2, {5}, {}, 4},
      {"low alone when min_count is met", {{}, {5}, {7, 8, 9}, {}}, 3, {}, 1, {5}, {5}, 1},
      {"abnormal never", {{}, {}, {}, {30, 31}}, 2, {}, 2, {}, {}, 0},
      {"one preferred in low, no fill", {{1, 2}, {5, 6}, {}, {}}, 3, {5, 100, 101}, 0, {5}, {5}, 2},
      {"no preferred anywhere: fill normal, low, emergency", {{1, 2}, {5}, {7}, {}}, 4, {100, 101}, 0,
       {1, 2, 5, 7}, {5, 7}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int kind = 0; kind < 2; kind++) {
      SCOPED_TRACE(kind == 0 ? "osd pools" : "node pools");
      std::vector<uint16_t> out;
      int draws = 0;
      if (kind == 0) {
        OsdCapacityPools pools = Pools();
        std::vector<std::list<uint16_t>> lists;
        for (const auto& l : c.layers) lists.emplace_back(l.begin(), l.end());
        OsdCapacityPools::OsdNodes nodes;
        pools.SyncLayersFromLists(lists, nodes);
        pools.SetChooserSeed(kSeed);
        pools.ChooseOsds(c.count, c.preferred.empty() ? nullptr : &c.preferred, &out, c.min_count);
        draws = DrawsBetween(kSeed, pools.chooserSeed());
      } else {
        NodeCapacityPools pools(false, DynamicPoolLimits{}, DynamicPoolLimits{});
        std::vector<std::list<uint16_t>> lists;
        for (const auto& l : c.layers) lists.emplace_back(l.begin(), l.end());
        pools.SyncLayersFromLists(lists, false);
        pools.SetChooserSeed(kSeed);
        pools.ChooseOsds(c.count, c.preferred.empty() ? nullptr : &c.preferred, &out, c.min_count);
        draws = DrawsBetween(kSeed, pools.chooserSeed());
      }
      EXPECT_EQ(draws, c.draws);
      std::set<uint16_t> got(out.begin(), out.end());
      EXPECT_EQ(got.size(), out.size()) << "an osd chosen twice";
      if (!c.want.empty() && c.want.size() == out.size()) {
        EXPECT_EQ(got, c.want);
      }
      ASSERT_GE(out.size(), c.tail.size());
      EXPECT_TRUE(std::equal(c.tail.rbegin(), c.tail.rend(), out.rbegin()));
    }
  }
}

TEST(OsdCapacityChooser, ChooseOsdsCounts) {
  // Where the table above leaves the picks free: how many from which layer.
  OsdCapacityPools pools = Pools();
  std::vector<std::list<uint16_t>> lists = {{1, 2}, {5, 6, 7, 8, 9}, {20}, {}};
  OsdCapacityPools::OsdNodes nodes;
  pools.SyncLayersFromLists(lists, nodes);
  pools.SetChooserSeed(kSeed);
  std::vector<uint16_t> out;
  pools.ChooseOsds(4, nullptr, &out, 4);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(std::set<uint16_t>(out.begin(), out.begin() + 2), (std::set<uint16_t>{1, 2}));
  for (size_t i = 2; i < 4; i++) EXPECT_TRUE(out[i] >= 5 && out[i] <= 9) << out[i];

  std::vector<std::list<uint16_t>> low_emergency = {{}, {5}, {7, 8, 9}, {}};
  pools.SyncLayersFromLists(low_emergency, nodes);
  out.clear();
  pools.ChooseOsds(3, nullptr, &out, 2);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 5);
  EXPECT_TRUE(out[1] >= 7 && out[2] >= 7 && out[1] != out[2]);
}

TEST(OsdCapacityRecord, EmptyAndFilledBytes) {
  OsdCapacityPools empty = Pools();
  Encoder measure;
  OsdCapacityPools::Encode(&empty, measure);
  EXPECT_EQ(measure.length(), 68u);

  OsdCapacityPools pools = Pools();
  ASSERT_TRUE(pools.AddOrUpd(3, 7, CapacityPoolType_Low));
  ASSERT_TRUE(pools.AddOrUpd(4, 7, CapacityPoolType_Low));
  std::string buf(200, '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  OsdCapacityPools::Encode(&pools, enc);
  ASSERT_FALSE(enc.Failed());
  buf.resize(enc.length());
  Bytes want;
  want.u32(8 + 8 + 12 + 8 + 8).u32(4);  // section 1
  want.u32(8).u32(0).u32(12).u32(2).u16(3).u16(4).u32(8).u32(0).u32(8).u32(0);
  want.u32(8 + 4 + (4 + 4 + 12) + 4 + 4).u32(4);  // section 2
  want.u32(0).u32(1).u32(7).u32(12).u32(2).u16(3).u16(4).u32(0).u32(0);
  want.u32(2).u16(3).u32(7).u16(4).u32(7);  // section 3
  EXPECT_EQ(buf, want.b);

  Decoder dec(buf.data(), static_cast<uint32_t>(buf.size()));
  OsdCapacityPools::Record record;
  OsdCapacityPools::Decode(dec, &record);
  ASSERT_TRUE(dec.Ok());
  EXPECT_EQ(dec.Remaining(), 0u);
  OsdCapacityPools back = Pools();
  back.SetFromRecord(std::move(record));
  EXPECT_EQ(back.GetLayers(), pools.GetLayers());
  EXPECT_EQ(back.GetNodeLayers(), pools.GetNodeLayers());
  EXPECT_EQ(back.GetOsdToNode(), pools.GetOsdToNode());
}

TEST(OsdCapacityLayers, AddIfNotExistsAndRemove) {
  OsdCapacityPools pools = Pools();
  EXPECT_TRUE(pools.AddIfNotExists(8, 1, CapacityPoolType_Normal));
  EXPECT_FALSE(pools.AddIfNotExists(8, 1, CapacityPoolType_Low));  // same node: nothing
  // Another node: the osd keeps its layer and takes the new node.
  EXPECT_TRUE(pools.AddIfNotExists(8, 2, CapacityPoolType_Low));
  CapacityPoolType layer;
  ASSERT_TRUE(pools.GetLayerAssignment(8, &layer));
  EXPECT_EQ(layer, CapacityPoolType_Normal);
  EXPECT_EQ(pools.GetOsdToNode().at(8), 2u);
  EXPECT_EQ(pools.GetNodeLayers()[CapacityPoolType_Normal].at(2), (std::set<uint16_t>{8}));
  EXPECT_TRUE(pools.GetLayers()[CapacityPoolType_Low].empty());

  ASSERT_TRUE(pools.AddIfNotExists(9, 2, CapacityPoolType_Normal));
  pools.remove(9);  // node 2 still holds 8
  EXPECT_EQ(pools.GetNodeLayers()[CapacityPoolType_Normal].at(2), (std::set<uint16_t>{8}));
  EXPECT_EQ(pools.GetOsdToNode().at(9), 2u);  // osdNodes keeps a removed osd
  pools.remove(8);  // the last osd of node 2 in Normal: the entry goes
  EXPECT_EQ(pools.GetNodeLayers()[CapacityPoolType_Normal].count(2), 0u);
  EXPECT_FALSE(pools.GetLayerAssignment(8, &layer));
  EXPECT_EQ(layer, CapacityPoolType_Emergency);
  auto before = pools.GetNodeLayers();
  pools.remove(55);  // in no layer: nothing
  EXPECT_EQ(pools.GetNodeLayers(), before);
}

TEST(OsdCapacityLayers, AddOrUpdMovesBetweenLayers) {
  OsdCapacityPools pools = Pools();
  ASSERT_TRUE(pools.AddOrUpd(8, 4, CapacityPoolType_Low));
  EXPECT_TRUE(pools.AddOrUpd(8, 4, CapacityPoolType_Normal));
  EXPECT_FALSE(pools.AddOrUpd(8, 4, CapacityPoolType_Normal));
  auto layers = pools.GetLayers();
  EXPECT_EQ(layers[CapacityPoolType_Normal], (std::set<uint16_t>{8}));
  EXPECT_TRUE(layers[CapacityPoolType_Low].empty());
  // The Low entry of node 4 is emptied and stays.
  auto grouped = pools.GetNodeLayers();
  EXPECT_TRUE(grouped[CapacityPoolType_Low].at(4).empty());
  EXPECT_EQ(grouped[CapacityPoolType_Normal].at(4), (std::set<uint16_t>{8}));
  EXPECT_FALSE(pools.AddOrUpd(8, 4, static_cast<CapacityPoolType>(9)));
}

TEST(OsdCapacityLayers, SyncLayersFromLists) {
  OsdCapacityPools pools = Pools();
  ASSERT_TRUE(pools.AddOrUpd(1, 1, CapacityPoolType_Normal));
  {
    LogCapture log;
    OsdCapacityPools::OsdNodes nodes = {{2, 5}};
    pools.SyncLayersFromLists({{2}, {}, {}}, nodes);
    EXPECT_TRUE(log.Contains("fewer lists than layers"));
    EXPECT_EQ(pools.GetLayers()[CapacityPoolType_Normal], (std::set<uint16_t>{1}));
    EXPECT_EQ(nodes.size(), 1u);
  }
  OsdCapacityPools::OsdNodes nodes = {{2, 5}, {3, 5}, {4, 0}};
  pools.SyncLayersFromLists({{2, 2, 4}, {3}, {}, {}, {99}}, nodes);
  EXPECT_TRUE(nodes.empty());
  auto layers = pools.GetLayers();
  EXPECT_EQ(layers[CapacityPoolType_Normal], (std::set<uint16_t>{2, 4}));
  EXPECT_EQ(layers[CapacityPoolType_Low], (std::set<uint16_t>{3}));
  for (const auto& l : layers) EXPECT_EQ(l.count(99), 0u);
  auto grouped = pools.GetNodeLayers();
  EXPECT_EQ(grouped[CapacityPoolType_Normal], (OsdCapacityPools::NodeMap{{5, {2}}}));  // 4 has no node
  EXPECT_EQ(grouped[CapacityPoolType_Low], (OsdCapacityPools::NodeMap{{5, {3}}}));
  EXPECT_EQ(pools.GetOsdToNode().size(), 3u);
  EXPECT_EQ(pools.getPoolsAsLists()[CapacityPoolType_Normal], (std::list<uint16_t>{2, 4}));
}

TEST(OsdCapacityLayers, TextForm) {
  DynamicPoolLimits space{1, 2, 3, 4, 5, 6};
  DynamicPoolLimits inodes{7, 8, 9, 10, 11, 12};
  OsdCapacityPools pools(true, space, inodes);
  ASSERT_TRUE(pools.AddOrUpd(3, 7, CapacityPoolType_Low));
  ASSERT_TRUE(pools.AddOrUpd(4, 7, CapacityPoolType_Low));
  const std::string text = pools.GetStateAsStr();
  EXPECT_NE(text.find(" lowSpace: 1\n emergencySpace: 2\n lowInodes: 7\n emergencyInodes: 8\n dynamicLimits: on\n"
                      "  normalSpaceSpreadThreshold: 3\n"),
            std::string::npos);
  EXPECT_NE(text.find("  emergencyInodesDynamicLimit: 12\n\n pool Normal:\n"), std::string::npos);
  EXPECT_NE(text.find(" pool Low:\n  plain pool contents:\n   3 4 \n  grouped pool contents:\n   nodeID: 7\n"
                      "    3 4 \n\n pool Emergency:\n"),
            std::string::npos);
  pools.UpdateCapacityPoolsLimitUnlocked(DynamicPoolLimits{}, DynamicPoolLimits{});
  const std::string off = pools.GetStateAsStr();
  EXPECT_NE(off.find(" dynamicLimits: off\n\n"), std::string::npos);
  EXPECT_EQ(off.find("SpreadThreshold"), std::string::npos);
  EXPECT_STREQ(OsdCapacityPools::LayerTypeToStr(static_cast<CapacityPoolType>(4)), "Unknown/Invalid");
  EXPECT_STREQ(OsdCapacityPools::LayerTypeToStr(CapacityPoolType_Abnormal), "Abnormal");
  EXPECT_EQ(OsdCapacityPools::GetNodeIDFromOsdID(5, {{5, 9}}), 9u);
  EXPECT_EQ(OsdCapacityPools::GetNodeIDFromOsdID(6, {{5, 9}}), 0u);
}

}  // namespace
