// The orderly stop of the real daemon against the mgr stand-in: a SIGTERM
// ends the process with 0 within the stop time even while a request to the
// mgr or to a group peer is unanswered, and even after gigabytes of buffered chunk writes (the
// flush of the osd is logged). The stop time: every module ends within its
// 2 s join without the "Waiting for module" warning, and the exit flush
// waits at most its 30 s.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/socket_tk.h"
#include "common/zarn_err.h"
#include "handlers/chunk/chunk_client.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/silent_partner.h"
#include "support/process/fake_peer_process.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

// The S3 bucket-state report: sent by the coresync thread in every pass from
// about 3 s after the start, answer awaited up to 120 s.
constexpr const char* kBucketStateOp = "1194";

uint16_t GrantedOsd(const DaemonEnv& env) {
  std::string id = ReadFileText(env.osd(1) + "/osdid");
  return id.empty() ? 0 : static_cast<uint16_t>(std::stoul(id));
}

// Every line that shows a module missed its join time.
bool AllModulesJoinedInTime(const DaemonEnv& env) { return !env.LogHas("Waiting for module="); }

}  // namespace

TEST(DaemonStop, SigtermWhileAMgrRequestIsUnansweredExitsZero) {
  DaemonEnv env(1);
  auto mgr = env.StartStandIn({std::string("silent_opcodes=") + kBucketStateOp});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  Child d = env.StartOss();
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  // The report is now in flight with no answer coming.
  ASSERT_TRUE(WaitFor([&] { return env.MgrLog().find("silent for opcode=1194") != std::string::npos; }, 30s))
      << env.MgrLog();

  const auto start = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0) << env.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(env.LogHas("All modules stopped. Exiting now")) << env.Log();
  EXPECT_TRUE(AllModulesJoinedInTime(env)) << env.Log();
}

// The same for a group peer's answer after the start-up: the mirror
// partner takes the periodic consistency query (and any other request) and
// never answers, so the timer thread that asked waits for its two-minute
// receive time-out. The stop ends that wait; it used to hold the join, and
// the process, for the whole of it.
TEST(DaemonStop, SigtermWhileAPeerStateRequestIsUnansweredExitsZero) {
  DaemonEnv env;
  SilentPartner group = StartSilentPartner(env, "1062");
  ASSERT_TRUE(group.peer->ready());
  ASSERT_NE(group.mgr, nullptr) << env.MgrLog();
  FakePeerProcess& partner = *group.peer;
  std::vector<std::string> vars = env.Env();
  vars.push_back("ZARN_TEST_INTERVALS=peer_states=300");
  Child d = env.StartOss({}, vars);
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  auto queried = [&] {
    for (const FakePeerProcess::Line& l : partner.Lines("req"))
      if (l.f.count("op") != 0 && l.f.at("op") == 1062) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor(queried, 60s)) << env.Log();

  d.Signal(SIGTERM);
  // Well short of the query's receive time-out.
  EXPECT_EQ(d.Wait(60s), 0) << env.Log();
  EXPECT_TRUE(env.LogHas("Modules joined")) << env.Log();
  EXPECT_TRUE(env.LogHas("All modules stopped. Exiting now")) << env.Log();
}

// Slow by design (it writes 2 GiB): the suite name says so.
TEST(DaemonStopSlow, SigtermAfterTwoGiBOfBufferedWritesExitsZeroAndLogsTheFlush) {
  DaemonEnv env(1);
  auto mgr = env.StartStandIn();
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  Child d = env.StartOss({"nr_workers=8"});
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  const uint16_t osd = GrantedOsd(env);
  ASSERT_NE(osd, 0) << env.Log();

  // 2 GiB over four connections in 8 MiB pieces of one shared buffer; only
  // the amount of dirty data matters here, not its content.
  constexpr int kStreams = 4;
  constexpr int64_t kPiece = 8 << 20;
  constexpr int64_t kPerStream = int64_t{512} << 20;
  const std::string data(static_cast<size_t>(kPiece), 'w');
  std::vector<int64_t> written(kStreams, 0);
  std::vector<std::thread> writers;
  for (int i = 0; i < kStreams; i++) {
    writers.emplace_back([&, i] {
      try {
        StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
        IpAddr addr;
        if (!SocketTk::IpstrToAddr("127.0.0.1", &addr)) return;
        s.Connect(addr, env.oss_port());
        ChunkClient c(&s, 60000);
        ChunkTarget t;
        t.osd = osd;
        t.session = 7;
        t.path_info.ownerId = 0x10;
        t.path_info.parentEntryId = "P";
        const std::string chunk = "5A-1-" + std::to_string(i + 1);
        for (int64_t off = 0; off < kPerStream; off += kPiece) {
          if (c.Write(t, chunk, off, data.data(), kPiece) != kPiece) return;
          written[i] += kPiece;
        }
      } catch (const std::exception&) {
        // The count below tells the short stream.
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int i = 0; i < kStreams; i++) ASSERT_EQ(written[i], kPerStream) << "stream " << i << "\n" << env.Log();

  const auto start = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  // The 2 s joins and the flush's 30 s, with room for a busy machine.
  EXPECT_EQ(d.Wait(45s), 0) << env.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 45s);
  EXPECT_TRUE(env.LogHas("Flushing osd osd_id=" + std::to_string(osd))) << env.Log();
  EXPECT_TRUE(env.LogHas("Flushed osd osd_id=" + std::to_string(osd)) || env.LogHas("not done after"))
      << env.Log();
  EXPECT_TRUE(env.LogHas("All modules stopped. Exiting now")) << env.Log();
  EXPECT_TRUE(AllModulesJoinedInTime(env)) << env.Log();
}

// With enable_down_when_stop the stop tells the mgr first that this node's
// osds go down (node form of 1135), then ends as usual. The mgr's verdict is
// read: a refusal is logged and tried once more, and the stop goes on.
struct DownAtStopCase {
  const char* name;
  std::vector<std::string> scenario;
  bool enabled;
  int requests;  // down-osd requests the stand-in received
  int refusals;  // of them answered with an error
};

class DaemonDownAtStop : public testing::TestWithParam<DownAtStopCase> {};

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_P(DaemonDownAtStop, SigtermReportsTheNodeBeforeTheExit) {
  const DownAtStopCase& c = GetParam();
  DaemonEnv env(1);
  std::vector<std::string> scenario = c.scenario;
  scenario.push_back("grant_node_id=27");
  auto mgr = env.StartStandIn(scenario);
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  Child d = env.StartOss({std::string("enable_down_when_stop=") + (c.enabled ? "true" : "false"), "log_level=4"});
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();

  d.Signal(SIGTERM);
  // The stop ends by itself; the wait only bounds a hung daemon.
  EXPECT_EQ(d.Wait(60s), 0) << env.Log();
  const std::string log = env.Log();
  const std::string mgr_log = env.MgrLog();
  EXPECT_NE(log.find("All modules stopped. Exiting now"), std::string::npos) << log;
  EXPECT_EQ(CountOf(mgr_log, "down osd request node_type=2 node_id=27 "), static_cast<size_t>(c.requests))
      << mgr_log;
  EXPECT_EQ(log.find("Not sending to mgr while stopping op=DownOsd"), std::string::npos) << log;
  EXPECT_EQ(CountOf(log, "DownOsd msg NodeType=2, node_id=27"), c.enabled ? 1u : 0u) << log;
  const std::string refused = std::string("Mgr reported a error. err=") + ZarnErrName(ZarnErr_PermissionDenied);
  EXPECT_EQ(CountOf(log, refused), static_cast<size_t>(c.refusals)) << log;
  EXPECT_EQ(CountOf(log, "DownOsdResp msg not receive or error, NodeType=2, node_id=27"),
            static_cast<size_t>(c.refusals))
      << log;
  const bool accepted = c.requests > c.refusals;
  EXPECT_EQ(CountOf(log, "Received DownOsdResp msg"), accepted ? 1u : 0u) << log;
}

// 24: PermissionDenied.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonDownAtStop,
    testing::Values(DownAtStopCase{"Accepted", {}, true, 1, 0},
                    DownAtStopCase{"Refused", {"down_osd_result=24"}, true, 2, 2},
                    DownAtStopCase{"RefusedOnceThenAccepted", {"down_osd_script=24"}, true, 2, 1},
                    DownAtStopCase{"Disabled", {}, false, 0, 0}),
    [](const testing::TestParamInfo<DownAtStopCase>& i) { return std::string(i.param.name); });
