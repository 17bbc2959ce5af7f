// NIC detection and the multi-network fan-out of the real daemon over two
// real networks: the daemon runs in a private network namespace "node", the
// mgr stand-in in "cluster", joined by two veth pairs, network A
// (198.51.100.0/24) and network B (203.0.113.0/24), both client networks
// ("A,B"), and where a test needs the mgr reachable with both down, a
// third network C that is no client network. Link changes are made with ip
// in the test's own namespaces; the host's network is never touched. Each
// TEST is a table of steps over one start, with short NIC periods (a 300 ms
// local check and report turn, a 4 s settle time, longer than the 2 s flap).
// Skipped with the reason where the namespaces or veth pairs cannot be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/daemon/daemon_fixture.h"
#include "support/process/two_networks.h"
#include "support/real_parts.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kReport = "nic report from=";

class NicNetworks : public ::testing::Test {
 protected:
  // `scenario` goes to the stand-in; `before_daemon` runs once it listens.
  // With `with_c` the third network C joins the two namespaces; it is the
  // mgr's first address, so every call but the fan-out goes over C.
  void Start(const std::vector<std::string>& scenario, const std::function<void()>& before_daemon = {},
             bool with_c = false) {
    net_ = std::make_unique<TwoNetworks>(with_c);
    ZARN_SKIP_WITHOUT(RealPart::kNetNamespaces, net_->why_not());
    DaemonOptions o;
    o.node_name = "oss-nets";
    o.node_id = 64;
    o.osd_ids = {1};
    o.net_ns = net_->node_ns();
    o.args = {"timeout_loop_sleep=1", "log_level=4", "enable_multi_channel=true",
              std::string("cluster_addr=") + (with_c ? std::string(TwoNetworks::kClusterC) + "," : "") +
                  TwoNetworks::kClusterA + "," + TwoNetworks::kClusterB};
    o.env = {
        "ZARN_TEST_INTERVALS=maps=600000,nodes=600000,nic_local=300,nic_pool=300,nic_tick=100,nic_report=300,nic_"
        "settle=4000"};
    cluster_ = std::make_unique<DaemonCluster>(std::vector<DaemonOptions>{o});
    WriteWholeFile(d().plane_path(), TwoNetworks::PlaneText());
    mgr().SetNetNs(net_->cluster_ns(), "0.0.0.0");
    std::vector<std::string> sc = {"osd_states=1:0:0", "peer_oss_id=0",
                                   std::string("mgr_nics=") +
                                       (with_c ? std::string(TwoNetworks::kClusterC) + "," : "") +
                                       TwoNetworks::kClusterA + "," + TwoNetworks::kClusterB};
    sc.insert(sc.end(), scenario.begin(), scenario.end());
    ASSERT_TRUE(cluster_->StartStandIn(sc)) << LastLines(mgr().Log(), 20);
    if (before_daemon) before_daemon();
    ASSERT_TRUE(cluster_->StartAll(90s)) << cluster_->why();
  }
  void TearDown() override {
    cluster_.reset();
    net_.reset();
  }
  DaemonInstance& d() { return cluster_->daemon(0); }
  StandInProcess& mgr() { return cluster_->mgr(); }
  std::string Logs() { return d().Tail(60) + "\n--- mgr\n" + LastLines(mgr().Log(), 60); }
  // zarn-client inside the node namespace; its exit code and output.
  int Tool(const std::vector<std::string>& words, std::string* out) {
    std::vector<std::string> args = {"--port", std::to_string(d().port())};
    args.insert(args.end(), words.begin(), words.end());
    const std::string path = cluster_->dir() / "tool.txt";
    Child tool(ZARN_CLIENT_BIN, args, {}, path, 0, {}, net_->node_ns());
    const int rc = tool.Wait(30s);
    *out = ReadWholeFile(path);
    return rc;
  }
  // The dump for node type `type`; the tool fails (1) for a type the
  // daemon refuses (InvalidArgument).
  std::string Dump(const std::string& type, int exit_code = 0) {
    std::string out;
    EXPECT_EQ(Tool({"nic", "dump", "type=" + type}, &out), exit_code) << out;
    return out;
  }
  void Link(const char* dev, const char* state) {
    ASSERT_EQ(net_->IpInCluster({"link", "set", dev, state}), 0) << dev << " " << state;
  }

  std::unique_ptr<TwoNetworks> net_;
  std::unique_ptr<DaemonCluster> cluster_;
};

// The daemon's link on A going down (its cluster-side end taken down) and
// coming back, as the mgr sees it through the reports; the refresh orders.
TEST_F(NicNetworks, LinkStatesReportsAndRefresh) {
  Start({"nic_report_script=0"});
  if (IsSkipped() || HasFatalFailure()) return;
  {
    SCOPED_TRACE("the fan-out goes over both networks");
    ASSERT_TRUE(mgr().WaitLog("publication from=198.51.100.2:", 30s)) << Logs();
    ASSERT_TRUE(mgr().WaitLog("publication from=203.0.113.2:", 10s)) << Logs();
    // Every record, the link-local one too, is up and bindable.
    const std::string dump = Dump("4");
    EXPECT_NE(dump.find("ip=198.51.100.2 type=tcp state=up"), std::string::npos) << dump;
    EXPECT_NE(dump.find("ip=fe80::2 type=tcp state=up"), std::string::npos) << dump;
    EXPECT_NE(dump.find("ip=203.0.113.2 type=tcp state=up"), std::string::npos) << dump;
    // The UDP server has a socket on each record, the link-local one too.
    EXPECT_FALSE(d().LogHasAfter(0, "Unable to bind to fe80::2")) << Logs();
  }
  {
    SCOPED_TRACE("a 2 s flap sends nothing");
    const std::string va0 = "Local nic(name=va0 ip=198.51.100.2 type=0) is ";
    const size_t dmark = d().LogMark();
    Link("ca0", "down");
    ASSERT_TRUE(d().WaitLog(va0 + "invalid", 10s, dmark)) << Logs();
    std::this_thread::sleep_for(2s);
    Link("ca0", "up");
    const size_t up_mark = d().LogMark();
    ASSERT_TRUE(d().WaitLog(va0 + "valid", 10s, up_mark)) << Logs();
    // Past the settle time of the down state, had it lasted.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(mgr().CountLog(kReport), 0u) << Logs();
    const std::string dump = Dump("4");
    EXPECT_NE(dump.find("ip=fe80::2 type=tcp state=up"), std::string::npos) << dump;
  }
  {
    SCOPED_TRACE("A down: exactly one report, over B, with A's records down");
    Link("ca0", "down");
    ASSERT_TRUE(WaitFor([&] { return mgr().CountLog(kReport) >= 1; }, 20s)) << Logs();
    const std::string log = mgr().Log();
    const std::string line = log.substr(log.find(kReport), log.find('\n', log.find(kReport)) - log.find(kReport));
    EXPECT_NE(line.find("from=203.0.113.2:"), std::string::npos) << line;
    EXPECT_NE(line.find("198.51.100.2/tcp/DOWN"), std::string::npos) << line;
    EXPECT_NE(line.find("fe80::2/tcp/DOWN"), std::string::npos) << line;
    EXPECT_NE(line.find("203.0.113.2/tcp/UP"), std::string::npos) << line;
    // Several report turns later: still the one.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(mgr().CountLog(kReport), 1u) << Logs();
  }
  {
    SCOPED_TRACE("a refused report is sent again at the next turn, until one is taken");
    ASSERT_TRUE(cluster_->Control("nic_report_script=5,0"));
    const size_t mark = mgr().LogMark();
    Link("ca0", "up");
    ASSERT_TRUE(WaitFor([&] { return mgr().CountLog(kReport) >= 3; }, 20s)) << Logs();
    EXPECT_TRUE(d().WaitLog("Failed to report nic state err=", 5s)) << Logs();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(mgr().CountLog(kReport), 3u) << Logs();
    // Both the refused report and the one taken show A up again.
    EXPECT_EQ(mgr().CountLog(kReport, mark), 2u) << Logs();
    EXPECT_EQ(mgr().CountLog("198.51.100.2/tcp/DOWN", mark), 0u) << Logs();
  }
  std::vector<std::string> locals;
  {
    const std::string dump = Dump("0");
    for (size_t at = dump.find("local name="); at != std::string::npos; at = dump.find("local name=", at + 1)) {
      const size_t ip = dump.find("ip=", at) + 3;
      locals.push_back(dump.substr(ip, dump.find(' ', ip) - ip));
    }
    ASSERT_EQ(locals.size(), 3u) << dump;
  }
  {
    SCOPED_TRACE("refresh orders: one download for several, which finds a state never reported");
    // The mgr holds A's address down although the daemon reported it up.
    // The table change brings a node download of its own first.
    std::string self;
    for (const std::string& ip : locals)
      self += (self.empty() ? "" : ",") + ip + (ip == "198.51.100.2" ? "/1" : "/0");
    size_t mark = mgr().LogMark();
    ASSERT_TRUE(cluster_->Control("self_nics=" + self));
    ASSERT_TRUE(mgr().WaitLog("GetNodes type=1 ", 15s, mark)) << Logs();
    mark = mgr().LogMark();
    const size_t dmark = d().LogMark();
    ASSERT_TRUE(cluster_->Control("push_refresh_nics=2:3"));
    ASSERT_TRUE(mgr().WaitLog("sent RefreshNicsStates type=2", 5s, mark)) << Logs();
    ASSERT_TRUE(
        d().WaitLog("The status record of the remote NIC is abnormal and needs to be pushed again", 15s, dmark))
        << Logs();
    ASSERT_TRUE(WaitFor([&] { return mgr().CountLog(kReport, mark) >= 1; }, 10s)) << Logs();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(mgr().CountLog("GetNodes type=2 ", mark), 1u) << Logs();
  }
  {
    SCOPED_TRACE("an order from an address of no mgr");
    ASSERT_EQ(net_->IpInCluster({"addr", "add", "198.51.100.9/24", "dev", "ca0"}), 0);
    const size_t mark = mgr().LogMark();
    const size_t dmark = d().LogMark();
    ASSERT_TRUE(cluster_->Control("push_refresh_nics=2:1:198.51.100.9"));
    ASSERT_TRUE(
        d().WaitLog("Refused RefreshNicsStatesMsg from a peer that is no mgr. from=198.51.100.9", 10s, dmark))
        << Logs();
    // An mds order after it brings its download; an oss one would have come by then.
    ASSERT_TRUE(cluster_->Control("push_refresh_nics=1:1"));
    ASSERT_TRUE(WaitFor([&] { return mgr().CountLog("GetNodes type=1 ", mark) >= 1; }, 15s)) << Logs();
    EXPECT_EQ(mgr().CountLog("GetNodes type=2 ", mark), 0u) << Logs();
  }
}

// The mgr's address on B gone while both links stay up: the fan-out's B
// work cannot connect and marks the pair; the dump shows the mark until the
// address is back and the detector's probe finds the pair again. Then the
// answers of the two networks, combined.
TEST_F(NicNetworks, PairMarksAndCombinedAnswers) {
  Start({}, [&] {
    ASSERT_EQ(net_->IpInCluster({"addr", "del", std::string(TwoNetworks::kClusterB) + "/24", "dev", "cb0"}), 0);
  });
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string mark_row = "203.0.113.1 203.0.113.2 ";
  auto age = [&](const std::string& dump) -> long {
    const size_t at = dump.find(mark_row);
    return at == std::string::npos ? -1 : std::stol(dump.substr(at + mark_row.size()));
  };
  {
    SCOPED_TRACE("the B pair is marked");
    ASSERT_TRUE(mgr().WaitLog("publication from=198.51.100.2:", 30s)) << Logs();
    std::string dump;
    ASSERT_TRUE(WaitFor(
        [&] {
          dump = Dump("4");
          return age(dump) >= 0;
        },
        30s))
        << dump << Logs();
    EXPECT_NE(dump.find("conn " + mark_row), std::string::npos) << dump;
    const long first = age(dump);
    ASSERT_TRUE(WaitFor([&] { return age(Dump("4")) > first; }, 10s)) << Logs();
    // The local record is not judged down: its link is up.
    EXPECT_NE(dump.find("ip=203.0.113.2 type=tcp state=up"), std::string::npos) << dump;
  }
  {
    SCOPED_TRACE("the address comes back: the probe clears the mark");
    const std::string mgr_log = mgr().Log();
    const size_t tcp_at = mgr_log.find("tcp=", mgr_log.find("listening udp="));
    const int mgr_tcp = std::stoi(mgr_log.substr(tcp_at + 4));
    const size_t dmark = d().LogMark();
    ASSERT_EQ(net_->IpInCluster({"addr", "add", std::string(TwoNetworks::kClusterB) + "/24", "dev", "cb0"}), 0);
    ASSERT_TRUE(
        d().WaitLog("tcp: 203.0.113.2 -> 203.0.113.1:" + std::to_string(mgr_tcp) + " is recovered", 20s, dmark))
        << Logs();
    EXPECT_EQ(age(Dump("4")), -1);
  }
  {
    SCOPED_TRACE("an unsupported node type");
    const std::string dump = Dump("3", 1);
    EXPECT_NE(dump.find("result=InvalidArgument(20)"), std::string::npos) << dump;
    EXPECT_NE(dump.find("local name="), std::string::npos) << dump;
    EXPECT_TRUE(d().WaitLog("Unsupport node_type=client", 5s)) << Logs();
  }
  // Each row's answers come with the control line that also starts an
  // exchange, so the publication that follows reads them.
  const char* kRefused = "Mgr node can't accept osd state changes ret=";
  const struct {
    const char* answers;
    const char* daemon_line;  // logged once both answered
    bool refused;  // the publication's result is a refusal
  } rows[] = {
      // 0 wins, whichever comes first.
      {"198.51.100.2:0:0,203.0.113.2:25:300", "Mgr node can't accept osd state cidr=B result=", false},
      {"198.51.100.2:0:300,203.0.113.2:25:0", "Mgr node accept osd state cidr=A", false},
      // Else the later code that is not 3; both 3 give 3. A refused
      // publication is tried again: the refusal comes last, so no retry of
      // it runs into another row.
      {"198.51.100.2:24:300,203.0.113.2:25:0", "Force to keep current states err=ZARN_PERM", false},
      {"198.51.100.2:3:0,203.0.113.2:3:0", "Failed to push osd state changes to mgr node", false},
      {"198.51.100.2:24:0,203.0.113.2:25:300", kRefused, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.answers);
    const size_t mark = mgr().LogMark();
    const size_t dmark = d().LogMark();
    ASSERT_TRUE(cluster_->Control(std::string("publish_by_net=") + r.answers));
    ASSERT_TRUE(mgr().WaitLog("publication by net from=198.51.100.2:", 20s, mark)) << Logs();
    ASSERT_TRUE(mgr().WaitLog("publication by net from=203.0.113.2:", 10s, mark)) << Logs();
    ASSERT_TRUE(d().WaitLog(r.daemon_line, 10s, dmark)) << Logs();
    // The result is read right after the later answer.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(d().LogHasAfter(dmark, kRefused), r.refused) << Logs();
  }
}

// The fan-out with one client network down, then both: the mgr stays
// reachable over C, which is no client network, so the osd state exchange
// still runs and only the fan-out finds nothing to send over. Then a report
// the mgr drops unanswered.
TEST_F(NicNetworks, NetworksDownAndDroppedReports) {
  Start({"nic_report_script=0"}, {}, true);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(mgr().WaitLog("publication from=198.51.100.2:", 30s)) << Logs();
  ASSERT_TRUE(mgr().WaitLog("publication from=203.0.113.2:", 10s)) << Logs();
  const std::string va0 = "Local nic(name=va0 ip=198.51.100.2 type=0) is ";
  const std::string vb0 = "Local nic(name=vb0 ip=203.0.113.2 type=0) is ";
  const struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> links;  // cluster-side ends, new state
    std::vector<std::string> noticed;  // the detector's lines for them
    const char* answers;  // publish_by_net; a new value starts an exchange
    std::vector<const char*> from;  // the daemon addresses the publication comes from
    std::vector<const char*> daemon_lines;  // once it is over
    bool failed;  // the publication fails with RpcSendFailed
  } rows[] = {
      {"B down: A alone carries it",
       {{"cb0", "down"}},
       {vb0 + "invalid"},
       "198.51.100.2:0:0,203.0.113.2:0:0",
       {TwoNetworks::kNodeA},
       {"No good local nic for cidr=B and will not send msg to", "Mgr node accept osd state cidr=A"},
       false},
      {"both down: no network to send over",
       {{"ca0", "down"}},
       {va0 + "invalid"},
       "198.51.100.2:0:1,203.0.113.2:0:0",
       {},
       {"MC send request new_cidr_list is null", "Failed to push osd state changes to mgr node"},
       true},
      {"both up again: both carry it",
       {{"ca0", "up"}, {"cb0", "up"}},
       {va0 + "valid", vb0 + "valid"},
       "198.51.100.2:0:2,203.0.113.2:0:0",
       {TwoNetworks::kNodeA, TwoNetworks::kNodeB},
       {"Mgr node accept osd state cidr=A", "Mgr node accept osd state cidr=B"},
       false},
  };
  size_t last_mark = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t link_mark = d().LogMark();
    last_mark = mgr().LogMark();
    for (const auto& [dev, state] : r.links) Link(dev, state);
    for (const std::string& line : r.noticed) ASSERT_TRUE(d().WaitLog(line, 10s, link_mark)) << line << Logs();
    const size_t mark = mgr().LogMark();
    const size_t dmark = d().LogMark();
    ASSERT_TRUE(cluster_->Control(std::string("publish_by_net=") + r.answers));
    for (const char* line : r.daemon_lines) ASSERT_TRUE(d().WaitLog(line, 20s, dmark)) << line << Logs();
    for (const char* from : r.from)
      EXPECT_TRUE(mgr().WaitLog(std::string("publication by net from=") + from + ":", 10s, mark)) << Logs();
    // A work that should not have run would have shown by now.
    std::this_thread::sleep_for(1s);
    for (const char* addr : {TwoNetworks::kNodeA, TwoNetworks::kNodeB}) {
      if (std::find(r.from.begin(), r.from.end(), addr) != r.from.end()) continue;
      EXPECT_EQ(mgr().CountLog(std::string("publication by net from=") + addr + ":", mark), 0u) << Logs();
    }
    EXPECT_EQ(d().LogHasAfter(dmark, "Failed to push osd state changes to mgr node"), r.failed) << Logs();
    EXPECT_FALSE(d().LogHasAfter(dmark, "Mgr node can't accept osd state changes")) << Logs();
  }
  {
    SCOPED_TRACE("a dropped report is sent again at the next turn, until one is taken");
    // The reports of the rows end with one that shows both links up: the
    // reporter has nothing more to say until the next change.
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string log = mgr().Log().substr(last_mark);
          for (size_t at = log.find(kReport); at != std::string::npos; at = log.find(kReport, at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            if (line.find("198.51.100.2/tcp/UP") != std::string::npos &&
                line.find("203.0.113.2/tcp/UP") != std::string::npos)
              return true;
          }
          return false;
        },
        20s))
        << Logs();
    ASSERT_TRUE(cluster_->Control("nic_report_script=drop,drop"));
    const size_t mark = mgr().LogMark();
    const size_t dmark = d().LogMark();
    Link("cb0", "down");
    // The request library sends a failed call once more: both tries are
    // dropped, and the next turn's report is taken.
    ASSERT_TRUE(WaitFor([&] { return mgr().CountLog(kReport, mark) >= 3; }, 30s)) << Logs();
    EXPECT_TRUE(d().LogHasAfter(dmark, "Failed to rpc with mgr to report nic state")) << Logs();
    EXPECT_EQ(mgr().CountLog("dropped opcode=1224", mark), 2u) << Logs();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(mgr().CountLog(kReport, mark), 3u) << Logs();
    // Each report holds B's record in both its lists.
    EXPECT_EQ(mgr().CountLog("203.0.113.2/tcp/DOWN", mark), 2 * 3u) << Logs();
  }
}

}  // namespace
