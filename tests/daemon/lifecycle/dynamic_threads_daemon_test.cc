// The daemon binary follows the mgr's pool sizes while clients write: the
// stand-in's configuration file changes, the daemon is told with a refresh
// notice, and its threads in /proc grow and shrink under the load without
// a write failing or going missing.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"

using namespace std::chrono_literals;

namespace {

constexpr int kChunkBytes = 200000;

bool HasAll(pid_t pid, const std::vector<std::string>& names) {
  std::multiset<std::string> got = ThreadNames(pid);
  for (const auto& n : names)
    if (got.count(n) == 0) return false;
  return true;
}

bool HasNone(pid_t pid, const std::vector<std::string>& names) {
  std::multiset<std::string> got = ThreadNames(pid);
  for (const auto& n : names)
    if (got.count(n) != 0) return false;
  return true;
}

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

struct ChunkRun {
  std::string chunk;
  // The phase when the run began and when it ended.
  int phase;
  int end_phase;
  int exit_code;
  std::string output;
};

// Clients writing and reading back chunks, one connection per run, until
// stopped. Runs are numbered across writers so every chunk is new.
class Writers {
 public:
  Writers(const DaemonEnv& env, std::string osd, int n) : env_(env), osd_(std::move(osd)) {
    for (int i = 0; i < n; i++) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~Writers() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  void set_phase(int p) { phase_ = p; }
  size_t Ok() {
    std::lock_guard<std::mutex> lk(mutex_);
    size_t n = 0;
    for (const ChunkRun& r : runs_) n += r.exit_code == 0 ? 1 : 0;
    return n;
  }
  std::vector<ChunkRun> Runs() {
    std::lock_guard<std::mutex> lk(mutex_);
    return runs_;
  }

 private:
  void Loop(int w) {
    for (int k = 0; !stop_; k++) {
      ChunkRun r;
      r.chunk = "A1-" + std::to_string(w + 1) + "-" + std::to_string(k + 1);
      r.phase = phase_.load();
      const std::string out = env_.dir() / ("writer" + std::to_string(w) + ".txt");
      Child c(ZARN_CHUNK_BIN,
              {"--port", std::to_string(env_.oss_port()), "--osd", osd_, "--piece", "65536", "check", r.chunk,
               "--gen", std::to_string(kChunkBytes)},
              {}, out);
      r.exit_code = c.Wait(60s);
      r.end_phase = phase_.load();
      r.output = ReadFileText(out);
      std::lock_guard<std::mutex> lk(mutex_);
      runs_.push_back(r);
    }
  }

  const DaemonEnv& env_;
  std::string osd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> phase_{0};
  std::mutex mutex_;
  std::vector<ChunkRun> runs_;
  std::vector<std::thread> threads_;
};

}  // namespace

TEST(DynamicThreadsDaemon, PoolsAndListenersFollowTheMgrUnderLoad) {
  DaemonEnv env(1);
  const std::string cfg = env.dir() / "mgr-config";
  WriteFile(cfg, "");
  auto mgr = env.StartStandIn({"first_osd_id=101", "osd_states=101:0:0", "config_file=" + cfg});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  Child d = env.StartOss({"nr_conn_listeners=4", "nr_work_queues=2", "nr_workers=4"});
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log() << env.MgrLog();
  // The file ends in a newline, which the tools' strict numbers refuse.
  const std::string osd = std::to_string(std::stoul(ReadFileText(env.osd(1) + "/osdid")));
  const uint16_t port = env.oss_port();

  // One idle connection on each listener: made on a quiet daemon they take
  // the listeners in turn, and a run after them proves they were handed out.
  std::vector<int> idle;
  for (int i = 0; i < 4; i++) {
    idle.push_back(ConnectLoopbackFd(port));
    ASSERT_GE(idle.back(), 0);
  }
  {
    const std::string out = env.dir() / "first.txt";
    Child c(ZARN_CHUNK_BIN, {"--port", std::to_string(port), "--osd", osd, "check", "A1-9-1", "--gen", "4096"},
            {}, out);
    ASSERT_EQ(c.Wait(60s), 0) << ReadFileText(out);
  }

  Writers writers(env, osd, 8);
  ASSERT_TRUE(WaitFor([&] { return writers.Ok() >= 8; }, 60s)) << env.Log();

  const std::vector<std::string> added = {"w0-3", "w0-4", "w1-3", "w1-4"};
  WriteFile(cfg, "nr_workers=8\n");
  EXPECT_TRUE(WaitFor([&] { return HasAll(d.pid(), added); }, 10s)) << env.Log();
  EXPECT_TRUE(HasAll(d.pid(), {"w0-1", "w0-2", "w1-1", "w1-2"}));
  EXPECT_TRUE(env.WaitLog("Current workers nr_workers=8", 10s));
  // The stand-in pushed the notice and the daemon acknowledged it.
  EXPECT_TRUE(WaitFor([&] { return env.MgrLog().find("Ack received ack_id=cfg-1") != std::string::npos; }, 10s))
      << env.MgrLog();
  size_t ok = writers.Ok();
  ASSERT_TRUE(WaitFor([&] { return writers.Ok() >= ok + 8; }, 60s));

  WriteFile(cfg, "nr_workers=4\n");
  EXPECT_TRUE(WaitFor([&] { return HasNone(d.pid(), added); }, 20s)) << env.Log();
  // They are collected by the run after the one that asked them to finish.
  for (const auto& n : added)
    EXPECT_TRUE(env.WaitLog("Add thread to gc list. thread_name=" + n, 30s)) << n << "\n" << env.Log();
  ok = writers.Ok();
  ASSERT_TRUE(WaitFor([&] { return writers.Ok() >= ok + 8; }, 60s));

  // Listeners: a connection held by a listener taken out of service is
  // closed, and the client's next connection is served.
  writers.set_phase(1);
  WriteFile(cfg, "nr_workers=4\nnr_conn_listeners=2\n");
  EXPECT_TRUE(WaitFor([&] { return HasNone(d.pid(), {"connlis3", "connlis4"}); }, 20s)) << env.Log();
  int closed = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        closed = 0;
        for (int fd : idle) closed += PeerClosed(fd) ? 1 : 0;
        return closed >= 2;
      },
      10s));
  EXPECT_EQ(closed, 2) << "the connections of connlis3 and connlis4, and no other";
  WriteFile(cfg, "nr_workers=4\nnr_conn_listeners=4\n");
  EXPECT_TRUE(WaitFor([&] { return HasAll(d.pid(), {"connlis3", "connlis4"}); }, 20s)) << env.Log();
  writers.set_phase(2);
  ok = writers.Ok();
  ASSERT_TRUE(WaitFor([&] { return writers.Ok() >= ok + 16; }, 60s));
  writers.Stop();
  for (int fd : idle) close(fd);

  // Outside the listener change no run failed; during it a run fails only
  // by its connection being closed, never by a wrong answer or a hang.
  std::vector<ChunkRun> runs = writers.Runs();
  std::vector<std::string> acked;
  for (const ChunkRun& r : runs) {
    if (r.exit_code == 0) {
      acked.push_back(r.chunk);
      continue;
    }
    EXPECT_TRUE(r.phase <= 1 && r.end_phase >= 1) << r.chunk << " outside the listener change: " << r.output;
    EXPECT_NE(r.exit_code, -1) << r.chunk << " hung";
    EXPECT_EQ(r.output.find("MISMATCH"), std::string::npos) << r.chunk << ": " << r.output;
  }
  // Every acknowledged chunk reads back whole and alike.
  std::string reference;
  for (const std::string& chunk : acked) {
    const std::string out = env.dir() / "back.bin";
    Child c(ZARN_CHUNK_BIN, {"--port", std::to_string(port), "--osd", osd, "read", chunk, "--out", out}, {},
            env.dir() / "back.txt");
    ASSERT_EQ(c.Wait(60s), 0) << chunk << ReadFileText(env.dir() / "back.txt");
    std::string back = ReadFileText(out);
    ASSERT_EQ(back.size(), static_cast<size_t>(kChunkBytes)) << chunk;
    if (reference.empty()) reference = back;
    ASSERT_EQ(back, reference) << chunk;
  }
  const std::string log = env.Log();
  for (const auto& n : added)
    EXPECT_EQ(Occurrences(log, "Add thread to gc list. thread_name=" + n + "\n"), 1u) << n;
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0) << env.Log();
}
