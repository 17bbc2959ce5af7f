#include "cluster/maps/pool.h"

#include <gtest/gtest.h>

#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/pool_store.h"
#include "support/log_capture.h"

namespace {

bool LayersEmpty(const NodeCapacityPools& layers) {
  for (const auto& l : layers.getPoolsAsLists())
    if (!l.empty()) return false;
  return layers.getPoolsAsLists().size() == 4;
}

TEST(Pool, NewPoolIsEmpty) {
  Pool pool(5, "fast");
  EXPECT_EQ(pool.GetId(), 5);
  EXPECT_EQ(pool.description(), "fast");
  EXPECT_TRUE(pool.osds().empty() && pool.groups().empty() && pool.standbys().empty() &&
              pool.ec_groups().empty());
  EXPECT_TRUE(LayersEmpty(*pool.mirrorGroupLayers()));
  EXPECT_TRUE(LayersEmpty(*pool.standbyGroupLayers()));
  EXPECT_TRUE(LayersEmpty(*pool.ecGroupLayers()));
  EXPECT_EQ(pool.osdLayers()->GetLayers().size(), 4u);
  EXPECT_EQ(pool.osdLayers()->GetNodeLayers().size(), 4u);
}

TEST(Pool, AddKeepsLayersInStep) {
  Pool pool(1, "");
  pool.AddOsd(12, 3);
  pool.AddOsd(12, 4);
  CapacityPoolType type;
  ASSERT_TRUE(pool.osdLayers()->GetLayerAssignment(12, &type));
  EXPECT_EQ(type, CapacityPoolType_Low);
  EXPECT_EQ(pool.osdLayers()->GetOsdToNode().at(12), 3u);
  EXPECT_EQ(pool.osdLayers()->GetNodeLayers()[CapacityPoolType_Low].at(3), (std::set<uint16_t>{12}));
  pool.AddGroup(7);
  ASSERT_TRUE(pool.mirrorGroupLayers()->GetLayerAssignment(7, &type));
  EXPECT_EQ(type, CapacityPoolType_Low);
  EXPECT_FALSE(pool.RmStandby(7));
  EXPECT_TRUE(pool.mirrorGroupLayers()->GetLayerAssignment(7, &type));
  EXPECT_TRUE(pool.RmGroup(7));
  EXPECT_FALSE(pool.mirrorGroupLayers()->GetLayerAssignment(7, &type));
}

TEST(Pool, GetAndRmOsds) {
  Pool pool(1, "");
  for (uint16_t osd : {1, 2, 3}) pool.AddOsd(osd, 9);
  EXPECT_EQ(pool.GetAndRmOsds(), (std::set<uint16_t>{1, 2, 3}));
  EXPECT_FALSE(pool.HasOsd(2));
  for (const auto& layer : pool.osdLayers()->GetLayers()) EXPECT_TRUE(layer.empty());
  for (const auto& nodes : pool.osdLayers()->GetNodeLayers()) EXPECT_TRUE(nodes.empty());
  // The osds keep their node: a pool that takes one back knows where it is.
  EXPECT_EQ(pool.osdLayers()->GetOsdToNode().size(), 3u);
}

class PoolStoreTest : public ::testing::Test {
 protected:
  OsdMapper osd_map;
  MirrorMapper mirror{&osd_map, {}};
  PoolStore store{&mirror, nullptr, nullptr, &osd_map, false};
};

TEST_F(PoolStoreTest, NewStoreHoldsTheDefaultPool) {
  EXPECT_EQ(store.GetSize(), 1u);
  auto def = store.GetPool(PoolStore::DEFAULT_POOL_ID);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->description(), "Default");
  EXPECT_TRUE(def->osds().empty());
  EXPECT_TRUE(store.IsMapperDirty());
}

TEST_F(PoolStoreTest, SyncFromVector) {
  auto before = store.GetPool(1);
  store.SyncFromVector({std::make_shared<Pool>(2, "a"), std::make_shared<Pool>(3, "b")});
  EXPECT_EQ(store.GetSize(), 2u);
  EXPECT_FALSE(store.IsPoolExists(1));
  before->AddOsd(1, 1);  // a pool taken before still works
  EXPECT_TRUE(before->HasOsd(1));
  store.SyncFromVector({std::make_shared<Pool>(4, "first"), std::make_shared<Pool>(4, "second")});
  EXPECT_EQ(store.GetPool(4)->description(), "second");
  store.SyncFromVector({});
  EXPECT_EQ(store.GetSize(), 0u);
}

TEST_F(PoolStoreTest, AddAndRemoveMembers) {
  ASSERT_EQ(store.CreatePool(9, "nine", nullptr, nullptr, nullptr).first, ZarnErr_OK);
  EXPECT_EQ(store.AddOsd(12, 3, 8, false), ZarnErr_UnknownPool);
  EXPECT_EQ(store.AddOsd(12, 3, 9, false), ZarnErr_OK);
  EXPECT_EQ(store.GetPoolByOsdId(12)->GetId(), 9);
  EXPECT_EQ(store.AddOsd(12, 3, 9, false), ZarnErr_AlreadyExist);
  EXPECT_EQ(store.AddOsd(12, 3, 9, true), ZarnErr_OK);
  {
    LogCapture log(LogInfo);
    EXPECT_EQ(store.AddGroup(5, 1, false), ZarnErr_OK);
    EXPECT_EQ(store.AddGroup(5, 1, false), ZarnErr_AlreadyExist);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  EXPECT_EQ(store.RmGroup(5), 1);
  EXPECT_EQ(store.RmGroup(5), 0);
  EXPECT_EQ(store.AddStandby(6, 9, false), ZarnErr_OK);
  EXPECT_EQ(store.AddECGroup(6, 9, false), ZarnErr_OK);
  EXPECT_EQ(store.RmStandby(6), 9);
  EXPECT_EQ(store.RmECGroup(6), 9);
  EXPECT_EQ(store.SetPoolDescription(7, "x"), ZarnErr_UnknownPool);
}

TEST_F(PoolStoreTest, OsdInTwoPoolsAnswersTheLowerId) {
  auto a = std::make_shared<Pool>(3, "");
  auto b = std::make_shared<Pool>(2, "");
  a->AddOsd(7, 1);
  b->AddOsd(7, 1);
  store.SyncFromVector({a, b});
  EXPECT_EQ(store.GetPoolByOsdId(7)->GetId(), 2);
}

TEST_F(PoolStoreTest, Moves) {
  ASSERT_EQ(store.CreatePool(2, "", nullptr, nullptr, nullptr).first, ZarnErr_OK);
  EXPECT_EQ(store.MoveOsd(1, 3, 7), ZarnErr_UnknownPool);
  {
    LogCapture log(LogWarn);
    EXPECT_EQ(store.MoveOsd(1, 2, 7), ZarnErr_UnknownOsd);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  ASSERT_TRUE(osd_map.SyncOsdsFromLists({10, 11}, {100, 101}));
  ASSERT_EQ(mirror.MapGroup(4, 10, 11, 0, false, nullptr), ZarnErr_OK);
  ASSERT_EQ(store.AddOsd(10, 100, 1, false), ZarnErr_OK);
  ASSERT_EQ(store.AddOsd(11, 101, 1, false), ZarnErr_OK);
  ASSERT_EQ(store.AddGroup(4, 1, false), ZarnErr_OK);
  EXPECT_EQ(store.MoveGroup(1, 2, 4), ZarnErr_OK);
  auto two = store.GetPool(2);
  EXPECT_TRUE(two->HasGroup(4) && two->HasOsd(10) && two->HasOsd(11));
  EXPECT_EQ(two->osdLayers()->GetOsdToNode().at(11), 101u);
  // A pool moved into itself must not lock its own mutex twice.
  EXPECT_EQ(store.MoveGroup(2, 2, 4), ZarnErr_OK);
  EXPECT_TRUE(two->HasGroup(4));
}

TEST_F(PoolStoreTest, CreatePool) {
  store.SyncFromVector({std::make_shared<Pool>(1, "Default"), std::make_shared<Pool>(2, "")});
  auto [err, id] = store.CreatePool(0, "new", nullptr, nullptr, nullptr);
  EXPECT_EQ(err, ZarnErr_OK);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(store.CreatePool(3, "", nullptr, nullptr, nullptr),
            std::make_pair(ZarnErr_AlreadyExist, uint16_t{0}));
  store.GetPool(1)->AddOsd(5, 50);
  std::set<uint16_t> osds = {5, 6};
  auto res = store.CreatePool(0, "", &osds, nullptr, nullptr);
  EXPECT_EQ(res, std::make_pair(ZarnErr_InvalidArgument, uint16_t{4}));
  EXPECT_TRUE(store.GetPool(4)->HasOsd(5));
  EXPECT_FALSE(store.GetPool(1)->HasOsd(5));
}

TEST_F(PoolStoreTest, FindFreeId) {
  store.SyncFromVector(
      {std::make_shared<Pool>(1, ""), std::make_shared<Pool>(2, ""), std::make_shared<Pool>(4, "")});
  EXPECT_EQ(store.FindFreeID(), 3);
}

TEST(NodeCapacityPools, AddsAndLayers) {
  NodeCapacityPools pools(false, {}, {});
  EXPECT_TRUE(pools.AddIfNotExists(8, CapacityPoolType_Low));
  EXPECT_FALSE(pools.AddIfNotExists(8, CapacityPoolType_Normal));
  CapacityPoolType type;
  ASSERT_TRUE(pools.GetLayerAssignment(8, &type));
  EXPECT_EQ(type, CapacityPoolType_Low);
  EXPECT_TRUE(pools.AddOrUpd(8, CapacityPoolType_Normal));
  EXPECT_FALSE(pools.AddOrUpd(8, CapacityPoolType_Normal));
  ASSERT_TRUE(pools.GetLayerAssignment(8, &type));
  EXPECT_EQ(type, CapacityPoolType_Normal);
  EXPECT_FALSE(pools.GetLayerAssignment(9, &type));
  EXPECT_EQ(type, CapacityPoolType_Emergency);
  EXPECT_STREQ(NodeCapacityPools::LayerTypeToStr(static_cast<CapacityPoolType>(4)), "Unknown/Invalid");
}

TEST(NodeCapacityPools, SyncLayersFromLists) {
  NodeCapacityPools pools(false, {}, {});
  pools.AddIfNotExists(1, CapacityPoolType_Low);
  {
    LogCapture log(LogInfo);
    pools.SyncLayersFromLists({{}, {}, {}, {}}, true);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  EXPECT_FALSE(LayersEmpty(pools));
  pools.SyncLayersFromLists({{1}, {2}}, false);  // not one list per layer: refused
  EXPECT_EQ(pools.getPoolsAsLists()[CapacityPoolType_Low], (std::list<uint16_t>{1}));
  pools.SyncLayersFromLists({{}, {}, {}, {}}, false);
  EXPECT_TRUE(LayersEmpty(pools));
}

TEST(NodeCapacityPools, TextForm) {
  NodeCapacityPools pools(false, {}, {});
  EXPECT_EQ(pools.GetStateAsStr(),
            " lastRoundRobinOsd: 0\n lowSpace: 0\n emergencySpace: 0\n lowInodes: 0\n"
            " emergencyInodes: 0\n dynamicLimits: off\n\n pool Normal:\n\n pool Low:\n\n"
            " pool Emergency:\n\n pool Abnormal:\n\n");
}

TEST(NodeCapacityPools, ChooseWithoutPreference) {
  for (int round = 0; round < 20; round++) {
    NodeCapacityPools pools(false, {}, {});
    pools.SyncLayersFromLists({{1, 2}, {5, 6}, {}, {}}, false);
    std::vector<uint16_t> chosen;
    pools.ChooseOsds(3, nullptr, &chosen, 3);
    ASSERT_EQ(chosen.size(), 3u);
    EXPECT_EQ(std::set<uint16_t>(chosen.begin(), chosen.begin() + 2), (std::set<uint16_t>{1, 2}));
    EXPECT_TRUE(chosen[2] == 5 || chosen[2] == 6);
  }
  NodeCapacityPools pools(false, {}, {});
  pools.SyncLayersFromLists({{}, {5}, {7, 8}, {9}}, false);
  std::vector<uint16_t> chosen;
  pools.ChooseOsds(3, nullptr, &chosen, 2);
  EXPECT_EQ(std::set<uint16_t>(chosen.begin(), chosen.end()), (std::set<uint16_t>{5, 7, 8}));
  chosen.clear();
  pools.ChooseOsds(3, nullptr, &chosen, 1);
  EXPECT_EQ(chosen, (std::vector<uint16_t>{5}));
}

TEST(NodeCapacityPools, ChooseWithPreference) {
  NodeCapacityPools pools(false, {}, {});
  pools.SyncLayersFromLists({{1, 2, 3}, {4}, {}, {}}, false);
  std::list<uint16_t> pref = {3, 4};
  std::vector<uint16_t> chosen;
  pools.ChooseOsds(2, &pref, &chosen, 2);
  EXPECT_EQ(std::set<uint16_t>(chosen.begin(), chosen.end()), (std::set<uint16_t>{3, 4}));
  std::list<uint16_t> none_held = {50};
  chosen.clear();
  pools.ChooseOsds(2, &none_held, &chosen, 2);
  EXPECT_EQ(chosen.size(), 2u);  // the second pass fills from the layers
}

}  // namespace
