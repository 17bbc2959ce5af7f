// The lookups by osd live once in OsdGroupTable; the mirror and the standby
// maps answer them under their own names. One table of cases over the same
// groups, asked through every name of both maps, shows each name reaches the
// right lookup.
#include "cluster/maps/osd_group_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/standby_mapper.h"

namespace {

// Group 3 = (10 master, 20 other), group 5 = (20, 30): 20 sits in both, and the
// smaller id answers for it.
const std::list<uint16_t> kIds = {3, 5}, kMasters = {10, 20}, kOthers = {20, 30};

struct Case {
  uint16_t osd;
  uint16_t group_id;
  uint16_t peer;
  bool is_master;
  GroupRole role;
};
const Case kCases[] = {
    {10, 3, 20, true, GroupRole_Master},
    {20, 3, 10, false, GroupRole_Slave},
    {30, 5, 20, false, GroupRole_Slave},
    {99, 0, 0, false, GroupRole_None},
};

using Lookup = std::function<uint16_t(uint16_t osd, bool* is_master)>;
using RoleLookup = std::function<GroupRole(uint16_t osd)>;
template <typename F>
using Named = std::vector<std::pair<const char*, F>>;

// Every name one map gives the lookups by osd.
struct Names {
  Named<Lookup> group_ids, peers;
  Named<RoleLookup> roles;
};

void ExpectAll(const Names& names) {
  for (const auto& c : kCases) {
    for (const auto& [name, f] : names.group_ids) {
      bool is_master = !c.is_master;
      EXPECT_EQ(f(c.osd, &is_master), c.group_id) << name << " " << c.osd;
      EXPECT_EQ(is_master, c.is_master) << name << " " << c.osd;
    }
    for (const auto& [name, f] : names.peers) {
      bool is_master = !c.is_master;
      EXPECT_EQ(f(c.osd, &is_master), c.peer) << name << " " << c.osd;
      EXPECT_EQ(is_master, c.is_master) << name << " " << c.osd;
    }
    for (const auto& [name, f] : names.roles) EXPECT_EQ(f(c.osd), c.role) << name << " " << c.osd;
  }
}

// Both maps holding the same groups.
class OsdGroupTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::list<uint16_t> promoted;
    ASSERT_TRUE(mirror.SyncGroupsFromLists(kIds, kMasters, kOthers, 0, nullptr, promoted));
    ASSERT_TRUE(standby.SyncGroupsFromLists(kIds, kMasters, kOthers));
  }
  MirrorMapper mirror;
  StandbyMapper standby{nullptr};
};

TEST_F(OsdGroupTableTest, LookupsByOsdAnswerAlikeThroughBothMaps) {
  // peer_state with a peer pointer: the peer only when the osd has a role.
  auto mirror_role_and_peer = [&](uint16_t osd) {
    uint16_t peer = 77;
    GroupRole role = mirror.peer_state(osd, &peer);
    bool is_master = false;
    EXPECT_EQ(peer, role == GroupRole_None ? 77 : mirror.peer_osd_id(osd, &is_master)) << osd;
    return role;
  };
  ExpectAll({
      {{"group_id", [&](uint16_t o, bool* m) { return mirror.group_id(o, m); }},
       {"GetGroupIDUnlocked", [&](uint16_t o, bool* m) { return mirror.GetGroupIDUnlocked(o, m); }}},
      {{"peer_osd_id", [&](uint16_t o, bool* m) { return mirror.peer_osd_id(o, m); }},
       {"GetPeerOsdUnlocked", [&](uint16_t o, bool* m) { return mirror.GetPeerOsdUnlocked(o, m); }}},
      {{"peer_state", [&](uint16_t o) { return mirror.peer_state(o); }},
       {"peer_state with peer", mirror_role_and_peer}},
  });
  ExpectAll({
      {{"standby_id", [&](uint16_t o, bool* m) { return standby.standby_id(o, m); }},
       {"GetStandbyIDUnlocked", [&](uint16_t o, bool* m) { return standby.GetStandbyIDUnlocked(o, m); }},
       {"standby group_id", [&](uint16_t o, bool* m) { return standby.group_id(o, m); }},
       {"standby GetGroupIDUnlocked", [&](uint16_t o, bool* m) { return standby.GetGroupIDUnlocked(o, m); }}},
      {{"standby_osd_id", [&](uint16_t o, bool* m) { return standby.standby_osd_id(o, m); }}},
      {{"standby_state", [&](uint16_t o) { return standby.standby_state(o); }}},
  });
  for (const auto& c : kCases) {
    EXPECT_EQ(mirror.group_id(c.osd), c.group_id) << c.osd;
    EXPECT_EQ(standby.standby_id(c.osd), c.group_id) << c.osd;
  }
}

TEST_F(OsdGroupTableTest, RoleInOneGroupThroughBothMaps) {
  const struct {
    uint16_t osd;
    uint16_t group_id;
    GroupRole role;
  } cases[] = {
      {20, 3, GroupRole_Slave}, {20, 5, GroupRole_Master}, {30, 3, GroupRole_None},
      {10, 9, GroupRole_None},  {0, 3, GroupRole_None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mirror.peer_state(c.osd, c.group_id), c.role) << c.osd << " in " << c.group_id;
    EXPECT_EQ(standby.standby_state(c.osd, c.group_id), c.role) << c.osd << " in " << c.group_id;
  }
}

}  // namespace
