// Partners that start at the same instant, as a deployment tool starts all
// hosts at once: a mirror pair (osd 1 on oss-a, osd 2 on oss-b) and an EC
// 2+1 group over three daemons, every osd without last-ping records, so
// each daemon's start-up asks its partner for its last-ping time while the
// partner may not serve yet (it is not listening, listens but serves nobody
// yet, or refuses a node it does not know yet). A start never waits on a
// partner that is starting itself: its question waits at most the
// start-up's 3 s, and every daemon is ready well within the 60 s each start
// is given here. What it leaves unanswered is asked again in the background
// until the partner answers; such a question used to be given up at its
// first failure. The rounds stop the daemons, take their records away and
// start them together again.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon/daemon_fixture.h"
#include "support/process/ec_layout.h"
#include "support/process/fake_peer_process.h"

using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 5;

DaemonOptions Node(const std::string& name, uint32_t id, uint16_t osd) {
  DaemonOptions o;
  o.node_name = name;
  o.node_id = id;
  o.osd_ids = {osd};
  return o;
}

void DropLastPingRecords(DaemonInstance& d) {
  for (int i = 1; i <= d.options().nr_osds; ++i)
    for (const char* f : {"lastpingpeer", "lastpingpeer.override", "eclastping"})
      std::filesystem::remove_all(d.osd(i) + "/" + f);
}

// Whether the daemon's check of its osd has its partner's answer and acted
// on it since `mark`: either outcome, since the partner may have written its
// own record of the osd by the time a later attempt reaches it.
bool CheckSettled(const DaemonInstance& d, size_t mark) {
  for (const char* line :
       {"Mirror osd needs no resync. last_ping_peer=", "Set osd to need-resync successfully. osd_id=",
        "Check EC stat. donnot need resync, ec_last_ping_perr=",
        "Set EC osd to need-resync successfully. ec_osd_id="})
    if (d.LogHasAfter(mark, line)) return true;
  return false;
}

struct Group {
  const char* name;
  std::vector<DaemonOptions> daemons;
  std::vector<std::string> scenario;
};

Group MirrorPair() {
  return {"mirror pair",
          {Node("oss-a", 31, 1), Node("oss-b", 32, 2)},
          {"peer_oss_id=0", "osd_states=1:0:0,2:0:0", "mirror_groups=1:1:2"}};
}

Group ECGroup() {
  ECLayout l = ECLayoutThreeByOne("ps");
  if (!l.own_addrs) std::cout << "[ INFO ] " << l.why_shared << "\n";
  return {"ec 2+1 group", l.daemons, l.Scenario()};
}

TEST(PartnersStart, APairAndAnECGroupStartedTogetherAreReadyWithinSeconds) {
  for (Group g : {MirrorPair(), ECGroup()}) {
    SCOPED_TRACE(g.name);
    DaemonCluster cl(g.daemons);
    ASSERT_TRUE(cl.StartStandIn(g.scenario)) << cl.why();
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<size_t> marks;
      for (size_t i = 0; i < cl.size(); ++i) {
        DropLastPingRecords(cl.daemon(i));
        marks.push_back(cl.daemon(i).LogMark());
      }
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(cl.StartAll(60s)) << cl.why();
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::cout << "[ INFO ] " << g.name << " round " << round << ": every daemon ready after " << took.count()
                << " ms\n";
      for (size_t i = 0; i < cl.size(); ++i) {
        SCOPED_TRACE(cl.daemon(i).options().node_name);
        DaemonInstance& d = cl.daemon(i);
        EXPECT_TRUE(d.LogHasAfter(marks[i], "Need run full resync.")) << "no question asked\n" << d.Tail(40);
        // A question that found its partner starting is answered once
        // both serve.
        EXPECT_TRUE(WaitFor([&] { return CheckSettled(d, marks[i]); }, 60s)) << d.Tail(60);
      }
      for (size_t i = 0; i < cl.size(); ++i) ASSERT_EQ(cl.daemon(i).Stop(30s), 0) << cl.daemon(i).Tail(40);
    }
  }
}

// A partner held in its own start-up wait: oss-b (osds 2 and 3) asks a
// partner of its osd 3 that takes the question and never answers, and
// oss-a (osd 1, mirrored with osd 2) starts while oss-b waits, so its own
// question finds oss-b listening but serving nobody yet. Neither start
// waits longer than its first wait (3 s) on them; oss-a's question is
// answered once oss-b serves. A question that waited for its answer held
// oss-b, and so oss-a, for 2 x 120 s.
TEST(PartnersStart, APartnerInItsOwnStartupWaitHoldsNoStart) {
  DaemonOptions b = Node("oss-b", 32, 2);
  b.nr_osds = 2;
  b.osd_ids = {2, 3};
  DaemonCluster cl({Node("oss-a", 31, 1), b});
  std::filesystem::create_directories(cl.dir() / "silent");
  FakePeerProcess silent(ZARN_FAKE_PEER_BIN, cl.dir() / "silent", {"--silent", "1143"});
  ASSERT_TRUE(silent.ready());
  ASSERT_TRUE(
      cl.StartStandIn({"peer_oss_id=0", "osd_states=1:0:0,2:0:0,3:0:0,102:0:0",
                       "extra_oss=9:" + std::to_string(silent.port()) + ":102", "mirror_groups=1:1:2,2:3:102"}))
      << cl.why();
  DaemonInstance& oss_a = cl.daemon(0);
  DaemonInstance& oss_b = cl.daemon(1);
  const auto start_b = std::chrono::steady_clock::now();
  ASSERT_TRUE(oss_b.Start()) << oss_b.why();
  ASSERT_TRUE(silent.WaitForLines("req", 1, 60s)) << oss_b.Tail(40);
  const auto start_a = std::chrono::steady_clock::now();
  ASSERT_TRUE(oss_a.Start()) << oss_a.why();
  ASSERT_TRUE(oss_b.WaitReady(60s)) << oss_b.why() << oss_b.Tail(40);
  const auto ready_b = std::chrono::steady_clock::now();
  ASSERT_TRUE(oss_a.WaitReady(60s)) << oss_a.why() << oss_a.Tail(40);
  const auto ready_a = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "[ INFO ] oss-b ready after " << ms(ready_b - start_b) << " ms, oss-a after "
            << ms(ready_a - start_a) << " ms\n";
  EXPECT_TRUE(WaitFor([&] { return CheckSettled(oss_a, 0); }, 60s)) << oss_a.Tail(60);
  EXPECT_TRUE(oss_b.LogHasAfter(0, "Will ask the group peer again. osd_id=3, step=ask")) << oss_b.Tail(60);
  EXPECT_EQ(oss_a.Stop(30s), 0);
  EXPECT_EQ(oss_b.Stop(30s), 0);
}

// A question that reaches its partner only after the partner's peer state
// requests ran with the asking daemon serving: the osd is new (no records
// anywhere), so the late answer must be "no time", as an answer at the start
// would have been. The asking daemon's sends to its partner fail until the
// partner has run a whole round of its requests, then pass. The partner
// writes its record of an osd it sees clean; had it seen the asking osd so,
// the late answer would have been that record, of this very start, and the
// new osd marked for a full resync: in the EC group both members, and with
// no two clean blocks left the master's runs never ended. The record comes
// once the check has settled.
TEST(PartnersStart, AQuestionAnsweredLateSeesNoRecordOfThisStart) {
  struct Row {
    Group group;
    size_t asker, partner;
    const char* round;  // the partner's line at each run of its requests
    const char* failed;  // the asker's failed question
    const char* settled;  // the asker's answer without a time
    const char* marked;  // the asker's mark for a full resync
    std::string record;  // the partner's record of the asking osd, below its osd
  } rows[] = {
      {MirrorPair(), 0, 1, "Requesting osd group states", "Failed to get last ping peer from slave.",
       "Mirror osd needs no resync. last_ping_peer=0 osd_id=1", "Set osd to need-resync successfully.",
       "/lastpingpeer"},
      {ECGroup(), 2, 0, "Requesting ec osd group states", "Failed to get last ping perr from slave.",
       "Check EC stat. donnot need resync, ec_last_ping_perr=0 ec_osd_id=3",
       "Set EC osd to need-resync successfully.", "/eclastping/lastping_3"},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.group.name);
    // Clean osds: a peer writes no record of a dirty one anyway.
    for (DaemonOptions& o : r.group.daemons) {
      o.clean_start = true;
      o.env.push_back("ZARN_TEST_INTERVALS=peer_states=300");
    }
    DaemonCluster cl(r.group.daemons);
    ASSERT_TRUE(cl.StartStandIn(r.group.scenario)) << cl.why();
    DaemonInstance& asker = cl.daemon(r.asker);
    DaemonInstance& partner = cl.daemon(r.partner);
    const std::string rules = asker.dir() + "/faults";
    WriteWholeFile(rules, "op=send peer=*:" + std::to_string(partner.port()) + " err=ECONNRESET\n");
    asker.SetStartEnv({"ZARN_FAULT_FILE=" + rules});
    ASSERT_TRUE(cl.StartAll(60s)) << cl.why();
    // The asker knows its partner's node (its question got as far as the
    // send), so it takes the partner's requests as a node's.
    ASSERT_TRUE(asker.WaitLog(r.failed, 60s)) << asker.Tail(40);
    // A whole run of the partner's requests that reached the asker: two of
    // its lines without a failed contact between them.
    bool reached = false;
    for (int run = 0; run < 40 && !reached; ++run) {
      const size_t mark = partner.LogMark();
      ASSERT_TRUE(partner.WaitLog(r.round, 60s, mark)) << partner.Tail(40);
      const size_t begun = partner.LogMark();
      ASSERT_TRUE(partner.WaitLog(r.round, 60s, begun)) << partner.Tail(40);
      reached = true;
      for (const char* miss : {"Comm with oss failed.", "Failed to ref oss node.", "Failed to find node mapping"})
        reached = reached && !partner.LogHasAfter(mark, miss);
    }
    ASSERT_TRUE(reached) << partner.Tail(40);
    ASSERT_FALSE(CheckSettled(asker, 0)) << asker.Tail(40);
    WriteWholeFile(rules, "# the partner is reached again\n");
    EXPECT_TRUE(asker.WaitLog(r.settled, 60s)) << asker.Tail(60);
    EXPECT_FALSE(asker.LogHasAfter(0, r.marked)) << asker.Tail(60);
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(partner.osd(1) + r.record); }, 30s))
        << partner.Tail(40);
    for (size_t i = 0; i < cl.size(); ++i) EXPECT_EQ(cl.daemon(i).Stop(30s), 0) << cl.daemon(i).Tail(40);
  }
}

}  // namespace
