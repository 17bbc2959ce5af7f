// The answers of the metadata servers' and the mgr's records reaching the
// running daemon unasked on its request port: each well-formed one decodes
// and, having no handler, closes its connection with "Failed to handle msg
// peer="; each one cut by a byte is refused with "Failed to decode msg=";
// hostile counts leave the daemon's peak memory where it was; and chunk
// I/O goes on after the table.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/daemon_fixture.h"
#include "app/daemon_wire.h"
#include "app/record_answer_fixtures.h"
#include "net/message/encoder.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"

using namespace std::chrono_literals;

namespace {

std::string Message(uint16_t op, uint16_t features, const std::string& payload) {
  std::string buf(NetMessageHeader::kLength, '\0');
  NetMessageHeader h;
  h.opcode = op;
  h.featureFlags = features;
  h.msgLength = static_cast<uint32_t>(NetMessageHeader::kLength + payload.size());
  Encoder enc(buf.data(), NetMessageHeader::kLength);
  h.Encode(enc);
  return buf + payload;
}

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

  for (const auto& fx : record_fixtures::WellFormed()) {
    SCOPED_TRACE(OpCodes::ToStr(fx.opcode));
    size_t mark = d.LogMark();
    ASSERT_TRUE(SendAndWaitClose(port, Message(fx.opcode, fx.features, fx.payload)));
    EXPECT_TRUE(d.WaitLog("Failed to handle msg peer=", 10s, mark)) << d.Tail(10);
    EXPECT_FALSE(d.LogHasAfter(mark, "Failed to decode msg")) << d.Tail(10);
    mark = d.LogMark();
    const std::string cut = fx.payload.substr(0, fx.payload.size() - 1);
    ASSERT_TRUE(SendAndWaitClose(port, Message(fx.opcode, fx.features, cut)));
    EXPECT_TRUE(
        d.WaitLog("Failed to decode msg=" + OpCodes::ToStr(fx.opcode) + " payload=" + std::to_string(cut.size()),
                  10s, mark))
        << d.Tail(10);
  }

  const long before = PeakKiB(d.pid());
  for (const auto& fx : record_fixtures::Hostile()) {
    SCOPED_TRACE(OpCodes::ToStr(fx.opcode));
    const size_t mark = d.LogMark();
    ASSERT_TRUE(SendAndWaitClose(port, Message(fx.opcode, fx.features, fx.payload)));
    EXPECT_TRUE(d.WaitLog("Failed to decode msg=" + OpCodes::ToStr(fx.opcode), 10s, mark)) << d.Tail(10);
  }
  EXPECT_LT(PeakKiB(d.pid()) - before, 4 * 1024);

  const std::string out = cluster.dir() / "chunk.txt";
  Child c(ZARN_CHUNK_BIN, {"--port", std::to_string(port), "--osd", "1", "check", "R1-2-3", "--gen", "70000"}, {},
          out);
  EXPECT_EQ(c.Wait(60s), 0) << ReadFileText(out) << d.Tail(20);
  EXPECT_TRUE(d.Running());
}
