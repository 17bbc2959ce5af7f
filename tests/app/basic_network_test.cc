// The NIC lists of the basic network: the host's NICs (handed in by the
// test) filtered and ordered by the connection and sync white lists, the
// errors when nothing is left, and the white-list reading.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/ip_white_list.h"
#include "common/exceptions.h"
#include "common/socket_tk.h"
#include "net/server/node_conn_pool_env.h"
#include "nic/network_card.h"
#include "support/daemon/daemon_fixture.h"
#include "support/log_capture.h"

namespace {

NicAddress Nic(const std::string& name, const std::string& ip) {
  NicAddress n;
  n.name = name;
  EXPECT_TRUE(SocketTk::IpstrToAddr(ip, &n.ip)) << ip;
  return n;
}

std::vector<std::string> Names(const std::list<NicAddress>& nics) {
  std::vector<std::string> out;
  for (const auto& n : nics) out.push_back(n.name);
  return out;
}

// An App with its configuration, run up to its basic network over `found`.
class BasicNetwork {
 public:
  BasicNetwork(std::list<NicAddress> found, const std::vector<std::string>& extra) {
    args_ = {"zarn-oss"};
    for (auto& a : env_.Args(extra)) args_.push_back(a);
    for (auto& a : args_) argv_.push_back(a.data());
    app_ = std::make_unique<App>(static_cast<int>(argv_.size()), argv_.data(),
                                 AppHost(env_.host_root(), [found](std::list<NicAddress>& nics) {
                                   nics.insert(nics.end(), found.begin(), found.end());
                                   return true;
                                 }));
    app_->initConfig();
    try {
      app_->initBasicNetwork();
    } catch (const InvalidConfigException& e) {
      error_ = e.what();
    }
  }
  App& app() { return *app_; }
  const std::string& error() const { return error_; }

 private:
  DaemonEnv env_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::unique_ptr<App> app_;
  std::string error_;
};

TEST(BasicNetwork, NicListsFollowTheWhiteLists) {
  TestDir dir;
  auto file = [&](const std::string& name, const std::string& text) {
    WriteFile(dir / name, text);
    return dir / name;
  };
  const std::list<NicAddress> abc = {Nic("A", "10.0.0.1"), Nic("B", "10.0.0.2"), Nic("C", "10.0.0.3")};
  struct Case {
    const char* name;
    std::list<NicAddress> found;
    std::vector<std::string> args;
    std::vector<std::string> conn, sync;
    std::string error;
    const char* disabled;  // a NIC the log reports as disabled
  } cases[] = {
      {"no white lists: greater address first, sync the other way",
       abc,
       {},
       {"C", "B", "A"},
       {"A", "B", "C"},
       "",
       nullptr},
      {"missing white-list files filter nothing",
       abc,
       {"conn_ip_whitelist_file=" + (dir / "none"), "sync_ip_whitelist_file=" + (dir / "none")},
       {"C", "B", "A"},
       {"A", "B", "C"},
       "",
       nullptr},
      {"white list order ranks, unlisted dropped",
       abc,
       {"conn_ip_whitelist_file=" + file("b_a", "10.0.0.2\n10.0.0.1\n")},
       {"B", "A"},
       {"A", "B"},
       "",
       "C"},
      {"comments, empty lines and non-addresses do not count",
       abc,
       {"conn_ip_whitelist_file=" + file("noisy", "# the fast one\n\n  not-an-address\n\t10.0.0.3 \r\n")},
       {"C"},
       {"C"},
       "",
       "A"},
      {"conn list naming no local address",
       abc,
       {"conn_ip_whitelist_file=" + file("far", "10.9.9.9\n")},
       {},
       {},
       "Couldn't find any usable conn nics",
       "A"},
      {"sync list chooses from every NIC",
       abc,
       {"conn_ip_whitelist_file=" + file("b", "10.0.0.2\n"),
        "sync_ip_whitelist_file=" + file("a_c", "10.0.0.1\n10.0.0.3\n")},
       {"B"},
       {"A", "C"},
       "",
       nullptr},
      {"sync list naming no local address",
       abc,
       {"sync_ip_whitelist_file=" + file("far2", "10.9.9.8\n")},
       {},
       {},
       "Couldn't find any usable sync nics",
       nullptr},
      {"no NIC at all", {}, {}, {}, {}, "Couldn't find any usable conn nics", nullptr},
      // The sync list's renumbering outranks the family.
      {"IPv4 first by default",
       {Nic("v6", "fd00::1"), Nic("v4", "10.0.0.1")},
       {},
       {"v4", "v6"},
       {"v6", "v4"},
       "",
       nullptr},
      {"IPv6 first when preferred",
       {Nic("v4", "10.0.0.1"), Nic("v6", "fd00::1")},
       {"prefer_ipv6=true"},
       {"v6", "v4"},
       {"v4", "v6"},
       "",
       nullptr},
  };
  for (const auto& c : cases) {
    LogCapture log(LogInfo);
    BasicNetwork net(c.found, c.args);
    EXPECT_EQ(net.error(), c.error) << c.name;
    if (c.disabled != nullptr) {
      EXPECT_TRUE(log.Contains(std::string("Nic(name=") + c.disabled + " type=tcp ip=")) << c.name;
    }
    if (!c.error.empty()) continue;
    EXPECT_EQ(Names(net.app().local_nic_list()), c.conn) << c.name;
    EXPECT_EQ(Names(net.app().sync_nic_list()), c.sync) << c.name;
    // Connection pools made from now on bind to the same lists.
    EXPECT_EQ(NodeConnPoolEnv::Get().local_nics, net.app().local_nic_list_ptr()) << c.name;
    EXPECT_EQ(NodeConnPoolEnv::Get().sync_nics, net.app().sync_nic_list_ptr()) << c.name;
  }
  // The pools do not keep lists of an App that is gone.
  EXPECT_TRUE(NodeConnPoolEnv::Get().local_nics->empty());
}

TEST(BasicNetwork, ConnRanksAreWhiteListPositions) {
  TestDir dir;
  WriteFile(dir / "list", "10.0.0.3\n10.0.0.1\n");
  BasicNetwork net({Nic("A", "10.0.0.1"), Nic("C", "10.0.0.3")}, {"conn_ip_whitelist_file=" + (dir / "list")});
  ASSERT_EQ(net.error(), "");
  std::vector<int> ranks;
  for (const auto& n : net.app().local_nic_list()) ranks.push_back(n.rank);
  EXPECT_EQ(ranks, (std::vector<int>{0, 1}));
  EXPECT_EQ(Names(net.app().local_nic_list()), (std::vector<std::string>{"C", "A"}));
}

TEST(IPWhiteListTest, CommaSeparatedText) {
  IPWhiteList list(" 10.0.0.2, not-an-address ,fd00::1,,", true);
  ASSERT_EQ(list.entries().size(), 2u);
  EXPECT_EQ(SocketTk::IpAddrToStr(list.entries()[0]), "10.0.0.2");
  EXPECT_EQ(SocketTk::IpAddrToStr(list.entries()[1]), "fd00::1");
  EXPECT_TRUE(IPWhiteList("", false).empty());
}

TEST(IPWhiteListTest, MatchesFamilyAndAddressBytes) {
  // An IPv4-mapped IPv6 entry is not the IPv4 NIC; family and bytes both count.
  IPWhiteList list("::ffff:10.0.0.1,fd00::2", true);
  std::list<NicAddress> nics = {Nic("v4", "10.0.0.1"), Nic("v6", "fd00::2")};
  list.FilterAndSort(nics, false);
  EXPECT_EQ(Names(nics), (std::vector<std::string>{"v6"}));
}

}  // namespace
