#include "cluster/maps/ec_mapper.h"

#include <gtest/gtest.h>

#include "cluster/maps/map_fixture.h"
#include "support/log_capture.h"

namespace {

ECGroup Group42() { return ECGroup{4, 2, 1, {1, 2, 3, 4, 5, 6}}; }

class ECMapperTest : public ::testing::Test {
 protected:
  MappedOsds osds;
  ECMapper map{&osds.osd_map, {}};
};

TEST_F(ECMapperTest, LookupsOfOneGroup) {
  ASSERT_TRUE(map.SyncECGroupMapFromLists({7}, {Group42()}));
  uint16_t gid = 0;
  EXPECT_EQ(map.GetECState(1, &gid), ECState_Master);
  EXPECT_EQ(gid, 7);
  EXPECT_EQ(map.GetECState(3, &gid), ECState_Member);
  EXPECT_EQ(map.GetECState(3, uint16_t{7}), ECState_Member);
  EXPECT_EQ(map.GetECState(3, uint16_t{8}), ECState_None);
  bool is_master = true;
  EXPECT_EQ(map.peer_osd_ids(3, &is_master), (std::vector<uint16_t>{1, 2, 4, 5, 6}));
  EXPECT_FALSE(is_master);
  EXPECT_EQ(map.peer_osd_ids(1, &is_master), (std::vector<uint16_t>{2, 3, 4, 5, 6}));
  EXPECT_TRUE(is_master);
  EXPECT_EQ(map.GetECGroupOsdIDs(5), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
  ECState state = ECState_None;
  EXPECT_EQ(map.GetECGroupID(1, &state), 7);
  EXPECT_EQ(state, ECState_Master);
  EXPECT_EQ(map.group_id(2, &is_master), 7);
  EXPECT_FALSE(is_master);
  EXPECT_TRUE(map.IsECOsd(6));
  // An osd in no group.
  gid = 9;
  EXPECT_EQ(map.GetECState(9, &gid), ECState_None);
  EXPECT_EQ(gid, 0);
  EXPECT_FALSE(map.IsECOsd(9));
  EXPECT_TRUE(map.GetECGroupOsdIDs(9).empty());
  is_master = true;
  EXPECT_TRUE(map.peer_osd_ids(9, &is_master).empty());
  EXPECT_FALSE(is_master);
}

TEST(ECGroup, IndexOfOsd) {
  ECGroup g = Group42();
  EXPECT_EQ(g.index_of_osd(3, 0), 2u);
  EXPECT_EQ(g.index_of_osd(3, 4), 4u);
  EXPECT_EQ(g.index_of_osd(1, 5), 1u);
  EXPECT_EQ(g.index_of_osd(9, 0), 0xFFFFFFFFu);
  // A start of n or more rotates modulo n, as the stripe layout does.
  EXPECT_EQ(g.index_of_osd(3, 6), 2u);
  EXPECT_EQ(g.index_of_osd(3, 10), 4u);
  EXPECT_EQ(g.index_of_osd(3, UINT64_MAX), g.index_of_osd(3, UINT64_MAX % 6));
  // Groups without blocks never divide by zero.
  ECGroup empty{0, 0, 1, {1}};
  EXPECT_EQ(empty.index_of_osd(1, 0), 0xFFFFFFFFu);
  ECGroup wraps{65535, 1, 1, {1, 2}};
  EXPECT_EQ(wraps.index_of_osd(1, 3), 0xFFFFFFFFu);
}

TEST(ECGroup, Validation) {
  std::vector<uint16_t> many;
  for (uint16_t i = 1; i <= 300; i++) many.push_back(i);
  struct Case {
    const char* name;
    ECGroup group;
    bool valid;
  };
  const Case cases[] = {
      {"4+2", Group42(), true},
      {"1+1", {1, 1, 2, {1, 2}}, true},
      {"k 0", {0, 2, 1, {1, 2}}, false},
      {"m 0", {2, 0, 1, {1, 2}}, false},
      {"k+m 0", {0, 0, 1, {}}, false},
      {"k+m wraps to 0 as u16", {65535, 1, 1, {1}}, false},
      {"fewer osds than k+m", {4, 2, 1, {1, 2, 3, 4, 5}}, false},
      {"more osds than k+m", {1, 1, 1, {1, 2, 3}}, false},
      {"master not a member", {1, 1, 9, {1, 2}}, false},
      {"osd twice", {2, 1, 1, {1, 2, 2}}, false},
      {"above the limit", {290, 10, 1, many}, false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(c.group.IsValid(&why), c.valid) << c.name;
    EXPECT_EQ(why.empty(), c.valid) << c.name;
  }
}

TEST_F(ECMapperTest, MapECGroupCheckTable) {
  ASSERT_EQ(map.MapECGroup(7, 2, 1, 10, {10, 11, 12}, false, nullptr), ZarnErr_OK);
  struct Case {
    const char* name;
    uint16_t id, k, m, master;
    std::vector<uint16_t> osds;
    bool overwrite;
    ZarnErr expected;
  };
  const Case cases[] = {
      {"existing id before any other check", 7, 0, 0, 99, {}, false, ZarnErr_AlreadyExist},
      {"k+m 6, 5 osds", 8, 4, 2, 1, {1, 2, 3, 4, 5}, false, ZarnErr_InvalidArgument},
      {"master not listed", 8, 1, 1, 3, {1, 2}, false, ZarnErr_InvalidArgument},
      {"k 0", 8, 0, 2, 1, {1, 2}, false, ZarnErr_InvalidArgument},
      {"m 0", 8, 2, 0, 1, {1, 2}, false, ZarnErr_InvalidArgument},
      {"osd twice", 8, 2, 1, 1, {1, 2, 1}, false, ZarnErr_InvalidArgument},
      {"k+m wraps", 8, 65535, 1, 1, {1}, false, ZarnErr_InvalidArgument},
      {"unknown osd", 8, 1, 1, 1, {1, 99}, false, ZarnErr_UnknownOsd},
      {"osd of another group", 8, 1, 1, 1, {1, 11}, false, ZarnErr_InUse},
      {"master of another group", 8, 1, 1, 10, {10, 2}, false, ZarnErr_InUse},
  };
  for (const auto& c : cases) {
    uint16_t out = 5;
    EXPECT_EQ(map.MapECGroup(c.id, c.k, c.m, c.master, c.osds, c.overwrite, &out), c.expected) << c.name;
    EXPECT_EQ(out, 5) << c.name;
    EXPECT_EQ(map.GetSize(), 1u) << c.name;
  }
  // Remapped in place with overwrite, and a new group with id 0.
  EXPECT_EQ(map.MapECGroup(7, 2, 1, 11, {11, 12, 13}, true, nullptr), ZarnErr_OK);
  uint16_t out = 0;
  EXPECT_EQ(map.MapECGroup(0, 1, 1, 1, {1, 2}, false, &out), ZarnErr_OK);
  EXPECT_EQ(out, 8);
  ECGroup g;
  ASSERT_TRUE(map.GetGroup(7, &g));
  EXPECT_EQ(g.master, 11);
}

TEST_F(ECMapperTest, MapECGroupZeroOnEmptyMapCreatesOne) {
  uint16_t out = 0;
  EXPECT_EQ(map.MapECGroup(0, 4, 2, 1, {1, 2, 3, 4, 5, 6}, false, &out), ZarnErr_OK);
  EXPECT_EQ(out, 1);
  EXPECT_TRUE(map.UnmapECGroup(1));
  EXPECT_FALSE(map.UnmapECGroup(1));
}

TEST_F(ECMapperTest, WithoutOsdMapMapIsInternalError) {
  ECMapper bare;
  EXPECT_EQ(bare.MapECGroup(1, 1, 1, 1, {1, 2}, false, nullptr), ZarnErr_InternalError);
}

TEST_F(ECMapperTest, SyncSkipsInvalidGroups) {
  LogCapture log(LogErr);
  std::list<uint16_t> ids = {1, 2, 3, 4, 5};
  std::list<ECGroup> groups = {
      Group42(),
      {0, 0, 7, {}},  // no blocks: a division by zero later
      {2, 1, 8, {8, 9}},  // fewer osds than k+m: an index out of range later
      {2, 1, 10, {10, 11, 10}},  // repeated osd
      {1, 1, 12, {12, 13}},
  };
  ASSERT_TRUE(map.SyncECGroupMapFromLists(ids, groups));
  EXPECT_EQ(map.GetSize(), 2u);
  EXPECT_EQ(map.GetECState(12, uint16_t{5}), ECState_Master);
  EXPECT_EQ(map.GetECState(7, nullptr), ECState_None);
  EXPECT_EQ(map.GetECState(8, nullptr), ECState_None);
  EXPECT_TRUE(log.Contains("Skipped invalid ec group. group_id=2"));
}

TEST_F(ECMapperTest, SyncUnequalListsKeepsTheMap) {
  ASSERT_TRUE(map.SyncECGroupMapFromLists({7}, {Group42()}));
  EXPECT_FALSE(map.SyncECGroupMapFromLists({7, 8}, {ECGroup{1, 1, 20, {20, 21}}}));
  EXPECT_EQ(map.GetECState(1, uint16_t{7}), ECState_Master);
  EXPECT_EQ(map.GetSize(), 1u);
}

TEST_F(ECMapperTest, SyncReportsNewLocalMasters) {
  ASSERT_TRUE(map.SyncECGroupMapFromLists({2}, {ECGroup{2, 1, 1, {1, 2, 3}}}));
  std::list<uint16_t> promoted;
  ASSERT_TRUE(map.SyncECGroupMapFromLists({2, 4}, {ECGroup{2, 1, 3, {1, 2, 3}}, ECGroup{1, 1, 5, {5, 6}}}, {3, 5},
                                          promoted));
  EXPECT_EQ(promoted, (std::list<uint16_t>{3}));
  ASSERT_TRUE(map.SyncECGroupMapFromLists(std::list<uint16_t>{}, std::list<ECGroup>{}));
  EXPECT_EQ(map.GetSize(), 0u);
}

TEST_F(ECMapperTest, SwitchoverKeepsTheMasterAMember) {
  ASSERT_TRUE(map.SyncECGroupMapFromLists({7}, {Group42()}));
  map.switchover(7, 99);
  EXPECT_EQ(map.GetECState(1, uint16_t{7}), ECState_Master);
  map.switchover(7, 4);
  EXPECT_EQ(map.GetECState(4, uint16_t{7}), ECState_Master);
}

}  // namespace
