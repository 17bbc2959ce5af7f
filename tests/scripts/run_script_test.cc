// scripts/run as a script or CI runs it: on what BUILD_DIR holds
// (SKIP_BUILD=1), stopping after its check (CHECK_ONLY=1). The chunk check
// through the real daemon and the stand-in decides the exit status, and the
// exit shows the last lines of each log.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process/child_process.h"
#include "support/process/port_retry.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

struct Case {
  const char* name;
  bool daemon_auth;  // --auth-file for the daemon and the stand-in
  const char* check;  // CHECK_AUTH_FILE: "" none, "same" or "other"
  bool passes;
  const char* says;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"without authentication", false, "", true, "[check] passed"},
    {"the check authenticates with the daemon's file", true, "same", true, "[check] passed"},
    {"the check authenticates with another file", true, "other", false,
     "[check] the daemon refused the check's authentication"},
};

class RunScript : public ::testing::TestWithParam<Case> {};

std::string Secret(const TestDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir / name;
  std::ofstream(path) << text;
  chmod(path.c_str(), 0600);
  return path;
}

TEST_P(RunScript, TheCheckDecidesTheExitStatus) {
  const Case& c = GetParam();
  TestDir dir;
  const std::string good = Secret(dir, "auth", "the daemon's secret");
  const std::string other = Secret(dir, "other-auth", "another secret");
  const std::string out_path = dir / "run.txt";
  std::vector<std::string> args;
  if (c.daemon_auth) args = {"--auth-file", good};
  const std::string check = std::string(c.check) == "same" ? good : std::string(c.check) == "other" ? other : "";
  uint16_t mgr_port = FreePort();
  uint16_t oss_port = FreePort();
  int rc = -1;
  auto attempt = [&] {
    Child run(
        ZARN_RUN_SCRIPT, args,
        {std::string("BUILD_DIR=") + ZARN_BUILD_DIR, "SKIP_BUILD=1", "CHECK_ONLY=1", "RUN_TMP=" + dir.path(),
         "MGR_PORT=" + std::to_string(mgr_port), "OSS_PORT=" + std::to_string(oss_port), "CHECK_BYTES=262144",
         "CHECK_AUTH_FILE=" + check, "KEEP=0"},
        out_path);
    rc = run.Wait(180s);
    if (rc == -1) {
      // SIGTERM lets the script stop the daemon and the stand-in it started.
      run.Signal(SIGTERM);
      (void)run.Wait(30s);
    }
    return rc != 0 && TellsPortTaken(ReadFileText(out_path)) ? StartOutcome::kPortTaken : StartOutcome::kUp;
  };
  auto repick = [&] {
    const std::string moved = RepickPort(&mgr_port);
    return moved + ", " + RepickPort(&oss_port);
  };
  StartRetryingPorts("scripts/run", attempt, repick);
  const std::string out = ReadFileText(out_path);
  if (c.passes)
    EXPECT_EQ(rc, 0) << out;
  else
    EXPECT_NE(rc, 0) << out;
  EXPECT_NE(out.find(c.says), std::string::npos) << out;
  EXPECT_EQ(out.find("[check] FAILED") == std::string::npos, c.passes) << out;
  // The daemon stopped in order, and the exit shows each log's last lines
  // (the stand-in's no longer in full).
  EXPECT_NE(out.find("zarn-oss exited with 0"), std::string::npos) << out;
  EXPECT_NE(out.find("--- last 15 lines of the daemon's log:"), std::string::npos) << out;
  EXPECT_NE(out.find("All modules stopped. Exiting now"), std::string::npos) << out;
  EXPECT_NE(out.find("--- last 15 lines of the mgr stand-in's log:"), std::string::npos) << out;
  EXPECT_EQ(out.find("received opcode=1019"), std::string::npos) << "the stand-in's whole log\n" << out;
}

INSTANTIATE_TEST_SUITE_P(Auth, RunScript, ::testing::ValuesIn(kCases), [](const auto& info) {
  switch (info.index) {
    case 0: return std::string("NoAuth");
    case 1: return std::string("SameFile");
    default: return std::string("OtherFile");
  }
});

}  // namespace
