// A test over the mgr stand-in and one daemon on fresh loopback ports, ready
// for io, with the id of the daemon's osd as its osdid file holds it: the
// ground of the tests that drive the daemon through the tools as an operator
// does. One test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/daemon/daemon_fixture.h"
#include "support/test_dir.h"

class OneDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_ = env_.StartStandIn({"first_osd_id=1"});
    ASSERT_NE(mgr_, nullptr) << env_.MgrLog();
    daemon_ = std::make_unique<Child>(env_.StartOss());
    ASSERT_TRUE(env_.WaitLog("Service ready for io", std::chrono::seconds(60))) << env_.Log();
    osd_ = ReadFileText(env_.osd(1) + "/osdid");
    while (!osd_.empty() && (osd_.back() == '\n' || osd_.back() == ' ')) osd_.pop_back();
    ASSERT_FALSE(osd_.empty());
  }

  DaemonEnv env_;
  std::unique_ptr<Child> mgr_;
  std::unique_ptr<Child> daemon_;
  std::string osd_;
};
