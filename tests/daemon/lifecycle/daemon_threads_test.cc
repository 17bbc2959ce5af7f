// The thread names of a running daemon binary, as an operator sees them in
// /proc/<pid>/task/*/comm, for one and for two osds: the real start-up
// against the mgr stand-in creates every module, not an in-process copy.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon/daemon_fixture.h"

using namespace std::chrono_literals;

namespace {

std::multiset<std::string> ModuleThreadNames(pid_t pid) {
  static const std::regex kModule(
      "^(d?w[0-9]+-.*|control[0-9]+|s3getw.*|s3putw.*|unlinkw.*|s3unlinkw.*|s3ping[0-9]+|"
      "ecredow.*|stats|timerq|udpsrv|connac|connlis[0-9]+|SocketConnDetec|coresync|osshb|"
      "switchm|switchmw[0-9]+)$");
  std::multiset<std::string> names;
  for (const std::string& name : ThreadNames(pid))
    if (std::regex_match(name, kModule)) names.insert(name);
  return names;
}

std::string Show(const std::multiset<std::string>& s) {
  std::string out;
  for (const auto& n : s) out += n + " ";
  return out;
}

struct ThreadCase {
  int nr_osds;
  std::vector<std::string> per_osd;  // the names that depend on the osds
};

class DaemonThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(DaemonThreads, NamesMatchTheModules) {
  const ThreadCase& c = GetParam();
  DaemonEnv env(c.nr_osds);
  auto mgr = env.StartStandIn();
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  Child d = env.StartOss({"nr_conn_listeners=2", "nr_work_queues=2", "nr_workers=4", "nr_threads_control=2",
                          "nr_threads_s3_get=1", "nr_threads_s3_put=1", "nr_threads_unlink=1",
                          "nr_threads_s3_unlink=1", "nr_threads_ec_redo=1"});
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log() << ReadFileText(env.dir() / "mgr.log");

  std::multiset<std::string> want = {"control1", "control2",        "s3ping1",  "s3ping2", "s3ping3",
                                     "s3ping4",  "stats",           "timerq",   "timerq",  "timerq",
                                     "timerq",   "timerq",          "udpsrv",   "connac",  "connlis1",
                                     "connlis2", "SocketConnDetec", "coresync", "osshb",   "switchm"};
  want.insert(c.per_osd.begin(), c.per_osd.end());
  EXPECT_TRUE(WaitFor([&] { return ModuleThreadNames(d.pid()) == want; }, 10s))
      << "got:  " << Show(ModuleThreadNames(d.pid())) << "\nwant: " << Show(want);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0) << env.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Osds, DaemonThreads,
    ::testing::Values(ThreadCase{1,
                                 {"w0-1", "w0-2", "w1-1", "w1-2", "dw0-1", "dw1-1", "s3getw1", "s3putw1",
                                  "unlinkw1", "s3unlinkw1", "ecredow1", "switchmw1"}},
                      ThreadCase{2, {"w0-1-1",     "w0-2-1",     "w0-1-2",     "w0-2-2",       "w1-1-1",
                                     "w1-2-1",     "w1-1-2",     "w1-2-2",     "dw0-1-1",      "dw0-1-2",
                                     "dw1-1-1",    "dw1-1-2",    "s3getw1-1",  "s3getw1-2",    "s3putw1-1",
                                     "s3putw1-2",  "unlinkw1-1", "unlinkw1-2", "s3unlinkw1-1", "s3unlinkw1-2",
                                     "ecredow1-1", "ecredow1-2", "switchmw1",  "switchmw2"}}),
    [](const ::testing::TestParamInfo<ThreadCase>& i) { return std::to_string(i.param.nr_osds) + "Osds"; });

}  // namespace
