// The S3 layer in the daemon: the two client pools and the two S3 timer
// jobs (shortened through the test-only intervals) run while the stand-in
// serves a bucket with seeded credentials; the daemon stops cleanly and its
// log never holds the credentials, not even at CTX.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/test_intervals.h"
#include "support/daemon/daemon_fixture.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"

using namespace std::chrono_literals;

namespace {

TEST(S3JobsDaemon, JobsRunAndCredentialsStayOutOfTheLog) {
  DaemonEnv env(1);
  auto mgr =
      env.StartStandIn({"s3_bucket_id=5", "s3_access=SEEDED-ACCESS-KEY-77", "s3_secret=SEEDED-SECRET-KEY-77"});
  ASSERT_TRUE(mgr);
  std::vector<std::string> e = env.Env();
  e.push_back(
      "ZARN_TEST_INTERVALS=aws_reconnect_first=50,aws_reconnect_next=100,aws_drop_first=50,aws_drop_next=100");
  Child daemon = env.StartOss({"log_level=5", "timeout_loop_sleep=1"}, e);
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  // The reconnection job sees the downloaded bucket but no client in use;
  // the idle drop finds none to drop. Each has queued itself again.
  EXPECT_TRUE(env.WaitLog("Reconnect down S3 hosts run=2 buckets=1 probed=false", 20s)) << env.Log();
  EXPECT_TRUE(env.WaitLog("Drop idle S3 clients run=2 clients=0", 20s)) << env.Log();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(30s), 0) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("Aws queue stopped"), std::string::npos);
  EXPECT_EQ(log.find("SEEDED-ACCESS-KEY-77"), std::string::npos);
  EXPECT_EQ(log.find("SEEDED-SECRET-KEY-77"), std::string::npos);
}

TEST(S3JobsDaemon, IntervalKeysOfTheS3Jobs) {
  TestIntervals t = TestIntervals::Parse(
      "aws_reconnect_first=1,aws_reconnect_next=2,aws_reconnect_probed=3,aws_drop_first=4,aws_drop_next=5");
  EXPECT_EQ(t.aws.reconnect_first_ms, 1u);
  EXPECT_EQ(t.aws.reconnect_next_ms, 2u);
  EXPECT_EQ(t.aws.reconnect_probed_ms, 3u);
  EXPECT_EQ(t.aws.drop_idle_first_ms, 4u);
  EXPECT_EQ(t.aws.drop_idle_next_ms, 5u);
  AwsJobTimes d = TestIntervals::Parse("").aws;
  EXPECT_EQ(d.reconnect_first_ms, 60000u);
  EXPECT_EQ(d.reconnect_next_ms, 60000u);
  EXPECT_EQ(d.reconnect_probed_ms, 3000u);
  EXPECT_EQ(d.drop_idle_first_ms, 180000u);
  EXPECT_EQ(d.drop_idle_next_ms, 180000u);
}

}  // namespace
