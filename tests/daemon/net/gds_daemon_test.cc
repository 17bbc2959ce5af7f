// The one-sided chunk roads through the real daemon: zarn-chunk --rdma, a
// separate process, registers its buffers on its RDMA connection over the
// socket-backed verbs stand-in and sends reads (0x800) and writes (0x1000)
// whose data the daemon moves with one-sided transfers. One start of one
// daemon, whose only NIC is an address a stand-in device owns, with 1 MiB
// worker buffers (the piece size of a one-sided read).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/sock/verbs_loopback.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/rdma_daemon_fixture.h"
#include "support/process/child_process.h"

using namespace std::chrono_literals;

namespace {

constexpr char kRdmaAddr[] = "127.0.0.43";
constexpr int64_t kChunkBytes = 40000;

class GdsDaemon : public LoopbackRdmaDaemon<GdsDaemon> {
 protected:
  static void SetUpTestSuite() {
    DaemonOptions o;
    o.node_name = "oss-gds";
    o.node_id = 73;
    o.osd_ids = {1};
    StartDaemon(kRdmaAddr, o, {}, {"log_level=4", "worker_bufsize=1m"});
  }
  void SetUp() override {
    ASSERT_TRUE(ok_) << why_;
    // Built before the daemon had its RDMA listener: nothing to talk to.
    if (!d().LogHasAfter(0, "Listening for RDMA connections."))
      GTEST_SKIP() << "the daemon serves no RDMA listener here";
  }

  // With the test's clients gone, the daemon holds no protection domain:
  // the shared registry empties with its last connection.
  void TearDown() override {
    if (!ok_ || IsSkipped()) return;
    EXPECT_TRUE(WaitFor(
        [&] {
          const verbs_loopback::Counters c = DaemonCounters();
          return c.qps == 0 && c.pds == 0;
        },
        20s))
        << DaemonCounters().ToString();
  }

  std::vector<std::string> Conn() const {
    return {"--host", kRdmaAddr, "--port", std::to_string(cluster_->daemon(0).port())};
  }
  // zarn-chunk with these words (after the connection options); its exit
  // code and standard output.
  int Tool(bool rdma, const std::vector<std::string>& words, std::string* out, const std::string& name = "tool") {
    std::vector<std::string> args;
    if (rdma) args.push_back("--rdma");
    for (const std::string& a : Conn()) args.push_back(a);
    args.insert(args.end(), words.begin(), words.end());
    const std::string path = cluster_->dir() / (name + ".txt");
    Child tool(ZARN_CHUNK_BIN, args, {"ZARN_RDMA_LOOPBACK=" + rendezvous_->path()}, path);
    const int rc = tool.Wait(60s);
    *out = ReadWholeFile(path);
    return rc;
  }
  // A TCP read of the chunk's range, as zarn-chunk prints it.
  std::string TcpRead(const std::string& chunk, int64_t off, int64_t len) {
    const std::string out = cluster_->dir() / "tcp.bin";
    std::string ignored;
    Tool(false, {"read", chunk, "--offset", std::to_string(off), "--len", std::to_string(len), "--out", out},
         &ignored);
    return ReadWholeFile(out);
  }
  verbs_loopback::Counters DaemonCounters() {
    // The stand-in rewrites the file at every change of a count.
    verbs_loopback::Counters c;
    verbs_loopback::ReadCountersFile(rendezvous_->path(), d().pid(), &c);
    return c;
  }
  // Descriptors that a cut connection could leave behind: all but the chunk
  // files the sessions keep open (a read leaves its file open for the
  // session's next request) and the daemon's own outgoing TCP connections
  // with the epoll sets that watch only those: its pool to the mgr grows
  // when two of its requests meet, whatever the clients do.
  int OpenFds() {
    const std::string proc = "/proc/" + std::to_string(d().pid());
    std::set<std::string> outgoing;  // socket inodes
    for (const char* t : {"/net/tcp", "/net/tcp6"}) {
      std::istringstream table(ReadWholeFile(proc + t));
      std::string line;
      std::getline(table, line);  // the header
      while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        const unsigned port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
        if (state != "0A" && port != d().port()) outgoing.insert(inode);
      }
    }
    std::map<std::string, std::string> targets;  // fd number -> target
    for (auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
      std::error_code ec;
      targets[e.path().filename().string()] = std::filesystem::read_symlink(e.path(), ec).string();
    }
    auto is_outgoing = [&](const std::string& target) {
      return target.rfind("socket:[", 0) == 0 && outgoing.count(target.substr(8, target.size() - 9)) != 0;
    };
    int n = 0;
    for (const auto& [fd, target] : targets) {
      if (target.rfind(d().dir() + "/osd", 0) == 0 || is_outgoing(target)) continue;
      if (target == "anon_inode:[eventpoll]") {
        std::istringstream info(ReadWholeFile(proc + "/fdinfo/" + fd));
        std::string word;
        bool watches = false;
        bool only_outgoing = true;
        while (info >> word) {
          if (word != "tfd:" || !(info >> word)) continue;
          watches = true;
          only_outgoing = only_outgoing && is_outgoing(targets[word]);
        }
        if (watches && only_outgoing) continue;
      }
      ++n;
    }
    return n;
  }

  std::string FdTargets() {
    const std::string proc = "/proc/" + std::to_string(d().pid());
    std::string tables;
    for (const char* t : {"/net/unix", "/net/tcp", "/net/tcp6"}) tables += ReadWholeFile(proc + t);
    std::string out;
    for (auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      out += " " + e.path().filename().string() + "=" + target;
      if (target.rfind("socket:[", 0) == 0) {
        const std::string inode = " " + target.substr(8, target.size() - 9) + " ";
        const size_t at = tables.find(inode);
        if (at != std::string::npos) {
          const size_t from = tables.rfind('\n', at) + 1;
          out += "{" + tables.substr(from, tables.find('\n', at) - from) + "}";
        }
      } else if (target == "anon_inode:[eventpoll]") {
        const std::string info = ReadWholeFile(proc + "/fdinfo/" + e.path().filename().string());
        std::istringstream words(info);
        std::string word;
        while (words >> word) {
          if (word == "tfd:" && words >> word) out += "{tfd " + word + "}";
        }
      }
    }
    return out;
  }
};

// Every layout of one table: the client's buffers hold exactly the chunk's
// bytes with the guards untouched (refused requests post nothing), a TCP
// read agrees, and the daemon keeps no registration from one request to the
// next.
TEST_F(GdsDaemon, EntryLayoutsLandByteForByte) {
  std::string out;
  ASSERT_EQ(Tool(false, {"write", "gread", "--gen", std::to_string(kChunkBytes)}, &out), 0) << out;
  const std::string content = Generated(kChunkBytes);
  const std::string big = std::to_string((1 << 20) + 1);
  struct Case {
    const char* name;
    bool read;
    std::string chunk;
    int64_t off, len;
    std::string entries;
    std::string expect;  // "word=N" / "answer=N" or the refusal's line
    int64_t bytes;  // the chunk's bytes now in the buffers or the file
  };
  const std::vector<Case> cases = {
      {"4096, 4096 and 8192", true, "gread", 0, 16384, "4096,4096,8192", "word=16384 guards=ok", 16384},
      {"non-zero starts, guards between", true, "gread", 7, 5017, "100:1100,1300:5300,6000:6017",
       "word=5017 guards=ok", 5017},
      {"end of file inside an entry", true, "gread", kChunkBytes - 8000, 16384, "8192,8192",
       "word=8000 guards=ok", 8000},
      {"len 0", true, "gread", 0, 0, "0:0", "word=0 guards=ok", 0},
      {"an entry larger than the piece", true, "gread", 0, (1 << 20) + 1, big, "word=InternalError(1) guards=ok",
       0},
      {"a total off by one", true, "gread", 0, 8193, "4096,4096", "word=InternalError(1) guards=ok", 0},
      {"258 entries", true, "gread", 0, 258 * 16, "16x258", "word=closed guards=ok", 0},
      {"10 bytes over (0, 4) and (0, 6)", false, "gw1", 0, 10, "0:4,100:106", "answer=10", 10},
      {"the first entry only", false, "gw2", 0, 10, "0:4", "answer=4", 4},
      {"258 entries written", false, "gw3", 0, 258 * 16, "16x258", "answer=closed", 0},
  };
  // The connection's own regions come and go with it; across the table
  // the live registrations come back to where they were.
  const long mrs_before = DaemonCounters().mrs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bin = cluster_->dir() / "held.bin";
    std::remove(bin.c_str());
    std::vector<std::string> words = {
        c.read ? "read" : "write", c.chunk,     "--offset", std::to_string(c.off), c.read ? "--len" : "--count",
        std::to_string(c.len),     "--entries", c.entries};
    if (c.read) words.insert(words.end(), {"--out", bin});
    Tool(true, words, &out, "rdma");
    EXPECT_NE(out.find(c.expect), std::string::npos) << out << d().Tail(20);
    if (c.read) {
      const std::string held = ReadWholeFile(bin);
      EXPECT_TRUE(held == content.substr(static_cast<size_t>(c.off), static_cast<size_t>(c.bytes)))
          << held.size();
      if (c.bytes > 0) {
        EXPECT_TRUE(TcpRead(c.chunk, c.off, c.bytes) == held);
      }
    } else {
      EXPECT_TRUE(TcpRead(c.chunk, 0, c.len) == Generated(c.bytes));
    }
  }
  EXPECT_TRUE(WaitFor([&] { return DaemonCounters().mrs == mrs_before; }, 20s))
      << DaemonCounters().ToString() << " before: " << mrs_before;
}

// The client dies in the middle of a many-batch read and of a write: the
// daemon logs it, drops the connection, leaves the file as it answered,
// gives back every descriptor and verbs object of the connection and serves
// the next client at once.
TEST_F(GdsDaemon, ClientKilledMidTransfer) {
  std::string out;
  constexpr int64_t kBig = 48 << 20;
  ASSERT_EQ(Tool(false, {"write", "gkill", "--gen", std::to_string(kBig)}, &out), 0) << out;
  // One whole one-sided read first, so what the daemon makes once for its
  // first RDMA connection is in the count the cuts are held to.
  ASSERT_EQ(Tool(true, {"read", "gkill", "--offset", "0", "--len", "4096", "--entries", "4096"}, &out, "warm"), 0)
      << out;
  ASSERT_TRUE(WaitFor([&] { return DaemonCounters().qps == 0; }, 20s));
  const int fds = OpenFds();
  const std::string fd_targets = FdTargets();
  const verbs_loopback::Counters before = DaemonCounters();
  // Each completion of the daemon's one-sided transfers comes late, so the
  // transfers last long enough to be cut.
  ASSERT_TRUE(verbs_loopback::WriteHooksFile(rendezvous_->path(), d().pid(), "completion_delay_ms 40\n"));
  struct Row {
    const char* name;
    std::vector<std::string> words;
    const char* daemon_line;
  };
  const std::vector<Row> rows = {
      {"read",
       {"read", "gkill", "--offset", "0", "--len", std::to_string(kBig), "--entries", "1048576x48"},
       "Failed to writev"},
      {"write",
       {"write", "gkill2", "--offset", "0", "--count", std::to_string(kBig), "--entries", "1048576x48"},
       "Socket data transfer error occurred."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t mark = d().LogMark();
    std::vector<std::string> args = {"--rdma"};
    for (const std::string& a : Conn()) args.push_back(a);
    args.insert(args.end(), r.words.begin(), r.words.end());
    Child tool(ZARN_CHUNK_BIN, args, {"ZARN_RDMA_LOOPBACK=" + rendezvous_->path()}, cluster_->dir() / "kill.txt");
    // Cut once the daemon has the request: its first transfer lasts.
    ASSERT_TRUE(d().WaitLog(std::string("Received gds_") + r.name, 30s, mark)) << d().Tail(30);
    tool.Signal(SIGKILL);
    tool.Wait(10s);
    EXPECT_TRUE(d().WaitLog(r.daemon_line, 30s, mark)) << d().Tail(30);
    // The file is what the daemon wrote (a prefix of the data) and never
    // more; a read leaves it as it was.
    if (r.name[0] == 'w') {
      const std::string now = TcpRead("gkill2", 0, kBig);
      EXPECT_LT(static_cast<int64_t>(now.size()), kBig);
      EXPECT_TRUE(now == Generated(static_cast<int64_t>(now.size())));
    }
    EXPECT_TRUE(WaitFor(
        [&] {
          verbs_loopback::Counters c = DaemonCounters();
          return c.qps == before.qps && c.mrs == before.mrs && c.cqs == before.cqs && OpenFds() <= fds;
        },
        30s))
        << DaemonCounters().ToString() << " fds=" << OpenFds() << " before " << fds << "\nnow:" << FdTargets()
        << "\nbefore:" << fd_targets;
    // The next client at once.
    ASSERT_TRUE(verbs_loopback::WriteHooksFile(rendezvous_->path(), d().pid(), "completion_delay_ms 0\n"));
    EXPECT_EQ(Tool(true, {"read", "gkill", "--offset", "0", "--len", "4096", "--entries", "4096"}, &out, "next"),
              0)
        << out;
    EXPECT_NE(out.find("word=4096 guards=ok"), std::string::npos) << out;
    ASSERT_TRUE(verbs_loopback::WriteHooksFile(rendezvous_->path(), d().pid(), "completion_delay_ms 40\n"));
  }
  ASSERT_TRUE(verbs_loopback::WriteHooksFile(rendezvous_->path(), d().pid(), "completion_delay_ms 0\n"));
  EXPECT_TRUE(TcpRead("gkill", 0, kBig) == Generated(kBig));
}

}  // namespace
