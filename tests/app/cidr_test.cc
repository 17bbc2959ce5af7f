// The cidr file named by the configuration reaches the App's cidr table (the
// matching itself is tested on the table, cidr_table_test.cc).
#include <gtest/gtest.h>

#include "app/app.h"
#include "common/socket_tk.h"
#include "support/daemon/daemon_fixture.h"
#include "support/log_capture.h"

namespace {

std::string Net(const std::string& name, const std::string& v4, const std::string& v6) {
  return "  - net_name: " + name + "\n    cidr:\n      ipv4: \"" + v4 + "\"\n      ipv6: \"" + v6 + "\"\n";
}

TEST(AppCidrs, TheCidrFileFillsTheTable) {
  LogCapture log{LogInfo};
  DaemonEnv env;
  WriteFile(env.dir() / "planes.yaml",
            "net_configs:\n" + Net("beta", "10.2.0.0/16", "") + Net("alpha", "10.1.0.0/16", "fd00:1::/32"));
  std::vector<std::string> args = {"zarn-oss"};
  for (auto& a : env.Args({"cidr_priority_file=" + (env.dir() / "planes.yaml")})) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  App app(static_cast<int>(argv.size()), argv.data(), AppHost{env.host_root()});
  app.initConfig();
  app.InitCidrSubnet();
  EXPECT_EQ(app.CidrCount(), 2);
  EXPECT_EQ(app.CidrToId("alpha"), 0);
  EXPECT_EQ(app.IdToCidr(1), "beta");
  EXPECT_TRUE(app.CheckCidr("beta"));
  EXPECT_FALSE(app.CheckCidr("gamma"));
  IpAddr a;
  ASSERT_TRUE(SocketTk::IpstrToAddr("fd00:1::7", &a));
  EXPECT_EQ(app.QueryCidrByIp(a), "alpha");
  ASSERT_TRUE(SocketTk::IpstrToAddr("10.2.0.7", &a));
  EXPECT_EQ(app.QueryCidrByIp(a), "beta");
}

}  // namespace
