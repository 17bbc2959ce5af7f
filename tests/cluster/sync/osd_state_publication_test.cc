// The publication of the local osds' states to the master mgr: which
// outcomes count as accepted, and that a missing mgr is never one of them;
// the push of one osd's new state.
#include <gtest/gtest.h>

#include "cluster/sync/core_sync.h"
#include "cluster/sync/fake_mgr_requester.h"
#include "cluster/sync/osd_state_publication.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "support/log_capture.h"

namespace {

const std::list<uint16_t> kIds{1, 2, 9};
const std::list<uint8_t> kOld{0, 1, 0};
const std::list<uint8_t> kNew{0, 0, 1};

}  // namespace

TEST(OsdStatePublication, OutcomesOfOnePublication) {
  struct Case {
    const char* what;
    bool mgr_present;
    bool answers;
    int32_t answer;
    bool accepted;
    bool published;
    bool force_keep;
  } cases[] = {
      {"no master mgr: nothing sent", false, true, 0, false, false, false},
      {"no answer", true, false, 0, false, false, false},
      {"accepted", true, true, 0, true, true, false},
      {"mgr keeps its states", true, true, 24, true, true, true},
      {"refused", true, true, 20, false, false, false},
  };
  for (const Case& c : cases) {
    FakeMgrRequester mgr;
    mgr.present = c.mgr_present;
    std::list<uint16_t> sent;
    if (c.answers)
      mgr.On<ChangeOsdConsistencyStatesRespMsg>([&](const NetMessage& r) {
        sent = static_cast<const ChangeOsdConsistencyStatesMsg&>(r).osdIds.get();
        return std::make_unique<ChangeOsdConsistencyStatesRespMsg>(c.answer);
      });
    bool published = false;
    bool force_keep = false;
    EXPECT_EQ(OsdStatePublication::publishOsdStateChanges(mgr, kIds, kOld, kNew, published, &force_keep),
              c.accepted)
        << c.what;
    EXPECT_EQ(published, c.published) << c.what;
    EXPECT_EQ(force_keep, c.force_keep) << c.what;
    EXPECT_EQ(mgr.requests.empty(), !c.mgr_present) << c.what;
  }
}

TEST(OsdStatePublication, OnlyLocalOsdsAreReportedChangedOrNot) {
  LogCapture log(LogInfo);
  FakeMgrRequester mgr;
  std::list<uint16_t> sent;
  std::list<uint8_t> sent_old, sent_new;
  mgr.On<ChangeOsdConsistencyStatesRespMsg>([&](const NetMessage& r) {
    const auto& m = static_cast<const ChangeOsdConsistencyStatesMsg&>(r);
    sent = m.osdIds.get();
    sent_old = m.oldStates.get();
    sent_new = m.newStates.get();
    return std::make_unique<ChangeOsdConsistencyStatesRespMsg>(0);
  });
  bool published = false;
  EXPECT_TRUE(OsdStatePublication::publishLocalOsdStateChanges(mgr, kIds, kOld, kNew, {1, 9}, published));
  EXPECT_EQ(sent, (std::list<uint16_t>{1, 9}));
  EXPECT_EQ(sent_old, (std::list<uint8_t>{0, 0}));
  EXPECT_EQ(sent_new, (std::list<uint8_t>{0, 1}));
  EXPECT_TRUE(published);
  // No local osd among the download: nothing to report, not accepted.
  published = false;
  mgr.requests.clear();
  EXPECT_FALSE(OsdStatePublication::publishLocalOsdStateChanges(mgr, kIds, kOld, kNew, {4}, published));
  EXPECT_TRUE(mgr.requests.empty());
  EXPECT_FALSE(published);
  EXPECT_TRUE(log.Contains("No oss status to report"));
}

TEST(OsdStatePublication, OneOsdPushedAtOnce) {
  struct Case {
    const char* what;
    bool mgr_present;
    bool answers;
    int32_t answer;
    const char* want_log;
  } cases[] = {
      {"no master mgr", false, true, 0, "Failed to ref master mgr"},
      {"no answer", true, false, 0, "Failed to push osd state to mgr"},
      {"accepted", true, true, 0, "Mgr accepted osd=7 new_state=dirty"},
      {"rejected", true, true, 20, "Mgr rejected osd=7 new_state=dirty"},
  };
  for (const Case& c : cases) {
    LogCapture log(LogInfo);
    FakeMgrRequester mgr;
    mgr.present = c.mgr_present;
    std::list<uint16_t> ids;
    std::list<uint8_t> states;
    bool publish = false, force = true;
    if (c.answers)
      mgr.On<SetOsdConsistencyStatesRespMsg>([&](const NetMessage& r) {
        const auto& m = static_cast<const SetOsdConsistencyStatesMsg&>(r);
        ids = m.osdIds.get();
        states = m.consistencyStates.get();
        publish = m.isPublish;
        force = m.isForce;
        return std::make_unique<SetOsdConsistencyStatesRespMsg>(c.answer);
      });
    CoreSync::publishOsdState(mgr, 7, OsdConsistencyState_Dirty);
    EXPECT_TRUE(log.Contains(c.want_log)) << c.what << "\n" << log.Text();
    EXPECT_EQ(mgr.requests.empty(), !c.mgr_present) << c.what;
    if (c.mgr_present && c.answers) {
      EXPECT_EQ(ids, std::list<uint16_t>{7}) << c.what;
      EXPECT_EQ(states, std::list<uint8_t>{1}) << c.what;
      EXPECT_TRUE(publish) << c.what;
      EXPECT_FALSE(force) << c.what;
    }
  }
}

namespace {

// A mgr that answers each 1057 from a script (the last entry repeats) and
// keeps what each one carried.
struct ScriptedMgr {
  explicit ScriptedMgr(std::vector<int32_t> answers) : script(std::move(answers)) {
    mgr.On<ChangeOsdConsistencyStatesRespMsg>([this](const NetMessage& r) {
      const auto& m = static_cast<const ChangeOsdConsistencyStatesMsg&>(r);
      sent.push_back({m.osdIds.get(), m.oldStates.get(), m.newStates.get()});
      const size_t i = std::min(sent.size() - 1, script.size() - 1);
      return std::make_unique<ChangeOsdConsistencyStatesRespMsg>(script[i]);
    });
  }
  struct Sent {
    std::list<uint16_t> ids;
    std::list<uint8_t> old_states, new_states;
  };
  FakeMgrRequester mgr;
  std::vector<int32_t> script;
  std::vector<Sent> sent;
};

}  // namespace

TEST(OsdStatePublication, ReportableOsdsSkipDownAndWaitingOnes) {
  // 1 local, 2 remote, 3 local but down, 4 local in its start-up wait.
  const std::list<uint16_t> ids{1, 2, 3, 4};
  const std::list<uint8_t> states{0, 0, 0, 1};
  struct Case {
    const char* what;
    bool any_wait;
    std::list<uint16_t> want;
  } cases[] = {
      {"the wait table holds entries", true, {1}},
      // The count read at the start says none wait: the table is not asked.
      {"the wait table is empty", false, {1, 4}},
  };
  for (const Case& c : cases) {
    ScriptedMgr m({0});
    int wait_asked = 0;
    ReportableOsdRule rule;
    rule.is_local = [](uint16_t osd) { return osd != 2; };
    rule.in_down_map = [](uint16_t osd) { return osd == 3; };
    rule.any_wait = [&] { return c.any_wait; };
    rule.wait_running = [&](uint16_t osd) {
      ++wait_asked;
      return osd == 4;
    };
    bool published = false;
    EXPECT_TRUE(OsdStatePublication::publishLocalOsdStateChanges(m.mgr, ids, states, states, rule, published))
        << c.what;
    ASSERT_EQ(m.sent.size(), 1u) << c.what;
    EXPECT_EQ(m.sent[0].ids, c.want) << c.what;
    if (!c.any_wait) {
      EXPECT_EQ(wait_asked, 0) << c.what;
    }
  }
}

TEST(OsdStatePublication, ErasureCodedSpecialChangesGoAlone) {
  // Osd 1 stays clean, 2 and 3 go clean to dirty / full resync, 4 is dirty
  // and stays so, 9 is not local.
  const std::list<uint16_t> ids{1, 2, 3, 4, 9};
  const std::list<uint8_t> old_states{0, 0, 0, 1, 0};
  const std::list<uint8_t> new_states{0, 1, 3, 1, 1};
  struct Case {
    const char* what;
    std::vector<int32_t> answers;  // per message in order; the last repeats
    bool published_before;
    bool result;
    bool published_after;
    size_t messages;
    std::vector<uint16_t> set_back;
  } cases[] = {
      {"all accepted", {0}, false, true, true, 3, {}},
      {"the batch fails: no special one is sent", {20}, true, false, true, 1, {}},
      {"the mgr keeps osd 2 clean", {0, 24, 0}, false, true, true, 3, {2}},
      {"a special change fails", {0, 0, 20}, true, false, false, 3, {}},
      {"the first special change fails, the second is still sent", {0, 20, 0}, true, false, false, 3, {}},
  };
  for (const Case& c : cases) {
    LogCapture log(LogInfo);
    ScriptedMgr m(c.answers);
    ReportableOsdRule rule = ReportableOsdRule::LocalOnly({1, 2, 3, 4});
    std::vector<uint16_t> set_back;
    auto back = [&](uint16_t osd, uint8_t state) {
      EXPECT_EQ(state, 0) << c.what;
      set_back.push_back(osd);
    };
    bool published = c.published_before;
    EXPECT_EQ(OsdStatePublication::publishLocalECOsdStateChanges(m.mgr, ids, old_states, new_states, rule, back,
                                                                 published),
              c.result)
        << c.what;
    EXPECT_EQ(published, c.published_after) << c.what;
    ASSERT_EQ(m.sent.size(), c.messages) << c.what;
    EXPECT_EQ(m.sent[0].ids, (std::list<uint16_t>{1, 4})) << c.what;
    EXPECT_EQ(m.sent[0].old_states, (std::list<uint8_t>{0, 1})) << c.what;
    if (c.messages == 3) {
      EXPECT_EQ(m.sent[1].ids, std::list<uint16_t>{2}) << c.what;
      EXPECT_EQ(m.sent[1].old_states, std::list<uint8_t>{0}) << c.what;
      EXPECT_EQ(m.sent[1].new_states, std::list<uint8_t>{1}) << c.what;
      EXPECT_EQ(m.sent[2].ids, std::list<uint16_t>{3}) << c.what;
      EXPECT_EQ(m.sent[2].new_states, std::list<uint8_t>{3}) << c.what;
    } else {
      EXPECT_TRUE(log.Contains("Failed to publish non-special status ids_num=2")) << c.what;
    }
    EXPECT_EQ(set_back, c.set_back) << c.what;
    if (!c.set_back.empty()) {
      EXPECT_TRUE(log.Contains("Force keep osd_id=2 status=clean")) << log.Text();
    }
  }
}

TEST(OsdStatePublication, ErasureCodedWithNothingToReportCountsAsDone) {
  ScriptedMgr m({0});
  bool published = false;
  EXPECT_TRUE(OsdStatePublication::publishLocalECOsdStateChanges(
      m.mgr, kIds, kOld, kNew, ReportableOsdRule::LocalOnly({4}), nullptr, published));
  EXPECT_TRUE(m.sent.empty());
  EXPECT_FALSE(published);
}

TEST(OsdStatePublication, InformMgrForcesThePeerState) {
  struct Case {
    const char* what;
    bool mgr_present;
    bool answers;
    int32_t answer;
    const char* want_log;
  } cases[] = {
      {"no master mgr", false, true, 0, "Failed to reference master mgr"},
      {"no answer", true, false, 0, "Failed to inform mgr about finished resync. Communication error err="},
      {"accepted", true, true, 0, "Try to inform mgr about finished resync. peer=7, state=warning"},
      {"refused", true, true, 20, "Error informing mgr about finished resync. err="},
  };
  for (const Case& c : cases) {
    LogCapture log(LogInfo);
    FakeMgrRequester mgr;
    mgr.present = c.mgr_present;
    bool publish = true, force = false;
    std::list<uint8_t> states;
    if (c.answers)
      mgr.On<SetOsdConsistencyStatesRespMsg>([&](const NetMessage& r) {
        const auto& m = static_cast<const SetOsdConsistencyStatesMsg&>(r);
        states = m.consistencyStates.get();
        publish = m.isPublish;
        force = m.isForce;
        return std::make_unique<SetOsdConsistencyStatesRespMsg>(c.answer);
      });
    CoreSync::informMgr(mgr, 7, OsdConsistencyState_Warning);
    EXPECT_TRUE(log.Contains(c.want_log)) << c.what << "\n" << log.Text();
    EXPECT_EQ(mgr.requests.empty(), !c.mgr_present) << c.what;
    if (c.mgr_present && c.answers) {
      EXPECT_EQ(states, std::list<uint8_t>{2}) << c.what;
      EXPECT_FALSE(publish) << c.what;
      EXPECT_TRUE(force) << c.what;
    }
  }
}
