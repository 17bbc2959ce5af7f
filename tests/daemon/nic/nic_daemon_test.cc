// NIC detection through the real daemon and the mgr stand-in: the daemon's
// only NIC is 127.0.0.5, in the one client network "all", so the osd state
// publication goes through the multi-network fan-out over it, on a stream
// that announces the daemon's node type and id; the status
// dump through zarn-client; the mgr's refresh order, also from an address
// that is no mgr; and no NIC report while the records stay up. One start
// per suite with short NIC periods and no periodic node downloads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "nic/nic_msgs.h"
#include "support/daemon/daemon_fixture.h"

using namespace std::chrono_literals;

namespace {

// 1052 datagrams for these node types from 127.0.0.1, sent back to back.
void Orders(uint16_t port, const std::vector<int32_t>& types) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  for (int32_t t : types) {
    RefreshNicsStatesMsg m;
    m.node_type = t;
    std::string wire(m.MeasureMessage(), '\0');
    ASSERT_FALSE(m.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size())).Failed());
    EXPECT_EQ(sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(wire.size()));
  }
  close(fd);
}

class NicDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DaemonOptions o;
    o.node_name = "oss-nic";
    o.node_id = 63;
    o.nr_osds = 1;
    o.osd_ids = {1};
    o.nic_addr = "127.0.0.5";
    o.args = {"timeout_loop_sleep=1", "log_level=4"};
    o.env = {
        "ZARN_TEST_INTERVALS=maps=600000,nodes=600000,nic_local=300,nic_pool=300,nic_tick=100,nic_report=300,nic_"
        "settle=500"};
    cluster_ = new DaemonCluster({o});
    ASSERT_TRUE(cluster_->StartStandIn({"osd_states=1:0:0"}));
    ASSERT_TRUE(cluster_->StartAll(60s)) << cluster_->why();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  DaemonInstance& d() { return cluster_->daemon(0); }
  StandInProcess& mgr() { return cluster_->mgr(); }
  std::string Logs() { return d().Tail(60) + "\n--- mgr\n" + LastLines(mgr().Log(), 60); }
  // zarn-client with these arguments; its exit code and output.
  int Tool(const std::vector<std::string>& words, std::string* out) {
    std::vector<std::string> args = {"--port", std::to_string(d().port())};
    args.insert(args.end(), words.begin(), words.end());
    const std::string path = cluster_->dir() / "tool.txt";
    Child tool(ZARN_CLIENT_BIN, args, {}, path);
    const int rc = tool.Wait(30s);
    *out = ReadWholeFile(path);
    return rc;
  }

  static DaemonCluster* cluster_;
};

DaemonCluster* NicDaemon::cluster_ = nullptr;

// The exchanges publish through the fan-out over the one network, and the
// mgr's answer is read as the publication's result.
TEST_F(NicDaemon, PublicationGoesOverTheClientNetwork) {
  ASSERT_TRUE(mgr().WaitLog("publication from=", 30s)) << Logs();
  EXPECT_TRUE(d().WaitLog("MC send request cidrs=all new_cidr_list.size=1", 10s)) << Logs();
  EXPECT_TRUE(d().WaitLog("Mgr node accept osd state cidr=all", 10s)) << Logs();
  // The stream of that network told the mgr which node it comes from.
  const std::string log = mgr().Log();
  const size_t at = log.find("publication from=");
  ASSERT_NE(at, std::string::npos) << Logs();
  const size_t from = at + std::string("publication from=").size();
  const std::string conn = log.substr(from, log.find(' ', from) - from);
  EXPECT_NE(log.find("peer info from=" + conn + " node_type=2 node_id=63"), std::string::npos)
      << "no peer information on " << conn << "\n"
      << Logs();
}

TEST_F(NicDaemon, StatusDump) {
  const struct {
    const char* type;
    const char* result;
    int exit_code;  // a refused type is the tool's failure
  } cases[] = {{"type=4", "result=OK(0)", 0},
               {"type=0", "result=OK(0)", 0},
               {"type=3", "result=InvalidArgument(20)", 1},
               {"type=9", "result=InvalidArgument(20)", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::string out;
    EXPECT_EQ(Tool({"nic", "dump", c.type}, &out), c.exit_code) << out;
    EXPECT_NE(out.find("op=1229"), std::string::npos) << out;
    EXPECT_NE(out.find(c.result), std::string::npos) << out;
    // Both lists, filled whatever the type.
    EXPECT_NE(out.find("local name="), std::string::npos) << out;
    EXPECT_NE(out.find("ip=127.0.0.5 type=tcp state=up"), std::string::npos) << out;
    EXPECT_NE(out.find("node pool peer local age"), std::string::npos) << out;
  }
  EXPECT_TRUE(d().WaitLog("Unsupport node_type=client", 5s)) << Logs();
  EXPECT_TRUE(d().WaitLog("Unsupport node_type=9", 5s)) << Logs();
}

// 1052 from the mgr's address raises one flag; repeats before a pass give
// one download; other types and other senders change nothing.
TEST_F(NicDaemon, RefreshOrder) {
  ASSERT_TRUE(mgr().WaitLog("publication from=", 30s)) << Logs();
  const std::string oss = "GetNodes type=2 ";
  const std::string mds = "GetNodes type=1 ";
  std::string out;
  // Two mds orders served in two passes: the first pass's own downloads
  // (right after the start) are over before the marks are taken.
  for (int i = 0; i < 2; i++) {
    const size_t mark = mgr().LogMark();
    Orders(d().port(), {1});
    ASSERT_TRUE(WaitFor([&] { return mgr().CountLog(mds, mark) >= 1; }, 10s)) << Logs();
  }
  {
    SCOPED_TRACE("from another address");
    const size_t mark = mgr().LogMark();
    const size_t dmark = d().LogMark();
    Tool({"--udp", "--bind", "127.0.0.2", "--value", "2", "--timeout-ms", "200", "1052"}, &out);
    ASSERT_TRUE(d().WaitLog("Refused RefreshNicsStatesMsg from a peer that is no mgr.", 10s, dmark)) << Logs();
    // A later mds order brings its download: by then an oss one would have come.
    Tool({"--udp", "--bind", "127.0.0.1", "--value", "1", "--timeout-ms", "200", "1052"}, &out);
    ASSERT_TRUE(WaitFor([&] { return mgr().CountLog(mds, mark) >= 1; }, 10s)) << Logs();
    EXPECT_EQ(mgr().CountLog(oss, mark), 0u) << Logs();
  }
  {
    SCOPED_TRACE("three oss orders and types without a flag");
    const size_t mark = mgr().LogMark();
    Orders(d().port(), {3, 5, 9, 2, 2, 2});
    ASSERT_TRUE(WaitFor([&] { return mgr().CountLog(oss, mark) >= 1; }, 10s)) << Logs();
    Orders(d().port(), {1});
    ASSERT_TRUE(WaitFor([&] { return mgr().CountLog(mds, mark) >= 1; }, 10s)) << Logs();
    EXPECT_EQ(mgr().CountLog(oss, mark), 1u) << Logs();
  }
  // The records stayed up all along: no report went to the mgr.
  EXPECT_EQ(mgr().CountLog("nic report from="), 0u) << Logs();
}

}  // namespace
