// The resync requests that reach a mirror's daemon through its listener:
// group 1 is osd 1 on the first daemon (the master) and osd 2 on the second
// (the mirror). Pushes and listings that name paths outside the tree, and
// key-value streams that are malformed or not meant for this host, are
// refused; a push from an address of no oss node too; nothing appears
// outside the osd directory, and a good push on the same connection lands
// byte for byte. One start per suite.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "net/message/net_message_header.h"
#include "net/message/request_msgs.h"
#include "net/message/resync_msgs.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_suite.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kMirrorOsd = 2;

std::string Rel(const std::string& chunk) {
  PathInfo pi;
  pi.ownerId = 7;
  pi.parentEntryId = "resync";
  return StorageTk::GetFileChunkPath(&pi, chunk);
}

// The opcode and payload of one answer.
std::pair<uint16_t, std::string> Answer(Socket& s) {
  const std::string wire = RecvMessage(s);
  NetMessageHeader h;
  if (!NetMessageHeader::Parse(wire.data(), wire.size(), &h)) return {0, ""};
  return {h.opcode, wire.substr(NetMessageHeader::kLength)};
}

int32_t IntAnswer(Socket& s, uint16_t op) {
  auto [got, payload] = Answer(s);
  EXPECT_EQ(got, op);
  int32_t v = -1;
  if (payload.size() == 4) std::memcpy(&v, payload.data(), 4);
  return v;
}

int32_t Push(Socket& s, const std::string& path, const std::string& data) {
  ResyncLocalFileMsg m;
  m.header.aux16 = kMirrorOsd;
  m.header.featureFlags = ResyncLocalFileMsg::kHasCacheBlockSize;
  m.path = path;
  m.osd_id = kMirrorOsd;
  m.len = static_cast<uint32_t>(data.size());
  m.data = data.data();
  SendMessage(s, m);
  return IntAnswer(s, OpCodes::kResyncLocalFileResp);
}

class MirrorPeerDaemonsTest : public MirrorPairSuite {
 protected:
  static void SetUpTestSuite() {
    StartMirrorPair(NodeOptions("oss-m", 41, {1}), NodeOptions("oss-s", 42, {kMirrorOsd}));
  }
  static DaemonInstance& mirror() { return slave(); }
};

// From the master's address (the loopback both daemons share).
TEST_F(MirrorPeerDaemonsTest, RefusalsThroughTheListenerKeepTheTreeAndTheConnection) {
  const std::string osd_dir = mirror().osd(1);
  const std::string above = std::filesystem::path(osd_dir).parent_path();
  auto s = ConnectClient(mirror().port(), "127.0.0.1");
  size_t mark = mirror().LogMark();
  for (const char* path : {"../x", "/abs", "a/../../b", "../../../../x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Push(*s, path, "evil"), ZarnErr_InvalidArgument);
  }
  EXPECT_TRUE(mirror().WaitLog("Refuse resync data for a path that is no chunk file", 5s, mark));

  ListChunkDirIncrementalMsg list;
  list.header.aux16 = kMirrorOsd;
  list.dir = "..";
  list.osd = kMirrorOsd;
  list.is_mirror = true;
  list.max = 50;
  list.allow_missing = true;
  SendMessage(*s, list);
  auto [op, payload] = Answer(*s);
  ASSERT_EQ(op, OpCodes::kListChunkDirIncrementalResp);
  ListChunkDirIncrementalRespMsg lr;
  ASSERT_TRUE(lr.DecodePayload(payload.data(), payload.size()));
  EXPECT_EQ(lr.result, ZarnErr_InternalError);
  EXPECT_TRUE(lr.names.empty());

  // The statistics of an osd without a job: 117 zero bytes.
  SendMessage(*s, GetOssResyncStatsMsg(kMirrorOsd));
  auto [sop, stats] = Answer(*s);
  EXPECT_EQ(sop, OpCodes::kGetOssResyncStatsResp);
  EXPECT_EQ(stats, std::string(117, '\0'));

  // In step: a good push lands byte for byte.
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  EXPECT_EQ(Push(*s, Rel("good"), data), ZarnErr_OK);
  EXPECT_EQ(ReadFileText(osd_dir + "/replica/" + Rel("good"), "<missing>"), data);

  for (const char* leak : {"x", "b", "abs"}) {
    EXPECT_FALSE(std::filesystem::exists(above + "/" + leak)) << leak;
    EXPECT_FALSE(std::filesystem::exists(osd_dir + "/" + leak)) << leak;
  }
}

TEST_F(MirrorPeerDaemonsTest, SendersThatAreNotTheMastersNodeAreRefused) {
  std::unique_ptr<StandardSocket> s;
  try {
    s = ConnectClient(mirror().port(), "127.0.0.2");
  } catch (const SocketException& e) {
    GTEST_SKIP() << "cannot send from 127.0.0.2 here: " << e.what();
  }
  size_t mark = mirror().LogMark();
  EXPECT_EQ(Push(*s, Rel("from-elsewhere"), "data"), ZarnErr_PermissionDenied);
  EXPECT_TRUE(mirror().WaitLog("Refuse resync data from a sender that is not the group master", 5s, mark));
  EXPECT_EQ(ReadFileText(mirror().osd(1) + "/replica/" + Rel("from-elsewhere"), "<missing>"), "<missing>");
  // The start notice likewise, and the connection stays in step.
  SendMessage(*s, OssResyncStartedMsg(kMirrorOsd));
  EXPECT_EQ(IntAnswer(*s, OpCodes::kOssResyncStartedResp), ZarnErr_PermissionDenied);
  // From the master's address the notice is taken, once the mirror's own
  // start-up check has its answer: until then it is refused with TryAgain,
  // and a master sends it again.
  auto m = ConnectClient(mirror().port(), "127.0.0.1");
  int32_t taken = ZarnErr_TryAgain;
  EXPECT_TRUE(WaitFor(
      [&] {
        SendMessage(*m, OssResyncStartedMsg(kMirrorOsd));
        taken = IntAnswer(*m, OpCodes::kOssResyncStartedResp);
        return taken != ZarnErr_TryAgain;
      },
      60s, 500ms));
  EXPECT_EQ(taken, ZarnErr_OK);
  EXPECT_TRUE(mirror().WaitLog("Increase osd epoch. osd_id=2", 5s, mark));
}

TEST_F(MirrorPeerDaemonsTest, BadKeyValueStreamsGetTheFinalAnswerAndLoseTheConnection) {
  // A good packet whose collection claims 100 bytes.
  std::string bad_b = kv_packet::Build({{"k", "v"}});
  const uint32_t claimed = 100;
  std::memcpy(bad_b.data() + 4, &claimed, 4);
  const std::string four_gib("\xff\xff\xff\xff", 4);
  struct Case {
    const char* name;
    int32_t cf;
    bool osd_flag;
    std::string stream;
    int32_t want;
  } cases[] = {
      {"B beyond the packet", 2, true, bad_b, ZarnErr_InternalError},
      {"L of 4 GiB - 1", 2, true, four_gib, ZarnErr_InvalidArgument},
      {"cf_type 7", 7, true, "", ZarnErr_InvalidArgument},
      {"no osd field", 2, false, "", ZarnErr_UnknownOsd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ConnectClient(mirror().port(), "127.0.0.1");
    ResyncKVMsg req(c.cf, kMirrorOsd);
    req.header.aux16 = kMirrorOsd;
    if (!c.osd_flag) req.header.featureFlags = 0;
    SendMessage(*s, req);
    if (!c.stream.empty()) s->Send(c.stream.data(), c.stream.size(), 0);
    EXPECT_EQ(IntAnswer(*s, OpCodes::kResyncKVResp), c.want);
    EXPECT_TRUE(WaitFor([&] { return PeerClosed(s->GetFD()); }, 10s));
  }
  // The daemon still serves a good stream.
  auto s = ConnectClient(mirror().port(), "127.0.0.1");
  SendMessage(*s, ResyncKVMsg(2, kMirrorOsd));
  const std::string pkt = kv_packet::Build({{"resync-key", "1"}});
  s->Send(pkt.data(), pkt.size(), 0);
  EXPECT_EQ(IntAnswer(*s, OpCodes::kResyncKVResp), ZarnErr_OK);
  const uint32_t end = 0;
  s->Send(&end, 4, 0);
  EXPECT_EQ(IntAnswer(*s, OpCodes::kResyncKVResp), ZarnErr_OK);
}

}  // namespace
