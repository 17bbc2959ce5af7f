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
