// Statistics, monitoring, node information and the debug console through the
// running daemon, asked by zarn-client: counts of real chunk traffic per
// client and per user, paging of the client rows under a small payload
// limit, the per-second samples, the monitoring poll against statfs of the
// osd directories, node information from a fixture /proc and every debug
// word's answer, with the console staying open for other requests while a
// whole-id-space quota listing runs.
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/chunk/chunk_client.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_suite.h"
#include "support/daemon/daemon_wire.h"

using namespace std::chrono_literals;

namespace {

// The lines of `text` that start with `prefix`.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// The number after " name=" (or at the line's start), UINT64_MAX when absent.
uint64_t Field(const std::string& line, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("(^| )" + name + "=([0-9]+)"))) return UINT64_MAX;
  return std::stoull(m[2]);
}

// The sample lines of group 0 of a high-resolution answer.
std::vector<std::string> Group0Samples(const std::string& text) {
  std::vector<std::string> g;
  std::istringstream in(text);
  bool in0 = false;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("group=", 0) == 0)
      in0 = l.rfind("group=0 ", 0) == 0;
    else if (in0 && l.rfind("time=", 0) == 0)
      g.push_back(l);
  }
  return g;
}

// The work requests of group 0, summed over its samples.
uint64_t Requests(const std::string& text) {
  uint64_t n = 0;
  for (const std::string& l : Group0Samples(text)) n += Field(l, "reqs");
  return n;
}

class StatsDaemon : public DaemonSuite {
 protected:
  static void SetUpTestSuite() {
    DaemonOptions o;
    o.node_name = "oss-st";
    o.node_id = 61;
    o.osd_ids = {1, 2};
    o.nr_osds = 2;
    // Two client rows per answer.
    o.args = {"clientstats_payload_limit=636"};
    MakeCluster({o});
    // The node information reads this fixture in place of the host's.
    const std::string proc = daemon().host_root() + "/proc";
    std::string cpus;
    for (int i = 0; i < 4; ++i) cpus += "processor\t: " + std::to_string(i) + "\ncpu MHz\t\t: 2394.454\n";
    const bool made = system(("mkdir -p " + proc).c_str()) == 0;
    WriteFile(proc + "/cpuinfo", cpus);
    WriteFile(proc + "/meminfo", "MemTotal: 1000 kB\nMemFree: 400 kB\n");
    StartOne({"osd_states=1:0:0,2:0:0"});
    if (!made) {
      ok_ = false;
      why_ = "cannot make " + proc;
    }
  }

  struct Run {
    int rc = -1;
    std::string text;
  };
  static Run Tool(const char* bin, const std::vector<std::string>& words, const std::string& name = "out") {
    std::vector<std::string> args = {"--port", std::to_string(daemon().port())};
    args.insert(args.end(), words.begin(), words.end());
    const std::string out = cluster_->dir() / (name + ".txt");
    Child tool(bin, args, {}, out);
    Run r;
    r.rc = tool.Wait(60s);
    r.text = ReadFileText(out);
    return r;
  }
  static Run Client(const std::vector<std::string>& words, const std::string& name = "client") {
    std::vector<std::string> w = {"--timeout-ms", "10000"};
    w.insert(w.end(), words.begin(), words.end());
    return Tool(ZARN_CLIENT_BIN, w, name);
  }
};

TEST_F(StatsDaemon, CountsPagesSamplesAndPolls) {
  // 3 writes of 4096 bytes and 2 reads of 8192 with header uid 4242 from
  // 127.0.0.1; one write each from five other loopback addresses.
  {
    auto sock = ConnectLoopback(daemon().port());
    ChunkClient client(sock.get(), 10000);
    ChunkTarget t;
    t.osd = 1;
    t.header_uid = 4242;
    const std::string data(8192, 'x');
    for (int i = 0; i < 3; ++i) ASSERT_EQ(client.Write(t, "c" + std::to_string(i), 0, data.data(), 4096), 4096);
    ASSERT_EQ(client.Write(t, "big", 0, data.data(), 8192), 8192);
    std::string back(8192, '\0');
    int64_t got = 0;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(client.Read(t, "big", 0, 8192, back.data(), &got), 0) << i;
  }
  for (int i = 2; i <= 6; ++i) {
    Run w = Tool(ZARN_CHUNK_BIN,
                 {"--bind", "127.0.0." + std::to_string(i), "--peer", "3:" + std::to_string(900 + i), "--osd",
                  "1", "write", "p" + std::to_string(i), "--gen", "100"},
                 "chunk");
    ASSERT_EQ(w.rc, 0) << w.text;
  }

  // Client rows, two per page: every row exactly once, "more" only before
  // the last page.
  Run all = Client({"clientstats", "--all", "--cidrs"});
  ASSERT_EQ(all.rc, 0) << all.text;
  std::vector<std::string> heads = Lines(all.text, "more=");
  ASSERT_EQ(heads.size(), 3u) << all.text;
  EXPECT_EQ(Field(heads[0], "more"), 1u);
  EXPECT_EQ(Field(heads[1], "more"), 1u);
  EXPECT_EQ(Field(heads[2], "more"), 0u);
  std::vector<std::string> rows = Lines(all.text, "key=");
  ASSERT_EQ(rows.size(), 6u) << all.text;
  std::set<std::string> keys;
  for (const std::string& r : rows) keys.insert(r.substr(4, r.find(' ') - 4));
  EXPECT_EQ(keys.size(), 6u);
  const std::string& local = rows[0];
  EXPECT_EQ(local.rfind("key=127.0.0.1 ", 0), 0u) << local;
  EXPECT_EQ(Field(local, "ops_w"), 4u);
  EXPECT_EQ(Field(local, "bps_w"), 3 * 4096u + 8192);
  EXPECT_EQ(Field(local, "ops_r"), 2u);
  EXPECT_EQ(Field(local, "bps_r"), 16384u);
  EXPECT_EQ(Field(local, "sum"), 6u);
  EXPECT_EQ(Field(rows[5], "ops_w"), 1u);
  EXPECT_EQ(Field(rows[5], "bps_w"), 100u);
  // A cursor equal to the last key: four empty lists.
  const std::string last = rows[5].substr(4, rows[5].find(' ') - 4);
  Run end = Client({"clientstats", "--keys", "--cursor", last});
  EXPECT_NE(end.text.find("more=0 rows=0"), std::string::npos) << end.text;
  // Per user: the one plane covers loopback, so uid 4242 has one row with
  // its counts, and the requests without a user id count under 0xFFFFFFFF.
  Run users = Client({"clientstats", "--by-user", "--cidrs", "--all"});
  EXPECT_EQ(users.rc, 0);
  std::vector<std::string> user_rows = Lines(users.text, "key= ips=4242 ");
  ASSERT_EQ(user_rows.size(), 1u) << users.text;
  EXPECT_EQ(Field(user_rows[0], "ops_w"), 4u);
  EXPECT_EQ(Field(user_rows[0], "bps_r"), 16384u);
  EXPECT_EQ(Lines(users.text, "key= ips=4294967295 ").size(), 1u) << users.text;

  // Samples: at least three per group, newest first, a second apart; over
  // all of them the work requests add up to at least the requests served.
  // The last request may still sit in the period being counted, so the wait
  // is for its bytes and count as well as for the sample counts.
  const uint64_t want_written = 3 * 4096u + 8192 + 5 * 100;
  Run hr;
  for (int tries = 0; tries < 100; ++tries) {
    hr = Client({"highres", "--since", "0"});
    if (Lines(hr.text, "time=").size() >= 12 && Lines(hr.text, "group=").size() == 4) {
      bool each = true;
      for (const std::string& g : Lines(hr.text, "group=")) each = each && Field(g, "samples") >= 3;
      uint64_t sum = 0, served = 0;
      for (const std::string& l : Group0Samples(hr.text)) {
        sum += Field(l, "written");
        served += Field(l, "reqs");
      }
      if (each && sum >= want_written && served >= 11) break;
      // A worker hands its figures to the queue when it takes its next
      // work, so an idle worker still holds its last request: reads give
      // the workers more to take (they add nothing to the written bytes).
      if (each && sum >= want_written) {
        auto sock = ConnectLoopback(daemon().port());
        ChunkClient client(sock.get(), 10000);
        ChunkTarget t;
        t.osd = 1;
        std::string back(8192, '\0');
        int64_t got = 0;
        for (int i = 0; i < 4; ++i) client.Read(t, "big", 0, 8192, back.data(), &got);
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(Lines(hr.text, "group=").size(), 4u) << hr.text;
  const std::vector<std::string> group0 = Group0Samples(hr.text);
  ASSERT_GE(group0.size(), 3u) << hr.text;
  uint64_t reqs = 0, written = 0;
  for (size_t i = 0; i < group0.size(); ++i) {
    reqs += Field(group0[i], "reqs");
    written += Field(group0[i], "written");
    if (i > 0) {
      const uint64_t gap = Field(group0[i - 1], "time") - Field(group0[i], "time");
      EXPECT_GE(gap, 900u);
      EXPECT_LE(gap, 5000u);
    }
  }
  EXPECT_GE(reqs, 11u);
  EXPECT_EQ(written, want_written);
  // Since the newest sample: four empty lists.
  const std::string newest = std::to_string(Field(group0[0], "time") + 60000);
  Run none = Client({"highres", "--since", newest});
  EXPECT_EQ(Lines(none.text, "time=").size(), 0u) << none.text;
  EXPECT_EQ(Lines(none.text, "group=").size(), 4u);
  // A network that is not configured: status 20 and the WARN line.
  const size_t mark = daemon().LogMark();
  Run bad = Client({"highres", "--since", "0", "--cidrs", "nowhere"});
  EXPECT_NE(bad.text.find("status=InvalidArgument(20)"), std::string::npos) << bad.text;
  EXPECT_TRUE(daemon().WaitLog("Cidr=nowhere is invalid", 10s, mark));

  // The monitoring poll: space sums equal statfs of the osd directories.
  // Free space as the osd store reckons it: the blocks free to root
  // (available ones on btrfs or without root).
  auto space = [&](uint64_t& total, uint64_t& free) {
    total = free = 0;
    for (int i = 1; i <= 2; ++i) {
      struct statfs st {};
      ASSERT_EQ(statfs(daemon().osd(i).c_str(), &st), 0);
      const bool avail = st.f_type == 0x9123683E || geteuid() != 0;
      total += static_cast<uint64_t>(st.f_blocks) * st.f_bsize;
      free += static_cast<uint64_t>(avail ? st.f_bavail : st.f_bfree) * st.f_bsize;
    }
  };
  uint64_t total = 0, free_before = 0, free_after = 0;
  space(total, free_before);
  Run poll = Client({"ossdata"});
  space(total, free_after);
  ASSERT_EQ(poll.rc, 0) << poll.text;
  EXPECT_NE(poll.text.find("node=oss-st id=61 features=0x1"), std::string::npos) << poll.text;
  EXPECT_EQ(Field(Lines(poll.text, "total_space=").at(0), "total_space"), total);
  // Free space moves with other writers of this file system: between the
  // figures taken before and after the poll, give or take 1 %.
  const uint64_t got_free = Field(Lines(poll.text, "total_space=").at(0), "free_space");
  const double slack = static_cast<double>(total) / 100;
  EXPECT_GE(static_cast<double>(got_free), static_cast<double>(std::min(free_before, free_after)) - slack);
  EXPECT_LE(static_cast<double>(got_free), static_cast<double>(std::max(free_before, free_after)) + slack);
  EXPECT_EQ(Lines(poll.text, "osd=").size(), 2u) << poll.text;
  EXPECT_GE(Lines(poll.text, "nic=").size(), 1u);
  EXPECT_GE(Field(Lines(poll.text, "samples=").at(0), "samples"), 3u);
  // Polls and node information queries are counted for the asking client.
  Client({"ossdata"});
  Run info = Client({"nodeinfo"});
  EXPECT_NE(info.text.find("cpu_count=4 cpu_mhz=2394"), std::string::npos) << info.text;
  EXPECT_NE(info.text.find("mem_total=1000 mem_free=400"), std::string::npos) << info.text;
  EXPECT_NE(info.text.find("log_path=" + daemon().log_path()), std::string::npos) << info.text;
  Run after = Client({"clientstats", "--keys"});
  EXPECT_NE(after.text.find(" osdinfo=2 "), std::string::npos) << after.text;
  EXPECT_NE(after.text.find(" nodeinfo=1 "), std::string::npos) << after.text;
  EXPECT_TRUE(daemon().Running());
}

TEST_F(StatsDaemon, DebugWordsThroughTheListener) {
  // The output, exact when `parts` is empty; else these texts in order.
  struct Case {
    std::vector<std::string> words;
    std::string exact;
    std::vector<std::string> parts;
  } cases[] = {
      {{"debug", "nonsense"}, "Unknown/invalid operation\n", {}},
      {{"debug", "chunklockstoresize", "0"}, "Invalid or missing osdID\n", {}},
      {{"debug", "chunklockstoresize", "1"}, "0\n", {}},
      {{"debug", "chunklockstore", "1", "5"}, "\n", {}},
      {{"debug", "resyncqueuelen", "1", "files"}, "0\n", {}},
      {{"debug", "getresyncqos"}, "resyncQosEnable: true\niopsLimit: 1000\nbwLimit: 1000M\n\n", {}},
      // From an address outside the cluster map the console answers nothing,
      // also to a peer that only announces itself as the agent.
      {{"--bind", "127.0.0.2", "debug", "setresyncqos", "true", "500", "1G"},
       "Failed: Only a node of the cluster may ask.\n",
       {}},
      {{"--bind", "127.0.0.2", "--peer", "5:1", "debug", "setresyncqos", "maybe", "500", "1G"},
       "Failed: Only a node of the cluster may ask.\n",
       {}},
      {{"debug", "getresyncqos"}, "resyncQosEnable: true\niopsLimit: 1000\nbwLimit: 1000M\n\n", {}},
      // The mgr (the stand-in's loopback address) changes all three.
      {{"debug", "setresyncqos", "false", "500", "1G"}, "Set Resync Qos Ok.\n", {}},
      {{"debug", "getresyncqos"}, "resyncQosEnable: false\niopsLimit: 500\nbwLimit: 1G\n\n", {}},
      {{"debug", "socketconn", "4", "0", "1", "1"}, "", {"node_id=", "conn_pool\n", "max_conn="}},
      {{"debug", "socketconn", "3"}, "Invalid or missing node type\n", {}},
      {{"debug", "msgqueuestats"},
       "",
       {"* [queue id 1] general queue stats: \nQueueType=", "* [queue id 1] busy worker stats: ",
        "* [queue id 2] direct queue stats: "}},
      {{"debug", "listopenfiles"}, "", {"Found ", " sessions.\n\n", "Final results: ", " checked sessions\n"}},
      // The stand-in's start-up download switches enforcement on, with no ids.
      {{"debug", "quotaexceeded", "1", "uid", "size"}, "User IDs with exceeded file size quota:\n\n", {}},
      {{"debug", "quotaexceeded", "9", "uid", "size"},
       "Could not access exceeded quota store, unknown osd id.\n",
       {}},
      {{"debug", "usedquota", "uid"}, "Invalid or missing range argument.\n", {}},
  };
  // The console's refusals make the tool fail; its other answers do not.
  const std::set<std::string> refusals = {"Unknown/invalid operation\n", "Invalid or missing osdID\n",
                                          "Failed: Only a node of the cluster may ask.\n",
                                          "Invalid or missing node type\n",
                                          "Invalid or missing range argument.\n"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    Run r = Client(c.words);
    EXPECT_EQ(r.rc, refusals.count(c.exact) != 0 ? 1 : 0) << r.text;
    if (c.parts.empty()) {
      EXPECT_EQ(r.text, c.exact);
      continue;
    }
    size_t at = 0;
    for (const std::string& p : c.parts) {
      at = r.text.find(p, at);
      ASSERT_NE(at, std::string::npos) << p << " in " << r.text;
    }
  }
  Run version = Client({"debug", "version"});
  EXPECT_TRUE(std::regex_match(version.text, std::regex(R"(\d+\.\d+\.\d+\.\d+\.\d{12}\.[0-9a-f]{7}\n)")))
      << version.text;
  // The whole id space answers at once with the bound line, and a node
  // information query on another connection meanwhile answers as soon: both
  // within 30 s, where a walk of all 2^32 ids would take many minutes.
  const auto start = std::chrono::steady_clock::now();
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    const auto t0 = std::chrono::steady_clock::now();
    Run info = Client({"nodeinfo"}, "info");
    EXPECT_NE(info.text.find("cpu_count=4"), std::string::npos) << info.text;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  });
  Run big = Client({"debug", "usedquota", "uid", "range", "0", "4294967295"}, "big");
  other.join();
  EXPECT_EQ(big.text.rfind("Capped quota range. asked=0..4294967295, served=0..65535\n", 0), 0u) << big.text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(daemon().Running());
}

}  // namespace

namespace {

// Two configured client networks ("lo" and "all"): per-user rows on each,
// and the high-resolution figures of chosen networks. The client rows
// follow the client list: relabelled when the mgr gives the client a UUID,
// dropped when it no longer lists the client.
class StatsTwoNetsDaemon : public DaemonSuite {
 protected:
  static void SetUpTestSuite() {
    DaemonOptions o;
    o.node_name = "oss-st2";
    o.node_id = 62;
    o.osd_ids = {1};
    o.plane = DaemonPlane::kTwoClientNets;
    MakeCluster({o});
    // Client 903 is listed without a UUID.
    StartOne({"osd_states=1:0:0", "clients=903"});
  }
  static std::string Client(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"--port", std::to_string(cluster_->daemon(0).port()), "--timeout-ms",
                                     "10000"};
    args.insert(args.end(), words.begin(), words.end());
    const std::string out = cluster_->dir() / "client.txt";
    Child tool(ZARN_CLIENT_BIN, args, {}, out);
    tool.Wait(60s);
    return ReadFileText(out);
  }
};

TEST_F(StatsTwoNetsDaemon, UserRowsAndSamplesPerNetwork) {
  {
    auto sock = ConnectLoopback(cluster_->daemon(0).port());
    ChunkClient client(sock.get(), 10000);
    ChunkTarget t;
    t.osd = 1;
    t.header_uid = 4242;
    const std::string data(4096, 'y');
    for (int i = 0; i < 3; ++i) ASSERT_EQ(client.Write(t, "n" + std::to_string(i), 0, data.data(), 4096), 4096);
  }
  // uid 4242 once per configured network, the counts on the one the
  // traffic used and zeros on the other.
  const std::string users = Client({"clientstats", "--by-user", "--cidrs"});
  std::vector<std::string> rows = Lines(users, "key= ips=4242 ");
  ASSERT_EQ(rows.size(), 2u) << users;
  std::string used;
  for (const std::string& r : rows) {
    const std::string cidr = r.substr(r.find("cidr=") + 5, r.find(' ', r.find("cidr=")) - r.find("cidr=") - 5);
    if (Field(r, "ops_w") == 3) {
      used = cidr;
      EXPECT_EQ(Field(r, "bps_w"), 3 * 4096u);
    } else {
      EXPECT_EQ(Field(r, "sum"), 0u) << r;
    }
  }
  ASSERT_TRUE(used == "lo" || used == "all") << users;
  const std::string other = used == "lo" ? "all" : "lo";

  // Wait until the writes are in a sample. A worker hands its figures over
  // when it takes its next work, so reads on the same network keep the
  // workers taking work meanwhile.
  std::string all;
  for (int tries = 0; tries < 100 && Requests(all) < 3; ++tries) {
    std::this_thread::sleep_for(200ms);
    all = Client({"highres", "--since", "0"});
    if (tries > 5 && Requests(all) < 3) {
      auto sock = ConnectLoopback(cluster_->daemon(0).port());
      ChunkClient client(sock.get(), 10000);
      ChunkTarget t;
      t.osd = 1;
      std::string back(4096, '\0');
      int64_t got = 0;
      for (int i = 0; i < 4; ++i) client.Read(t, "n0", 0, 4096, back.data(), &got);
    }
  }
  ASSERT_GE(Requests(all), 3u) << all;
  struct Case {
    std::string cidrs;
    const char* status;
    bool traffic;  // the figures hold the writes
  } cases[] = {
      {" lo, ,all,lo", "status=OK(0)", true},
      {used, "status=OK(0)", true},
      {other, "status=OK(0)", false},
      {used + ",nowhere", "status=InvalidArgument(20)", true},
      {other + ",nowhere", "status=InvalidArgument(20)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidrs);
    const std::string text = Client({"highres", "--since", "0", "--cidrs", c.cidrs});
    EXPECT_NE(text.find(c.status), std::string::npos) << text;
    if (c.traffic) {
      EXPECT_GE(Requests(text), 3u) << text;
    } else {
      EXPECT_EQ(Requests(text), 0u) << text;
    }
  }
  EXPECT_TRUE(cluster_->daemon(0).Running());
}

// A write from `ip` announced as client `id` (which, while the client has no
// UUID, makes the daemon download the client list again).
void WriteAs(const std::string& ip, uint32_t id, uint16_t port, const std::string& dir) {
  Child tool(ZARN_CHUNK_BIN,
             {"--port", std::to_string(port), "--bind", ip, "--peer", "3:" + std::to_string(id), "--osd", "1",
              "write", "r" + std::to_string(id), "--gen", "10"},
             {}, dir + "/chunk.txt");
  EXPECT_EQ(tool.Wait(60s), 0) << ReadFileText(dir + "/chunk.txt");
}

TEST_F(StatsTwoNetsDaemon, RowsFollowTheClientList) {
  const uint16_t port = cluster_->daemon(0).port();
  const std::string dir = cluster_->dir().path();
  auto keys = [] { return Client({"clientstats", "--keys"}); };
  WriteAs("127.0.0.7", 903, port, dir);
  EXPECT_EQ(Lines(keys(), "key=127.0.0.7 ").size(), 1u) << keys();
  // The mgr gives 903 a UUID: the next download relabels the row.
  ASSERT_TRUE(cluster_->Control("client_uuids=903:uuid-903"));
  std::string text;
  for (int tries = 0; tries < 60; ++tries) {
    WriteAs("127.0.0.7", 903, port, dir);
    text = keys();
    if (!Lines(text, "key=uuid-903 ").empty()) break;
    std::this_thread::sleep_for(500ms);
  }
  std::vector<std::string> row = Lines(text, "key=uuid-903 ");
  ASSERT_EQ(row.size(), 1u) << text;
  EXPECT_TRUE(Lines(text, "key=127.0.0.7 ").empty()) << text;
  EXPECT_GE(Field(row[0], "ops_w"), 2u);
  // The mgr lists 904 only: the row of 903 goes with the next download,
  // which an unknown client's announcement asks for.
  ASSERT_TRUE(cluster_->Control("clients=904"));
  for (int tries = 0; tries < 60; ++tries) {
    WriteAs("127.0.0.8", 905, port, dir);
    text = keys();
    if (Lines(text, "key=uuid-903 ").empty()) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(Lines(text, "key=uuid-903 ").empty()) << text;
  EXPECT_EQ(Lines(text, "key=127.0.0.8 ").size(), 1u) << text;
}

}  // namespace
