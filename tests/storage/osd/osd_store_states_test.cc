// Consistency states, the resync decision and the group views of the osd
// store, on real osd directories with real key-value stores; the cluster maps
// and the mgr are the hooks' answers, chosen per case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include "storage/osd/osd_store.h"
#include "support/log_capture.h"
#include "support/scratch_osd_store.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kOsd = 1;
constexpr uint16_t kSlave = 7;

// What the hooks answer; each case sets it before it runs.
struct World {
  int mirror = 0, standby = 0, ec = 0;
  bool is_ec = false;
  uint16_t k = 0;
  uint16_t ec_master = 2;
  std::vector<uint16_t> ec_osds;
  bool waiting = false, wait_running = false;
  std::vector<std::pair<uint16_t, uint32_t>> published;
  std::map<uint16_t, std::pair<uint16_t, uint16_t>> mirror_groups;
  std::set<uint16_t> up_clean;
  std::vector<std::pair<std::list<uint16_t>, bool>> confirmed;
  int fetch_rc = 0;
  std::optional<int64_t> peer_ping;  // unset: the peer cannot be asked
  int peer_asked = 0;
};

class OsdStoreStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    World* w = &w_;
    OsdStoreHooks h;
    h.publish_osd_state = [w](uint16_t osd, uint32_t st) {
      w->published.emplace_back(osd, st);
      return true;
    };
    h.startup_wait_any = [w] { return w->waiting; };
    h.startup_wait_running = [w](uint16_t) { return w->wait_running; };
    h.mirror_role = [w](uint16_t, uint16_t) { return w->mirror; };
    h.standby_state = [w](uint16_t, uint16_t) { return w->standby; };
    h.ec_role = [w](uint16_t, uint16_t) { return w->ec; };
    h.mirror_peer = [](uint16_t) { return kSlave; };
    h.is_ec_osd = [w](uint16_t) { return w->is_ec; };
    h.ec_group_of = [w](uint16_t, uint16_t* master, uint16_t* k, std::vector<uint16_t>* osds) {
      if (w->ec_osds.empty()) return false;
      *master = w->ec_master;
      *k = w->k;
      *osds = w->ec_osds;
      return true;
    };
    h.mirror_groups = [w] { return w->mirror_groups; };
    h.up_clean = [w](uint16_t osd) { return w->up_clean.count(osd) != 0; };
    h.confirm_switch_masters = [w](const std::list<uint16_t>& l, bool ec) { w->confirmed.emplace_back(l, ec); };
    h.fetch_osd_states = [w](std::list<uint16_t>& ids, std::list<uint8_t>& r, std::list<uint8_t>& c) {
      ids = {3, kOsd, kOsd};
      r = {0, 1, 0};
      c = {1, 2, 0};
      return w->fetch_rc;
    };
    auto ask = [w](uint16_t, int, int64_t* ping) {
      ++w->peer_asked;
      if (!w->peer_ping) return PeerExchange::kAgain;
      *ping = *w->peer_ping;
      return PeerExchange::kDone;
    };
    h.check_mirror_ping_peer = ask;
    h.check_ec_ping_peer = ask;
    h.override_mirror_last_ping = [](uint16_t, int64_t, int) { return PeerExchange::kDone; };
    h.override_ec_last_ping_time = [](uint16_t, int64_t, int) { return PeerExchange::kDone; };
    h.write_ec_resyncing_params = [](uint16_t, uint16_t, bool, int64_t) { return true; };
    scratch_.open({kOsd}, std::move(h));
    ASSERT_FALSE(HasFailure());
    store_ = scratch_.get();
    // Every view holds osd 1, so its roles are the hooks' answers.
    store_->syncMirrorGroupMap({5}, {kOsd}, {kSlave});
    store_->syncStandbyGroupMap({6}, {kOsd}, {9});
    store_->SyncECGroupMap({8}, {{kOsd, 10}});
  }

  void Local(uint32_t state, bool clean_shutdown) {
    auto d = store_->GetOsdData(kOsd);
    std::unique_lock lk(store_->storeLock);
    d->consistencyState = state;
    d->clean_shutdown = clean_shutdown;
  }
  uint32_t LocalState() {
    auto d = store_->GetOsdData(kOsd);
    std::shared_lock lk(store_->storeLock);
    return d->consistencyState;
  }

  // osd1 holds osd 1; osd2 waits for a test to add it.
  ScratchOsdStore scratch_{2, ScratchOsdStore::Unopened{}};
  World w_;
  OsdStore* store_ = nullptr;  // scratch_'s
};

constexpr uint32_t C = OsdConsistencyState_Clean, D = OsdConsistencyState_Dirty, W = OsdConsistencyState_Warning,
                   F = OsdConsistencyState_FullResync;
constexpr uint32_t Up = OsdReachState_Up, Pend = OsdReachState_Pend, Down = OsdReachState_Down;
constexpr int kNone = -1;

TEST_F(OsdStoreStatesTest, DecideResyncRulesInOrder) {
  struct Case {
    const char* name = nullptr;
    int mirror = 0, standby = 0, ec = 0;
    uint32_t local = 0, reach = 0, reported = 0;
    bool clean_shutdown = false, mark = false, accepted = false, waiting = false;
    // Reported peers: the mirror slave, and how many other ec osds up and clean.
    std::optional<std::pair<uint32_t, uint32_t>> slave = {};
    uint16_t k = 0;
    int ec_up_clean = 0;
    uint32_t want_local = 0;
    int want_decided = 0;  // kNone: no entry
    bool want_cs = false;
    const char* want_log = nullptr;
  } cases[] = {
      {.name = "1 unmapped, local warning",
       .local = W,
       .reach = Up,
       .reported = D,
       .waiting = true,
       .want_local = C,
       .want_decided = C,
       .want_cs = true,
       .want_log = "Setting osd=1 from warning to good because it is unmapped"},
      {.name = "2 warning kept, no entry",
       .mirror = 1,
       .local = W,
       .reach = Up,
       .reported = W,
       .waiting = true,
       .want_local = W,
       .want_decided = kNone,
       .want_cs = false},
      {.name = "3 warning kept, decided warning",
       .mirror = 1,
       .local = W,
       .reach = Up,
       .reported = C,
       .want_local = W,
       .want_decided = W,
       .want_cs = false},
      {.name = "4 start-up wait runs",
       .standby = 1,
       .local = C,
       .reach = Up,
       .reported = C,
       .clean_shutdown = true,
       .waiting = true,
       .want_local = D,
       .want_decided = D,
       .want_cs = true,
       .want_log = "Update state osd=1 old=clean curr=dirty from_mgr=up/clean clean_shutdown=true"},
      {.name = "5 dirty master, slave up clean",
       .mirror = 1,
       .local = D,
       .reach = Up,
       .reported = C,
       .clean_shutdown = true,
       .slave = {{Up, C}},
       .want_local = D,
       .want_decided = D,
       .want_cs = true},
      {.name = "6 dirty master, slave down",
       .mirror = 1,
       .local = D,
       .reach = Up,
       .reported = C,
       .clean_shutdown = true,
       .slave = {{Down, C}},
       .want_local = C,
       .want_decided = C,
       .want_cs = true,
       .want_log = "Mark master=1 clean as both master and slave=7 are not clean"},
      {.name = "6 dirty master, slave missing",
       .mirror = 1,
       .local = D,
       .reach = Up,
       .reported = D,
       .clean_shutdown = true,
       .want_local = C,
       .want_decided = C,
       .want_cs = true,
       .want_log = "Mark master=1 clean as both master and slave=7 are not clean"},
      {.name = "7 dirty ec master, 3 of need 4",
       .ec = 1,
       .local = D,
       .reach = Up,
       .reported = D,
       .clean_shutdown = true,
       .k = 4,
       .ec_up_clean = 3,
       .want_local = C,
       .want_decided = C,
       .want_cs = true,
       .want_log = "Force clean as insufficient up+clean in group local=1 need=4 left=3"},
      {.name = "8 dirty ec master, 4 of need 4",
       .ec = 1,
       .local = D,
       .reach = Up,
       .reported = D,
       .clean_shutdown = true,
       .k = 4,
       .ec_up_clean = 4,
       .want_local = D,
       .want_decided = D,
       .want_cs = true},
      {.name = "9 mgr warning replaces dirty",
       .mirror = 2,
       .local = D,
       .reach = Up,
       .reported = W,
       .clean_shutdown = true,
       .accepted = true,
       .want_local = W,
       .want_decided = W,
       .want_cs = true},
      {.name = "10 marked dirty stays",
       .mirror = 2,
       .local = D,
       .reach = Up,
       .reported = W,
       .clean_shutdown = true,
       .mark = true,
       .accepted = true,
       .want_local = D,
       .want_decided = D,
       .want_cs = true},
      {.name = "10 not accepted yet",
       .mirror = 2,
       .local = D,
       .reach = Up,
       .reported = W,
       .clean_shutdown = true,
       .want_local = D,
       .want_decided = D,
       .want_cs = true},
      {.name = "11 standby member clean",
       .mirror = 2,
       .standby = 2,
       .local = C,
       .reach = Up,
       .reported = D,
       .want_local = C,
       .want_decided = C,
       .want_cs = true},
      {.name = "12 reported dirty",
       .mirror = 2,
       .local = C,
       .reach = Up,
       .reported = D,
       .clean_shutdown = true,
       .want_local = D,
       .want_decided = D,
       .want_cs = true},
      {.name = "13 no clean shutdown",
       .mirror = 2,
       .local = C,
       .reach = Up,
       .reported = C,
       .want_local = D,
       .want_decided = D,
       .want_cs = true,
       .want_log = "Update state osd=1 old=clean curr=dirty from_mgr=up/clean clean_shutdown=false"},
      {.name = "14 reported pend",
       .mirror = 2,
       .local = C,
       .reach = Pend,
       .reported = C,
       .clean_shutdown = true,
       .want_local = C,
       .want_decided = C,
       .want_cs = true,
       .want_log = "Update state osd=1 old=clean curr=clean from_mgr=pend/clean clean_shutdown=true"},
      {.name = "14 reported down",
       .mirror = 2,
       .local = C,
       .reach = Down,
       .reported = F,
       .clean_shutdown = true,
       .want_local = C,
       .want_decided = C,
       .want_cs = true},
      {.name = "15 reported value 3 taken over",
       .mirror = 2,
       .local = C,
       .reach = Up,
       .reported = F,
       .clean_shutdown = true,
       .want_local = F,
       .want_decided = F,
       .want_cs = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w_.mirror = c.mirror;
    w_.standby = c.standby;
    w_.ec = c.ec;
    w_.waiting = w_.wait_running = c.waiting;
    w_.k = c.k;
    w_.ec_osds = {kOsd, 11, 12, 13, 14, 15};
    Local(c.local, c.clean_shutdown);
    if (c.mark) {
      ASSERT_TRUE(store_->SetState(kOsd, static_cast<OsdConsistencyState>(c.local), false, true));
    }
    OsdStore::OsdStateMap reported, decided;
    reported[kOsd] =
        CombinedOsdState(static_cast<OsdReachState>(c.reach), static_cast<OsdConsistencyState>(c.reported));
    if (c.slave)
      reported[kSlave] = CombinedOsdState(static_cast<OsdReachState>(c.slave->first),
                                          static_cast<OsdConsistencyState>(c.slave->second));
    for (int i = 0; i < 5; i++)
      reported[static_cast<uint16_t>(11 + i)] =
          i < c.ec_up_clean ? CombinedOsdState(OsdReachState_Up, OsdConsistencyState_Clean)
                            : CombinedOsdState(OsdReachState_Up, OsdConsistencyState_Dirty);
    LogCapture log;
    store_->DecideResync(reported, decided, c.accepted);
    EXPECT_EQ(LocalState(), c.want_local);
    if (c.want_decided == kNone) {
      EXPECT_EQ(decided.count(kOsd), 0u);
    } else {
      ASSERT_EQ(decided.count(kOsd), 1u);
      EXPECT_EQ(decided[kOsd].reachState, OsdReachState_Up);
      EXPECT_EQ(static_cast<int>(decided[kOsd].consistencyState), c.want_decided);
    }
    EXPECT_EQ(store_->GetOsdData(kOsd)->clean_shutdown, c.want_cs);
    EXPECT_FALSE(store_->GetOsdData(kOsd)->stateChangedMark.load());
    if (c.want_log) {
      EXPECT_TRUE(log.Contains(c.want_log)) << log.Text();
    }
  }
}

TEST_F(OsdStoreStatesTest, DecideResyncSkipsOsdsMissingFromTheReport) {
  w_.mirror = 1;
  Local(D, true);
  ASSERT_TRUE(store_->SetState(kOsd, OsdConsistencyState_Dirty, false, true));
  OsdStore::OsdStateMap reported, decided;
  reported[3] = CombinedOsdState(OsdReachState_Up, OsdConsistencyState_Clean);
  LogCapture log;
  store_->DecideResync(reported, decided, true);
  EXPECT_TRUE(decided.empty());
  EXPECT_EQ(LocalState(), D);
  EXPECT_TRUE(log.Contains("Failed to find local osd=1 in mgr state report"));
  // The mark is cleared for every local osd, decided or not.
  EXPECT_FALSE(store_->GetOsdData(kOsd)->stateChangedMark.load());
}

// A lost directory keeps its osd dirty where a rule would call it clean,
// whatever its roles and the report say; a local warning stays warning.
TEST_F(OsdStoreStatesTest, DecideResyncKeepsALostOsdDirty) {
  struct Case {
    const char* name;
    int mirror, ec;
    uint32_t local, reach, reported;
    int want_decided;  // kNone: no entry
    uint32_t want_local;
  } cases[] = {
      {"unmapped, dirty", 0, 0, D, Up, C, D, D},
      {"unmapped, clean", 0, 0, C, Up, C, D, D},
      {"unmapped, reported pend", 0, 0, D, Pend, C, D, D},
      {"mirror master, slave missing", 1, 0, D, Up, C, D, D},
      {"ec master, too few up and clean", 0, 1, D, Up, C, D, D},
      {"unmapped, warning", 0, 0, W, Up, C, W, W},
      {"unmapped, warning reported", 0, 0, W, Up, W, kNone, W},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w_ = World{};
    w_.mirror = c.mirror;
    w_.ec = c.ec;
    w_.k = 2;
    w_.ec_osds = {kOsd, 10};
    Local(c.local, true);
    store_->GetOsdData(kOsd)->directoryLost.store(true);
    OsdStore::OsdStateMap reported, decided;
    reported.emplace(kOsd, CombinedOsdState(static_cast<OsdReachState>(c.reach),
                                            static_cast<OsdConsistencyState>(c.reported)));
    LogCapture log;
    store_->DecideResync(reported, decided, true);
    auto it = decided.find(kOsd);
    if (c.want_decided == kNone) {
      EXPECT_EQ(it, decided.end());
    } else {
      ASSERT_NE(it, decided.end());
      EXPECT_EQ(static_cast<uint32_t>(it->second.consistencyState), static_cast<uint32_t>(c.want_decided));
    }
    EXPECT_EQ(LocalState(), c.want_local);
    EXPECT_FALSE(log.Contains("to good because it is unmapped")) << log.Text();
  }
  // Without the mark the first case is the unmapped rule's again.
  store_->GetOsdData(kOsd)->directoryLost.store(false);
  w_ = World{};
  Local(D, true);
  OsdStore::OsdStateMap reported{{kOsd, CombinedOsdState(OsdReachState_Up, OsdConsistencyState_Clean)}}, decided;
  store_->DecideResync(reported, decided, true);
  EXPECT_EQ(LocalState(), C);
}

TEST_F(OsdStoreStatesTest, SetStateTellsTheMgrOnlyDuringTheWait) {
  struct Case {
    const char* name;
    uint32_t from, to;
    bool notify, waiting;
    bool want_push;
    const char* want_log;
  } cases[] = {
      {"same state: nothing", C, C, true, true, false, nullptr},
      {"wait runs: pushed", C, D, true, true, true, "Notifying mgr osd=1 old_state=clean new_state=dirty"},
      {"no wait: exchange carries it", C, D, true, false, false,
       "Changing osd=1 old_state=clean new_state=dirty"},
      {"no notify", D, W, false, true, false, "Changing osd=1 old_state=dirty new_state=warning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Local(c.from, true);
    w_.published.clear();
    w_.waiting = w_.wait_running = c.waiting;
    LogCapture log;
    EXPECT_TRUE(store_->SetState(kOsd, static_cast<OsdConsistencyState>(c.to), c.notify, true));
    EXPECT_EQ(LocalState(), c.to);
    EXPECT_TRUE(store_->GetOsdData(kOsd)->stateChangedMark.exchange(false));
    EXPECT_EQ(w_.published.size(), c.want_push ? 1u : 0u);
    if (c.want_log) {
      EXPECT_TRUE(log.Contains(c.want_log)) << log.Text();
    }
    if (c.from == c.to) {
      EXPECT_FALSE(log.Contains("Changing osd"));
    }
  }
  EXPECT_FALSE(store_->SetState(4, OsdConsistencyState_Dirty, true, true));
}

TEST_F(OsdStoreStatesTest, EcDirtyToCleanDropsResyncLeftovers) {
  const std::string p = scratch_.path(1);
  w_.is_ec = true;
  store_->SetECResyncMaster(kOsd, 12);
  std::ofstream(p + "/.ecresyncing") << "x";
  fs::create_directories(p + "/kv.backup/sub");
  std::ofstream(p + "/kv.backup/sub/f") << "x";
  Local(D, true);
  LogCapture log;
  ASSERT_TRUE(store_->SetState(kOsd, OsdConsistencyState_Clean, true, false));
  uint16_t master = 0;
  EXPECT_FALSE(store_->GetECResyncMaster(kOsd, &master));
  EXPECT_FALSE(fs::exists(p + "/.ecresyncing"));
  EXPECT_FALSE(fs::exists(p + "/kv.backup"));
  EXPECT_TRUE(fs::exists(p + "/kv"));
  EXPECT_TRUE(log.Contains("Clear resync-param file state=clean osd=1"));
  EXPECT_TRUE(log.Contains("Remoeve backup db path=" + p + "/kv.backup"));
  // Warning to clean is no end of a resync: the master stays.
  store_->SetECResyncMaster(kOsd, 12);
  Local(W, true);
  ASSERT_TRUE(store_->SetState(kOsd, OsdConsistencyState_Clean, true, false));
  EXPECT_TRUE(store_->GetECResyncMaster(kOsd, &master));
  EXPECT_EQ(master, 12);
}

TEST_F(OsdStoreStatesTest, ListsMapsAndSmallQueries) {
  OsdStore::OsdStateMap m;
  OsdStore::fillOsdStateMap({4, 2, 4}, {0, 1, 2}, {1, 0, 2}, m);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[4].reachState, OsdReachState_Up);
  EXPECT_EQ(m[4].consistencyState, OsdConsistencyState_Dirty);

  OsdStore::OsdStateMap decided;
  decided[2] = CombinedOsdState(OsdReachState_Up, OsdConsistencyState_Warning);
  std::list<uint8_t> reach = {3, 3, 3}, cons = {1, 1, 1};
  OsdStore::updateOsdStateLists({}, {4, 2, 9}, reach, cons);
  EXPECT_EQ(cons, (std::list<uint8_t>{1, 1, 1}));
  OsdStore::updateOsdStateLists(decided, {4, 2, 9}, reach, cons);
  EXPECT_EQ(reach, (std::list<uint8_t>{3, 0, 3}));
  EXPECT_EQ(cons, (std::list<uint8_t>{1, 2, 1}));

  Local(D, true);
  EXPECT_EQ(store_->getOsdConsistencyStates({9, kOsd}),
            (std::vector<OsdConsistencyState>{OsdConsistencyState_Warning, OsdConsistencyState_Dirty}));

  LogCapture log;
  EXPECT_TRUE(store_->increaseOsdEpoch(kOsd));
  EXPECT_TRUE(store_->increaseOsdEpoch(kOsd));
  EXPECT_EQ(store_->GetOsdData(kOsd)->epoch.load(), 2u);
  EXPECT_FALSE(store_->increaseOsdEpoch(9));
  EXPECT_TRUE(log.Contains("Increase osd epoch. osd_id=1, osd_epoch=2"));
  EXPECT_TRUE(log.Contains("Not local osd. osd_ID=9"));

  EXPECT_TRUE(store_->SetOsdConsistencyState(kOsd, OsdConsistencyState_Clean));
  EXPECT_FALSE(store_->SetOsdConsistencyState(9, OsdConsistencyState_Clean));
  EXPECT_TRUE(log.Contains("Setting osd consistency state, osd_id=1 from=1 to=0"));
}

TEST_F(OsdStoreStatesTest, StateFromMgr) {
  struct Case {
    int rc;
    uint16_t osd;
    bool want;
    const char* want_log;
  } cases[] = {
      {0, kOsd, true, nullptr},
      {0, 5, false, "Osd not exist. osd_id=5"},
      {1, kOsd, false, "Failed to reference master mgr"},
      {2, kOsd, false, "Failed to fetch osd states from mgr. Retry next round"},
  };
  for (const auto& c : cases) {
    w_.fetch_rc = c.rc;
    CombinedOsdState out(OsdReachState_Maint, OsdConsistencyState_FullResync);
    LogCapture log;
    EXPECT_EQ(store_->GetOsdStateFromMgr(c.osd, out), c.want) << c.rc << " " << c.osd;
    if (c.want) {
      // The first entry of the osd counts.
      EXPECT_EQ(out.reachState, OsdReachState_Pend);
      EXPECT_EQ(out.consistencyState, OsdConsistencyState_Warning);
    } else {
      EXPECT_EQ(out.reachState, OsdReachState_Maint);
      EXPECT_TRUE(log.Contains(c.want_log)) << log.Text();
    }
  }
}

TEST_F(OsdStoreStatesTest, NewOsdResyncCheck) {
  const std::string p = scratch_.path(1);
  struct Case {
    const char* name;
    bool ec;
    const char* file;  // made in the osd directory before the check
    std::optional<int64_t> peer;
    bool want;
    int want_asked;
    uint32_t want_state;
  } cases[] = {
      {"mirror with lastpingpeer", false, "lastpingpeer", 5, true, 0, C},
      {"mirror with the override only", false, "lastpingpeer.override", 5, true, 0, C},
      {"mirror, peer unreachable", false, nullptr, std::nullopt, true, 1, C},
      {"mirror, peer has no time", false, nullptr, 0, false, 1, C},
      {"mirror, peer has a time", false, nullptr, 5, true, 1, D},
      {"ec with own records", true, "eclastping/12", 5, true, 0, C},
      {"ec with an empty eclastping", true, nullptr, 5, true, 1, D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"lastpingpeer", "lastpingpeer.override", "eclastping/12"}) fs::remove(p + "/" + f);
    if (c.file) std::ofstream(p + "/" + c.file) << "1";
    Local(C, true);
    w_.is_ec = c.ec;
    w_.peer_ping = c.peer;
    w_.peer_asked = 0;
    LogCapture log;
    EXPECT_EQ(store_->CheckAndSetNewOsdResync(kOsd, p), c.want);
    EXPECT_EQ(w_.peer_asked, c.want_asked);
    EXPECT_EQ(LocalState(), c.want_state);
    EXPECT_TRUE(log.Contains("Check if full resync. osd_id=1, path=" + p));
    // A mark for the next decision, so the mgr's warning cannot undo it.
    EXPECT_EQ(store_->GetOsdData(kOsd)->stateChangedMark.exchange(false), c.want_state == D);
  }
}

TEST_F(OsdStoreStatesTest, GroupViewsKeepTheFirstGroup) {
  store_->tick_counts.store(0);
  store_->syncMirrorGroupMap({3, 5}, {2, 4}, {4, 6});
  EXPECT_EQ(store_->MirrorGroupOf(4), 3);
  EXPECT_EQ(store_->MirrorGroupOf(6), 5);
  EXPECT_EQ(store_->MirrorGroupOf(kOsd), 0);
  store_->syncStandbyGroupMap({}, {}, {});
  EXPECT_EQ(store_->StandbyGroupOf(kOsd), 0);
  EXPECT_EQ(store_->tick_counts.load(), 4);
  store_->SyncECGroupMap({2, 9}, {{4, 5}, {5, 6}});
  EXPECT_EQ(store_->ECGroupOf(5), 2);
  EXPECT_EQ(store_->ECGroupOf(6), 9);
}

TEST_F(OsdStoreStatesTest, SwitchBlocksLifted) {
  ASSERT_TRUE(store_->addOsdDir(2, scratch_.path(2), nullptr, nullptr));
  LogCapture log;
  EXPECT_FALSE(store_->IsECSwitchInProgress(9));
  EXPECT_TRUE(log.Contains("Tried to get ec switch status for unknown osd=9"));
  store_->SetECSwitchInProgress(9, true);
  EXPECT_TRUE(log.Contains("Failed to set ec switch status for unknown osd. osd_id=9, new_status=true"));

  // Erasure-coded: osd 1 a member, osd 2 the master of a k=4 group.
  w_.is_ec = true;
  w_.k = 4;
  w_.ec_osds = {kOsd, 2, 11, 12, 13, 14};
  struct Case {
    std::set<uint16_t> up_clean;
    bool want_master_blocked;
    std::list<uint16_t> want_confirm;
  } ec_cases[] = {
      {{11, 12}, false, {}},
      {{11, 12, 13}, true, {2}},
  };
  for (const auto& c : ec_cases) {
    store_->SetECSwitchInProgress(kOsd, true);
    store_->SetECSwitchInProgress(2, true);
    EXPECT_TRUE(store_->AnyECSwitchInProgress());
    w_.up_clean = c.up_clean;
    w_.confirmed.clear();
    store_->CheckLocalOsdNonblockForEC();
    EXPECT_FALSE(store_->IsECSwitchInProgress(kOsd));
    EXPECT_EQ(store_->IsECSwitchInProgress(2), c.want_master_blocked);
    ASSERT_EQ(w_.confirmed.size(), 1u);
    EXPECT_EQ(w_.confirmed[0].first, c.want_confirm);
    EXPECT_TRUE(w_.confirmed[0].second);
  }
  EXPECT_TRUE(log.Contains("Set ec osd nonblock. slave_osd_id=1"));
  EXPECT_TRUE(log.Contains("Set ec osd nonblock. master_osd_id=2"));

  // Mirror: osd 1 master of group 3 (slave 20), osd 2 slave of group 4.
  w_.mirror_groups = {{3, {kOsd, 20}}, {4, {21, 2}}};
  store_->SetSwitchInProgress(kOsd, true);
  store_->SetSwitchInProgress(2, true);
  w_.up_clean = {20};
  w_.confirmed.clear();
  store_->CheckLocalOsdNonblockForMirror();
  EXPECT_TRUE(store_->IsMirrorSwitchInProgress(kOsd));
  EXPECT_FALSE(store_->IsMirrorSwitchInProgress(2));
  ASSERT_EQ(w_.confirmed.size(), 1u);
  EXPECT_EQ(w_.confirmed[0].first, (std::list<uint16_t>{kOsd}));
  EXPECT_FALSE(w_.confirmed[0].second);
  // Slave down: the master is lifted and the call ends there, handing nothing on.
  store_->SetSwitchInProgress(2, true);
  w_.up_clean = {};
  w_.confirmed.clear();
  store_->CheckLocalOsdNonblockForMirror();
  EXPECT_FALSE(store_->IsMirrorSwitchInProgress(kOsd));
  EXPECT_TRUE(store_->IsMirrorSwitchInProgress(2));
  EXPECT_TRUE(w_.confirmed.empty());
  EXPECT_TRUE(log.Contains("Set osd nonblock. master_osd_id=1"));
  store_->CheckLocalOsdNonblockForMirror();
  EXPECT_FALSE(store_->IsMirrorSwitchInProgress(2));
  EXPECT_TRUE(log.Contains("Set osd nonblock. slave_osd_id=2"));
}

}  // namespace
