#include "cluster/maps/mirror_mapper.h"

#include <gtest/gtest.h>

#include "cluster/maps/map_fixture.h"
#include "support/log_capture.h"

namespace {

constexpr uint32_t kNoNode = 0;

class MirrorMapperTest : public ::testing::Test {
 protected:
  MappedOsds osds;
  MirrorMapper map{&osds.osd_map, {}};
};

// Group 5 = (a, b) already mapped; then one MapGroup with overwrite.
TEST_F(MirrorMapperTest, MapGroupOverwriteTable) {
  const uint16_t a = 1, b = 2, c = 3;
  struct Case {
    const char* name;
    uint16_t master, slave;
    bool overwrite;
    ZarnErr expected;
    OsdGroup after;
  };
  const Case cases[] = {
      {"new slave", a, c, true, ZarnErr_OK, {a, c}},
      {"new master with the same slave", c, b, true, ZarnErr_InUse, {a, b}},
      {"swap", b, a, true, ZarnErr_OK, {b, a}},
      {"same pair again", a, b, true, ZarnErr_OK, {a, b}},
      {"no overwrite", a, c, false, ZarnErr_AlreadyExist, {a, b}},
      {"no overwrite, master equals slave", a, a, false, ZarnErr_AlreadyExist, {a, b}},
      {"overwrite, master equals slave", a, a, true, ZarnErr_InvalidArgument, {a, b}},
      {"unknown master", 99, b, true, ZarnErr_UnknownOsd, {a, b}},
      {"unknown slave", a, 99, true, ZarnErr_UnknownOsd, {a, b}},
  };
  for (const auto& t : cases) {
    MirrorMapper m(&osds.osd_map, {});
    uint16_t id = 0;
    ASSERT_EQ(m.MapGroup(5, a, b, kNoNode, false, &id), ZarnErr_OK);
    uint16_t out = 0;
    EXPECT_EQ(m.MapGroup(5, t.master, t.slave, kNoNode, t.overwrite, &out), t.expected) << t.name;
    EXPECT_EQ(m.group(5), t.after) << t.name;
    EXPECT_EQ(m.GetSize(), 1u) << t.name;
    if (t.expected == ZarnErr_OK) {
      EXPECT_EQ(out, 5) << t.name;
    }
  }
}

TEST_F(MirrorMapperTest, MapGroupMemberOfAnotherGroupIsInUse) {
  ASSERT_EQ(map.MapGroup(3, 1, 2, kNoNode, false, nullptr), ZarnErr_OK);
  // Master is the slave of group 3; slave is the master of group 3.
  EXPECT_EQ(map.MapGroup(4, 2, 5, kNoNode, false, nullptr), ZarnErr_InUse);
  EXPECT_EQ(map.MapGroup(4, 5, 1, kNoNode, false, nullptr), ZarnErr_InUse);
  EXPECT_EQ(map.MapGroup(0, 5, 1, kNoNode, false, nullptr), ZarnErr_InUse);
  EXPECT_EQ(map.GetSize(), 1u);
}

TEST_F(MirrorMapperTest, MapGroupWithIdZeroTakesTheNextId) {
  uint16_t id = 0;
  ASSERT_EQ(map.MapGroup(0, 10, 11, kNoNode, false, &id), ZarnErr_OK);
  EXPECT_EQ(id, 1);
  ASSERT_EQ(map.MapGroup(2, 12, 13, kNoNode, false, nullptr), ZarnErr_OK);
  ASSERT_EQ(map.MapGroup(7, 14, 15, kNoNode, false, nullptr), ZarnErr_OK);
  ASSERT_EQ(map.MapGroup(0, 16, 17, kNoNode, false, &id), ZarnErr_OK);
  EXPECT_EQ(id, 8);
}

// Every id taken: a group mapped with id 0 is refused, never stored under 0.
TEST_F(MirrorMapperTest, NoFreeIdIsRefused) {
  std::list<uint16_t> ids, masters, slaves, promoted;
  for (uint32_t g = 1; g <= 65535; g++) {
    ids.push_back(static_cast<uint16_t>(g));
    masters.push_back(static_cast<uint16_t>(1000 + g % 30000));
    slaves.push_back(static_cast<uint16_t>(31000 + g % 30000));
  }
  ASSERT_TRUE(map.SyncGroupsFromLists(ids, masters, slaves, kNoNode, nullptr, promoted));
  ASSERT_EQ(map.GenerateID(), 0);
  uint16_t out = 77;
  EXPECT_EQ(map.MapGroup(0, 20, 21, kNoNode, false, &out), ZarnErr_NoSpaceLeft);
  EXPECT_EQ(out, 77);
  EXPECT_EQ(map.group(0), OsdGroup{});
  EXPECT_EQ(map.peer_state(20), GroupRole_None);
}

TEST_F(MirrorMapperTest, GenerateIdAfterWrap) {
  std::list<uint16_t> ids = {1, 2, 3, 4, 65535}, masters = {1, 3, 5, 7, 9}, slaves = {2, 4, 6, 8, 10}, promoted;
  ASSERT_TRUE(map.SyncGroupsFromLists(ids, masters, slaves, kNoNode, nullptr, promoted));
  EXPECT_EQ(map.GenerateID(), 5);
}

TEST_F(MirrorMapperTest, Lookups) {
  std::list<uint16_t> ids = {3, 5}, masters = {10, 20}, slaves = {20, 30}, promoted;
  ASSERT_TRUE(map.SyncGroupsFromLists(ids, masters, slaves, kNoNode, nullptr, promoted));
  bool is_master = true;
  // 20 is the slave of 3 and the master of 5: the smaller id answers.
  EXPECT_EQ(map.peer_osd_id(20, &is_master), 10);
  EXPECT_FALSE(is_master);
  EXPECT_EQ(map.peer_state(20), GroupRole_Slave);
  EXPECT_EQ(map.peer_state(20, uint16_t{5}), GroupRole_Master);
  EXPECT_EQ(map.peer_state(20, uint16_t{9}), GroupRole_None);
  EXPECT_EQ(map.group_id(30), 5);
  uint16_t peer = 0;
  EXPECT_EQ(map.peer_state(10, &peer), GroupRole_Master);
  EXPECT_EQ(peer, 20);
  // An osd in no group.
  is_master = true;
  EXPECT_EQ(map.peer_osd_id(99, &is_master), 0);
  EXPECT_FALSE(is_master);
  EXPECT_EQ(map.peer_state(99), GroupRole_None);
  EXPECT_EQ(map.group_id(99), 0);
  EXPECT_EQ(map.group(42), OsdGroup{});
}

TEST_F(MirrorMapperTest, SyncReportsPromotedLocalOsds) {
  std::list<uint16_t> promoted;
  ASSERT_TRUE(map.SyncGroupsFromLists({2}, {OsdGroup{3, 4}}, kNoNode, nullptr, promoted));
  std::list<uint16_t> local = {4, 8};
  // Local 4 was the slave of group 2 and is its master now; group 6 is new.
  ASSERT_TRUE(map.SyncGroupsFromLists({2, 6}, {OsdGroup{4, 3}, OsdGroup{8, 9}}, kNoNode, &local, promoted));
  EXPECT_EQ(promoted, (std::list<uint16_t>{4}));
  EXPECT_EQ(map.group(2), (OsdGroup{4, 3}));
}

TEST_F(MirrorMapperTest, SyncRepeatedIdKeepsLastAndEmptyEmpties) {
  std::list<uint16_t> promoted;
  ASSERT_TRUE(map.SyncGroupsFromLists({2, 2}, {OsdGroup{3, 4}, OsdGroup{5, 6}}, kNoNode, nullptr, promoted));
  EXPECT_EQ(map.group(2), (OsdGroup{5, 6}));
  EXPECT_EQ(map.GetSize(), 1u);
  ASSERT_TRUE(map.SyncGroupsFromLists(std::list<uint16_t>{}, std::list<OsdGroup>{}, kNoNode, nullptr, promoted));
  EXPECT_EQ(map.GetSize(), 0u);
}

TEST_F(MirrorMapperTest, UnequalListsAreRefusedAsAWhole) {
  LogCapture log(LogErr);
  std::list<uint16_t> promoted;
  ASSERT_TRUE(map.SyncGroupsFromLists({1}, {OsdGroup{3, 4}}, kNoNode, nullptr, promoted));
  std::list<uint16_t> ids = {1, 2, 3}, masters = {5, 7, 9}, slaves = {6, 8};
  EXPECT_FALSE(map.SyncGroupsFromLists(ids, masters, slaves, kNoNode, nullptr, promoted));
  EXPECT_FALSE(map.SyncGroupsFromLists({1, 2}, {OsdGroup{5, 6}}, kNoNode, nullptr, promoted));
  EXPECT_EQ(map.group(1), (OsdGroup{3, 4}));
  EXPECT_EQ(map.GetSize(), 1u);
  EXPECT_TRUE(log.Contains("unequal length"));
}

TEST_F(MirrorMapperTest, LocalGroupIdFollowsSyncMapAndUnmap) {
  std::list<uint16_t> promoted;
  // The metadata map's members are node ids.
  ASSERT_TRUE(map.SyncGroupsFromLists({4, 6}, {OsdGroup{7, 8}, OsdGroup{9, 7}}, 7, nullptr, promoted));
  EXPECT_EQ(map.GetLocalGroupID(), 6);
  ASSERT_TRUE(map.SyncGroupsFromLists({4}, {OsdGroup{1, 2}}, 7, nullptr, promoted));
  EXPECT_EQ(map.GetLocalGroupID(), 6);  // a 0 candidate keeps the old value
  EXPECT_FALSE(map.UnmapGroup(6, 7));
  EXPECT_TRUE(map.UnmapGroup(4, 1));
  EXPECT_FALSE(map.UnmapGroup(4, 1));
  ASSERT_EQ(map.MapGroup(9, 30, 31, 31, false, nullptr), ZarnErr_OK);
  EXPECT_EQ(map.GetLocalGroupID(), 9);
  EXPECT_TRUE(map.UnmapGroup(9, 31));
  EXPECT_EQ(map.GetLocalGroupID(), 0);
}

}  // namespace
