#include "cluster/maps/standby_mapper.h"

#include <gtest/gtest.h>

#include "cluster/maps/map_fixture.h"

namespace {

class StandbyMapperTest : public ::testing::Test {
 protected:
  MappedOsds osds;
  StandbyMapper map{&osds.osd_map};
};

TEST_F(StandbyMapperTest, LookupsOfAnOsdInNoGroup) {
  bool is_master = true;
  EXPECT_EQ(map.standby_osd_id(3, &is_master), 0);
  EXPECT_FALSE(is_master);
  EXPECT_EQ(map.standby_state(3), GroupRole_None);
  EXPECT_EQ(map.standby_id(3), 0);
  EXPECT_EQ(map.standby_state(3, 4), GroupRole_None);
}

TEST_F(StandbyMapperTest, MapStandbyTable) {
  uint16_t id = 0;
  ASSERT_EQ(map.MapStandby(0, 1, 2, false, &id), ZarnErr_OK);
  EXPECT_EQ(id, 1);
  ASSERT_EQ(map.MapStandby(5, 3, 4, false, nullptr), ZarnErr_OK);
  EXPECT_EQ(map.MapStandby(5, 9, 4, true, nullptr), ZarnErr_InUse);  // new master, same standby
  EXPECT_EQ(map.MapStandby(5, 3, 99, true, nullptr), ZarnErr_UnknownOsd);
  EXPECT_EQ(map.MapStandby(5, 3, 3, true, nullptr), ZarnErr_InvalidArgument);
  EXPECT_EQ(map.MapStandby(5, 3, 3, false, nullptr), ZarnErr_AlreadyExist);
  EXPECT_EQ(map.MapStandby(6, 2, 7, false, nullptr), ZarnErr_InUse);
  ASSERT_EQ(map.MapStandby(5, 4, 3, true, nullptr), ZarnErr_OK);  // swap
  bool is_master = false;
  EXPECT_EQ(map.standby_osd_id(4, &is_master), 3);
  EXPECT_TRUE(is_master);
  EXPECT_EQ(map.standby_state(3), GroupRole_Slave);
  EXPECT_EQ(map.standby_state(3, 5), GroupRole_Slave);
  EXPECT_EQ(map.standby_id(3), 5);
  EXPECT_TRUE(map.UnmapStandby(5));
  EXPECT_FALSE(map.UnmapStandby(5));
}

TEST_F(StandbyMapperTest, WithoutOsdMapNothingIsKnown) {
  StandbyMapper bare(nullptr);
  EXPECT_EQ(bare.MapStandby(1, 1, 2, false, nullptr), ZarnErr_UnknownOsd);
}

TEST_F(StandbyMapperTest, SyncReplacesAndRefusesUnequalLists) {
  std::list<uint16_t> ids = {1, 2}, masters = {1, 3}, standbys = {2, 4};
  ASSERT_TRUE(map.SyncGroupsFromLists(ids, masters, standbys));
  EXPECT_EQ(map.GetSize(), 2u);
  std::list<uint16_t> short_standbys = {2};
  EXPECT_FALSE(map.SyncGroupsFromLists(ids, masters, short_standbys));
  EXPECT_EQ(map.group(2), (OsdGroup{3, 4}));
  ASSERT_TRUE(map.SyncGroupsFromLists(std::list<uint16_t>{}, std::list<OsdGroup>{}));
  EXPECT_EQ(map.GetSize(), 0u);
}

}  // namespace
