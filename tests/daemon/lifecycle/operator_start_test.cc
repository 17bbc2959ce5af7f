// The daemon binary as an operator meets it: a start from the shipped
// sample configuration, a taken listening port told on standard error
// before anything else is done, the key listing of --help, and a hang-up
// that is logged and ignored.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"

using namespace std::chrono_literals;

namespace {

const std::string kSampleConf = std::string(ZARN_SAMPLE_CONF_DIR) + "/zarn-oss.conf";
const std::string kSampleNetPlane = std::string(ZARN_SAMPLE_CONF_DIR) + "/net_plane.yaml";

uint16_t GrantedOsd(const DaemonEnv& env) {
  std::string id = ReadFileText(env.osd(1) + "/osdid");
  return id.empty() ? 0 : static_cast<uint16_t>(std::stoul(id));
}

// The shipped files with only what a run must own given on the command
// line: the ports and the paths. Everything else (the mgr's address, the
// empty filter and white-list files) is the sample's, so a sample that
// rots fails here.
TEST(OperatorStart, TheSampleConfigurationStartsToReadyForIo) {
  DaemonEnv env;
  auto mgr = env.StartStandIn({"osd_states=1:0:0"});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  auto args = [&] {
    return std::vector<std::string>{"cfg_file=" + kSampleConf,
                                    "cidr_priority_file=" + kSampleNetPlane,
                                    "osd_data_dirs=" + env.osd(1),
                                    "log_file=" + env.log_path(),
                                    "conn_mgr_port_udp=" + std::to_string(env.mgr_port()),
                                    "conn_oss_port_udp=" + std::to_string(env.oss_port()),
                                    "conn_oss_port=" + std::to_string(env.oss_port())};
  };
  Child d = env.StartOssWith(args, {}, "Service ready for io");
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log() << env.Stderr();
  // The values came from the file.
  EXPECT_TRUE(env.LogHas("cfg_file: " + kSampleConf)) << env.Log();
  EXPECT_TRUE(env.LogHas("conn_ip_whitelist_file: \n")) << env.Log();
  auto s = ConnectLoopback(env.oss_port());
  EXPECT_EQ(Write4KiB(*s, GrantedOsd(env), "sample-1"), 4096);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0) << env.Log();
}

// Holds `port` on every address for one socket type, as another process
// would.
class PortHolder {
 public:
  PortHolder(uint16_t port, int type) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
          (type != SOCK_STREAM || listen(fd_, 1) == 0);
  }
  ~PortHolder() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

struct TakenPort {
  const char* what;
  int type;
  int exit_code;
  const char* error_line;
};

void PrintTo(const TakenPort& t, std::ostream* os) { *os << t.what; }

// The request port ends the start as the acceptor's failure always did (2),
// the datagram port as the registration server's (1); both now before the
// osd store is opened or a mgr is looked for, and on standard error.
const TakenPort kTakenPorts[] = {
    {"request port", SOCK_STREAM, 2, "Error: The request port cannot be bound (conn_oss_port="},
    {"datagram port", SOCK_DGRAM, 1, "Error: The datagram port cannot be bound (conn_oss_port_udp="},
};

class TakenPortStart : public ::testing::TestWithParam<TakenPort> {};

TEST_P(TakenPortStart, SaysSoOnStandardErrorBeforeAnythingElse) {
  const TakenPort& t = GetParam();
  DaemonEnv env;
  // Held here for the whole run, so no other process can take it between.
  PortHolder hold(env.oss_port(), t.type);
  ASSERT_TRUE(hold.ok());
  // No stand-in: a daemon that got past the probe would wait for a mgr.
  Child d(ZARN_OSS_BIN, env.Args(), env.Env(), env.stderr_path());
  EXPECT_EQ(d.Wait(30s), t.exit_code) << env.Log() << env.Stderr();
  const std::string err = env.Stderr();
  EXPECT_NE(err.find(std::string(t.error_line) + std::to_string(env.oss_port()) + "): "), std::string::npos)
      << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
  EXPECT_TRUE(env.LogHas("[FATAL]")) << env.Log();
  EXPECT_TRUE(env.LogHas("cannot be bound")) << env.Log();
  // Nothing after the logger: no osd store, no mgr lookup.
  EXPECT_FALSE(env.LogHas("HeartbeatRequest")) << env.Log();
  EXPECT_FALSE(env.LogHas("num_osd=")) << env.Log();
  EXPECT_FALSE(std::ifstream(env.osd(1) + "/lock").good());
}

INSTANTIATE_TEST_SUITE_P(Table, TakenPortStart, ::testing::ValuesIn(kTakenPorts),
                         [](const auto& info) { return info.param.type == SOCK_STREAM ? "Tcp" : "Udp"; });

TEST(OperatorStart, HelpListsEveryKeyOnStandardOutput) {
  TestDir dir;
  const std::string out = dir / "out.txt";
  Child c(ZARN_OSS_BIN, {"--help"}, {}, out);
  EXPECT_EQ(c.Wait(30s), 0);
  const std::string text = ReadFileText(out);
  for (const char* row : {"Usage: zarn-oss [key=value ...]", "conf/zarn-oss.conf", "SIGHUP is logged and ignored",
                          "\nKEY ", "\ncidr_priority_file ", "\nnr_workers ", "\ninode_full_ratio "})
    EXPECT_NE(text.find(row), std::string::npos) << row << "\n" << text;
}

// A hang-up (the terminal the daemon was started from closing) is logged
// once per signal taken and changes nothing: the daemon keeps serving, a
// second one does not end it by a restored default action, and SIGTERM
// then stops it as always.
TEST(OperatorStart, SighupIsLoggedAndIgnored) {
  DaemonEnv env;
  auto mgr = env.StartStandIn({"osd_states=1:0:0"});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  Child d = env.StartOss();
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  const std::string line = "Received a SIGHUP. Ignored: SIGTERM or SIGINT stops the daemon";
  for (int i = 1; i <= 2; i++) {
    SCOPED_TRACE(i);
    d.Signal(SIGHUP);
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string log = env.Log();
          size_t n = 0;
          for (size_t p = 0; (p = log.find(line, p)) != std::string::npos; p++) n++;
          return n >= static_cast<size_t>(i);
        },
        30s))
        << env.Log();
    ASSERT_TRUE(d.Running()) << d.HowEnded();
    auto s = ConnectLoopback(env.oss_port());
    EXPECT_EQ(Write4KiB(*s, GrantedOsd(env), "hup-" + std::to_string(i)), 4096);
  }
  EXPECT_FALSE(env.LogHas("Shutting down")) << env.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0) << env.Log();
  EXPECT_TRUE(env.LogHas("Received a SIGTERM. Shutting down...")) << env.Log();
  EXPECT_TRUE(env.LogHas("All modules stopped. Exiting now")) << env.Log();
}

}  // namespace
