// The mirror needs-resync flag through the real daemon and the mgr stand-in:
// ".resyncstat" seeded before the start, the states the stand-in reports and
// how it answers the announcement, then the flag's bytes and what the
// stand-in received after the daemon's periodic check.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/daemon_fixture.h"
#include "storage/osd/preallocated_file.h"
#include "support/process/child_process.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

std::string Flag(uint8_t v) { return std::string("\x01", 1) + static_cast<char>(v); }

// Waits until `pred` holds or `limit` passed; the last answer.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Osd 101 (this daemon's) is the mirror master of 102, which the stand-in
// places on a node where nothing listens.
TEST(NeedsResyncDaemon, MirrorFlagAgainstTheMgr) {
  struct Case {
    const char* name;
    uint8_t seeded;
    bool master;  // 101 is in a mirror group with 102
    std::string slave_state;  // 102's row in the state table
    std::string script;  // the stand-in's answers to 1055
    uint8_t want;
    size_t want_1055;  // at least this many announcements...
    bool none_1055;  // ...or none at all
    std::string log;
  } cases[] = {
      {"mark accepted", 3, true, "102:0:0", "0", 2, 1, false, "Marked slave as needresync master=101"},
      {"mark refused", 3, true, "102:0:0", "24,24", 3, 2, false,
       "Mgr dont accept state peer_osd=102 needresync=true"},
      {"slave already dirty", 3, true, "102:0:1", "", 2, 0, true,
       "Removed mirror needs resync unacked flag. osd_id=101"},
      {"not a master", 1, false, "102:0:0", "", 0, 0, true, "Reset needs resync local_osd=101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonEnv env(1);
    {
      PreallocatedByteFile f(env.osd(1) + "/.resyncstat");
      ASSERT_TRUE(f.write(c.seeded));
    }
    std::vector<std::string> scenario = {"first_osd_id=101", "osd_states=101:0:0," + c.slave_state,
                                         "extra_oss=9:" + std::to_string(FreePort()) + ":102"};
    if (c.master) scenario.push_back("mirror_groups=1:101:102");
    if (!c.script.empty()) scenario.push_back("needs_resync_script=" + c.script);
    auto mgr = env.StartStandIn(scenario);
    ASSERT_NE(mgr, nullptr) << env.MgrLog();
    Child d(ZARN_OSS_BIN, env.ArgsOnePlane({"timeout_loop_sleep=1"}), env.Env(), env.stderr_path());
    ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
    const std::string path = env.osd(1) + "/.resyncstat";
    EXPECT_TRUE(env.WaitLog(c.log, 60s)) << env.Log();
    if (c.want_1055 > 0) {
      EXPECT_TRUE(WaitFor([&] { return Count(env.MgrLog(), "needs-resync from=") >= c.want_1055; }, 60s))
          << env.MgrLog();
    }
    EXPECT_TRUE(WaitFor([&] { return ReadFileText(path) == Flag(c.want); }, 30s));
    const std::string mgr_log = env.MgrLog();
    if (c.none_1055) {
      EXPECT_EQ(Count(mgr_log, "needs-resync from="), 0u) << mgr_log;
    }
    if (c.want_1055 > 0) {
      // The slave as dirty, with no feature flags and both flag bytes 0.
      EXPECT_NE(mgr_log.find("osds=102:1 features=0x0 publish=0 force=0 master=0"), std::string::npos) << mgr_log;
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(30s), 0) << env.Log();
  }
}

}  // namespace
