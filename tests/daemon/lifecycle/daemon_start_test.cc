// The daemon binary as a child process: refused starts, the wait for the
// master mgr with and without the stand-in, signals, identity files.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon/daemon_fixture.h"
#include "support/daemon/silent_partner.h"
#include "support/process/fake_peer_process.h"

using namespace std::chrono_literals;

namespace {

struct BadStart {
  const char* what;
  std::vector<std::string> extra;
  std::function<void(DaemonEnv&)> prepare;
  const char* error_line;
};

class BadStartTest : public ::testing::TestWithParam<int> {};

std::vector<BadStart> BadStarts() {
  return {
      {"unknown key", {"no_such_key=1"}, nullptr, "Error: The config argument 'no_such_key' is invalid"},
      {"bad value", {"rdma_buf_size=0"}, nullptr, "Error: The value of cfg argument 'rdma_buf_size' is invalid"},
      {"tmpfile present",
       {},
       [](DaemonEnv& e) {
         WriteFile(e.dir() / "oss.conf", "log_level=3\n");
         WriteFile(e.dir() / "oss.conf.tmpfile", "");
       },
       "Error: "},
      {"relative log path", {"log_file=logs/oss.log"}, nullptr, "Error: Path to log file must be absolute"},
      {"unwritable log file", {}, nullptr, "Error: Failed to open "},
      {"no core pattern file",
       {},
       [](DaemonEnv& e) { unlink((e.host_root() + "/proc/sys/kernel/core_pattern").c_str()); },
       "Error: Unable to enable core dump."},
      {"numa node without cores", {"numa_zone_bind=1"}, nullptr, "Error: Unable to bind to numa zone: 1"},
      {"no cluster address", {"cluster_addr="}, nullptr, "Error: cluster addr undefined"},
      // A missing required file names the key that names it.
      {"missing network-plane file",
       {"cidr_priority_file=/nonexistent-zarn-test/net_plane.yaml"},
       nullptr,
       "Error: Failed to open file: /nonexistent-zarn-test/net_plane.yaml (cidr_priority_file names the "
       "network-plane file, which is required; a sample is conf/net_plane.yaml)\n"},
      {"missing auth file",
       {"conn_auth_file=/nonexistent-zarn-test/auth"},
       nullptr,
       "Error: Unable to open /nonexistent-zarn-test/auth (SysErr: No such file or directory) (conn_auth_file "
       "names the connection-authentication file)\n"},
      {"osd directory without format file",
       {},
       [](DaemonEnv& e) { unlink((e.osd(1) + "/format").c_str()); },
       "Error: Found uninitialized storage osd directory"},
      {"four-field mount line",
       {},
       [](DaemonEnv& e) { WriteFile(e.dir() / "mounts", "# standby devices\n1|u-1|/mnt/osd1|ext4\n"); },
       "Error: Invalid mount args format: 1|u-1|/mnt/osd1|ext4"},
  };
}

TEST_P(BadStartTest, ExitsOneWithErrorBlock) {
  BadStart c = BadStarts()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(c.what);
  DaemonEnv env;
  std::vector<std::string> extra = c.extra;
  if (std::string(c.what) == "tmpfile present") extra.push_back("cfg_file=" + (env.dir() / "oss.conf"));
  if (std::string(c.what) == "four-field mount line")
    extra.push_back("mount_args_file=" + (env.dir() / "mounts"));
  if (std::string(c.what) == "unwritable log file")
    extra.push_back("log_file=" + (env.dir() / "missing-dir/oss.log"));
  if (c.prepare) c.prepare(env);
  EXPECT_EQ(env.RunToEnd(extra, 30s), 1);
  std::string err = env.Stderr();
  EXPECT_NE(err.find(std::string("\n") + c.error_line), std::string::npos) << err;
  EXPECT_NE(err.find("\nzarn-oss version: "), std::string::npos) << err;
  if (std::string(c.what) == "unwritable log file") {
    EXPECT_NE(err.find(env.dir() / "missing-dir/oss.log (log_file names the daemon's log)\n"), std::string::npos)
        << err;
  }
  // The block sends the operator to the shipped sample, not to a file the
  // project does not install.
  EXPECT_NE(err.find("\nRefer to the sample config file (conf/zarn-oss.conf in the source tree); zarn-oss --help "
                     "lists every key\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("/etc/zarn/zarn-oss.conf"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Table, BadStartTest, ::testing::Range(0, static_cast<int>(BadStarts().size())));

TEST(DaemonStart, LockedOsdDirectoryExitsOne) {
  DaemonEnv env;
  int fd = open((env.osd(1) + "/lock").c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(env.RunToEnd({}, 30s), 1);
  EXPECT_NE(env.Stderr().find("\nError: Invalid storage directory: locking failed"), std::string::npos)
      << env.Stderr();
  close(fd);
}

TEST(DaemonStart, WithoutMgrKeepsWaitingAndSigtermExitsThree) {
  DaemonEnv env;
  Child d = env.StartOssWith([&] { return env.Args(); }, {}, "Cant find master mgr");
  // Round 0 warns, the next rounds only log at DBG until round 5.
  ASSERT_TRUE(env.WaitLog("[WARN]", 10s)) << env.Log();
  ASSERT_TRUE(env.WaitLog("[DBG]", 10s));
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string log = env.Log();
        size_t n = 0;
        for (size_t p = 0; (p = log.find("Cant find master mgr from=127.0.0.1", p)) != std::string::npos; p++)
          n++;
        return n >= 2;
      },
      15s))
      << env.Log();
  std::string log = env.Log();
  size_t first = log.find("Cant find master mgr");
  size_t second = log.find("Cant find master mgr", first + 1);
  EXPECT_EQ(log.rfind("[WARN]", first), log.rfind('\n', first) + 1);
  EXPECT_EQ(log.rfind("[DBG]", second), log.rfind('\n', second) + 1);

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 3);
  EXPECT_TRUE(env.LogHas("Received a SIGTERM. Shutting down..."));
  EXPECT_TRUE(env.LogHas("[FATAL]"));
  EXPECT_TRUE(env.LogHas("Waiting for zarn-mgr canceled"));
}

// A stop cuts the lookup round it lands in short instead of waiting it out.
// The rounds here wait two minutes for a heartbeat; SIGTERM in the first
// must end the daemon within a fifth of that, which a woken wait keeps on
// any load, and before the round ends by its time-out (which the lookup
// logs).
TEST(DaemonStart, SigtermCutsTheMgrWaitShort) {
  constexpr auto kRound = 120s;
  DaemonEnv env;
  Child d = env.StartOssWith([&] { return env.Args(); },
                             {"ZARN_TEST_INTERVALS=mgr_wait=" + std::to_string(kRound / 1ms)},
                             "Send HeartbeatRequestMsg");
  ASSERT_TRUE(env.WaitLog("Send HeartbeatRequestMsg", 10s)) << env.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(kRound / 5), 3) << env.Log();
  EXPECT_FALSE(env.LogHas("got master mgr timeout")) << "the round ran out before the stop\n" << env.Log();
  EXPECT_TRUE(env.LogHas("Received a SIGTERM. Shutting down..."));
  EXPECT_TRUE(env.LogHas("Waiting for zarn-mgr canceled"));
}

TEST(DaemonStart, SigintDuringWaitIsHandledLikeSigterm) {
  DaemonEnv env;
  Child d = env.StartOssWith([&] { return env.Args(); }, {}, "Cant find master mgr");
  // Whether the daemon ended early (exit code) or is still on its way
  // tells a start-up failure from a slow machine.
  ASSERT_TRUE(env.WaitLog("Cant find master mgr", 10s)) << "exit=" << d.Wait(0ms) << "\nlog:\n"
                                                        << env.Log() << "\nstderr:\n"
                                                        << env.Stderr();
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(30s), 3) << env.Log();
  EXPECT_TRUE(env.LogHas("Received a SIGINT. Shutting down..."));
}

// A stop during a start-up wait that is no pause of the main thread: an
// exchange with a mgr that took the request and never answers, or a group
// partner's last-ping answer that does not come (the partner may be
// starting itself). Each waits two minutes here; SIGTERM in it ends the
// daemon within a fifth of that, with the exit of its step: 2 while the
// downloads run, 0 once the modules are made (an orderly stop that never
// announced readiness).
TEST(DaemonStart, SigtermEndsAnUnansweredStartupExchange) {
  constexpr auto kWait = 120s;
  struct Row {
    const char* name;
    bool partner;  // else the mgr does not answer its configuration download
    int want_exit;
  } rows[] = {
      {"the mgr's configuration download", false, 2},
      {"the mirror partner's last-ping answer", true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DaemonEnv env;
    std::vector<std::string> more;
    if (!r.partner) more.push_back("silent_opcodes=1088");
    SilentPartner group = StartSilentPartner(env, "1143", more);
    ASSERT_TRUE(group.peer->ready());
    ASSERT_NE(group.mgr, nullptr) << env.MgrLog();
    FakePeerProcess& partner = *group.peer;
    std::vector<std::string> vars = env.Env();
    vars.push_back("ZARN_TEST_INTERVALS=peer_ask_wait=" + std::to_string(kWait / 1ms));
    Child d = env.StartOssWith([&] { return env.ArgsOnePlane(); }, vars, "osd starting to download mgr info");
    if (r.partner) {
      ASSERT_TRUE(partner.WaitForLines("req", 1, 60s)) << env.Log();
    } else {
      ASSERT_TRUE(WaitFor([&] { return env.MgrLog().find("silent for opcode=1088") != std::string::npos; }, 60s))
          << env.MgrLog() << env.Log();
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(kWait / 5), r.want_exit) << env.Log();
    EXPECT_TRUE(env.LogHas("Received a SIGTERM. Shutting down...")) << env.Log();
    EXPECT_FALSE(env.LogHas("Service ready for io")) << env.Log();
  }
}

// A hang-up during the same wait is no stop: the start-up goes on to
// ready with its connections to the mgr and the partner left open (the
// start-up's stop closes them for good, so a daemon that took a SIGHUP for
// a stop would run on unable to reach either).
TEST(DaemonStart, SighupInAStartupExchangeIsNoStop) {
  DaemonEnv env;
  SilentPartner group = StartSilentPartner(env, "1143");
  ASSERT_TRUE(group.peer->ready());
  ASSERT_NE(group.mgr, nullptr) << env.MgrLog();
  FakePeerProcess& partner = *group.peer;
  std::vector<std::string> vars = env.Env();
  vars.push_back("ZARN_TEST_INTERVALS=peer_ask_wait=5000");
  Child d = env.StartOssWith([&] { return env.ArgsOnePlane(); }, vars, "osd starting to download mgr info");
  ASSERT_TRUE(partner.WaitForLines("req", 1, 60s)) << env.Log();
  d.Signal(SIGHUP);
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  EXPECT_FALSE(env.LogHas("for the stop")) << env.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0) << env.Log();
}

class WithStandIn : public ::testing::Test {
 protected:
  void StartStandIn(int nr_osds, const std::vector<std::string>& scenario) {
    env_ = std::make_unique<DaemonEnv>(nr_osds);
    mgr_ = env_->StartStandIn(scenario);
    ASSERT_NE(mgr_, nullptr) << env_->MgrLog();
  }
  std::string MgrLog() const { return env_->MgrLog(); }
  // The daemon on one plane, or on Args() without it, once it logged `line`.
  Child StartUntil(const std::string& line, bool one_plane = true) {
    return env_->StartOssWith([this, one_plane] { return one_plane ? env_->ArgsOnePlane() : env_->Args(); }, {},
                              line);
  }

  std::unique_ptr<DaemonEnv> env_;
  std::unique_ptr<Child> mgr_;
};

TEST_F(WithStandIn, MasterFoundThenRegistrationWaitsAndSigtermExitsTwo) {
  StartStandIn(1, {"name=mgr-a", "node_id=3", "ack_registration=0"});
  Child d = StartUntil("osd starting to download mgr info");
  ASSERT_TRUE(env_->WaitLog("Found master mgr=mgr-a", 10s)) << env_->Log();
  ASSERT_TRUE(env_->WaitLog("osd starting to download mgr info", 5s));
  EXPECT_NE(MgrLog().find("received opcode=1019 (HeartbeatRequest)"), std::string::npos);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 2);
  EXPECT_TRUE(env_->LogHas("Failed to fetch osd states from mgr. Shutting down..."));
}

TEST_F(WithStandIn, SlaveMgrIsNotTakenForTheMaster) {
  StartStandIn(1, {"name=mgr-b", "master=0"});
  Child d = StartUntil("Cant find master mgr", false);
  ASSERT_TRUE(env_->WaitLog("Cant find master mgr", 10s)) << env_->Log();
  EXPECT_NE(MgrLog().find("sent heartbeat"), std::string::npos);
  EXPECT_FALSE(env_->LogHas("Found master mgr"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 3);
}

TEST_F(WithStandIn, NodeIdentityFiles) {
  StartStandIn(2, {"ack_registration=0"});
  // The first directory's id counts; the second directory gets the same file.
  WriteFile(env_->osd(1) + "/nodeid", "12\n");
  WriteFile(env_->osd(1) + "/nodename", "# node name\n\n   stor-a  \n");
  Child d = StartUntil("osd starting to download mgr info");
  ASSERT_TRUE(env_->WaitLog("osd starting to download mgr info", 10s)) << env_->Log();
  EXPECT_EQ(ReadFileText(env_->osd(2) + "/nodeid"), "12\n");
  EXPECT_TRUE(env_->LogHas("local_node=oss.stor-a.12")) << env_->Log();
  // Files the daemon creates are never group-writable or world-readable.
  struct stat st;
  ASSERT_EQ(stat((env_->osd(1) + "/.detector_dummy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 027, 0u);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 2);
}

TEST_F(WithStandIn, ExistingNodeIdFilesAreNeverRewritten) {
  StartStandIn(2, {"ack_registration=0"});
  WriteFile(env_->osd(1) + "/nodeid", "7\n");
  WriteFile(env_->osd(2) + "/nodeid", "9\n");
  Child d = StartUntil("osd starting to download mgr info");
  ASSERT_TRUE(env_->WaitLog("osd starting to download mgr info", 10s)) << env_->Log();
  EXPECT_TRUE(env_->LogHas(".7\n") || env_->LogHas(".7 ")) << env_->Log();
  EXPECT_EQ(ReadFileText(env_->osd(1) + "/nodeid"), "7\n");
  EXPECT_EQ(ReadFileText(env_->osd(2) + "/nodeid"), "9\n");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 2);
}

TEST_F(WithStandIn, WithoutNodeNameFileTheHostNameIsUsed) {
  StartStandIn(1, {"grant_node_id=31", "ack_registration=0"});
  Child d = StartUntil("local_node=");
  ASSERT_TRUE(env_->WaitLog("local_node=", 10s)) << env_->Log();
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  // Without an id file the mgr grants the id, and only then is it written.
  EXPECT_TRUE(env_->LogHas(std::string("local_node=oss.") + host + ".31")) << env_->Log();
  EXPECT_EQ(ReadFileText(env_->osd(1) + "/nodeid"), "31\n");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 2);
}

// The daemon runs on jemalloc, and its binding to a NUMA node sets the
// memory policy through libnuma: the process maps both libraries, logs the
// policy call's success and prefers the node in its NUMA maps.
TEST_F(WithStandIn, RunsOnJemallocAndPrefersItsBoundNumaNode) {
  StartStandIn(1, {"osd_states=1:0:0"});
  Child d = env_->StartOss({"numa_zone_bind=0"});
  ASSERT_TRUE(env_->WaitLog("Service ready for io", 60s)) << env_->Log();
  const std::string proc = "/proc/" + std::to_string(d.pid());
  const std::string maps = ReadFileText(proc + "/maps");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_NE(maps.find("/libjemalloc.so"), std::string::npos) << maps;
#endif
  EXPECT_NE(maps.find("/libnuma.so"), std::string::npos) << maps;
  EXPECT_TRUE(env_->LogHas("Bind numa node=0 mask=1 ret=0")) << env_->Log();
  EXPECT_NE(ReadFileText(proc + "/numa_maps").find(" prefer:0 "), std::string::npos);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0) << env_->Log();
}

}  // namespace

// An address of the mgr list that the daemon's socket refuses to send to
// (broadcast, without SO_BROADCAST) costs that one datagram: the socket
// failure is logged and the next address still brings the master mgr.
TEST(DaemonStart, UnsendableMgrAddressIsPassedOver) {
  DaemonEnv env;
  auto mgr = env.StartStandIn();
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  Child d = env.StartOss({"cluster_addr=255.255.255.255,127.0.0.1"});
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  EXPECT_TRUE(env.LogHas("Socket Exception: ")) << env.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(60s), 0) << env.Log();
}
