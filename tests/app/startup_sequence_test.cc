// The start-up as a list of steps: run in order, ended by the first step that
// gives an exit code or throws; and the App's steps in the daemon's order.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/startup_sequence.h"
#include "support/daemon/daemon_fixture.h"
#include "support/log_capture.h"

namespace {

TEST(StartupSequence, TheFirstStepThatEndsTheRunEndsIt) {
  struct Case {
    const char* what;
    int ends_at;  // index of the step that ends the run; -1: none
    bool throws;  // that step throws instead of giving a code
    std::vector<std::string> ran;
  } cases[] = {
      {"every step goes on", -1, false, {"a", "b", "c"}},
      {"the second gives an exit code", 1, false, {"a", "b"}},
      {"the first throws", 0, true, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> ran;
    StartupSequence s;
    for (int i = 0; i < 3; i++) {
      std::string name(1, static_cast<char>('a' + i));
      if (i != c.ends_at) {
        s.Then(name, [&ran, name] { ran.push_back(name); });
      } else {
        s.ThenCheck(name, [&ran, name, &c]() -> std::optional<int> {
          ran.push_back(name);
          if (c.throws) throw std::runtime_error("step failed");
          return 7;
        });
      }
    }
    EXPECT_EQ(s.names(), (std::vector<std::string>{"a", "b", "c"}));
    if (c.throws) {
      EXPECT_THROW(s.Run(), std::runtime_error);
    } else {
      EXPECT_EQ(s.Run(), c.ends_at < 0 ? std::nullopt : std::optional<int>(7));
    }
    EXPECT_EQ(ran, c.ran);
  }
}

TEST(StartupSequence, ACheckThatGoesOnLetsTheRestRun) {
  int later = 0;
  StartupSequence s;
  s.ThenCheck("check", [] { return std::optional<int>(); }).Then("later", [&later] { later++; });
  EXPECT_EQ(s.Run(), std::nullopt);
  EXPECT_EQ(later, 1);
}

// A step that answers false ends the run with its code and its fatal line;
// true goes on.
TEST(StartupSequence, AFailedStepEndsTheRunWithItsLineAndCode) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    LogCapture log(LogInfo);
    int later = 0;
    StartupSequence s;
    s.ThenOrExit(
         "step", [ok] { return ok; }, "Step gave up", 3)
        .Then("later", [&later] { later++; });
    EXPECT_EQ(s.Run(), ok ? std::nullopt : std::optional<int>(3));
    EXPECT_EQ(later, ok ? 1 : 0);
    EXPECT_EQ(log.Contains("[FATAL]"), !ok) << log.Text();
    EXPECT_EQ(log.Contains("Step gave up"), !ok) << log.Text();
  }
}

TEST(AppStartup, TheStepsRunInTheDaemonsOrder) {
  DaemonEnv env;
  char name[] = "zarn-oss";
  char* argv[] = {name};
  App app(1, argv, AppHost{env.host_root()});
  EXPECT_EQ(app.StartupSteps().names(), (std::vector<std::string>{"logging",
                                                                  "server ports",
                                                                  "numa binding",
                                                                  "core dumps",
                                                                  "osd store",
                                                                  "node ids",
                                                                  "data objects",
                                                                  "basic network",
                                                                  "cidrs",
                                                                  "multi channel",
                                                                  "storage",
                                                                  "signal handlers",
                                                                  "rdma fork init",
                                                                  "mgr lookup",
                                                                  "mgr link",
                                                                  "node pre-registration",
                                                                  "osd pre-registration",
                                                                  "osd queues",
                                                                  "local node",
                                                                  "node id files",
                                                                  "infos",
                                                                  "registration and downloads",
                                                                  "modules",
                                                                  "sessions restored",
                                                                  "new osd resync check",
                                                                  "module start",
                                                                  "osd states",
                                                                  "ready for io",
                                                                  "session files deleted",
                                                                  "join",
                                                                  "exit flush",
                                                                  "sessions stored",
                                                                  "sessions dropped",
                                                                  "exit"}));
}

}  // namespace
