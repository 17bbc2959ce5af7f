// What the running daemon tells a host outside the cluster map: the debug
// console and the NIC status dump answer only nodes of the cluster, the osd
// size query answers only for this daemon's own osds, and a bad osd id in a
// console command is answered with a clear text, never a backtrace in the
// log.
#include <sys/statfs.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/message/catalogue/osd_cmd_msgs.h"
#include "net/message/net_message_header.h"
#include "net/message/request_msgs.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/stranger_rig.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

const char kRefused[] = "Failed: Only a node of the cluster may ask.\n";

class Disclosure : public StrangerRig {
 protected:
  void SetUp() override {
    StrangerRig::SetUp();
    if (HasFatalFailure()) return;
    if (!CanSendAsStranger()) GTEST_SKIP() << "cannot bind " << kStranger;
  }

  // zarn-client's output for `words`, sent from `from` (empty: the default
  // source, the mgr's own loopback address).
  // Its exit code is `exit_code` (1 for a refusal).
  std::string Client(const std::string& from, const std::vector<std::string>& words, int exit_code = 0) {
    std::vector<std::string> args = {"--port", std::to_string(env_.oss_port()), "--timeout-ms", "10000"};
    if (!from.empty()) args.insert(args.end(), {"--bind", from});
    args.insert(args.end(), words.begin(), words.end());
    const std::string out = env_.dir() / "client.txt";
    Child tool(ZARN_CLIENT_BIN, args, {}, out);
    EXPECT_EQ(tool.Wait(60s), exit_code) << ReadFileText(out);
    return ReadFileText(out);
  }

  struct Figures {
    uint32_t result = 0;
    int64_t size_total = -1, size_free = -1, inodes_total = -1, inodes_free = -1;
  };

  // The answer to a StatOsdPath request of `payload` (an osd id, or any
  // bytes a peer chose) from the stranger.
  Figures Stat(const std::string& payload) {
    std::string wire = EncodeMessage(StatOsdPathMsg(0));
    wire.resize(NetMessageHeader::kLength);
    wire += payload;
    const uint32_t len = static_cast<uint32_t>(wire.size());
    memcpy(wire.data(), &len, 4);
    wire[4] = 0x1;  // the raw figures, to compare with statfs
    Figures f;
    auto s = ConnectLoopbackFrom(kStranger, env_.oss_port());
    if (!s) return f;
    s->Send(wire.data(), wire.size(), 0);
    const std::string ans = RecvMessage(*s);
    EXPECT_GE(ans.size(), NetMessageHeader::kLength + 36u);
    StatOsdPathRespMsg r;
    if (ans.size() > NetMessageHeader::kLength) {
      EXPECT_TRUE(DecodeAnswer(ans, &r));
    }
    f.result = r.result;
    f.size_total = r.size_total;
    f.size_free = r.size_free;
    f.inodes_total = r.inodes_total;
    f.inodes_free = r.inodes_free;
    return f;
  }
};

// The console and the NIC dump show what no other request shows: a stranger
// is refused with a text (the console always answers) or PermissionDenied,
// the mgr's address is answered. The client statistics name no asker and
// stay open.
TEST_F(Disclosure, ConsoleAndNicDumpAnswerOnlyNodesOfTheCluster) {
  struct Row {
    const char* what;
    std::string from;
    std::vector<std::string> words;
    std::string want;
    bool exact;
    int exit_code;
  } rows[] = {
      {"version", kStranger, {"debug", "version"}, kRefused, true, 1},
      {"listopenfiles", kStranger, {"debug", "listopenfiles"}, kRefused, true, 1},
      {"socketconn", kStranger, {"debug", "socketconn", "0", "0", "1", "1"}, kRefused, true, 1},
      {"chunklockstore", kStranger, {"debug", "chunklockstore", "1"}, kRefused, true, 1},
      {"setresyncqos", kStranger, {"debug", "setresyncqos", "false", "500", "1G"}, kRefused, true, 1},
      {"nic dump", kStranger, {"nic", "dump"}, "result=PermissionDenied(24)", false, 1},
      {"clientstats", kStranger, {"clientstats"}, "rows=", false, 0},
      {"version from the mgr", "", {"debug", "listopenfiles"}, "Final results: ", false, 0},
      {"nic dump from the mgr", "", {"nic", "dump"}, "result=OK(0)", false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string out = Client(r.from, r.words, r.exit_code);
    if (r.exact)
      EXPECT_EQ(out, r.want);
    else
      EXPECT_NE(out.find(r.want), std::string::npos) << out;
  }
  EXPECT_TRUE(env_.LogHas("Refused debug command from a sender that is no node of the cluster. command=version"))
      << env_.Log();
  EXPECT_TRUE(env_.LogHas("Refused DumpNicStatusMsg from a sender that is no node of the cluster."))
      << env_.Log();
}

// An osd the daemon does not serve is named in the answer; the lookup
// writes no warning and no backtrace, however often it is asked.
TEST_F(Disclosure, UnknownOsdInTheConsoleIsAClearTextWithoutBacktrace) {
  const std::string unknown = "Unknown osd ID. osd_id=999\n";
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(Client("", {"debug", "chunklockstore", "999"}), unknown);
    EXPECT_EQ(Client("", {"debug", "chunklockstoresize", "999"}), unknown);
  }
  EXPECT_EQ(Client("", {"debug", "chunklockstoresize", std::to_string(osd_)}), "0\n");
  EXPECT_FALSE(env_.LogHas("Printing backtrace")) << env_.Log();
  EXPECT_FALSE(env_.LogHas("Osd not found in lock map")) << env_.Log();
}

// The size query measures this daemon's osd directories and nothing else:
// an osd id it does not serve, or a payload that names a host path, is
// UnknownOsd with zero figures.
TEST_F(Disclosure, StatOsdPathAnswersOnlyForOwnOsds) {
  auto id = [](uint16_t osd) { return std::string(reinterpret_cast<const char*>(&osd), 2); };
  Figures own = Stat(id(osd_));
  EXPECT_EQ(own.result, 0u);
  struct statfs st {};
  ASSERT_EQ(statfs(env_.osd(1).c_str(), &st), 0);
  EXPECT_EQ(own.size_total, static_cast<int64_t>(st.f_blocks) * st.f_bsize);
  for (const std::string& payload : {id(0), id(static_cast<uint16_t>(osd_ + 1)), id(0xFFFF), std::string("/etc"),
                                     std::string("\x04\x00\x00\x00/etc\x00", 9)}) {
    SCOPED_TRACE(payload);
    uint16_t named = 0;
    memcpy(&named, payload.data(), 2);
    if (named == osd_) continue;
    Figures r = Stat(payload);
    EXPECT_EQ(r.result, 15u);
    EXPECT_EQ(r.size_total, 0);
    EXPECT_EQ(r.size_free, 0);
    EXPECT_EQ(r.inodes_total, 0);
    EXPECT_EQ(r.inodes_free, 0);
  }
  EXPECT_TRUE(daemon_->Running());
}

}  // namespace
