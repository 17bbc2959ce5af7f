// The orderly stop of the real daemon against the mgr stand-in: a SIGTERM
// ends the process with 0 within the stop time even while a request to the
// mgr is unanswered. The stop time: every module ends within its 2 s join,
// without the "Waiting for module" warning.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/daemon_fixture.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

// The S3 bucket-state report: sent by the coresync thread in every pass from
// about 3 s after the start, answer awaited up to 120 s.
constexpr const char* kBucketStateOp = "1194";

// Every line that shows a module missed its join time.
bool AllModulesJoinedInTime(const DaemonEnv& env) { return !env.LogHas("Waiting for module="); }

}  // namespace

TEST(DaemonStop, SigtermWhileAMgrRequestIsUnansweredExitsZero) {
  DaemonEnv env(1);
  auto mgr = env.StartStandIn({std::string("silent_opcodes=") + kBucketStateOp});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  Child d(ZARN_OSS_BIN, env.ArgsOnePlane(), env.Env(), env.stderr_path());
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  // The report is now in flight with no answer coming.
  ASSERT_TRUE(WaitFor([&] { return env.MgrLog().find("silent for opcode=1194") != std::string::npos; }, 30s))
      << env.MgrLog();

  const auto start = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0) << env.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(env.LogHas("All modules stopped. Exiting now")) << env.Log();
  EXPECT_TRUE(AllModulesJoinedInTime(env)) << env.Log();
}
