#include "cluster/groups/pair_group_creator.h"

#include <gtest/gtest.h>

#include <functional>

#include "cluster/groups/ec_group_creator.h"
#include "common/string_tk.h"
#include "creator_fixture.h"
#include "support/log_capture.h"

namespace {

std::list<uint16_t> Range(uint32_t first, uint32_t last) {
  std::list<uint16_t> ids;
  for (uint32_t i = first; i <= last; i++) ids.push_back(static_cast<uint16_t>(i));
  return ids;
}

TEST(CreatorGenerateID, AllThreeCreatorsShareTheMapsRule) {
  std::list<uint16_t> all = Range(1, 65535);
  std::list<uint16_t> zero_and_all = Range(0, 65535);
  const struct {
    std::list<uint16_t> ids;
    uint16_t expected;
  } cases[] = {
      {{}, 1},         {{1, 2, 3}, 4},  {{1, 5}, 6},           {{3, 3}, 4}, {{65535}, 1},
      {{1, 65535}, 2}, {{0, 65535}, 1}, {{0, 1, 3, 65535}, 2}, {all, 0},    {zero_and_all, 0},
  };
  for (const auto& c : cases) {
    std::string name = StringTk::UInt16ListToStr(&c.ids).substr(0, 40);
    EXPECT_EQ(MirrorGroupCreator::GenerateID(&c.ids), c.expected) << name;
    EXPECT_EQ(StandbyGroupCreator::GenerateID(&c.ids), c.expected) << name;
    EXPECT_EQ(ECGroupCreator::GenerateID(&c.ids), c.expected) << name;
  }
}

TEST(CreatorGenerateUniqueID, SkipsUsedIdsAndMappedOsds) {
  StandbyGroupCreator c;
  OsdMapper map;
  for (uint16_t o : {1, 2, 3}) ASSERT_EQ(map.MapOsd(o, 5, 0, nullptr).first, ZarnErr_OK);
  std::list<uint16_t> none;
  EXPECT_EQ(c.GenerateUniqueID(&map, &none), 4);
  std::list<uint16_t> used = {4, 6};
  EXPECT_EQ(c.GenerateUniqueID(&map, &used), 5);
  OsdMapper to_node_zero;
  ASSERT_EQ(to_node_zero.MapOsd(1, 0, 0, nullptr).first, ZarnErr_OK);
  EXPECT_EQ(c.GenerateUniqueID(&to_node_zero, &none), 1);
  std::list<uint16_t> all = Range(1, 65534);
  EXPECT_EQ(c.GenerateUniqueID(&map, &all), 0) << "65535 is never handed out";
}

class PairCreatorTest : public ::testing::Test, public CreatorStores {};

TEST_F(PairCreatorTest, RemovingExistingGroupsStopsAtTheFirstOsdNotFree) {
  AddServers({{1, {1, 2, 3, 4, 5, 6}}});
  MirrorGroupCreator c;
  Wire(c);
  std::list<uint16_t> masters = {1, 9, 5};
  std::list<uint16_t> slaves = {2, 3, 6};
  EXPECT_FALSE(c.RmOsdsFromExistingGroups(&masters, &slaves));
  EXPECT_EQ(FreeOsds(), (std::list<uint16_t>{3, 4, 5, 6}));
  std::list<uint16_t> ok_m = {3}, ok_s = {4};
  EXPECT_TRUE(c.RmOsdsFromExistingGroups(&ok_m, &ok_s));
  EXPECT_EQ(FreeOsds(), (std::list<uint16_t>{5, 6}));

  ECGroupCreator ec;
  Wire(ec);
  std::list<ECGroup> none;
  EXPECT_TRUE(ec.RmOsdsFromExistingECGroups(&none));
  ECGroup g1{2, 1, 5, {5, 8, 6}};
  std::list<ECGroup> groups = {g1};
  EXPECT_FALSE(ec.RmOsdsFromExistingECGroups(&groups));
  EXPECT_EQ(FreeOsds(), (std::list<uint16_t>{6})) << "5 went, 8 stopped the walk before 6";
}

TEST_F(PairCreatorTest, SizeCheckComparesEachTotalWithTheLastOne) {
  const struct {
    const char* name;
    std::vector<int64_t> totals;  // osds 1, 2, 3 on servers 1, 2, 3
    ZarnErr failing;  // the answer of osd 2
    bool ok;
  } cases[] = {
      {"equal", {100, 100, 100}, ZarnErr_OK, true},
      {"last differs", {100, 100, 90}, ZarnErr_OK, false},
      {"a zero is not compared, the next one is", {0, 90, 100}, ZarnErr_OK, false},
      {"zero then equal", {0, 90, 90}, ZarnErr_OK, true},
      {"a failed query", {100, 100, 100}, ZarnErr_RpcSendFailed, false},
      {"an unknown osd", {100, 100, 100}, ZarnErr_UnknownOsd, false},
  };
  for (const auto& c : cases) {
    CreatorStores s;
    s.AddServers({{1, {1}}, {2, {2}}, {3, {3}}});
    for (uint16_t o = 1; o <= 3; o++) s.link.sizes[o].total = c.totals[o - 1];
    s.link.sizes[2].result = c.failing;
    LogCapture log(LogDbg);
    MirrorGroupCreator m;
    s.Wire(m);
    EXPECT_EQ(m.CheckSizeOfOsds(), c.ok) << c.name;
    EXPECT_FALSE(s.link.raw_seen) << c.name;
    std::vector<std::string> warn;
    if (!c.ok && c.failing == ZarnErr_OK)
      warn.push_back(
          "[WARNING] Osd size differs. Automatic mode does not take this into account. It is recommended that "
          "all "
          "storage osds have the same size when using automatic mode.");
    EXPECT_EQ(s.OutLines(), warn) << c.name;
    if (c.failing != ZarnErr_OK) {
      EXPECT_EQ(s.ErrLines(),
                std::vector<std::string>{"An error occurred when connecting to server: oss.s2.2 Error: " +
                                         ZarnErrToStr(c.failing)})
          << c.name;
      EXPECT_TRUE(log.Contains("An error occurred when connecting to server. node=oss.s2.2, err=" +
                               ZarnErrToStr(c.failing)))
          << c.name;
      EXPECT_EQ(s.link.queried, (std::vector<uint16_t>{1, 2})) << "the check stops at the failure";
    } else if (!c.ok) {
      EXPECT_TRUE(log.Contains("when the same size when useing automatic mode")) << c.name;
    }
    ECGroupCreator e;
    s.Wire(e);
    s.link.queried.clear();
    EXPECT_EQ(e.CheckSizeOfOsds(), c.ok) << c.name;
  }
  MirrorGroupCreator empty;
  Wire(empty);
  EXPECT_TRUE(empty.CheckSizeOfOsds()) << "no member node";
}

TEST_F(PairCreatorTest, FindNextOsdTakesTheLowestOsdOfTheFullestServer) {
  struct Case {
    const char* name;
    std::vector<uint32_t> avoid;
    uint16_t pool;
    uint16_t expected;
    bool c_fullest;  // server c gets a fourth osd
  };
  // Server a: nodes 1 and 4 (osds 5, 6 and 2); server b: node 2 (1, 3, 4);
  // server c: node 3 (7, 8, 9, 10, all in the other pool).
  const Case cases[] = {
      {"equal counts: the server met first", {}, 0, 2, false},
      {"the other pool's server counts without a pool", {}, 0, 7, true},
      {"... and not within the default pool", {}, PoolStore::DEFAULT_POOL_ID, 2, true},
      {"avoiding a's second node avoids the server", {4}, PoolStore::DEFAULT_POOL_ID, 1, false},
      {"an unknown avoided id avoids nothing", {99}, PoolStore::DEFAULT_POOL_ID, 2, false},
      {"the other pool", {}, kOtherPool, 7, false},
      {"nothing fits", {1, 2}, PoolStore::DEFAULT_POOL_ID, 0, false},
      {"a pool id that names no pool", {}, 42, 0, false},
  };
  for (const Case& c : cases) {
    CreatorStores s;
    s.AddNode(1, "a", "10.0.0.1");
    s.AddNode(2, "b", "10.0.0.2");
    s.AddNode(3, "c", "10.0.0.3");
    s.AddNode(4, "a", "10.0.0.1");
    for (uint16_t o : {5, 6}) s.AddOsd(o, 1);
    s.AddOsd(2, 4);
    for (uint16_t o : {1, 3, 4}) s.AddOsd(o, 2);
    for (uint16_t o : {7, 8, 9}) s.AddOsd(o, 3, kOtherPool);
    if (c.c_fullest) s.AddOsd(10, 3, kOtherPool);
    ECGroupCreator e;
    s.Wire(e);
    LogCapture log(LogDbg);
    size_t before = s.FreeOsds().size();
    EXPECT_EQ(e.FindNextOsd(c.avoid, c.pool), c.expected) << c.name;
    EXPECT_EQ(s.FreeOsds().size(), before - (c.expected != 0 ? 1 : 0)) << c.name;
    if (!c.avoid.empty()) {
      EXPECT_TRUE(log.Contains("ignore_id=" + std::to_string(c.avoid[0]))) << c.name;
    }
  }
}

TEST_F(PairCreatorTest, ChooseMasterBalancesHosts) {
  AddNode(1, "a", "10.0.0.1");
  AddNode(2, "b", "10.0.0.2");
  AddNode(3, "c", "10.0.0.2");  // another server behind b's address
  AddOsd(1, 1);
  AddOsd(2, 2);
  AddOsd(3, 3);
  MirrorGroupCreator m;
  Wire(m);
  std::map<uint32_t, uint64_t> by_node = {{1, 2}, {2, 1}};
  uint16_t first = 1, second = 2;
  m.ChooseMasterOsd(&by_node, &first, &second, false);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(by_node[2], 2u);
  EXPECT_EQ(by_node[1], 2u);
  m.ChooseMasterOsd(&by_node, &first, &second, false);
  EXPECT_EQ(first, 2) << "equal counts keep the order";
  EXPECT_EQ(by_node[2], 3u);

  uint32_t a = 0, b = 0;
  inet_pton(AF_INET, "10.0.0.1", &a);
  inet_pton(AF_INET, "10.0.0.2", &b);
  std::map<uint32_t, uint64_t> by_addr = {{b, 1}};
  first = 3, second = 1;
  StandbyGroupCreator s;
  Wire(s);
  s.ChooseMasterOsd(&by_addr, &first, &second);
  EXPECT_EQ(first, 1) << "osd 3's host is keyed by its address, which holds a master";
  EXPECT_EQ(by_addr[a], 1u);

  ECGroupCreator e;
  Wire(e);
  std::map<uint32_t, uint64_t> ec_counts = {{a, 1}};
  std::vector<uint16_t> osds = {1, 2, 3};
  uint16_t master = 1;
  e.ChooseMasterOsd(&ec_counts, osds, &master);
  EXPECT_EQ(master, 2);
  EXPECT_EQ(ec_counts[b], 1u);
  EXPECT_EQ(ec_counts.size(), 2u);
}

struct PairCase {
  const char* name;
  std::function<void(CreatorStores&)> setup;
  bool standby;
  ZarnErr result;
  std::vector<OsdGroup> groups;
  std::vector<std::string> out;
  std::vector<std::string> err;
  const char* log;  // a line the log holds, or null
};

TEST(PairGeneration, Table) {
  auto two_servers = [](CreatorStores& s) { s.AddServers({{1, {1, 2}}, {2, {3, 4}}}); };
  const std::string odd_mirror = "[WARNING] Odd number of osds detected. One osd left without a mirror group.";
  const PairCase cases[] = {
      {"two servers, one pool", two_servers, false, ZarnErr_OK, {{1, 3}, {4, 2}}, {}, {}, nullptr},
      {"standby twins the mirror", two_servers, true, ZarnErr_OK, {{1, 3}, {4, 2}}, {}, {}, nullptr},
      {"one left over",
       [](CreatorStores& s) {
         s.AddServers({{1, {1, 2}}, {2, {3}}});
       },
       false,
       ZarnErr_InvalidArgument,
       {{1, 3}},
       {odd_mirror, "[WARNING] Storage osd with osdNumID 2 unused, because no second osd available."},
       {},
       "Oss osd unused, because no second osd available. osd_num_id=2"},
      {"one osd alone",
       [](CreatorStores& s) {
         s.AddServers({{1, {1}}});
       },
       true,
       ZarnErr_InvalidArgument,
       {},
       {"[WARNING] Odd number of osds detected. One osd left without a standby group.",
        "[WARNING] Storage osd with osdNumID 1 unused, because no second osd available."},
       {},
       "Oss osd unused, because no second osd available. osd_id=1"},
      {"mirror pair on one server",
       [](CreatorStores& s) {
         s.AddServers({{1, {1, 2}}});
       },
       false,
       ZarnErr_InvalidArgument,
       {{1, 2}},
       {"[WARNING] 1 and 2, but both osds are located on the same server."},
       {},
       "Created new mirror group using osds, but both osds are located on the same server. master_osd=1, "
       "slave_osd=2"},
      {"standby pair on one server",
       [](CreatorStores& s) {
         s.AddServers({{1, {1, 2}}});
       },
       true,
       ZarnErr_InvalidArgument,
       {{1, 2}},
       {"[WARNING] Created new standby group using osds 1 and 2, but both osds are located on the same server."},
       {},
       nullptr},
      {"no free osd",
       [](CreatorStores& s) {
         s.AddServers({{1, {}}});
       },
       false,
       ZarnErr_InternalError,
       {},
       {"No osds without a mirror group found. Mirror groups have not been changed."},
       {},
       "No osds without a mirror group found. Mirror groups have not been changed"},
      {"sizes differ",
       [](CreatorStores& s) {
         s.AddServers({{1, {1, 2}}, {2, {3, 4}}});
         s.link.sizes[4].total = 999;
       },
       false,
       ZarnErr_InvalidArgument,
       {{1, 3}, {4, 2}},
       {"[WARNING] Osd size differs. Automatic mode does not take this into account. It is recommended that all "
        "storage osds have the same size when using automatic mode."},
       {},
       nullptr},
      {"standby does not check sizes",
       [](CreatorStores& s) {
         s.AddServers({{1, {1, 2}}, {2, {3, 4}}});
         s.link.sizes[4].total = 999;
       },
       true,
       ZarnErr_OK,
       {{1, 3}, {4, 2}},
       {},
       {},
       nullptr},
      {"master in no pool",
       [](CreatorStores& s) {
         s.AddServers({{1, {}}, {2, {3}}});
         ASSERT_EQ(s.osd_map.MapOsd(1, 1, 0, nullptr).first, ZarnErr_OK);
         ASSERT_EQ(s.free_osds.MapOsd(1, 1, 0, nullptr).first, ZarnErr_OK);
       },
       true,
       ZarnErr_InternalError,
       {},
       {},
       {"Could not add standby group: Requested master osd is not a member of a pool."},
       nullptr},
      {"the slave stays in its master's pool",
       [](CreatorStores& s) {
         s.AddServers({{1, {1}}, {2, {}}, {3, {4}}, {4, {}}});
         s.AddOsd(3, 2, CreatorStores::kOtherPool);
         s.AddOsd(6, 4, CreatorStores::kOtherPool);
       },
       false,
       ZarnErr_OK,
       {{1, 4}, {3, 6}},
       {},
       {},
       nullptr},
  };
  for (const PairCase& c : cases) {
    CreatorStores s;
    c.setup(s);
    LogCapture log(LogDbg);
    MirrorGroupCreator mirror;
    StandbyGroupCreator standby;
    PairGroupCreator& creator = c.standby ? static_cast<PairGroupCreator&>(standby) : mirror;
    s.Wire(creator);
    std::list<uint16_t> ids;
    std::list<OsdGroup> groups;
    std::list<uint16_t> used = {1};
    EXPECT_EQ(creator.GenerateGroups(&ids, &groups, &used), c.result) << c.name;
    EXPECT_EQ(std::vector<OsdGroup>(groups.begin(), groups.end()), c.groups) << c.name;
    std::list<uint16_t> want_ids;
    for (size_t i = 0; i < c.groups.size(); i++) want_ids.push_back(static_cast<uint16_t>(i + 2));
    EXPECT_EQ(ids, want_ids) << c.name;
    EXPECT_EQ(s.OutLines(), c.out) << c.name;
    EXPECT_EQ(s.ErrLines(), c.err) << c.name;
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << c.name;
    }
    EXPECT_TRUE(s.link.sent.empty()) << "generation sends nothing";
  }
}

TEST(PairGeneration, UniqueIdsAndTheRootMetadataServer) {
  CreatorStores s;
  s.AddServers({{1, {1, 2}}, {2, {3, 4}}});
  StandbyGroupCreator standby;
  s.Wire(standby);
  standby.unique_ids = true;
  std::list<uint16_t> ids, used;
  std::list<OsdGroup> groups;
  EXPECT_EQ(standby.GenerateStandbys(&ids, &groups, &used), ZarnErr_OK);
  EXPECT_EQ(ids, (std::list<uint16_t>{5, 6})) << "osd ids 1 to 4 are taken";

  // Node type 1: osd ids stand for metadata servers; the root is a master.
  CreatorStores m;
  m.AddMgr();
  m.AddServers({{1, {1, 2}}, {2, {3, 4}}});
  ASSERT_TRUE(m.metas.SetRootNodeID(3, true, false));
  MirrorGroupCreator mirror;
  m.Wire(mirror);
  mirror.node_type = NODETYPE_Mds;
  mirror.meta_nodes = &m.metas;
  ids.clear();
  groups.clear();
  EXPECT_EQ(mirror.GenerateGroups(&ids, &groups, &used), ZarnErr_OK);
  EXPECT_EQ(std::vector<OsdGroup>(groups.begin(), groups.end()), (std::vector<OsdGroup>{{3, 1}, {2, 4}}))
      << "every pair turned round once the root was seen as a slave";
  EXPECT_TRUE(mirror.CreateGroups(ZarnErr_OK, &ids, &groups));
  ASSERT_EQ(m.link.sent.size(), 2u);
  EXPECT_EQ(m.link.sent[0].master, 3);
  EXPECT_EQ(m.link.sent[0].node_type, 1u);
  EXPECT_EQ(m.link.sent[1].master, 2);
  std::list<uint16_t> one_id = {9};
  std::list<OsdGroup> root_slave = {{1, 3}};
  m.link.sent.clear();
  EXPECT_TRUE(mirror.CreateGroups(ZarnErr_OK, &one_id, &root_slave));
  EXPECT_EQ(m.link.sent.at(0).master, 3) << "the root is always sent as master";
}

TEST(PairCreation, WhatIsSentAndReported) {
  struct Case {
    const char* name;
    bool standby;
    ZarnErr generated;
    bool force;
    bool dry_run;
    std::vector<TableLink::Answer> answers;
    bool mgr;
    bool ok;
    size_t sent;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  const std::string internal = "Internal error (Please check metadata server log).";
  const Case cases[] = {
      {"clean",
       false,
       ZarnErr_OK,
       false,
       false,
       {},
       true,
       true,
       2,
       {"Mirror mirror group successfully set: groupID 5 -> osd IDs 1, 3",
        "Mirror mirror group successfully set: groupID 6 -> osd IDs 4, 2"},
       {}},
      {"internal error: nothing sent", false, ZarnErr_InternalError, true, false, {}, true, true, 0, {}, {}},
      {"warning without force: nothing sent",
       false,
       ZarnErr_InvalidArgument,
       false,
       false,
       {},
       true,
       true,
       0,
       {},
       {}},
      {"warning with force",
       true,
       ZarnErr_InvalidArgument,
       true,
       false,
       {},
       true,
       true,
       2,
       {"Set standby group succeefully. group_id: 5 -> osd ids 1, 3",
        "Set standby group succeefully. group_id: 6 -> osd ids 4, 2"},
       {}},
      {"dry run", false, ZarnErr_OK, false, true, {}, true, true, 0, {}, {}},
      {"refused with 7 stops the walk",
       false,
       ZarnErr_OK,
       false,
       false,
       {{true, ZarnErr_AlreadyExist, 0}},
       true,
       false,
       1,
       {},
       {"Failed to add mirror group: masterOsdID 1; slaveOsdID 3; Error: Mirror mirror group with ID 5 already "
        "exists."}},
      {"standby refused with 9",
       true,
       ZarnErr_OK,
       false,
       false,
       {{true, ZarnErr_OK, 0}, {true, ZarnErr_InUse, 0}},
       true,
       false,
       2,
       {"Set standby group succeefully. group_id: 5 -> osd ids 1, 3"},
       {"Failed to add standby group: master_osd_id 4; slave_osd_id 2; err: One of the osds is already mapped to "
        "a "
        "standby group."}},
      {"unknown osd by name",
       false,
       ZarnErr_OK,
       false,
       false,
       {{true, ZarnErr_UnknownOsd, 0}},
       true,
       false,
       1,
       {},
       {"Failed to add mirror group: masterOsdID 1; slaveOsdID 3; Error: " + ZarnErrToStr(ZarnErr_UnknownOsd)}},
      {"exchange failed",
       false,
       ZarnErr_OK,
       false,
       false,
       {{false, ZarnErr_OK, 0}},
       true,
       false,
       1,
       {},
       {"Failed to add mirror group: masterOsdID 1; slaveOsdID 3; Error: " + internal}},
      {"no mgr",
       false,
       ZarnErr_OK,
       false,
       false,
       {},
       false,
       false,
       0,
       {},
       {"Failed to add mirror group: masterOsdID 1; slaveOsdID 3; Error: " + internal}},
  };
  for (const Case& c : cases) {
    CreatorStores s;
    if (c.mgr) s.AddMgr();
    s.link.answers = c.answers;
    LogCapture log(LogDbg);
    MirrorGroupCreator mirror;
    StandbyGroupCreator standby;
    PairGroupCreator& creator = c.standby ? static_cast<PairGroupCreator&>(standby) : mirror;
    s.Wire(creator);
    creator.force_create = c.force;
    creator.dry_run = c.dry_run;
    std::list<uint16_t> ids = {5, 6};
    std::list<OsdGroup> groups = {{1, 3}, {4, 2}};
    EXPECT_EQ(creator.CreateGroups(c.generated, &ids, &groups), c.ok) << c.name;
    ASSERT_EQ(s.link.sent.size(), c.sent) << c.name;
    for (const SetGroupCommand& cmd : s.link.sent) {
      EXPECT_EQ(cmd.kind, c.standby ? SetGroupCommand::Kind::Standby : SetGroupCommand::Kind::Mirror) << c.name;
      EXPECT_TRUE(cmd.allow_update) << c.name;
    }
    for (uint32_t id : s.link.mgr_ids) EXPECT_EQ(id, 77u);
    EXPECT_EQ(s.OutLines(), c.out) << c.name;
    EXPECT_EQ(s.ErrLines(), c.err) << c.name;
    if (!c.mgr) {
      EXPECT_TRUE(log.Contains("Failed to reference master mgr")) << c.name;
    }
  }
}

TEST(PairCreation, GroupIdZeroIsReportedWithTheAnsweredId) {
  CreatorStores s;
  s.AddMgr();
  s.link.answers = {{true, ZarnErr_OK, 41}, {false, ZarnErr_OK, 0}, {true, ZarnErr_OK, 42}};
  MirrorGroupCreator m;
  s.Wire(m);
  uint16_t new_id = 3;
  EXPECT_EQ(m.AddGroupComm(1, 2, 0, new_id), ZarnErr_OK);
  EXPECT_EQ(new_id, 41);
  EXPECT_EQ(m.AddGroupComm(1, 2, 0, new_id), ZarnErr_RpcSendFailed);
  EXPECT_EQ(new_id, 41) << "untouched by a failed exchange";
  EXPECT_EQ(m.AddGroup(1, 2, 0), 0);
  EXPECT_EQ(s.OutLines().back(), "Mirror mirror group successfully set: groupID 42 -> osd IDs 1, 2");
}

}  // namespace
