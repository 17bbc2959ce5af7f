#include "cluster/sync/map_downloads.h"

#include <gtest/gtest.h>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/pool_store.h"
#include "cluster/maps/standby_mapper.h"
#include "fake_mgr.h"
#include "support/log_capture.h"

namespace {

// This node (7) serves osds 2 and 4; the hooks record what the osd store saw.
struct Downloads : ::testing::Test {
  Downloads() {
    view.local_node_id = 7;
    view.local_osds = [] { return std::vector<std::pair<uint16_t, std::string>>{{2, "/d2"}, {4, "/d4"}}; };
    view.osd_map = &osd_map;
    view.mirror_map = &mirror;
    view.standby_map = &standby;
    view.ec_map = &ec;
    view.pool_store = &pools;
    view.sync_osd_store_mirror_groups = [this](auto& ids, auto&, auto&) {
      store_mirror_ids = ids;
      ++store_syncs;
    };
    view.sync_osd_store_standby_groups = [this](auto& ids, auto&, auto&) {
      store_standby_ids = ids;
      ++store_syncs;
    };
    view.sync_osd_store_ec_groups = [this](auto& ids, auto&) {
      store_ec_ids = ids;
      ++store_syncs;
    };
    view.reset_master_osd_rpc_err = [this](auto& osds) { reset_mirror = osds; };
    view.reset_ec_master_osd_rpc_err = [this](auto& osds) { reset_ec = osds; };
    view.restart_path_lock_sequence = [this](int64_t v) { sequence = v; };
    view.check_local_osd_nonblock_for_ec = [this] { ++nonblock_checks; };
  }

  OsdMapper osd_map;
  MirrorMapper mirror;
  StandbyMapper standby{&osd_map};
  ECMapper ec;
  PoolStore pools{nullptr, nullptr, nullptr, nullptr, false};
  ClusterView view;
  FakeMgr mgr;
  std::list<uint16_t> store_mirror_ids, store_standby_ids, store_ec_ids, reset_mirror, reset_ec;
  int store_syncs = 0;
  int nonblock_checks = 0;
  int64_t sequence = -1;
};

TEST_F(Downloads, OsdMapIsReplacedAndAFailedFetchChangesNothing) {
  mgr.osds = {1, 2};
  mgr.nodes = {5, 7};
  EXPECT_TRUE(MapDownloads::OsdMappings(mgr, view));
  EXPECT_EQ(osd_map.GetNodeByOsd(2), 7u);
  for (MgrCall c : {MgrCall::Failed, MgrCall::NoMgr}) {
    mgr.fetch = c;
    mgr.osds = {9};
    mgr.nodes = {9};
    EXPECT_FALSE(MapDownloads::OsdMappings(mgr, view));
    EXPECT_EQ(osd_map.GetSize(), 2u);
  }
}

TEST_F(Downloads, UnequalOsdListsAreRefused) {
  mgr.osds = {1, 2, 3};
  mgr.nodes = {5, 7};
  LogCapture log(LogErr);
  EXPECT_FALSE(MapDownloads::OsdMappings(mgr, view));
  EXPECT_EQ(osd_map.GetSize(), 0u);
}

TEST_F(Downloads, PromotedLocalSlaveRestartsSequenceAndClearsItsMark) {
  mgr.group_ids = {1};
  mgr.masters = {3};
  mgr.slaves = {2};
  EXPECT_TRUE(MapDownloads::MirrorGroups(mgr, view));
  EXPECT_EQ(sequence, -1);  // nothing promoted by the first download
  EXPECT_TRUE(reset_mirror.empty());
  EXPECT_EQ(store_mirror_ids, (std::list<uint16_t>{1}));

  mgr.masters = {2};
  mgr.slaves = {3};
  int64_t before = MapDownloads::PathLockSequenceStart(time(nullptr));
  EXPECT_TRUE(MapDownloads::MirrorGroups(mgr, view));
  EXPECT_EQ(reset_mirror, (std::list<uint16_t>{2}));
  EXPECT_GE(sequence, before);
  EXPECT_EQ(sequence & 0xffffffff, 0);
}

TEST_F(Downloads, RefusedGroupListsLeaveTheOsdStoreViewAlone) {
  mgr.group_ids = {1, 2};
  mgr.masters = {3, 5};
  mgr.slaves = {2};
  LogCapture log(LogErr);
  EXPECT_FALSE(MapDownloads::MirrorGroups(mgr, view));
  EXPECT_FALSE(MapDownloads::StandbyGroups(mgr, view));
  EXPECT_EQ(store_syncs, 0);
  EXPECT_EQ(mirror.GetSize(), 0u);
}

TEST_F(Downloads, StandbyGroupsFeedMapAndOsdStore) {
  mgr.group_ids = {4};
  mgr.masters = {2};
  mgr.slaves = {6};
  EXPECT_TRUE(MapDownloads::StandbyGroups(mgr, view));
  EXPECT_EQ(store_standby_ids, (std::list<uint16_t>{4}));
  EXPECT_EQ(standby.standby_id(2), 4);
}

TEST_F(Downloads, InvalidECGroupIsLeftOutAndPromotionReported) {
  mgr.ec_ids = {1, 2};
  mgr.ec_groups = {ECGroup{2, 1, 3, {3, 4, 5}}, ECGroup{0, 0, 9, {}}};
  LogCapture log(LogErr);
  EXPECT_TRUE(MapDownloads::ECGroups(mgr, view));
  EXPECT_EQ(ec.GetSize(), 1u);
  EXPECT_EQ(nonblock_checks, 1);
  EXPECT_TRUE(reset_ec.empty());
  mgr.ec_ids = {1};
  mgr.ec_groups = {ECGroup{2, 1, 4, {3, 4, 5}}};
  EXPECT_TRUE(MapDownloads::ECGroups(mgr, view));
  EXPECT_EQ(reset_ec, (std::list<uint16_t>{4}));
}

TEST_F(Downloads, FailedPoolFetchKeepsPoolsButNoMgrFails) {
  mgr.pools = {std::make_shared<Pool>(1, "Default"), std::make_shared<Pool>(3, "fast")};
  EXPECT_TRUE(MapDownloads::Pools(mgr, view));
  EXPECT_TRUE(pools.IsPoolExists(3));
  mgr.fetch = MgrCall::Failed;
  mgr.pools.clear();
  EXPECT_TRUE(MapDownloads::Pools(mgr, view));
  EXPECT_TRUE(pools.IsPoolExists(3));
  mgr.fetch = MgrCall::NoMgr;
  EXPECT_FALSE(MapDownloads::Pools(mgr, view));
}

}  // namespace
