// How a real master folds its members' answers to an erasure-coded truncate.
// Group 1 (2+1) is osd 1 on the daemon and osds 2 and 3 of node 9, a scripted
// peer that each row starts again on the same port with the answer both
// members give. The truncate ends on a stripe boundary, so no parity is
// rewritten and only the members' answers decide: the master's answer, and
// whether its own block file was cut. One daemon start.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/trunc_local_file_msg.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/process/child_process.h"
#include "support/process/ec_layout.h"
#include "support/process/fake_peer_process.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kBs = 4096;

PathInfo Parent() {
  PathInfo pi;
  pi.ownerId = 0x2E;
  pi.parentEntryId = "ecfold";
  return pi;
}

// A member's whole answer with result `r`, in hex for the scripted peer.
std::string AnswerHex(uint32_t r) {
  TruncLocalFileRespMsg a(r, DynamicFileAttribs{}, 0, 0);
  std::vector<char> buf(a.MeasureMessage());
  Encoder e = a.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  std::string hex;
  char two[3];
  for (uint32_t i = 0; i < e.length(); ++i) {
    std::snprintf(two, sizeof(two), "%02x", static_cast<unsigned char>(buf[i]));
    hex += two;
  }
  return hex;
}

TEST(ECTruncFoldDaemon, MembersAnswersFoldIntoTheMastersAnswer) {
  ECLayout six = ECLayoutSixByOne("ecfold");
  ECLayout l;
  l.own_addrs = six.own_addrs;
  l.why_shared = six.why_shared;
  l.daemons = {six.daemons[0]};
  l.daemons[0].osd_ids = {1};
  l.groups = {{1, 2, 1, {1, 2, 3}}};
  const uint16_t port = FreePort();
  const std::string p = std::to_string(port);
  DaemonCluster cluster(l.daemons);
  ASSERT_TRUE(cluster.StartStandIn(l.Scenario({"extra_oss=9:" + p + ":2,9:" + p + ":3"}))) << cluster.why();
  ASSERT_TRUE(cluster.StartAll(60s)) << cluster.why();
  DaemonInstance& master = cluster.daemon(0);
  ASSERT_TRUE(master.WaitLog("Add new node name=extra9 id=9 ", 10s)) << cluster.Tails();

  struct Row {
    const char* name;
    std::vector<std::string> script;
    uint32_t result;  // 0xFFFFFFFF: the control answer "Failed to rpc ..."
    bool master_cut;
    const char* log;  // a line the master writes, or null
  };
  const std::vector<Row> rows = {
      {"both answer 0", {"--answer", "2021=" + AnswerHex(0)}, 0, true, nullptr},
      {"argument too large", {"--answer", "2021=" + AnswerHex(19)}, 19, false, nullptr},
      {"another error", {"--answer", "2021=" + AnswerHex(14)}, 14, false, "Peer reported NoSpaceLeft group=1"},
      {"unknown osd: marked for resync",
       {"--answer", "2021=" + AnswerHex(15)},
       0,
       true,
       "Peer reports unknown osd and need resync group=1 slave_osd_id=2"},
      {"disk error: marked for resync",
       {"--answer", "2021=" + AnswerHex(31)},
       0,
       true,
       "Peer reports disk error and need resync group=1 slave_osd_id=3"},
      {"try again: the master answers RpcSendFailed", {"--answer", "2021=" + AnswerHex(22)}, 3, false, nullptr},
      {"unreachable", {"--drop", "2021"}, 0xFFFFFFFF, false, nullptr},
  };
  auto truncate = [&](const std::string& chunk, TruncLocalFileRespMsg& resp) {
    TruncLocalFileMsg m;
    m.header.featureFlags = TruncLocalFileMsg::kEC;
    m.header.aux16 = 1;
    m.fsize = 2 * 2 * kBs;  // two whole stripes
    m.eid = chunk;
    m.path_info = Parent();
    m.osd = 1;
    m.block_size = kBs;
    StandardSocket s(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    IpAddr ip;
    SocketTk::IpstrToAddr(l.Addr(0).c_str(), &ip);
    s.Connect(ip, master.port());
    try {
      return ChunkClient(&s, 20000).Call(m, resp);
    } catch (const std::exception& e) {
      ChunkAnswer failed;
      failed.text = std::string("no answer: ") + e.what() + "\n" + master.Tail(40);
      return failed;
    }
  };
  const std::string peer_dir = master.dir() + "/peer";
  std::filesystem::create_directories(peer_dir);
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> script = r.script;
    // The members' node takes the needs-resync notice too, and the resync
    // parameters that a marked member's resync sends (left unanswered, the
    // master's truncate would wait for them with the chunk locked, and every
    // truncate after it for the lock).
    script.insert(script.end(), {"--reply32", "1055=1056:0", "--reply32", "9103=9104:0"});
    auto peer = std::make_unique<FakePeerProcess>(ZARN_FAKE_PEER_BIN, peer_dir, script, port);
    ASSERT_TRUE(peer->ready());
    // The master's pooled connections still lead to the peer before: a
    // truncate of a chunk of no interest fails on them and drops them.
    if (r.result != 0xFFFFFFFF) {
      TruncLocalFileRespMsg flush;
      for (int i = 0; i < 5 && !truncate("0FFF", flush).ok; ++i) {
      }
    }
    const std::string chunk = "0F0" + std::to_string(n++);
    PathInfo pi = Parent();
    const std::string file = master.osd(1) + "/ec/" + StorageTk::GetFileChunkPath(&pi, chunk);
    std::filesystem::create_directories(file.substr(0, file.rfind('/')));
    std::ofstream(file) << std::string(5 * kBs, 'x');
    const size_t mark = master.LogMark();

    auto asked = [&] {
      size_t k = 0;
      for (const auto& line : peer->Lines("req"))
        if (line.f.at("op") == 2021) ++k;
      return k;
    };
    const size_t asked_before = asked();
    TruncLocalFileRespMsg resp;
    ChunkAnswer a = truncate(chunk, resp);
    if (r.result == 0xFFFFFFFF) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, "Failed to rpc group=1 err=RpcSendFailed");
    } else {
      ASSERT_TRUE(a.ok) << a.text << master.Tail(20);
      EXPECT_EQ(resp.result, r.result) << master.Tail(20);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, r.master_cut ? 2 * kBs : 5 * kBs);
    if (r.log != nullptr) {
      EXPECT_TRUE(master.WaitLog(r.log, 5s, mark)) << master.Tail(20);
    }
    // Both members were asked.
    if (r.result != 0xFFFFFFFF) {
      EXPECT_EQ(asked() - asked_before, 2u);
    }
  }
}

}  // namespace
