// The real daemon against the mgr stand-in, as child processes on loopback
// ports: the whole start-up to "Service ready for io" with the downloads in
// their order, a chunk write that opens a session, SIGTERM with the session
// file written, and a restart that restores the session.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <list>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_modules.h"
#include "common/config/config.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

// The opcodes the stand-in logged as received, in order.
std::vector<unsigned> Received(const std::string& log) {
  std::vector<unsigned> ops;
  static const std::regex kLine("received opcode=([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kLine); it != std::sregex_iterator(); ++it)
    ops.push_back(static_cast<unsigned>(std::stoul((*it)[1])));
  return ops;
}

// Whether `want` occurs in `ops` in this order (other opcodes in between).
bool InOrder(const std::vector<unsigned>& ops, const std::vector<unsigned>& want) {
  size_t i = 0;
  for (unsigned op : ops)
    if (i < want.size() && op == want[i]) i++;
  return i == want.size();
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

}  // namespace

TEST(DaemonStartup, ServesSavesTheSessionAtSigtermAndRestoresIt) {
  DaemonEnv env(1);
  const std::string secret = "SeededSecret-7f3a";
  auto mgr = env.StartStandIn({"osd_states=1:0:0,2:0:0,3:0:0,4:0:0", "s3_bucket_id=4", "s3_access=AKIDSTANDIN",
                               "s3_secret=" + secret, "quota_user_size=77"});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();

  const std::string sessions = env.osd(1) + "/sessions";
  {
    // CTX level: every line the S3 download writes is in the log.
    Child d = env.StartOss({"log_level=5"});
    ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log() << ReadFileText(env.dir() / "mgr.log");
    std::vector<unsigned> ops = Received(ReadFileText(env.dir() / "mgr.log"));
    // Meta mirror groups, S3 settings, clients, osd states, blocked links,
    // the quota lists, the projects over quota; then the second state
    // download after the modules started.
    EXPECT_TRUE(InOrder(ops, {1047, 1145, 1017, 1049, 2185, 2079, 2079, 2079, 2079, 2119, 1049}))
        << ReadFileText(env.dir() / "mgr.log");
    EXPECT_EQ(env.Log().find(secret), std::string::npos);
    EXPECT_EQ(env.Log().find("AKIDSTANDIN"), std::string::npos);

    // The osd id the mgr granted.
    std::string id_text = ReadFileText(env.osd(1) + "/osdid");
    ASSERT_FALSE(id_text.empty());
    StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
    IpAddr addr;
    ASSERT_TRUE(SocketTk::IpstrToAddr("127.0.0.1", &addr));
    s.Connect(addr, env.oss_port());
    ChunkClient c(&s, 20000);
    ChunkTarget t;
    t.osd = static_cast<uint16_t>(std::stoul(id_text));
    t.session = 7;
    t.path_info.ownerId = 0x10;
    t.path_info.parentEntryId = "P";
    const std::string data(4096, 'z');
    ASSERT_EQ(c.Write(t, "5A-1-1", 0, data.data(), static_cast<int64_t>(data.size())), 4096) << env.Log();
    EXPECT_FALSE(Exists(sessions));

    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(30s), 0) << env.Log();
  }
  EXPECT_TRUE(env.LogHas("1 sessions stored")) << env.Log();
  ASSERT_TRUE(Exists(sessions));

  {
    Child d = env.StartOss();
    ASSERT_TRUE(WaitFor([&] { return Count(env.Log(), "Service ready for io") == 2; }, 60s)) << env.Log();
    EXPECT_TRUE(env.LogHas("1 sessions restored")) << env.Log();
    // Consumed by this start: no file while the daemon serves.
    EXPECT_FALSE(Exists(sessions));
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(30s), 0);
  }
}

// The App's own link to the master mgr against the stand-in: the master is
// found by its heartbeat, then the start-up downloads after the maps go over
// TCP and their answers fill the stores.
TEST(DaemonStartup, StartupDownloadsOverTheRealLinkToTheStandIn) {
  LogCapture log(LogCtx);
  // The loopback interface as the node's one NIC: the stand-in listens there.
  AppModules m(1, {"nr_conn_listeners=1", "nr_work_queues=1", "nr_workers=2"}, [](std::list<NicAddress>& nics) {
    NicAddress lo;
    lo.name = "lo";
    SocketTk::IpstrToAddr("127.0.0.1", &lo.ip);
    nics.push_back(lo);
    return true;
  });
  const DaemonEnv& env = m.env();
  auto mgr = env.StartStandIn({"osd_states=1:0:0", "blocked_links=12", "over_quota_projects=3",
                               "meta_mirror_groups=2:101:102", "s3_bucket_id=6", "s3_access=AKIDREALLINK",
                               "s3_secret=RealLinkSecret-19c2"});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  App& app = m.app();
  ASSERT_TRUE(app.UpdateMgrNodes(static_cast<int>(app.common_config()->conn_oss_port_udp.Val())));
  app.initMgrLink();
  ASSERT_TRUE(app.downloadStartupState()) << ReadFileText(env.dir() / "mgr.log") << log.Text();
  std::vector<unsigned> ops = Received(ReadFileText(env.dir() / "mgr.log"));
  EXPECT_TRUE(InOrder(ops, {1047, 1145, 1017, 1049, 2185, 2079, 2079, 2079, 2079, 2119}))
      << ReadFileText(env.dir() / "mgr.log");
  EXPECT_TRUE(app.block_links().IsBlocked(12));
  // Every line of the S3 download is in the capture (CTX): no credential.
  EXPECT_TRUE(log.Contains("bcfg=")) << log.Text();
  EXPECT_FALSE(log.Contains("RealLinkSecret-19c2"));
  EXPECT_FALSE(log.Contains("AKIDREALLINK"));
}
