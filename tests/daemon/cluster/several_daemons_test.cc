// Two real daemons against one mgr stand-in: each registers under its own
// node name and ids (fixed by the files written before the first start), is
// listed in the other's oss node list and owns its osd in the osd map; a
// control line at the stand-in reaches both daemons at once through the
// refresh notice, and a bad one changes nothing. One start per suite.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/daemon/daemon_fixture.h"

using namespace std::chrono_literals;

namespace {

DaemonOptions Node(const std::string& name, uint32_t id, uint16_t osd, DaemonPlane plane) {
  DaemonOptions o;
  o.plane = plane;
  o.node_name = name;
  o.node_id = id;
  o.osd_ids = {osd};
  // The regular state exchange waits ten minutes: every exchange the tests
  // see was asked for.
  o.args = {"interval_update_osd_states=600"};
  return o;
}

class SeveralDaemonsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The second one has two client networks: both forms of the plane file
    // start a daemon that talks to the stand-in and to its peer.
    cluster_ = new DaemonCluster(
        {Node("oss-a", 31, 1, DaemonPlane::kOne), Node("oss-b", 32, 2, DaemonPlane::kTwoClientNets)});
    WriteFile(cluster_->dir() / "mgr_config", "log_level=4\n");
    ok_ = cluster_->StartStandIn({"peer_oss_id=0", "osd_states=1:0:0,2:0:0", "mirror_groups=1:1:2",
                                  "config_file=" + (cluster_->dir() / "mgr_config")});
    // One after the other: the second finds the first in its first node
    // download; the first finds the second when it comes back below.
    ok_ = ok_ && cluster_->daemon(0).StartReady(60s) && cluster_->daemon(1).StartReady(60s);
    if (!ok_) why_ = cluster_->why() + cluster_->daemon(0).why() + cluster_->daemon(1).why() + cluster_->Tails();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << why_; }

  static DaemonCluster* cluster_;
  static bool ok_;
  static std::string why_;
};

// The stand-in's osd state table as the last of `log`'s lines that name
// it (a control change or a daemon's publication) left it; `before` when
// none does.
std::string LastLoggedTable(const std::string& log, const std::string& before) {
  std::string table = before;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    if (line.find("control changed osd_states=") == std::string::npos &&
        line.find("state table changed by publication:") == std::string::npos)
      continue;
    const size_t from = line.find("osd_states=") + std::strlen("osd_states=");
    table = line.substr(
        from, line.find(' ', from) == std::string::npos ? std::string::npos : line.find(' ', from) - from);
  }
  return table;
}

DaemonCluster* SeveralDaemonsTest::cluster_ = nullptr;
bool SeveralDaemonsTest::ok_ = false;
std::string SeveralDaemonsTest::why_;

// The ids come from the files: node 31 with osd 1 and node 32 with osd 2;
// neither daemon asks the stand-in for a node id. The second daemon lists the first; the
// first, restarted on its own ports after SIGTERM, lists the second, and
// the osd map answers each osd with its own node.
TEST_F(SeveralDaemonsTest, EachIsInTheOthersNodeListAndOsdMap) {
  DaemonInstance& a = cluster_->daemon(0);
  DaemonInstance& b = cluster_->daemon(1);
  std::string mgr = cluster_->mgr().Log();
  EXPECT_NE(mgr.find("Heartbeat node=oss-a.31 "), std::string::npos) << mgr;
  EXPECT_NE(mgr.find("Heartbeat node=oss-b.32 "), std::string::npos) << mgr;
  EXPECT_EQ(mgr.find("RegisterNode "), std::string::npos) << mgr;
  EXPECT_NE(mgr.find("RegisterOsd osd_id=1 name=oss-a-osd1 granted=1"), std::string::npos) << mgr;
  EXPECT_NE(mgr.find("RegisterOsd osd_id=2 name=oss-b-osd1 granted=2"), std::string::npos) << mgr;
  EXPECT_TRUE(b.LogHasAfter(0, "Add new node name=oss-a id=31")) << b.Tail(60);

  uint16_t port = a.port();
  ASSERT_EQ(a.Stop(30s), 0) << a.Tail(40);
  size_t mark = cluster_->mgr().LogMark();
  ASSERT_TRUE(a.StartReady(60s)) << a.why() << a.Tail(60);
  EXPECT_EQ(a.port(), port);
  EXPECT_TRUE(a.LogHasAfter(0, "Add new node name=oss-b id=32")) << a.Tail(60);
  EXPECT_TRUE(cluster_->mgr().WaitLog("sent osd map 1:31,2:32", 5s, mark)) << cluster_->mgr().Log();
}

// kill -9, then a start on the same ports: the daemon is ready again and
// heartbeats from the port it had.
TEST_F(SeveralDaemonsTest, KilledDaemonComesBackOnItsPorts) {
  DaemonInstance& b = cluster_->daemon(1);
  pid_t before = b.pid();
  b.Kill();
  ASSERT_FALSE(b.Running());
  size_t mark = cluster_->mgr().LogMark();
  ASSERT_TRUE(b.StartReady(60s)) << b.why() << b.Tail(60);
  EXPECT_NE(b.pid(), before);
  EXPECT_TRUE(cluster_->mgr().WaitLog("Heartbeat node=oss-b.32 udp=" + std::to_string(b.port()), 5s, mark))
      << cluster_->mgr().Log();
}

// One control line: the stand-in pushes the refresh notice to both daemons
// and each runs its state exchange at once (the regular one is ten minutes
// away).
TEST_F(SeveralDaemonsTest, ControlLineReachesBothDaemonsAtOnce) {
  StandInProcess& mgr = cluster_->mgr();
  size_t mark = mgr.LogMark();
  size_t mark_a = cluster_->daemon(0).LogMark();
  size_t mark_b = cluster_->daemon(1).LogMark();
  ASSERT_TRUE(cluster_->Control("osd_state=2:0:1"));
  ASSERT_TRUE(mgr.WaitLog("control changed osd_states=1:0:0,2:0:1", 5s, mark)) << mgr.Log();
  EXPECT_TRUE(mgr.WaitLog("sent RefreshOsdStates to=oss-a.31", 5s, mark)) << mgr.Log();
  EXPECT_TRUE(mgr.WaitLog("sent RefreshOsdStates to=oss-b.32", 5s, mark)) << mgr.Log();
  EXPECT_TRUE(cluster_->daemon(0).WaitLog("Received a RefreshOsdStatesMsg", 10s, mark_a));
  EXPECT_TRUE(cluster_->daemon(1).WaitLog("Received a RefreshOsdStatesMsg", 10s, mark_b));
  EXPECT_TRUE(WaitFor([&] { return mgr.CountLog("received opcode=1053", mark) >= 2; }, 10s)) << mgr.Log();
}

// A line that does not parse is logged and changes nothing: the change
// after it still finds the table as it was, and only that change is pushed.
TEST_F(SeveralDaemonsTest, BadControlLineChangesNothing) {
  StandInProcess& mgr = cluster_->mgr();
  size_t mark = mgr.LogMark();
  ASSERT_TRUE(cluster_->Control("osd_states=1:0:0,2:0:0"));
  // The change is logged before its pushes: wait for both of them.
  ASSERT_TRUE(WaitFor([&] { return mgr.CountLog("sent RefreshOsdStates", mark) == 2; }, 30s)) << mgr.Log();
  mark = mgr.LogMark();
  ASSERT_TRUE(cluster_->Control("osd_states=1:0:0,2:x:1"));
  ASSERT_TRUE(cluster_->Control("mirror_groups=1:1"));
  ASSERT_TRUE(cluster_->Control("osd_state=1:0:1"));
  ASSERT_TRUE(mgr.WaitLog("control changed osd_states=1:0:1,", 30s, mark)) << mgr.Log();
  // The daemons publish their own osds' states too (oss-b's osd, killed in
  // an earlier test, comes back dirty and says so when the refresh makes it
  // look): the good change starts from the table as last logged before it,
  // whichever of the two wrote that, and sets osd 1 alone.
  const std::string all = mgr.Log();
  const size_t good = all.find("control changed osd_states=1:0:1,", mark);
  const std::string table = LastLoggedTable(all.substr(0, good), "1:0:0,2:0:0");
  EXPECT_EQ(all.substr(good, all.find('\n', good) - good),
            "control changed osd_states=1:0:1," + table.substr(table.find(',') + 1) + " old=" + table)
      << all.substr(mark);
  EXPECT_EQ(mgr.CountLog("control line refused", mark), 2u) << mgr.Log();
  EXPECT_EQ(mgr.CountLog("control changed", mark), 1u) << mgr.Log();
  EXPECT_TRUE(WaitFor([&] { return mgr.CountLog("sent RefreshOsdStates", mark) == 2; }, 5s)) << mgr.Log();
  const std::string after = mgr.Log().substr(mark);
  EXPECT_EQ(after.find("control changed mirror_groups"), std::string::npos) << after;
}

// A change of the configuration the mgr holds reaches every daemon.
TEST_F(SeveralDaemonsTest, ConfigChangeIsPushedToEveryDaemon) {
  size_t mark_a = cluster_->daemon(0).LogMark();
  size_t mark_b = cluster_->daemon(1).LogMark();
  WriteFile(cluster_->dir() / "mgr_config", "log_level=4\nnr_threads_s3_get=5\n");
  EXPECT_TRUE(cluster_->daemon(0).WaitLog("Received RefreshConfigMsg from=", 10s, mark_a))
      << cluster_->mgr().Log();
  EXPECT_TRUE(cluster_->daemon(1).WaitLog("Received RefreshConfigMsg from=", 10s, mark_b))
      << cluster_->mgr().Log();
}

}  // namespace
