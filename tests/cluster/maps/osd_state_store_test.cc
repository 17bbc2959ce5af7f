#include "cluster/maps/osd_state_store.h"

#include <gtest/gtest.h>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "support/log_capture.h"

namespace {

using R = OsdReachState;
using C = OsdConsistencyState;

CombinedOsdState StateOf(const OsdStateStore& store, uint16_t osd) {
  CombinedOsdState s(static_cast<R>(9), static_cast<C>(9));
  store.GetState(osd, s);
  return s;
}

std::string Str(const OsdStateStore& store, uint16_t osd) {
  return OsdStateStore::StateToStr(StateOf(store, osd));
}

TEST(OsdStateStore, Names) {
  EXPECT_STREQ(OsdStateStore::StateToStr(OsdConsistencyState_FullResync), "dirty");
  EXPECT_STREQ(OsdStateStore::StateToStr(static_cast<R>(4)), "err");
  EXPECT_STREQ(OsdStateStore::StateToStr(static_cast<C>(7)), "err");
  EXPECT_EQ(OsdStateStore::StateToStr(CombinedOsdState(OsdReachState_Pend, OsdConsistencyState_Warning)),
            "pend/warning");
}

TEST(OsdStateStore, IsStateUpClean) {
  LogCapture log(LogDbg);
  OsdStateStore store(2);
  ASSERT_TRUE(store.SyncStatesFromLists({1, 2, 3, 4}, {0, 0, 1, 7}, {0, 2, 0, 0}, false));
  EXPECT_TRUE(store.IsStateUpClean(1));
  EXPECT_FALSE(log.Contains("osd_id=oss:1 "));
  EXPECT_FALSE(store.IsStateUpClean(2));
  EXPECT_FALSE(store.IsStateUpClean(3));
  EXPECT_FALSE(store.IsStateUpClean(4));
  EXPECT_EQ(Str(store, 4), "err/clean");
  EXPECT_FALSE(store.IsStateUpClean(12));
  EXPECT_TRUE(log.Contains("osd_id=oss:12 state=pend/dirty"));
  EXPECT_TRUE(log.Contains("osd_id=oss:2 state=up/warning"));
}

TEST(OsdStateStore, GetStateOfAnOsdNotHeldLeavesOut) {
  OsdStateStore store(2);
  CombinedOsdState out(OsdReachState_Down, OsdConsistencyState_Warning);
  EXPECT_FALSE(store.GetState(5, out));
  EXPECT_EQ(out.reachState, OsdReachState_Down);
  EXPECT_EQ(out.consistencyState, OsdConsistencyState_Warning);
  EXPECT_FALSE(store.IsOsdStateDown(5));
}

TEST(OsdStateStore, SyncDropsUnlistedAndLastRepeatWins) {
  OsdStateStore store(2);
  ASSERT_TRUE(store.SyncStatesFromLists({1, 2, 3}, {0, 0, 0}, {0, 0, 0}, false));
  ASSERT_TRUE(store.SyncStatesFromLists({1, 2, 2}, {0, 2, 1}, {0, 0, 1}, false));
  EXPECT_EQ(store.GetSize(), 2u);
  EXPECT_EQ(Str(store, 2), "pend/dirty");
  EXPECT_FALSE(store.GetState(3, *std::make_unique<CombinedOsdState>()));
}

TEST(OsdStateStore, MaintRules) {
  struct Case {
    const char* name;
    bool held;
    bool keep_on_maintain;
    uint8_t reported_consistency;
    const char* expected;
  };
  const Case cases[] = {
      {"held, keep off: previous reach, reported consistency", true, false, 0, "up/clean"},
      {"held, keep on: previous reach and consistency", true, true, 0, "up/dirty"},
      {"not held, keep off: pend", false, false, 2, "pend/warning"},
      {"not held, keep on: maint", false, true, 2, "maint/warning"},
  };
  for (const auto& c : cases) {
    LogCapture log(LogInfo);
    OsdStateStore store(2);
    if (c.held) {
      ASSERT_TRUE(store.SyncStatesFromLists({1}, {0}, {1}, false));
    }
    ASSERT_TRUE(store.SyncStatesFromLists({1}, {3}, {c.reported_consistency}, c.keep_on_maintain));
    EXPECT_EQ(Str(store, 1), c.expected) << c.name;
    if (!c.held) {
      EXPECT_TRUE(log.Contains(c.keep_on_maintain ? "new_state=MAINTAIN/" : "new_state=PENDING/")) << c.name;
    }
  }
}

TEST(OsdStateStore, UnchangedIsLoggedAtCtxOnly) {
  OsdStateStore store(2);
  ASSERT_TRUE(store.SyncStatesFromLists({1}, {0}, {0}, false));
  LogCapture log(LogInfo);
  ASSERT_TRUE(store.SyncStatesFromLists({1}, {0}, {0}, false));
  EXPECT_FALSE(log.Contains("osd_id=oss:1"));
  ASSERT_TRUE(store.SyncStatesFromLists({1}, {2}, {0}, false));
  EXPECT_TRUE(log.Contains("Update state osd_id=oss:1 from=up/clean to=down/clean"));
}

TEST(OsdStateStore, UnequalListsAreRefusedAsAWhole) {
  LogCapture log(LogErr);
  OsdStateStore store(2);
  ASSERT_TRUE(store.SyncStatesFromLists({1, 2, 3}, {0, 0, 0}, {0, 0, 0}, false));
  // A truncated state list must not wipe the states of the osds it misses.
  EXPECT_FALSE(store.SyncStatesFromLists({1, 2, 3}, {2, 2}, {1, 1, 1}, false));
  EXPECT_FALSE(store.SyncStatesFromLists({1, 2}, {2, 2}, {1, 1, 1}, false));
  EXPECT_EQ(store.GetSize(), 3u);
  EXPECT_EQ(Str(store, 3), "up/clean");
  EXPECT_TRUE(log.Contains("unequal length"));
}

TEST(OsdStateStore, AddRmMarkAllPendAndExport) {
  OsdStateStore store(2);
  store.AddIfNotExists(4, CombinedOsdState(OsdReachState_Up, OsdConsistencyState_Dirty));
  store.AddIfNotExists(4, CombinedOsdState(OsdReachState_Down, OsdConsistencyState_Clean));
  store.AddIfNotExists(2, CombinedOsdState(OsdReachState_Down, OsdConsistencyState_Clean));
  EXPECT_EQ(Str(store, 4), "up/dirty");
  EXPECT_TRUE(store.IsOsdStateDown(2));
  store.MarkAllPend();
  EXPECT_EQ(Str(store, 4), "pend/dirty");
  std::list<uint16_t> ids;
  std::list<uint8_t> reach, cons;
  std::string text;
  store.GetStatesAsLists(ids, reach, cons, text, true, "a,b");
  EXPECT_EQ(ids, (std::list<uint16_t>{2, 4}));
  EXPECT_EQ(reach, (std::list<uint8_t>{1, 1}));
  EXPECT_EQ(cons, (std::list<uint8_t>{0, 1}));
  EXPECT_EQ(text, "3,3:3,3");
  store.RmOsd(4);
  store.RmOsd(4);
  EXPECT_EQ(store.GetSize(), 1u);
}

class CombinedSyncTest : public ::testing::Test {
 protected:
  bool Sync(std::list<uint16_t> osds, std::list<uint8_t> reach, std::list<uint8_t> cons, std::list<uint16_t> gids,
            std::list<uint16_t> masters, std::list<uint16_t> slaves, bool published, ECMapper* ec = nullptr) {
    return store.SyncSvrStatesAndGroupInfosByLists(&mirror, osds, reach, cons, gids, masters, slaves, 0, promoted,
                                                   false, published, local, nullptr, &warned, ec);
  }
  OsdStateStore store{2};
  MirrorMapper mirror;
  std::list<uint16_t> local = {1, 2};
  std::list<uint16_t> promoted, warned;
};

TEST_F(CombinedSyncTest, UnpublishedLocalCleanKeepsPreviousConsistency) {
  LogCapture log(LogInfo);
  ASSERT_TRUE(Sync({1, 5}, {0, 0}, {1, 1}, {}, {}, {}, false));
  ASSERT_TRUE(Sync({1, 5}, {0, 0}, {0, 0}, {}, {}, {}, false));
  EXPECT_EQ(Str(store, 1), "up/dirty");
  EXPECT_EQ(Str(store, 5), "up/clean");  // not local
  EXPECT_TRUE(log.Contains("has not success publish to mgr once so keep pre-consistency-state=dirty"));
  ASSERT_TRUE(Sync({1, 5}, {0, 0}, {0, 0}, {}, {}, {}, true));
  EXPECT_EQ(Str(store, 1), "up/clean");
}

TEST_F(CombinedSyncTest, MaintKeepsPreviousReach) {
  ASSERT_TRUE(Sync({1}, {2}, {1}, {}, {}, {}, true));
  ASSERT_TRUE(Sync({1, 9}, {3, 3}, {0, 0}, {}, {}, {}, true));
  EXPECT_EQ(Str(store, 1), "down/clean");
  EXPECT_EQ(Str(store, 9), "pend/clean");
}

TEST_F(CombinedSyncTest, WarnedAndPromoted) {
  // Group 3 = (1 master, 2 slave); group 4 = (6 master, 7 slave).
  ASSERT_TRUE(Sync({1, 2, 6, 7, 8}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {3, 4}, {1, 6}, {2, 7}, true));
  EXPECT_TRUE(promoted.empty());
  // 2 (slave) and 8 (no group) turn to warning and are warned; master 6 is
  // not; 7 unchanged is not; 9 was not held. Group 3 swaps: local 2 promoted.
  ASSERT_TRUE(
      Sync({1, 2, 6, 7, 8, 9}, {0, 0, 0, 0, 0, 0}, {0, 2, 2, 0, 2, 2}, {3, 4, 5}, {2, 6, 1}, {1, 7, 10}, true));
  EXPECT_EQ(warned, (std::list<uint16_t>{2, 8}));
  EXPECT_EQ(promoted, (std::list<uint16_t>{2}));
  EXPECT_EQ(mirror.group(3), (OsdGroup{2, 1}));
  EXPECT_EQ(mirror.group(5), (OsdGroup{1, 10}));
}

TEST_F(CombinedSyncTest, WarnedAsksTheEcMapWhenGiven) {
  ECMapper ec;
  ASSERT_TRUE(ec.SyncECGroupMapFromLists({1}, {ECGroup{1, 1, 20, {20, 21}}}));
  ASSERT_TRUE(Sync({20, 21}, {0, 0}, {0, 0}, {}, {}, {}, true, &ec));
  ASSERT_TRUE(Sync({20, 21}, {0, 0}, {2, 2}, {}, {}, {}, true, &ec));
  EXPECT_EQ(warned, (std::list<uint16_t>{21}));
}

TEST_F(CombinedSyncTest, UnequalListsChangeNeitherStatesNorGroups) {
  ASSERT_TRUE(Sync({1}, {0}, {0}, {3}, {1}, {2}, true));
  EXPECT_FALSE(Sync({1}, {2}, {0}, {3, 4}, {2, 5}, {1}, true));
  EXPECT_FALSE(Sync({1, 2}, {2}, {0, 0}, {3}, {2}, {1}, true));
  EXPECT_EQ(Str(store, 1), "up/clean");
  EXPECT_EQ(mirror.group(3), (OsdGroup{1, 2}));
  EXPECT_TRUE(promoted.empty());
}

TEST_F(CombinedSyncTest, RepeatsKeepTheLastAndTextsAreKept) {
  std::string texts = "a:b";
  ASSERT_TRUE(store.SyncSvrStatesAndGroupInfosByLists(&mirror, {1, 1}, {0, 2}, {0, 0}, {3, 3}, {1, 4}, {2, 5}, 0,
                                                      promoted, false, true, local, &texts, &warned, nullptr));
  CombinedOsdState s;
  ASSERT_TRUE(store.GetState(1, s));
  EXPECT_EQ(OsdStateStore::StateToStr(s), "down/clean");
  EXPECT_EQ(s.stateText, "b");
  EXPECT_EQ(mirror.group(3), (OsdGroup{4, 5}));
}

}  // namespace
