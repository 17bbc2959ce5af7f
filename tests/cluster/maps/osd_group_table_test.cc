// The lookups by osd live once in OsdGroupTable; the mirror and the standby
// maps answer them under their own names. One table of cases over the same
// groups, asked through both, shows each name reaches the right lookup.
#include "cluster/maps/osd_group_table.h"

#include <gtest/gtest.h>

#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/standby_mapper.h"

namespace {

struct Answers {
  uint16_t group_id;
  uint16_t peer;
  bool is_master;
  GroupRole role;
};

struct Case {
  uint16_t osd;
  Answers expected;
};

// Group 3 = (10 master, 20 other), group 5 = (20, 30): 20 sits in both, and the
// smaller id answers for it.
const std::list<uint16_t> kIds = {3, 5}, kMasters = {10, 20}, kOthers = {20, 30};

const Case kCases[] = {
    {10, {3, 20, true, GroupRole_Master}},
    {20, {3, 10, false, GroupRole_Slave}},
    {30, {5, 20, false, GroupRole_Slave}},
    {99, {0, 0, false, GroupRole_None}},
};

Answers AskMirror(const MirrorMapper& map, uint16_t osd) {
  Answers a{};
  bool is_master = true;
  a.peer = map.peer_osd_id(osd, &is_master);
  a.is_master = is_master;
  a.role = map.peer_state(osd);
  a.group_id = map.group_id(osd);
  // The other forms must agree with the ones above.
  bool again = !is_master;
  EXPECT_EQ(map.group_id(osd, &again), a.group_id) << osd;
  EXPECT_EQ(again, is_master) << osd;
  EXPECT_EQ(map.GetGroupIDUnlocked(osd, nullptr), a.group_id) << osd;
  EXPECT_EQ(map.GetPeerOsdUnlocked(osd, nullptr), a.peer) << osd;
  uint16_t peer = 77;
  EXPECT_EQ(map.peer_state(osd, &peer), a.role) << osd;
  EXPECT_EQ(peer, a.role == GroupRole_None ? 77 : a.peer) << osd;
  return a;
}

Answers AskStandby(const StandbyMapper& map, uint16_t osd) {
  Answers a{};
  bool is_master = true;
  a.peer = map.standby_osd_id(osd, &is_master);
  a.is_master = is_master;
  a.role = map.standby_state(osd);
  a.group_id = map.standby_id(osd);
  bool again = !is_master;
  EXPECT_EQ(map.standby_id(osd, &again), a.group_id) << osd;
  EXPECT_EQ(again, is_master) << osd;
  again = !is_master;
  EXPECT_EQ(map.group_id(osd, &again), a.group_id) << osd;
  EXPECT_EQ(again, is_master) << osd;
  EXPECT_EQ(map.GetStandbyIDUnlocked(osd, nullptr), a.group_id) << osd;
  EXPECT_EQ(map.GetGroupIDUnlocked(osd, nullptr), a.group_id) << osd;
  return a;
}

void ExpectAnswers(const Answers& got, const Answers& want, const char* map, uint16_t osd) {
  EXPECT_EQ(got.group_id, want.group_id) << map << " osd " << osd;
  EXPECT_EQ(got.peer, want.peer) << map << " osd " << osd;
  EXPECT_EQ(got.is_master, want.is_master) << map << " osd " << osd;
  EXPECT_EQ(got.role, want.role) << map << " osd " << osd;
}

TEST(OsdGroupTable, LookupsByOsdAnswerAlikeThroughBothMaps) {
  MirrorMapper mirror;
  StandbyMapper standby(nullptr);
  std::list<uint16_t> promoted;
  ASSERT_TRUE(mirror.SyncGroupsFromLists(kIds, kMasters, kOthers, 0, nullptr, promoted));
  ASSERT_TRUE(standby.SyncGroupsFromLists(kIds, kMasters, kOthers));
  for (const auto& c : kCases) {
    ExpectAnswers(AskMirror(mirror, c.osd), c.expected, "mirror", c.osd);
    ExpectAnswers(AskStandby(standby, c.osd), c.expected, "standby", c.osd);
  }
}

TEST(OsdGroupTable, RoleInOneGroupThroughBothMaps) {
  MirrorMapper mirror;
  StandbyMapper standby(nullptr);
  std::list<uint16_t> promoted;
  ASSERT_TRUE(mirror.SyncGroupsFromLists(kIds, kMasters, kOthers, 0, nullptr, promoted));
  ASSERT_TRUE(standby.SyncGroupsFromLists(kIds, kMasters, kOthers));
  const struct {
    uint16_t osd;
    uint16_t group_id;
    GroupRole role;
  } cases[] = {
      {20, 3, GroupRole_Slave},  {20, 5, GroupRole_Master}, {30, 3, GroupRole_None},
      {10, 9, GroupRole_None},   {0, 3, GroupRole_None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mirror.peer_state(c.osd, c.group_id), c.role) << c.osd << " in " << c.group_id;
    EXPECT_EQ(standby.standby_state(c.osd, c.group_id), c.role) << c.osd << " in " << c.group_id;
  }
}

}  // namespace
