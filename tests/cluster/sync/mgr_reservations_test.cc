// The start-up reservations' retry loop against a scripted master mgr: what
// each sequence of answers leaves, how often the mgr is asked, and the stop
// and missing-mgr exits. The fake wait returns at once, so no test sleeps.
#include "cluster/sync/mgr_reservations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "nodes/node.h"
#include "support/test_dir.h"

namespace {

struct Answer {
  MgrCall call;
  uint32_t granted;
};

// A mgr that gives `answers` in turn (the last one again once they run out)
// and stops the daemon after `stop_after` asks (0: never).
struct ScriptedMgr {
  std::vector<Answer> answers;
  size_t stop_after = 0;
  bool no_master = false;
  size_t asked = 0;
  bool stopped = false;

  MgrRetry Retry() {
    MgrRetry r;
    r.master_mgr = [this] { return no_master ? nullptr : std::make_shared<Node>("mgr", 1, 8008); };
    r.terminating = [this] { return stopped; };
    r.wait = [this](int) { return stopped; };
    return r;
  }
  MgrCall Ask(uint32_t* granted) {
    const Answer& a = answers[std::min(asked, answers.size() - 1)];
    asked++;
    if (stop_after != 0 && asked >= stop_after) stopped = true;
    if (a.call == MgrCall::Ok) *granted = a.granted;
    return a.call;
  }
};

TEST(MgrReservations, NodeIdByTheMgrsAnswers) {
  struct {
    const char* what;
    std::vector<Answer> answers;
    size_t stop_after;
    bool no_master;
    bool ok;
    uint32_t node_id;  // 99: untouched
    size_t asked;
  } cases[] = {
      {"granted at once", {{MgrCall::Ok, 5}}, 0, false, true, 5, 1},
      {"two failures", {{MgrCall::Failed, 0}, {MgrCall::Failed, 0}, {MgrCall::Ok, 6}}, 0, false, true, 6, 3},
      {"refused", {{MgrCall::Ok, 0}}, 0, false, false, 0, 1},
      {"no mgr answers", {{MgrCall::NoMgr, 0}}, 0, false, false, 99, 1},
      {"no master mgr known", {{MgrCall::Ok, 5}}, 0, true, false, 99, 0},
      {"stopped while failing", {{MgrCall::Failed, 0}}, 2, false, false, 99, 2},
  };
  for (const auto& c : cases) {
    ScriptedMgr mgr{c.answers, c.stop_after, c.no_master};
    uint32_t node_id = 99;
    auto ask = [&](uint32_t* granted) { return mgr.Ask(granted); };
    EXPECT_EQ(ReserveNodeAtMgr(mgr.Retry(), ask, &node_id), c.ok) << c.what;
    EXPECT_EQ(node_id, c.node_id) << c.what;
    EXPECT_EQ(mgr.asked, c.asked) << c.what;
  }
}

// The osd's request carries its file system's capacity; a directory whose
// capacity cannot be read is not asked for.
TEST(MgrReservations, OsdIdCarriesTheCapacity) {
  TestDir dir;
  ScriptedMgr mgr{{{MgrCall::Failed, 0}, {MgrCall::Ok, 12}}};
  uint64_t sent = 0;
  auto reserve = [&](uint64_t capacity, uint16_t* granted) {
    sent = capacity;
    uint32_t id = 0;
    MgrCall call = mgr.Ask(&id);
    *granted = static_cast<uint16_t>(id);
    return call;
  };
  uint16_t new_id = 0;
  ASSERT_TRUE(ReserveOsdAtMgr(mgr.Retry(), dir.path(), reserve, &new_id));
  EXPECT_EQ(new_id, 12);
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(mgr.asked, 2u);

  new_id = 7;
  EXPECT_FALSE(ReserveOsdAtMgr(mgr.Retry(), dir / "missing", reserve, &new_id));
  EXPECT_EQ(new_id, 0);
  EXPECT_EQ(mgr.asked, 2u);
}

}  // namespace
