// The osd state exchange of a real daemon against a mgr stand-in that
// refuses every publication: each exchange downloads exactly ten times,
// writes the push warning once for the whole run of failures, and sends no
// needs-resync message; a refresh notice from the mgr starts the next
// exchange at once although the regular one is ten minutes away.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon/daemon_fixture.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kDownload = "received opcode=1053 ";
constexpr const char* kPublication = "received opcode=1057 ";
constexpr const char* kPushWarning = "Failed to push local osd states to mgr";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Ten downloads since `mark`, and the meta mirror groups (which follow an
// exchange) after the last publication: that exchange is over. (The
// request library sends a refused publication once more, its one retry of a
// failed exchange, so the downloads are what is counted.)
bool ExchangeOver(StandInProcess& mgr, size_t mark) {
  const std::string text = mgr.Log().substr(mark);
  const size_t last = text.rfind(kPublication);
  return Count(text, kDownload) >= 10 && last != std::string::npos &&
         text.find("sent meta mirror groups", last) != std::string::npos;
}

DaemonOptions Node() {
  DaemonOptions o;
  o.node_name = "oss-x";
  o.node_id = 41;
  o.osd_ids = {1};
  o.args = {"interval_update_osd_states=600"};
  return o;
}

}  // namespace

TEST(OsdExchangeDaemon, RefusedPublicationsRetryTenTimesPerExchange) {
  DaemonCluster cluster({Node()});
  ASSERT_TRUE(cluster.StartStandIn({"peer_oss_id=0", "osd_states=1:0:0", "refuse_opcodes=1057"}))
      << cluster.why();
  DaemonInstance& d = cluster.daemon(0);
  StandInProcess& mgr = cluster.mgr();
  ASSERT_TRUE(d.StartReady(60s)) << d.why() << cluster.Tails();

  // The first exchange runs in the first cycle; the meta mirror groups follow
  // it, so once they came the exchange is over.
  ASSERT_TRUE(d.WaitLog(kPushWarning, 30s)) << d.Log();
  ASSERT_TRUE(WaitFor([&] { return ExchangeOver(mgr, 0); }, 10s)) << mgr.Log();
  EXPECT_EQ(mgr.CountLog(kDownload), 10u) << mgr.Log();
  EXPECT_EQ(mgr.CountLog("received opcode=1055 "), 0u) << mgr.Log();

  // A changed table is pushed to the daemon as a refresh notice.
  const size_t mark = mgr.LogMark();
  ASSERT_TRUE(cluster.Control("osd_state=2:0:0"));
  ASSERT_TRUE(mgr.WaitLog("sent RefreshOsdStates to=oss-x.41", 5s, mark)) << mgr.Log();
  ASSERT_TRUE(WaitFor([&] { return ExchangeOver(mgr, mark); }, 20s)) << mgr.Log();
  EXPECT_EQ(mgr.CountLog(kDownload, mark), 10u) << mgr.Log();
  EXPECT_EQ(mgr.CountLog("received opcode=1055 ", mark), 0u) << mgr.Log();
  // Still the same run of failures: no second warning.
  EXPECT_EQ(Count(d.Log(), kPushWarning), 1u) << d.Log();
}

// Erasure-coded mode (the first listed osd is in an EC group): at its first
// start every local member of group 1 is decided dirty, so members 2 and 3
// move from the mgr's clean to dirty, each in a publication of its own after
// the batch; member 4, which the mgr already holds dirty, goes in the batch.
// Master 1 waits out its start-up wait and is not reported.
TEST(OsdExchangeDaemon, ErasureCodedMembersGoAloneAfterTheBatch) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> want;  // the first publications, in order
    const char* want_log;
  } cases[] = {
      {"all accepted", "publish_script=0", {"osds=4:1->1 ", "osds=2:0->1 ", "osds=3:0->1 "}, nullptr},
      {"the mgr keeps osd 2 clean",
       "publish_script=0,24,0",
       {"osds=4:1->1 ", "osds=2:0->1 ", "osds=3:0->1 "},
       "Force keep osd_id=2 status=clean"},
      // A refused batch sends neither special change; the next attempt
      // starts over with the batch.
      {"the batch is refused",
       "publish_script=20,0",
       {"osds=4:1->1 ", "osds=4:1->1 ", "osds=2:0->1 "},
       "Failed to publish non-special status ids_num=1"},
  };
  for (const Case& c : cases) {
    DaemonOptions o = Node();
    o.nr_osds = 4;
    o.osd_ids = {1, 2, 3, 4};
    DaemonCluster cluster({o});
    ASSERT_TRUE(cluster.StartStandIn({"peer_oss_id=0", "osd_states=1:0:0,2:0:0,3:0:0,4:0:1",
                                      "ec_groups=1:2:2:1:1/2/3/4", "publish_result=0", c.script}))
        << c.what << cluster.why();
    DaemonInstance& d = cluster.daemon(0);
    StandInProcess& mgr = cluster.mgr();
    ASSERT_TRUE(d.StartReady(60s)) << c.what << d.why() << cluster.Tails();
    std::vector<std::string> got;
    auto publications = [&] {
      got.clear();
      const std::string text = mgr.Log();
      for (size_t at = text.find("publication from="); at != std::string::npos;
           at = text.find("publication from=", at + 1)) {
        const size_t o = text.find("osds=", at);
        got.push_back(text.substr(o, text.find(' ', o) + 1 - o));
      }
      return got.size() >= c.want.size();
    };
    ASSERT_TRUE(WaitFor(publications, 20s)) << c.what << "\n" << mgr.Log() << d.Tail(40);
    got.resize(c.want.size());
    EXPECT_EQ(got, c.want) << c.what << "\n" << mgr.Log();
    if (c.want_log != nullptr) {
      EXPECT_TRUE(d.WaitLog(c.want_log, 10s)) << c.what << "\n" << d.Log();
    }
  }
}

// A mirror master killed and started again waits out its start-up wait
// ((2 x 3 s) + 5 s with osd_down_timeout_sec=3) before it is reported: until
// then the exchange has nothing to report and sends no publication.
TEST(OsdExchangeDaemon, MasterInItsStartupWaitIsNotReported) {
  DaemonOptions o = Node();
  o.args = {"interval_update_osd_states=0", "osd_down_timeout_sec=3"};
  DaemonCluster cluster({o});
  ASSERT_TRUE(cluster.StartStandIn(
      {"peer_oss_id=0", "osd_states=1:0:0,2:0:0", "mirror_groups=1:1:2", "publish_result=0"}))
      << cluster.why();
  DaemonInstance& d = cluster.daemon(0);
  StandInProcess& mgr = cluster.mgr();
  ASSERT_TRUE(d.StartReady(60s)) << d.why() << cluster.Tails();
  d.Kill();
  const size_t mark = mgr.LogMark();
  const auto restart = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.StartReady(60s)) << d.why() << cluster.Tails();
  ASSERT_TRUE(mgr.WaitLog("osds=1:", 30s, mark)) << mgr.Log().substr(mark) << d.Tail(40);
  // The wait is 11 s from a point after the restart; 9 s leaves room for
  // the start-up before it.
  EXPECT_GE(std::chrono::steady_clock::now() - restart, 9s);
  const std::string text = mgr.Log().substr(mark);
  // The first publication after the restart already carries the master.
  const size_t first = text.find("publication from=");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("osds=", first), text.find("osds=1:")) << text;
}
