// Cidr ids of the configured networks and the lookup of an address's cidr.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/daemon_fixture.h"
#include "common/socket_tk.h"
#include "support/log_capture.h"

namespace {

class CidrTest : public ::testing::Test {
 protected:
  void Load(const std::string& yaml) {
    WriteFile(env_.dir() / "planes.yaml", yaml);
    args_ = {"zarn-oss"};
    for (auto& a : env_.Args({"cidr_priority_file=" + (env_.dir() / "planes.yaml")}))
      args_.push_back(a);
    for (auto& a : args_) argv_.push_back(a.data());
    app_ = std::make_unique<App>(static_cast<int>(argv_.size()), argv_.data(),
                                 AppHost{env_.host_root()});
    app_->initConfig();
    app_->InitCidrSubnet();
  }
  std::string Query(const char* text) {
    IpAddr a;
    EXPECT_TRUE(SocketTk::IpstrToAddr(text, &a)) << text;
    return app_->QueryCidrByIp(a);
  }

  LogCapture log_{LogInfo};
  DaemonEnv env_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::unique_ptr<App> app_;
};

std::string Net(const std::string& name, const std::string& v4, const std::string& v6) {
  return "  - net_name: " + name + "\n    cidr:\n      ipv4: \"" + v4 + "\"\n      ipv6: \"" + v6 +
         "\"\n";
}

TEST_F(CidrTest, IdsFollowTheNameOrder) {
  Load("net_configs:\n" + Net("beta", "10.2.0.0/16", "") + Net("alpha", "10.1.0.0/16", ""));
  EXPECT_EQ(app_->CidrCount(), 2);
  EXPECT_EQ(app_->CidrToId("alpha"), 0);
  EXPECT_EQ(app_->CidrToId("beta"), 1);
  EXPECT_EQ(app_->CidrToId("gamma"), -1);
  EXPECT_EQ(app_->IdToCidr(1), "beta");
  EXPECT_EQ(app_->IdToCidr(2), "");
  EXPECT_EQ(app_->IdToCidr(-1), "");
  EXPECT_TRUE(app_->CheckCidr("alpha"));
  EXPECT_FALSE(app_->CheckCidr("gamma"));
}

TEST_F(CidrTest, AddressesFindTheirCidr) {
  Load("net_configs:\n" + Net("alpha", "10.1.0.0/16", "fd00:1::/32") +
       Net("beta", "10.2.0.0/16", "") + Net("gamma", "", ""));
  struct {
    const char* addr;
    const char* cidr;
  } cases[] = {
      {"10.1.2.3", "alpha"},
      {"10.2.200.1", "beta"},
      {"::ffff:10.1.2.3", "alpha"},  // IPv4-mapped
      {"fd00:1:abcd::5", "alpha"},
      {"127.0.0.1", "alpha"},        // loopback: the first cidr
      {"::1", "alpha"},
      {"192.168.1.1", "gamma"},      // a cidr without subnets takes the rest
  };
  for (const auto& c : cases) EXPECT_EQ(Query(c.addr), c.cidr) << c.addr;
}

TEST_F(CidrTest, BadSubnetTextsAreDroppedAndTheCidrKeepsItsId) {
  Load("net_configs:\n" + Net("alpha", "10.1.0.0", "not-an-address/64") +
       Net("beta", "10.2.0.0/8", ""));
  EXPECT_EQ(app_->CidrToId("alpha"), 0);
  EXPECT_EQ(app_->CidrToId("beta"), 1);
  // alpha has no valid subnet left, so it accepts every address.
  EXPECT_EQ(Query("10.2.0.1"), "alpha");
}

TEST_F(CidrTest, NoCidrConfigured) {
  Load("net_configs: []\n");
  EXPECT_EQ(app_->CidrCount(), 0);
  EXPECT_EQ(Query("10.1.2.3"), "");
  EXPECT_EQ(app_->IdToCidr(0), "");
}

}  // namespace
