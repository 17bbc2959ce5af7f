// What a peer can put into the running daemon's log file: text it chose
// (a file handle) lands on one line with its control bytes escaped and cut
// at the logger's bound, and refusals a peer can trigger at will are
// written at a bounded rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/daemon_fixture.h"
#include "app/daemon_wire.h"
#include "common/logger.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/sock/standard_socket.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::string> LinesWith(const std::string& text, const std::string& what) {
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> out;
  while (std::getline(in, line))
    if (line.find(what) != std::string::npos) out.push_back(line);
  return out;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Bytes waiting in the receive queues of `pid`'s UDP sockets on `port`.
int64_t UdpQueued(pid_t pid, uint16_t port) {
  char port_hex[8];
  snprintf(port_hex, sizeof(port_hex), ":%04X", port);
  int64_t queued = 0;
  for (const char* table : {"udp", "udp6"}) {
    std::istringstream in(ReadFileText("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues;
      f >> sl >> local >> remote >> st >> queues;
      if (local.size() < 5 || local.compare(local.size() - 5, 5, port_hex) != 0) continue;
      queued += static_cast<int64_t>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
  }
  return queued;
}

class LogBounds : public testing::Test {
 protected:
  void SetUp() override {
    mgr_ = env_.StartStandIn({"osd_states=1:0:0"});
    ASSERT_NE(mgr_, nullptr) << env_.MgrLog();
    daemon_ = std::make_unique<Child>(env_.StartOss());
    ASSERT_TRUE(env_.WaitLog("Service ready for io", 60s)) << env_.Log() << env_.MgrLog();
    osd_ = static_cast<uint16_t>(std::stoul(ReadFileText(env_.osd(1) + "/osdid")));
  }

  // A 4 KiB write of chunk `fh` with data; the daemon's answer value.
  int64_t Write(const std::string& fh) {
    auto s = ConnectLoopback(env_.oss_port());
    WriteChunkMsg w;
    w.SetFh(fh);
    w.off = 0;
    w.count = 4096;
    w.flags = WriteChunkMsg::kReadWriteIntent;
    w.client = 31;
    w.osd = osd_;
    w.path_info.ownerId = 0x10;
    w.path_info.parentEntryId = "P";
    SendMessage(*s, w);
    std::string data(4096, 'd');
    s->Send(data.data(), data.size(), 0);
    std::string ans = RecvMessage(*s);
    int64_t v = 0;
    if (ans.size() >= 48) memcpy(&v, ans.data() + 40, 8);
    return v;
  }

  DaemonEnv env_;
  std::unique_ptr<Child> mgr_;
  std::unique_ptr<Child> daemon_;
  uint16_t osd_ = 0;
};

// A file handle with line breaks and terminal escapes gives one line with
// every such byte escaped; nothing the peer sent starts a line of its own.
TEST_F(LogBounds, ControlBytesInAHandleStayOnOneLine) {
  const std::string fh = "0#x/\n2026-12-15 FORGED line\r\x1b[31m\x7f\x01\tend";
  EXPECT_LT(Write(fh), 0);
  ASSERT_TRUE(env_.WaitLog("Refused chunk ids.", 10s)) << env_.Log();
  const std::string log = env_.Log();
  auto lines = LinesWith(log, "Refused chunk ids.");
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find("fh=0#x/\\n2026-12-15 FORGED line\\r\\x1b[31m\\x7f\\x01\\tend"), std::string::npos)
      << lines[0];
  // The peer's text shows up in the request's lines, never as one of its own.
  for (const auto& l : LinesWith(log, "FORGED")) {
    EXPECT_EQ(l[0], '[') << l;
    EXPECT_NE(l.find("fh=0#x/\\n2026-12-15 FORGED"), std::string::npos) << l;
  }
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x7f'), std::string::npos);
}

// A 3 MiB file handle costs one line cut at the logger's bound, not 3 MB of
// log per request, and the daemon goes on serving.
TEST_F(LogBounds, HugeHandleIsCutAtTheBound) {
  const std::string fh = "0#" + std::string(3 << 20, 'H');
  const int64_t before = FileSize(env_.log_path());
  for (int i = 0; i < 3; i++) EXPECT_LT(Write(fh), 0) << "request " << i;
  ASSERT_TRUE(WaitFor([&] { return LinesWith(env_.Log(), "Refused chunk ids.").size() == 3; }, 10s))
      << env_.Log();
  const int64_t grown = FileSize(env_.log_path()) - before;
  // Each line naming the handle is cut; a few such lines per request.
  EXPECT_LT(grown, 3 * 8 * static_cast<int64_t>(Logger::kMaxTextBytes + 512));
  for (const auto& l : LinesWith(env_.Log(), "HHHHHHHH")) {
    EXPECT_LT(l.size(), Logger::kMaxTextBytes + 512);
    EXPECT_NE(l.find("...(cut "), std::string::npos) << l.substr(0, 200);
  }
  EXPECT_GT(Write("0#5A-1-7"), 0) << env_.Log();
}

// Malformed datagrams, sent as fast as a peer can, are refused with at most
// a burst of lines per window, and the daemon goes on serving.
TEST_F(LogBounds, RefusedDatagramsAreLoggedAtABoundedRate) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(env_.oss_port());
  const auto start = std::chrono::steady_clock::now();
  const std::string garbage(64, '\x5a');
  const int sent = 2000;
  for (int i = 0; i < sent; i++)
    sendto(fd, garbage.data(), garbage.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  close(fd);
  // Every datagram was taken in once the daemon's receive queues on the port
  // are empty.
  const pid_t pid = daemon_->pid();
  ASSERT_TRUE(WaitFor([&] { return UdpQueued(pid, env_.oss_port()) == 0; }, 20s));
  ASSERT_TRUE(env_.WaitLog("Received invalid msg.", 10s)) << env_.Log();
  const auto windows =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start) / 10s;
  const size_t lines = LinesWith(env_.Log(), "Received invalid msg.").size();
  EXPECT_LE(lines, 10u * static_cast<size_t>(windows + 1));
  // Datagrams past the burst are dropped as quietly as they are refused.
  ASSERT_TRUE(daemon_->Running()) << env_.Stderr();
  EXPECT_GT(Write("0#5A-1-7"), 0) << env_.Log();
}

}  // namespace
