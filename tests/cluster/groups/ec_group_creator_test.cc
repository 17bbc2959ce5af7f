#include "cluster/groups/ec_group_creator.h"

#include <gtest/gtest.h>

#include <functional>

#include "creator_fixture.h"
#include "support/log_capture.h"

namespace {

struct ECCase {
  const char* name;
  std::function<void(CreatorStores&)> setup;
  int k;
  int m;
  ZarnErr result;
  std::vector<ECGroup> groups;
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::vector<std::string> logs;  // lines the log holds
  std::vector<uint16_t> left;  // free osds afterwards
};

// `count` servers s1.. with one osd each (osd i on server i), one pool.
std::function<void(CreatorStores&)> OnePerServer(uint16_t count) {
  return [count](CreatorStores& s) {
    for (uint16_t i = 1; i <= count; i++) s.AddServers({{i, {i}}});
  };
}

TEST(ECGeneration, Table) {
  const ECCase cases[] = {
      {"4+2 over six servers",
       OnePerServer(6),
       4,
       2,
       ZarnErr_OK,
       {{4, 2, 1, {1, 2, 3, 4, 5, 6}}},
       {},
       {},
       {"EC group creation succeeded ecgroup_count:1", "EC group creation succeeded"},
       {}},
      {"five osds for 4+2",
       OnePerServer(5),
       4,
       2,
       ZarnErr_InternalError,
       {},
       {"No osds without an ec group found. ec groups have not been changed."},
       {},
       {"No osds without an ec group found. ec groups have not been changed."},
       {1, 2, 3, 4, 5}},
      {"2+1 over seven servers",
       OnePerServer(7),
       2,
       1,
       ZarnErr_InvalidArgument,
       {{2, 1, 1, {1, 2, 3}}, {2, 1, 4, {4, 5, 6}}},
       {"[WARNING] Odd number of osds detected. 1 osds left without an ec group.",
        "[WARNING] Storage osd has 1 unused, because no slave osd available."},
       {},
       {"Odd number of osds detected. 1 osds left without an ec group",
        "Oss osd unused, because no second osd available. left=1"},
       {7}},
      {"2+1 on one server: retried, kept as a warning",
       [](CreatorStores& s) {
         s.AddServers({{1, {1, 2, 3}}});
       },
       2,
       1,
       ZarnErr_InvalidArgument,
       {{2, 1, 1, {1, 2, 3}}},
       {},
       {},
       {"Clear ignore ids=1, and try again.", "Find slave_osd_id=2 pool_id=1", "EC group creation succeeded"},
       {}},
      {"2+1 with the third osd in another pool",
       [](CreatorStores& s) {
         s.AddServers({{1, {1}}, {2, {2}}, {3, {}}});
         s.AddOsd(3, 3, CreatorStores::kOtherPool);
       },
       2,
       1,
       ZarnErr_InvalidArgument,
       {},
       {},
       {"No enough osd for ec group found, need=3 find=2"},
       {"Clear ignore ids=1,2, and try again.", "Clear ignore ids=, and try again.", "No more retry, cur_retry=2",
        "No enough osd for ec group found, need=3 find=2"},
       {3}},
      {"sizes differ",
       [](CreatorStores& s) {
         OnePerServer(3)(s);
         s.link.sizes[2].total = 5;
       },
       2,
       1,
       ZarnErr_InvalidArgument,
       {{2, 1, 1, {1, 2, 3}}},
       {"[WARNING] Osd size differs. Automatic mode does not take this into account. It is recommended that all "
        "storage osds have the same size when using automatic mode."},
       {},
       {},
       {}},
      {"first osd in no pool",
       [](CreatorStores& s) {
         s.AddServers({{1, {}}, {2, {2}}, {3, {3}}});
         ASSERT_EQ(s.osd_map.MapOsd(1, 1, 0, nullptr).first, ZarnErr_OK);
         ASSERT_EQ(s.free_osds.MapOsd(1, 1, 0, nullptr).first, ZarnErr_OK);
       },
       2,
       1,
       ZarnErr_InternalError,
       {},
       {},
       {"Could not add ec group: Requested master osd is not a member of a pool."},
       {},
       {2, 3}},
      {"k of 0 is refused before any pick",
       OnePerServer(3),
       0,
       3,
       ZarnErr_InternalError,
       {},
       {},
       {"Invalid erasure code mode: k=0 m=3"},
       {},
       {1, 2, 3}},
      {"m of 0",
       OnePerServer(3),
       3,
       0,
       ZarnErr_InternalError,
       {},
       {},
       {"Invalid erasure code mode: k=3 m=0"},
       {},
       {1, 2, 3}},
  };
  for (const ECCase& c : cases) {
    CreatorStores s;
    c.setup(s);
    LogCapture log(LogDbg);
    ECGroupCreator creator;
    s.Wire(creator);
    std::list<uint16_t> ids;
    std::list<ECGroup> groups;
    std::list<uint16_t> used = {3};
    EXPECT_EQ(creator.GenerateECGroups(&ids, &groups, &used, c.k, c.m), c.result) << c.name;
    EXPECT_EQ(std::vector<ECGroup>(groups.begin(), groups.end()), c.groups) << c.name;
    std::list<uint16_t> want_ids;
    for (size_t i = 0; i < c.groups.size(); i++) want_ids.push_back(static_cast<uint16_t>(i + 4));
    EXPECT_EQ(ids, want_ids) << c.name;
    EXPECT_EQ(s.OutLines(), c.out) << c.name;
    EXPECT_EQ(s.ErrLines(), c.err) << c.name;
    for (const std::string& l : c.logs) EXPECT_TRUE(log.Contains(l)) << c.name << ": " << l;
    EXPECT_EQ(s.FreeOsds(), std::list<uint16_t>(c.left.begin(), c.left.end())) << c.name;
  }
}

TEST(ECGeneration, MastersSpreadOverHosts) {
  // Two groups of 2+1 over three servers: the second group's master is the
  // first of its members whose host has no master yet.
  CreatorStores s;
  s.AddServers({{1, {1, 4}}, {2, {2, 5}}, {3, {3, 6}}});
  ECGroupCreator creator;
  s.Wire(creator);
  std::list<uint16_t> ids;
  std::list<ECGroup> groups;
  EXPECT_EQ(creator.GenerateECGroups(&ids, &groups, nullptr, 2, 1), ZarnErr_OK);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups.front().master, 1);
  EXPECT_EQ(groups.back().osds, (std::vector<uint16_t>{4, 5, 6}));
  EXPECT_EQ(groups.back().master, 5);
}

TEST(ECCreation, WhatIsSentAndReported) {
  struct Case {
    const char* name;
    ZarnErr generated;
    bool force;
    bool dry_run;
    std::vector<TableLink::Answer> answers;
    bool ok;
    size_t sent;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  const Case cases[] = {
      {"clean",
       ZarnErr_OK,
       false,
       false,
       {},
       true,
       2,
       {"Erasure code group successfully set: groupID 5 -> OSD IDs 2; 1,2,3",
        "Erasure code group successfully set: groupID 6 -> OSD IDs 4; 4,5,6"},
       {}},
      {"warning without force", ZarnErr_InvalidArgument, false, false, {}, true, 0, {}, {}},
      {"warning with force",
       ZarnErr_InvalidArgument,
       true,
       false,
       {{true, ZarnErr_OK, 0}, {true, ZarnErr_OK, 0}},
       true,
       2,
       {"Erasure code group successfully set: groupID 5 -> OSD IDs 2; 1,2,3",
        "Erasure code group successfully set: groupID 6 -> OSD IDs 4; 4,5,6"},
       {}},
      {"dry run", ZarnErr_OK, true, true, {}, true, 0, {}, {}},
      {"refused with 7",
       ZarnErr_OK,
       false,
       false,
       {{true, ZarnErr_AlreadyExist, 0}},
       false,
       1,
       {},
       {"Failed to add erasure code group: masterOsdID 2; groupOsdIDs 1,2,3; Error: Erasure code group with ID 5 "
        "already exists."}},
      {"refused with 9",
       ZarnErr_OK,
       false,
       false,
       {{true, ZarnErr_OK, 0}, {true, ZarnErr_InUse, 0}},
       false,
       2,
       {"Erasure code group successfully set: groupID 5 -> OSD IDs 2; 1,2,3"},
       {"Failed to add erasure code group: masterOsdID 4; groupOsdIDs 4,5,6; Error: One of the targets is "
        "already "
        "mapped to a erasure code group."}},
      {"refused with 20",
       ZarnErr_OK,
       false,
       false,
       {{true, ZarnErr_InvalidArgument, 0}},
       false,
       1,
       {},
       {"Failed to add erasure code group: masterOsdID 2; groupOsdIDs 1,2,3; Error: Internal error."}},
  };
  for (const Case& c : cases) {
    CreatorStores s;
    s.AddMgr();
    s.link.answers = c.answers;
    LogCapture log(LogDbg);
    ECGroupCreator creator;
    s.Wire(creator);
    creator.force_create = c.force;
    creator.dry_run = c.dry_run;
    std::list<uint16_t> ids = {5, 6};
    std::list<ECGroup> groups = {{2, 1, 2, {1, 2, 3}}, {2, 1, 4, {4, 5, 6}}};
    EXPECT_EQ(creator.CreateECGroups(c.generated, &ids, &groups), c.ok) << c.name;
    ASSERT_EQ(s.link.sent.size(), c.sent) << c.name;
    auto g = groups.begin();
    auto id = ids.begin();
    for (const SetGroupCommand& cmd : s.link.sent) {
      EXPECT_EQ(cmd.kind, SetGroupCommand::Kind::EC);
      EXPECT_FALSE(cmd.allow_update) << c.name;
      EXPECT_EQ(cmd.group_id, *id++);
      EXPECT_EQ(cmd.k, g->k);
      EXPECT_EQ(cmd.m, g->m);
      EXPECT_EQ(cmd.master, g->master);
      EXPECT_EQ(cmd.osds, g->osds);
      ++g;
    }
    if (c.sent > 0) {
      EXPECT_TRUE(log.Contains("Create ec groups, ec_group_id=5, group=(mode=2+1 master_osd=2 group_osds=1,2,3)"))
          << c.name;
    }
    EXPECT_EQ(s.OutLines(), c.out) << c.name;
    EXPECT_EQ(s.ErrLines(), c.err) << c.name;
  }
}

}  // namespace
