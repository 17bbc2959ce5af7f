// The mirror ping and the work-time query through the real daemon binary,
// started against the mgr stand-in: the exact pong bytes on a stream, and a
// chunk write held in flight (its data held back) listed by a query on a
// second connection.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/served_handlers.h"
#include "common/socket_tk.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/net_message_factory.h"
#include "net/message/query_work_time_resp_msg.h"
#include "net/message/request_msgs.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

class ProbeDaemon : public testing::Test {
 protected:
  void SetUp() override {
    mgr_ = env_.StartStandIn({"osd_states=1:0:0,2:0:0,3:0:0,4:0:0"});
    ASSERT_NE(mgr_, nullptr) << env_.MgrLog();
    daemon_ = std::make_unique<Child>(env_.StartOss());
    ASSERT_TRUE(env_.WaitLog("Service ready for io", 60s)) << env_.Log() << env_.MgrLog();
  }
  std::unique_ptr<StandardSocket> Connect() { return ConnectLoopback(env_.oss_port()); }

  DaemonEnv env_;
  std::unique_ptr<Child> mgr_;
  std::unique_ptr<Child> daemon_;
};

TEST_F(ProbeDaemon, StreamPingGetsTheExactPong) {
  auto s = Connect();
  for (uint16_t flags : {0, 1}) {
    SCOPED_TRACE(flags);
    MirrorPingMsg ping;
    ping.header.featureFlags = flags;
    SendMessage(*s, ping);
    // 44 bytes: length 44, no feature bits, msgFlags 1, the tag, 1106,
    // aux16 0, aux32 all ones, two zero words, then i32 1.
    // clang-format off
    EXPECT_EQ(Hex(RecvMessage(*s)),
              "2c000000" "0000" "01" "00" "7a61726e34303400" "5204" "0000" "ffffffff"
              "0000000000000000" "0000000000000000" "01000000");
    // clang-format on
  }
}

TEST_F(ProbeDaemon, WorkTimeQueryListsAWriteInFlight) {
  const uint16_t osd = static_cast<uint16_t>(std::stoul(ReadFileText(env_.osd(1) + "/osdid")));
  auto writer = Connect();
  WriteChunkMsg w;
  std::string fh = "0#5A-1-1";
  w.SetFh(fh);
  w.off = 0;
  const std::string data(1 << 20, 'w');
  w.count = static_cast<int64_t>(data.size());
  w.flags = WriteChunkMsg::kReadWriteIntent;
  w.client = 7;
  w.osd = osd;
  w.path_info.ownerId = 0x10;
  w.path_info.parentEntryId = "P";
  SendMessage(*writer, w);
  // A first piece only: the worker now waits for the rest.
  writer->Send(data.data(), 4096, 0);

  auto asker = Connect();
  NetMessageFactory f;
  RegisterServedHandlers(f);
  std::vector<std::string> write_row;
  ASSERT_TRUE(WaitFor(
      [&] {
        SendMessage(*asker, QueryWorkTimeMsg(0));
        std::string bytes = RecvMessage(*asker);
        std::unique_ptr<NetMessage> m(f.CreateMessage(bytes.data(), bytes.size()));
        auto* resp = dynamic_cast<QueryWorkTimeRespMsg*>(m.get());
        if (resp == nullptr) return false;
        EXPECT_EQ(resp->columns, (std::vector<std::string>{"start_time", "name", "osd", "op_type", "used_ms",
                                                           "details", "from"}));
        for (const auto& row : resp->rows)
          if (row.size() == 7 && row[3] == "WriteChunk") write_row = row;
        return !write_row.empty();
      },
      10s))
      << env_.Log();
  EXPECT_EQ(write_row[2], std::to_string(osd));
  EXPECT_NE(write_row[5].find("5A-1-1"), std::string::npos) << write_row[5];
  // An unnamed peer: node type and id 0, then the loopback address.
  EXPECT_EQ(write_row[6], "0.0.127.0.0.1");
  // A threshold above its age leaves it out; the negative one lists nothing.
  SendMessage(*asker, QueryWorkTimeMsg(-1));
  std::string bytes = RecvMessage(*asker);
  EXPECT_EQ(bytes.size(), 105u);

  // The rest of the data: the write completes as any other.
  writer->Send(data.data() + 4096, data.size() - 4096, 0);
  std::string ans = RecvMessage(*writer);
  ASSERT_EQ(ans.size(), 48u);
  int64_t written = 0;
  memcpy(&written, ans.data() + 40, 8);
  EXPECT_EQ(written, static_cast<int64_t>(data.size()));
}

}  // namespace
