// The answers of the metadata servers' and the mgr's records reaching the
// running daemon unasked on its request port: each well-formed one decodes
// and, having no handler, closes its connection with "Failed to handle msg
// peer="; each one cut by a byte is refused with "Failed to decode msg="
// (each such line within its allowance, the ones left out counted by the
// next); hostile counts leave the daemon's peak memory where it was; and
// chunk I/O goes on after the table.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_rate_limit.h"
#include "net/message/op_codes.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/record_answer_fixtures.h"

using namespace std::chrono_literals;

namespace {

// Sends one message on a new connection and waits until the daemon closes it.
bool SendAndWaitClose(uint16_t port, const std::string& bytes) {
  int fd = ConnectLoopbackFd(port);
  if (fd < 0) return false;
  bool sent = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (sent && !PeerClosed(fd) && std::chrono::steady_clock::now() < until) usleep(2000);
  ::close(fd);
  return sent;
}

// The lines of `text` that hold `what`, each with the count of lines of its
// kind that the log left out before it: every refusal they stand for.
uint64_t Refusals(const std::string& text, const std::string& what) {
  std::istringstream in(text);
  std::string line;
  uint64_t n = 0;
  while (std::getline(in, line)) {
    if (line.find(what) == std::string::npos) continue;
    n++;
    const size_t at = line.rfind(" unlogged=");
    if (at != std::string::npos) n += std::stoull(line.substr(at + 10));
  }
  return n;
}

long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

TEST(RecordAnswersDaemon, DecodedRefusedAndTheDaemonGoesOn) {
  DaemonOptions o;
  o.node_name = "oss-rec";
  o.node_id = 61;
  o.osd_ids = {1};
  DaemonCluster cluster({o});
  ASSERT_TRUE(cluster.StartStandIn()) << cluster.why();
  DaemonInstance& d = cluster.daemon(0);
  ASSERT_TRUE(d.StartReady(60s)) << d.why() << cluster.Tails();
  const uint16_t port = d.port();

  // Each refusal line has its allowance per window and counts the lines it
  // left out; the first ones of a kind are checked for their texts, all of
  // them by the counts.
  const size_t start = d.LogMark();
  size_t well_formed = 0, cut_short = 0, hostile = 0;
  for (const auto& fx : record_fixtures::WellFormed()) {
    SCOPED_TRACE(OpCodes::ToStr(fx.opcode));
    ASSERT_TRUE(SendAndWaitClose(port, RawMessage(fx.opcode, fx.features, fx.payload)));
    const std::string cut = fx.payload.substr(0, fx.payload.size() - 1);
    ASSERT_TRUE(SendAndWaitClose(port, RawMessage(fx.opcode, fx.features, cut)));
    if (well_formed++ == 0) {
      EXPECT_TRUE(d.WaitLog("Failed to handle msg peer=", 10s, start)) << d.Tail(10);
      EXPECT_TRUE(d.WaitLog(
          "Failed to decode msg=" + OpCodes::ToStr(fx.opcode) + " payload=" + std::to_string(cut.size()), 10s,
          start))
          << d.Tail(10);
    }
    cut_short++;
  }

  const long before = PeakKiB(d.pid());
  for (const auto& fx : record_fixtures::Hostile()) {
    SCOPED_TRACE(OpCodes::ToStr(fx.opcode));
    ASSERT_TRUE(SendAndWaitClose(port, RawMessage(fx.opcode, fx.features, fx.payload)));
    hostile++;
  }
  EXPECT_LT(PeakKiB(d.pid()) - before, 4 * 1024);

  // Once a window has passed since the last refusal, one more of each kind
  // is written with the count of those left out before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(LogRateLimit::kPeerIntervalMs + 100));
  const auto fixtures = record_fixtures::WellFormed();
  const auto& last = fixtures.back();
  ASSERT_TRUE(SendAndWaitClose(port, RawMessage(last.opcode, last.features, last.payload)));
  ASSERT_TRUE(SendAndWaitClose(
      port, RawMessage(last.opcode, last.features, last.payload.substr(0, last.payload.size() - 1))));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = d.Log().substr(start);
        return Refusals(log, "Failed to handle msg peer=") >= well_formed + 1 &&
               Refusals(log, "Failed to decode msg=") >= cut_short + hostile + 1;
      },
      10s))
      << d.Tail(20);
  const std::string log = d.Log().substr(start);
  EXPECT_EQ(Refusals(log, "Failed to handle msg peer="), well_formed + 1);
  EXPECT_EQ(Refusals(log, "Failed to decode msg="), cut_short + hostile + 1);

  const std::string out = cluster.dir() / "chunk.txt";
  Child c(ZARN_CHUNK_BIN, {"--port", std::to_string(port), "--osd", "1", "check", "R1-2-3", "--gen", "70000"}, {},
          out);
  EXPECT_EQ(c.Wait(60s), 0) << ReadFileText(out) << d.Tail(20);
  EXPECT_TRUE(d.Running());
}
