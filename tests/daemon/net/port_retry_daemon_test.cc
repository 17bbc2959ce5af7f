// A picked port that another process binds before the daemon (or the mgr
// stand-in) does: the start helpers start it again on a new port instead of
// failing the test. The test itself takes the picked port between the pick
// and the start, for UDP and TCP or for TCP only (either way the daemon's
// probe of its listening ports ends the start before anything else is
// done), through both fixtures.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"

namespace {

using namespace std::chrono_literals;

// Holds `port` on every address for UDP, TCP or both, as another process
// would.
class PortHolder {
 public:
  PortHolder(uint16_t port, bool udp, bool tcp) {
    if (udp) Hold(SOCK_DGRAM, port);
    if (tcp) Hold(SOCK_STREAM, port);
  }
  ~PortHolder() {
    for (int fd : fds_) close(fd);
  }
  bool ok() const { return ok_; }

 private:
  void Hold(int type, uint16_t port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    ok_ = ok_ && fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
          (type != SOCK_STREAM || listen(fd, 1) == 0);
    if (fd >= 0) fds_.push_back(fd);
  }
  std::vector<int> fds_;
  bool ok_ = true;
};

enum class Taken { kOssUdpAndTcp, kOssTcp, kMgrUdp };

struct Row {
  const char* name;
  Taken taken;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const Row kRows[] = {
    {"the daemon's UDP and TCP port", Taken::kOssUdpAndTcp},
    {"the daemon's TCP port only", Taken::kOssTcp},
    {"the stand-in's UDP port", Taken::kMgrUdp},
};

class PortRetry : public ::testing::TestWithParam<Row> {};

TEST_P(PortRetry, DaemonInstanceAndStandInStartAgainOnANewPort) {
  const Row& r = GetParam();
  DaemonOptions o;
  o.node_name = "oss-retry";
  o.node_id = 31;
  o.osd_ids = {1};
  DaemonCluster cluster({o});
  const uint16_t oss = cluster.daemon(0).port();
  const uint16_t mgr = cluster.mgr().port();
  PortHolder hold(r.taken == Taken::kMgrUdp ? mgr : oss, r.taken != Taken::kOssTcp, r.taken != Taken::kMgrUdp);
  ASSERT_TRUE(hold.ok());
  ASSERT_TRUE(cluster.StartStandIn({"osd_states=1:0:0"})) << cluster.why();
  ASSERT_TRUE(cluster.StartAll(60s)) << cluster.why();
  if (r.taken == Taken::kMgrUdp) {
    EXPECT_NE(cluster.mgr().port(), mgr);
    EXPECT_EQ(cluster.daemon(0).mgr_port(), cluster.mgr().port());
    EXPECT_EQ(cluster.daemon(0).port(), oss);
  } else {
    EXPECT_NE(cluster.daemon(0).port(), oss);
    // The first start's end is in the log the starts share.
    EXPECT_TRUE(cluster.daemon(0).LogHasAfter(0, "Address already in use")) << cluster.daemon(0).Tail(30);
  }
  cluster.daemon(0).Stop(30s);
}

TEST_P(PortRetry, DaemonEnvStartsAgainOnANewPort) {
  const Row& r = GetParam();
  DaemonEnv env;
  const uint16_t oss = env.oss_port();
  const uint16_t mgr = env.mgr_port();
  PortHolder hold(r.taken == Taken::kMgrUdp ? mgr : oss, r.taken != Taken::kOssTcp, r.taken != Taken::kMgrUdp);
  ASSERT_TRUE(hold.ok());
  auto stand_in = env.StartStandIn({"osd_states=1:0:0"});
  ASSERT_NE(stand_in, nullptr) << env.MgrLog();
  Child d = env.StartOss();
  ASSERT_TRUE(env.LogHas("Service ready for io")) << env.Log() << env.Stderr();
  if (r.taken == Taken::kMgrUdp) {
    EXPECT_NE(env.mgr_port(), mgr);
    EXPECT_EQ(env.oss_port(), oss);
  } else {
    EXPECT_NE(env.oss_port(), oss);
    EXPECT_TRUE(env.LogHas("Address already in use")) << env.Log();
  }
  // The daemon serves on the port the fixture names now.
  EXPECT_NO_THROW(ConnectLoopback(env.oss_port()));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0) << env.Log();
}

INSTANTIATE_TEST_SUITE_P(Taken, PortRetry, ::testing::ValuesIn(kRows), [](const auto& info) {
  switch (info.param.taken) {
    case Taken::kOssUdpAndTcp: return std::string("OssUdpAndTcp");
    case Taken::kOssTcp: return std::string("OssTcp");
    case Taken::kMgrUdp: return std::string("MgrUdp");
  }
  return std::string("unknown");
});

}  // namespace
