#include "cluster/maps/osd_mapper.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cluster/maps/osd_quota_stores.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/pool_store.h"

namespace {

std::string Str(const OsdStateStore& store, uint16_t osd) {
  CombinedOsdState s(static_cast<OsdReachState>(9), static_cast<OsdConsistencyState>(9));
  store.GetState(osd, s);
  return OsdStateStore::StateToStr(s);
}

class OsdMapperTest : public ::testing::Test {
 protected:
  OsdMapperTest() { map.AttachStateStore(&states); }
  OsdStateStore states{2};
  OsdMapper map;
};

TEST_F(OsdMapperTest, MapNewAndRemap) {
  auto [err, added] = map.MapOsd(12, 3, 1, nullptr);
  EXPECT_EQ(err, ZarnErr_OK);
  EXPECT_TRUE(added);
  EXPECT_EQ(Str(states, 12), "pend/clean");
  states.AddIfNotExists(12, CombinedOsdState());  // held: unchanged
  ASSERT_TRUE(states.SyncStatesFromLists({12}, {0}, {1}, false));
  bool existed = false;
  std::tie(err, added) = map.MapOsd(12, 5, 1, &existed);
  EXPECT_EQ(err, ZarnErr_OK);
  EXPECT_FALSE(added);
  EXPECT_TRUE(existed);
  EXPECT_EQ(map.GetNodeByOsd(12), 5u);
  EXPECT_EQ(Str(states, 12), "up/dirty");
  EXPECT_TRUE(map.IsChanged());
}

TEST_F(OsdMapperTest, UnknownPoolUndoesTheMapping) {
  PoolStore pools(nullptr, nullptr, nullptr, &map, false);
  map.AttachPoolStore(&pools);
  auto [err, added] = map.MapOsd(12, 3, 9, nullptr);
  EXPECT_EQ(err, ZarnErr_UnknownPool);
  EXPECT_FALSE(added);
  EXPECT_FALSE(map.HasOsd(12));
  EXPECT_EQ(states.GetSize(), 0u);
  std::tie(err, added) = map.MapOsd(12, 3, PoolStore::DEFAULT_POOL_ID, nullptr);
  EXPECT_EQ(err, ZarnErr_OK);
  EXPECT_EQ(pools.GetPoolByOsdId(12)->GetId(), PoolStore::DEFAULT_POOL_ID);
  EXPECT_TRUE(map.UnmapOsd(12));
  EXPECT_EQ(pools.GetPoolByOsdId(12), nullptr);
}

TEST_F(OsdMapperTest, UnmapOsdAndNode) {
  map.MapOsd(4, 7, 1, nullptr);
  map.MapOsd(9, 7, 1, nullptr);
  map.MapOsd(5, 8, 1, nullptr);
  EXPECT_TRUE(map.UnmapOsd(5));
  EXPECT_FALSE(map.UnmapOsd(5));
  EXPECT_FALSE(map.UnmapByNodeID(1));
  EXPECT_TRUE(map.UnmapByNodeID(7));
  EXPECT_EQ(map.GetSize(), 0u);
  EXPECT_EQ(states.GetSize(), 0u);
}

TEST_F(OsdMapperTest, SyncFromLists) {
  ASSERT_TRUE(map.SyncOsdsFromLists({1, 2}, {10, 20}));
  EXPECT_EQ(Str(states, 1), "down/clean");
  ASSERT_TRUE(states.SyncStatesFromLists({1, 2}, {0, 0}, {0, 0}, false));
  map.SetChanged(false);
  ASSERT_TRUE(map.SyncOsdsFromLists({1, 2}, {10, 20}));
  EXPECT_FALSE(map.IsChanged());
  ASSERT_TRUE(map.SyncOsdsFromLists({1, 2, 3}, {10, 20, 30}));
  EXPECT_EQ(Str(states, 1), "up/clean");
  EXPECT_EQ(Str(states, 3), "down/clean");
  ASSERT_TRUE(map.SyncOsdsFromLists({1, 2}, {10, 20}));
  EXPECT_FALSE(map.HasOsd(3));
  EXPECT_EQ(states.GetSize(), 3u);  // the state entry stays until the next state download
  ASSERT_TRUE(map.SyncOsdsFromLists({7, 7}, {1, 2}));
  EXPECT_EQ(map.GetNodeByOsd(7), 2u);
}

TEST_F(OsdMapperTest, SyncUnequalListsKeepsTheMap) {
  ASSERT_TRUE(map.SyncOsdsFromLists({1, 2}, {10, 20}));
  EXPECT_FALSE(map.SyncOsdsFromLists({1, 2, 3}, {10, 20}));
  EXPECT_FALSE(map.SyncOsdsFromLists({1}, {10, 20}));
  std::list<uint16_t> osds;
  std::list<uint32_t> nodes;
  map.GetMappingAsLists(osds, nodes);
  EXPECT_EQ(osds, (std::list<uint16_t>{1, 2}));
  EXPECT_EQ(nodes, (std::list<uint32_t>{10, 20}));
}

// The quota stores as the map drives them: which osds have one, and every
// call in order ("+4", "+4q" for a quiet add, "-4").
class QuotaStoresLog : public OsdQuotaStores {
 public:
  void AddStore(uint16_t osd, bool quiet) override {
    calls.push_back("+" + std::to_string(osd) + (quiet ? "q" : ""));
    held.insert(osd);
  }
  void RemoveStore(uint16_t osd) override {
    calls.push_back("-" + std::to_string(osd));
    held.erase(osd);
  }
  std::vector<std::string> calls;
  std::set<uint16_t> held;
};

// An osd mapped while the daemon runs must get a store, or every
// quota-checked write to it is refused as to an unknown osd.
TEST_F(OsdMapperTest, QuotaStoresFollowTheMap) {
  QuotaStoresLog q;
  map.AttachQuotaStores(&q);
  ASSERT_TRUE(map.SyncOsdsFromLists({1, 2}, {10, 20}));
  map.MapOsd(4, 7, 1, nullptr);
  map.MapOsd(4, 8, 1, nullptr);  // a remap adds nothing
  map.MapOsd(9, 7, 1, nullptr);
  EXPECT_EQ(q.held, (std::set<uint16_t>{1, 2, 4, 9}));
  EXPECT_TRUE(map.UnmapOsd(9));
  EXPECT_TRUE(map.UnmapByNodeID(8));
  EXPECT_EQ(q.held, (std::set<uint16_t>{1, 2}));
  EXPECT_EQ(q.calls, (std::vector<std::string>{"+1q", "+2q", "+4", "+9", "-9", "-4"}));
  map.AttachQuotaStores(nullptr);
  map.MapOsd(5, 7, 1, nullptr);
  EXPECT_EQ(q.held.count(5), 0u);
}

}  // namespace
