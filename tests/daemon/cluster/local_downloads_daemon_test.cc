// The sync loop's periodic downloads and sweeps against the mgr stand-in,
// with the intervals shortened through the test-only setting: the paged
// client list, the version gates of the NIC refresh and the registration
// heartbeat, and oss nodes added and removed while the daemon runs.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon/daemon_fixture.h"
#include "support/process/child_process.h"

using namespace std::chrono_literals;

namespace {

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

// The feature bits of every registration heartbeat the stand-in logged.
std::vector<unsigned> HeartbeatFeatures(const std::string& log) {
  std::vector<unsigned> out;
  std::regex re("Heartbeat node=[^ ]+ udp=\\d+ tcp=\\d+ ack_id=[^ ]* acked=\\d features=0x([0-9a-f]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(static_cast<unsigned>(std::strtoul((*it)[1].str().c_str(), nullptr, 16)));
  return out;
}

struct DaemonRun {
  std::unique_ptr<DaemonEnv> env = std::make_unique<DaemonEnv>(1);
  std::unique_ptr<Child> mgr;
  std::unique_ptr<Child> daemon;

  bool Start(const std::vector<std::string>& scenario, const std::string& intervals) {
    mgr = env->StartStandIn(scenario);
    if (!mgr) return false;
    std::vector<std::string> e = env->Env();
    e.push_back("ZARN_TEST_INTERVALS=" + intervals);
    daemon = std::make_unique<Child>(env->StartOss({"log_level=4", "timeout_loop_sleep=1"}, e));
    return env->WaitLog("Service ready for io", 60s);
  }
  std::string Logs() const { return env->Log() + "\n--- mgr\n" + env->MgrLog(); }
};

TEST(SyncLoopDaemon, NewerMgrGetsPagedClientsAndNicRefreshes) {
  DaemonRun r;
  ASSERT_TRUE(r.Start({"version=7.3.0.1.20260101.abc", "clients=11,12,20,31,40", "client_page_size=2"},
                      "mgr_nics=700,drop_idle_conns=1000"))
      << r.Logs();
  // The client list comes in three pages, each asked after the last id of
  // the page before.
  ASSERT_TRUE(
      WaitFor([&] { return r.env->MgrLog().find("offset=31 features=0x277 last=1") != std::string::npos; }, 10s))
      << r.Logs();
  std::string mgr = r.env->MgrLog();
  EXPECT_NE(mgr.find("sent client list n=2 offset=0 features=0x277 last=0"), std::string::npos) << mgr;
  EXPECT_NE(mgr.find("sent client list n=2 offset=12 features=0x277 last=0"), std::string::npos) << mgr;
  EXPECT_NE(mgr.find("sent client list n=1 offset=31 features=0x277 last=1"), std::string::npos) << mgr;
  // The NIC refresh reaches a mgr of 7.3 once per (shortened) interval
  // (its NIC-state bit left after the adaptation to a mgr without
  // announced features).
  ASSERT_TRUE(WaitFor([&] { return Count(r.env->MgrLog(), "request_features=0x10") >= 2; }, 10s)) << r.Logs();
  // Its registration heartbeat carries the NIC states and link layers.
  std::vector<unsigned> hb = HeartbeatFeatures(r.env->MgrLog());
  ASSERT_FALSE(hb.empty()) << r.env->MgrLog();
  for (unsigned f : hb) EXPECT_EQ(f & 0x60u, 0x60u) << std::hex << f;
  EXPECT_TRUE(r.daemon->Running());
  // No connection of the daemon to itself was taken for idle.
  EXPECT_EQ(r.env->Log().find("Disconnected to node. peer=Localhost"), std::string::npos);
  r.daemon->Signal(SIGTERM);
  EXPECT_EQ(r.daemon->Wait(20s), 0) << r.Logs();
}

TEST(SyncLoopDaemon, OlderMgrGetsNoNicRefreshAndNodeChangesArrive) {
  DaemonRun r;
  ASSERT_TRUE(
      r.Start({"version=7.1.9.9.20260101.abc", "clients=1,2", "client_page_size=2", "client_page_fault=empty"},
              "mgr_nics=700,nodes=700"))
      << r.Logs();
  // Empty pages never marked last: the download gives up, the store stays.
  EXPECT_TRUE(r.env->WaitLog("Client list page is empty and not the last", 10s)) << r.Logs();
  // An oss node added while the daemon runs, and then removed again.
  const std::string added = "Added nodes. added_node_size=1, node_type=oss";
  size_t added_before = Count(r.env->Log(), added);
  ASSERT_TRUE(r.env->Control("extra_oss=61:7601:61"));
  ASSERT_TRUE(WaitFor([&] { return Count(r.env->Log(), added) > added_before; }, 10s)) << r.Logs();
  ASSERT_TRUE(r.env->Control("extra_oss="));
  ASSERT_TRUE(r.env->WaitLog("Removed node. removed_node_size=1, node_type=oss", 10s)) << r.Logs();
  // Several refresh intervals have passed by now without a NIC-state
  // request to the older mgr.
  EXPECT_EQ(Count(r.env->MgrLog(), "request_features=0x10"), 0u) << r.env->MgrLog();
  std::vector<unsigned> hb = HeartbeatFeatures(r.env->MgrLog());
  ASSERT_FALSE(hb.empty()) << r.env->MgrLog();
  for (unsigned f : hb) EXPECT_EQ(f & 0x60u, 0u) << std::hex << f;
  r.daemon->Signal(SIGTERM);
  EXPECT_EQ(r.daemon->Wait(20s), 0) << r.Logs();
}

}  // namespace
