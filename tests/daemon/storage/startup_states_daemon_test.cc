// The start-up decision of the local osds' states across restarts of the
// real daemon against the mgr stand-in. Osd A is the master of a mirror group
// whose slave is an osd of a peer node; osd B is in no group; osd C is the
// master of an erasure-coded group of peer osds. Each row starts
// the daemon after the way the previous run ended (SIGTERM leaves the
// sessions files of an orderly stop, kill -9 leaves none) with the states the
// stand-in reports, and reads the decision from that run's part of the log.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon/daemon_fixture.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr int kSlave = 9;  // the peer node's osd

struct Restart {
  const char* name;
  int previous_end;  // how the run before this one ended
  const char* a_state;  // the stand-in's reach:consistency for A
  bool a_lastping;  // A holds a "lastpingpeer" file
  const char* want_a;  // the decided state of A
  const char* want_line;  // a line of that start, or null
};

uint16_t OsdId(const DaemonEnv& env, int i) {
  std::string id = ReadFileText(env.osd(i) + "/osdid");
  return id.empty() ? 0 : static_cast<uint16_t>(std::stoul(id));
}

}  // namespace

TEST(DaemonStartupStates, DecisionsAcrossRestarts) {
  DaemonEnv env(3);
  const std::vector<Restart> runs = {
      // With osd_down_timeout_sec=3 the wait is 3 x 2000 + 5000 ms: 10 or 11 s
      // left when the decision asks.
      {"kill -9, everything up and clean", SIGKILL, "0:0", false, "up/dirty",
       "OsdDownWait timer is running osd=101 wait_time=1"},
      {"SIGTERM, A reported up/dirty", SIGTERM, "0:1", false, "up/dirty",
       "Update state osd=101 old=clean curr=dirty from_mgr=up/dirty clean_shutdown=true"},
      {"SIGTERM, A reported pend/clean", SIGTERM, "1:0", false, "up/clean",
       "Update state osd=101 old=clean curr=clean from_mgr=pend/clean clean_shutdown=true"},
      {"SIGTERM, A reported up/clean", SIGTERM, "0:0", true, "up/clean", nullptr},
  };
  // The first start only registers the osds (ids from 101 in directory
  // order) and ends as the first row says.
  const uint16_t a = 101, b = 102, c = 103;
  auto scenario = [&](const char* a_state) {
    const std::string s = std::string(a_state);
    return std::vector<std::string>{
        "peer_oss_id=77",
        "mirror_groups=5:" + std::to_string(a) + ":" + std::to_string(kSlave),
        "ec_groups=7:2:1:" + std::to_string(c) + ":" + std::to_string(c) + "/11/12",
        "osd_states=" + std::to_string(a) + ":" + s + "," + std::to_string(b) + ":0:0," + std::to_string(kSlave) +
            ":0:0," + std::to_string(c) + ":0:0,11:0:0,12:0:0",
    };
  };
  size_t offset = 0;
  auto this_run = [&] { return env.Log().substr(offset); };
  auto start = [&](const char* a_state) {
    offset = env.Log().size();
    auto mgr = env.StartStandIn(scenario(a_state));
    auto d = std::make_unique<Child>(env.StartOss({"log_level=5", "osd_down_timeout_sec=3"}));
    EXPECT_TRUE(WaitFor([&] { return this_run().find("Service ready for io") != std::string::npos; }, 60s))
        << this_run();
    return std::make_pair(std::move(mgr), std::move(d));
  };
  auto end = [&](Child& d, int how) {
    d.Signal(how);
    EXPECT_EQ(d.Wait(30s), how == SIGTERM ? 0 : 128 + SIGKILL) << this_run();
  };

  {
    auto [mgr, d] = start("0:0");
    ASSERT_NE(mgr, nullptr) << env.MgrLog();
    ASSERT_EQ(OsdId(env, 1), a) << this_run();
    ASSERT_EQ(OsdId(env, 2), b) << this_run();
    ASSERT_EQ(OsdId(env, 3), c) << this_run();
    end(*d, runs[0].previous_end);
  }
  for (size_t i = 0; i < runs.size(); i++) {
    const Restart& r = runs[i];
    SCOPED_TRACE(r.name);
    if (r.a_lastping) std::ofstream(env.osd(1) + "/lastpingpeer") << "1";
    auto [mgr, d] = start(r.a_state);
    ASSERT_NE(mgr, nullptr) << env.MgrLog();
    const std::string log = this_run();
    const std::string as = std::to_string(a), bs = std::to_string(b), cs = std::to_string(c);
    EXPECT_NE(log.find("osd_id=" + as + ", state=" + r.want_a), std::string::npos) << log;
    EXPECT_NE(log.find("osd_id=" + bs + ", state=up/clean"), std::string::npos) << log;
    EXPECT_NE(log.find("Setting osd=" + bs + " from clean to good because it is unmapped"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Setting osd=" + as + " from"), std::string::npos) << log;
    EXPECT_EQ(log.find("Setting osd=" + cs + " from"), std::string::npos) << log;
    // The erasure-coded master waits like the mirror master after kill -9.
    const bool unclean = r.previous_end == SIGKILL;
    EXPECT_NE(log.find("osd_id=" + cs + ", state=" + (unclean ? "up/dirty" : "up/clean")), std::string::npos)
        << log;
    EXPECT_EQ(log.find("OsdDownWait timer is running osd=" + cs) != std::string::npos, unclean) << log;
    for (const std::string& osd : {as, bs, cs})
      EXPECT_NE(log.find("Check if full resync. osd_id=" + osd + ", path="), std::string::npos) << log;
    EXPECT_NE(log.find("Check and set new osd resync finished"), std::string::npos) << log;
    if (r.want_line) {
      EXPECT_NE(log.find(r.want_line), std::string::npos) << log;
    }
    // Only an osd that was not shut down cleanly waits.
    EXPECT_EQ(log.find("OsdDownWait timer is running") != std::string::npos, r.previous_end == SIGKILL) << log;
    // An osd with its own last contact record asks no peer.
    EXPECT_EQ(log.find("Need run full resync. osd_id=" + as) == std::string::npos, r.a_lastping) << log;
    end(*d, i + 1 < runs.size() ? runs[i + 1].previous_end : SIGTERM);
  }
}
