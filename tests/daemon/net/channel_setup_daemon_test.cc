// The channel set-up messages and connection authentication on the real
// daemon's stream port: one daemon with conn_auth_file set, started against
// the mgr stand-in for the whole suite. A peer that proves the value is
// served; one that sends a wrong value or none is cut off before its request
// touches an osd; 4001 and 4011 draw nothing back and change only how the
// connection is treated; the chunk and request tools derive the value from
// the same file the daemon reads.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/abstract_config.h"
#include "common/err_text.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "net/message/net_message_header.h"
#include "net/message/request_msgs.h"
#include "net/server/channel_setup_msgs.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

std::string Bytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed | 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

class AuthDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new DaemonEnv(1);
    auth_file_ = env_->dir() / "conn_auth";
    WriteFile(auth_file_, kAuthText);
    wrong_file_ = env_->dir() / "other_auth";
    WriteFile(wrong_file_, "the secret of another cluster\n");
    AbstractConfig::InitConnAuthHash(auth_file_, &auth_);
    mgr_ = env_->StartStandIn({"first_osd_id=101", "osd_states=101:0:0"}).release();
    if (mgr_ == nullptr) return;
    daemon_ = new Child(env_->StartOss({"conn_auth_file=" + auth_file_}));
    if (!env_->WaitLog("Service ready for io", 60s)) return;
    std::string id = ReadFileText(env_->osd(1) + "/osdid");
    if (!id.empty()) osd_ = static_cast<uint16_t>(std::stoul(id));
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete mgr_;
    delete env_;
    daemon_ = mgr_ = nullptr;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(mgr_, nullptr) << env_->MgrLog();
    ASSERT_NE(osd_, 0) << env_->Log() << env_->MgrLog();
    ASSERT_TRUE(daemon_->Running()) << env_->Log();
  }
  // The daemon outlived every case and never showed the value or the file.
  void TearDown() override {
    if (daemon_ == nullptr) return;
    EXPECT_TRUE(daemon_->Running()) << env_->Log();
    const std::string log = env_->Log() + env_->Stderr();
    EXPECT_EQ(log.find(std::to_string(auth_)), std::string::npos) << "the value was logged";
    char hex[32];
    snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(auth_));
    EXPECT_EQ(log.find(hex), std::string::npos) << "the value was logged";
    EXPECT_EQ(log.find("cluster-secret"), std::string::npos) << "the file was logged";
  }

  static std::unique_ptr<StandardSocket> Connect() { return ConnectLoopback(env_->oss_port()); }
  ChunkTarget Target() const {
    ChunkTarget t;
    t.osd = osd_;
    t.session = 9;
    t.path_info.ownerId = 0x10;
    t.path_info.parentEntryId = "P";
    return t;
  }
  // Bytes of the chunk as a peer with the right value reads them.
  std::string ReadBack(const std::string& chunk, int64_t len) {
    auto s = Connect();
    SendMessage(*s, AuthenticateChannelMsg(static_cast<int64_t>(auth_)));
    ChunkClient c(s.get(), 20000);
    std::string out(static_cast<size_t>(len), '\0');
    int64_t got = -1;
    int64_t word = c.Read(Target(), chunk, 0, len, out.data(), &got);
    EXPECT_EQ(word, 0) << "the read of " << chunk << " failed";
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
  }
  // Whether the daemon closed the connection (end of stream or reset)
  // within 10 s, with nothing sent before.
  static bool ClosedByDaemon(Socket& s) {
    pollfd p{s.GetFD(), POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    char b[64];
    return recv(s.GetFD(), b, sizeof(b), 0) <= 0;
  }
  // Whether bytes are waiting on the connection right now.
  // What the connection holds past the last answer: "" for nothing, else
  // what is there. A stray word is written right behind the answer it
  // follows, so a short wait catches it rather than racing it; an end of
  // stream or an error counts too and is told apart from a stray word.
  static std::string WaitingAfterAnswer(Socket& s) {
    pollfd p{s.GetFD(), POLLIN, 0};
    int r = poll(&p, 1, 200);
    if (r == 0) return "";
    if (r < 0) return "poll failed: " + ErrText();
    char b[NetMessageHeader::kLength];
    ssize_t n = ::recv(s.GetFD(), b, sizeof(b), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return "end of stream";
    if (n < 0) return "error: " + ErrText() + " revents=" + std::to_string(p.revents);
    if (n < static_cast<ssize_t>(sizeof(b))) return std::to_string(n) + " bytes";
    NetMessageHeader h;
    (void)NetMessageHeader::Parse(b, sizeof(b), &h);
    return "a word opcode=" + std::to_string(h.opcode) + " length=" + std::to_string(h.msgLength);
  }

  static constexpr const char* kAuthText = "cluster-secret: 7c1e9b2a\n";
  static DaemonEnv* env_;
  static Child* mgr_;
  static Child* daemon_;
  static std::string auth_file_, wrong_file_;
  static uint64_t auth_;
  static uint16_t osd_;
};

DaemonEnv* AuthDaemon::env_ = nullptr;
Child* AuthDaemon::mgr_ = nullptr;
Child* AuthDaemon::daemon_ = nullptr;
std::string AuthDaemon::auth_file_, AuthDaemon::wrong_file_;
uint64_t AuthDaemon::auth_ = 0;
uint16_t AuthDaemon::osd_ = 0;

TEST_F(AuthDaemon, RightValueIsServed) {
  const std::string data = Bytes(256 * 1024 + 17, 1);
  // A socket error on the way (a write larger than the socket buffers blocks
  // until the daemon reads it) is reported with both logs, not as a bare
  // exception of the test body.
  try {
    auto s = Connect();
    SendMessage(*s, AuthenticateChannelMsg(static_cast<int64_t>(auth_)));
    ChunkClient c(s.get(), 20000);
    ASSERT_EQ(c.Write(Target(), "A1-1-1", 0, data.data(), static_cast<int64_t>(data.size())),
              static_cast<int64_t>(data.size()))
        << env_->Log();
  } catch (const SocketException& e) {
    FAIL() << "the write failed: " << e.what() << "\n" << env_->Log() << env_->MgrLog();
  }
  EXPECT_TRUE(ReadBack("A1-1-1", static_cast<int64_t>(data.size())) == data) << env_->Log();
}

// Wrong or missing: the write is refused, the connection closed, and the
// chunk never gets a byte. A wrong value is one WARN line and leaves the
// connection open for the right one.
TEST_F(AuthDaemon, WrongOrMissingValueIsRefused) {
  const uint64_t kWrong = auth_ ^ 0x8000000000000000ULL;
  const struct {
    const char* name;
    const char* chunk;
    std::vector<uint64_t> sent;
    bool served;
    size_t warnings;
  } kCases[] = {
      {"no 4007", "A1-1-2", {}, false, 0},
      {"wrong value", "A1-1-3", {kWrong}, false, 1},
      {"0", "A1-1-4", {0}, false, 1},
      {"wrong, then right", "A1-1-5", {kWrong, auth_}, true, 1},
  };
  const std::string data = Bytes(4096, 2);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before = env_->Log();
    auto s = Connect();
    for (uint64_t v : c.sent) SendMessage(*s, AuthenticateChannelMsg(static_cast<int64_t>(v)));
    ChunkClient client(s.get(), 20000);
    int64_t r = -1;
    try {
      r = client.Write(Target(), c.chunk, 0, data.data(), static_cast<int64_t>(data.size()));
    } catch (const SocketException&) {
    }
    if (c.served) {
      EXPECT_EQ(r, static_cast<int64_t>(data.size())) << env_->Log();
      EXPECT_TRUE(ReadBack(c.chunk, 4096) == data);
    } else {
      EXPECT_NE(r, static_cast<int64_t>(data.size()));
      EXPECT_TRUE(ClosedByDaemon(*s));
      EXPECT_TRUE(WaitFor(
          [&] {
            return Count(env_->Log(), "Rejecting msg from unauth peer=") >
                   Count(before, "Rejecting msg from unauth peer=");
          },
          10s))
          << env_->Log();
      EXPECT_EQ(ReadBack(c.chunk, 4096).size(), 0u) << "a refused write reached the chunk";
    }
    // The WARN lines of 4007 are written before the request is served or
    // refused, so they are all in the log by now.
    EXPECT_EQ(Count(env_->Log(), "Sent wrong authentication. peer=") -
                  Count(before, "Sent wrong authentication. peer="),
              c.warnings);
  }
}

// 4001 and 4011 are answered by nothing: the first bytes back after them are
// the answer to the next request. A 4011 from a client the daemon does not
// know brings one client-list download from the mgr.
TEST_F(AuthDaemon, SetupMessagesDrawNoAnswer) {
  auto s = Connect();
  SendMessage(*s, AuthenticateChannelMsg(static_cast<int64_t>(auth_)));
  const size_t lists_before = Count(env_->MgrLog(), "sent client list");
  SendMessage(*s, SetChannelDirectMsg(0));
  SendMessage(*s, PeerInfoMsg(NODETYPE_Client, 4242));
  ChunkClient c(s.get(), 20000);
  const std::string data = Bytes(64 * 1024, 3);
  ASSERT_EQ(c.Write(Target(), "A1-1-6", 0, data.data(), static_cast<int64_t>(data.size())),
            static_cast<int64_t>(data.size()))
      << env_->Log();
  EXPECT_EQ(WaitingAfterAnswer(*s), "") << env_->Log();
  EXPECT_TRUE(WaitFor([&] { return Count(env_->MgrLog(), "sent client list") == lists_before + 1; }, 10s))
      << env_->MgrLog();
  EXPECT_TRUE(env_->LogHas("Received PeerInfoMsg peer=client.4242.")) << env_->Log();

  SendMessage(*s, SetChannelDirectMsg(1));
  SendMessage(*s, PeerInfoMsg(NODETYPE_Oss, 9));
  std::string back(data.size(), '\0');
  int64_t got = -1;
  ASSERT_EQ(c.Read(Target(), "A1-1-6", 0, static_cast<int64_t>(back.size()), back.data(), &got), 0);
  ASSERT_EQ(got, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(back == data);
  EXPECT_EQ(WaitingAfterAnswer(*s), "") << env_->Log();
  // A server peer starts no client download.
  EXPECT_EQ(Count(env_->MgrLog(), "sent client list"), lists_before + 1);
}

// The daemon's own connections open with the value as well: on every TCP
// connection the mgr stand-in saw from it, 4007 came first.
TEST_F(AuthDaemon, OwnConnectionsOpenWithTheValue) {
  static const std::regex kLine("received opcode=([0-9]+) .* from=(\\S+) via=tcp");
  std::map<std::string, unsigned> first_op;
  const std::string log = env_->MgrLog();
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kLine); it != std::sregex_iterator(); ++it)
    first_op.emplace((*it)[2], static_cast<unsigned>(std::stoul((*it)[1])));
  ASSERT_FALSE(first_op.empty()) << log;
  for (const auto& [from, op] : first_op) EXPECT_EQ(op, 4007u) << "connection from " << from << "\n" << log;
}

// The tools read the same file the daemon reads.
TEST_F(AuthDaemon, ToolsDeriveTheValueFromTheAuthFile) {
  const std::string port = std::to_string(env_->oss_port());
  const std::string osd = std::to_string(osd_);
  const struct {
    const char* name;
    const char* binary;
    std::vector<std::string> args;
    int exit_code;
  } kCases[] = {
      {"zarn-chunk, right file",
       ZARN_CHUNK_BIN,
       {"--port", port, "--osd", osd, "--auth-file", auth_file_, "check", "A1-1-7", "--gen", "100000"},
       0},
      {"zarn-chunk, other file",
       ZARN_CHUNK_BIN,
       {"--port", port, "--osd", osd, "--auth-file", wrong_file_, "write", "A1-1-8", "--gen", "4096"},
       1},
      {"zarn-chunk, no file",
       ZARN_CHUNK_BIN,
       {"--port", port, "--osd", osd, "write", "A1-1-8", "--gen", "4096"},
       1},
      {"zarn-chunk, missing file",
       ZARN_CHUNK_BIN,
       {"--port", port, "--auth-file", env_->dir() / "absent", "write", "A1-1-8", "--gen", "4096"},
       1},
      {"zarn-client, right file",
       ZARN_CLIENT_BIN,
       {"--port", port, "--auth-file", auth_file_, "--no-payload", "1105"},
       0},
      {"zarn-client, other file",
       ZARN_CLIENT_BIN,
       {"--port", port, "--auth-file", wrong_file_, "--no-payload", "1105"},
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = env_->dir() / "tool.txt";
    Child tool(c.binary, c.args, {}, out);
    EXPECT_EQ(tool.Wait(60s), c.exit_code) << ReadFileText(out);
  }
  EXPECT_EQ(ReadBack("A1-1-8", 4096).size(), 0u) << "a refused tool write reached the chunk";
}

}  // namespace
