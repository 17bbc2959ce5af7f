// The osd store's timer jobs in the running daemon: a failing file system
// found by the detector reaches the mgr, and the full flag of an osd in an
// erasure-coded group reaches the write path.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/daemon_fixture.h"
#include "app/daemon_wire.h"
#include "support/process/child_process.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

uint16_t OsdId(const DaemonEnv& env, int i) {
  return static_cast<uint16_t>(std::stoul(ReadFileText(env.osd(i) + "/osdid")));
}

// Losing the probe file of one osd turns that osd dirty within one detector
// period (the first pass runs 30 s after the modules start), and the forced
// refresh brings the group downloads to the mgr at the next sync pass (the
// map downloads or the osd-state exchange, whichever takes the flag) instead
// of after the exchange's 60 s interval. The other osd stays clean.
TEST(OsdHealthDaemon, FailingFileSystemTurnsTheOsdDirtyAndReachesTheMgr) {
  DaemonEnv env(2);
  auto mgr = env.StartStandIn();
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  Child daemon(ZARN_OSS_BIN, env.ArgsOnePlane({"interval_update_osd_states=60"}), env.Env(), env.stderr_path());
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log() << env.MgrLog();
  const uint16_t a = OsdId(env, 1);
  const uint16_t b = OsdId(env, 2);
  ASSERT_TRUE(std::filesystem::remove(env.osd(2) + "/.detector_dummy"));
  const std::string failed = "Failed to detect filesystem osd=" + std::to_string(b) + ", begin update osd state";
  ASSERT_TRUE(env.WaitLog(failed, 45s)) << env.Log();
  const size_t downloads = Count(env.MgrLog(), "received opcode=1079");
  EXPECT_TRUE(env.WaitLog("Changing osd=" + std::to_string(b) + " old_state=clean new_state=dirty", 5s))
      << env.Log();
  EXPECT_TRUE(env.LogHas("Failed to open detect file path=" + env.osd(2) + "/.detector_dummy")) << env.Log();
  EXPECT_TRUE(env.LogHas("Success to detect filesystem osd=" + std::to_string(a))) << env.Log();
  EXPECT_FALSE(env.LogHas("Changing osd=" + std::to_string(a) + " ")) << env.Log();
  EXPECT_TRUE(WaitFor([&] { return Count(env.MgrLog(), "received opcode=1079") > downloads; }, 5s))
      << env.MgrLog();
}

}  // namespace
