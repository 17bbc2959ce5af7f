// Last-ping records between two real daemons: osd 1 on oss-a mirrors osd 2
// on oss-b. oss-a keeps when it last saw osd 2; when oss-b comes back with
// an osd directory that lost its files, it asks oss-a for that time, marks
// its osd dirty and has oss-a override the time with 0, so the next resync
// of osd 2 is a full one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/message/catalogue/last_ping_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/process/fake_peer_process.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

DaemonOptions Node(const std::string& name, uint32_t id, uint16_t osd) {
  DaemonOptions o;
  o.node_name = name;
  o.node_id = id;
  o.osd_ids = {osd};
  o.args = {"interval_update_osd_states=600"};
  return o;
}

// Everything in `dir` but the files that name the osd goes.
void EmptyOsdDir(const std::string& dir) {
  const std::set<std::string> keep{"format", "osdname", "osdid"};
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (keep.count(e.path().filename().string()) == 0) std::filesystem::remove_all(e.path());
}

// The result of one override sent from `from`, -100 for no answer.
template <class Req>
int32_t OverrideFrom(const char* from, uint16_t port, const Req& req) {
  auto s = ConnectClient(port, from);
  SendMessage(*s, req);
  const std::string wire = RecvMessage(*s);
  if (wire.size() < NetMessageHeader::kLength + 4) return -100;
  int32_t v = 0;
  std::memcpy(&v, wire.data() + wire.size() - 4, 4);
  return v;
}

int64_t AskLastPing(uint16_t port, uint16_t osd) {
  auto s = ConnectLoopback(port);
  SendMessage(*s, GetLastpingpeerMsg(osd));
  const std::string wire = RecvMessage(*s);
  GetLastpingpeerRespMsg r;
  if (!DecodeAnswer(wire, &r)) return -100;
  return r.value;
}

TEST(LastPingDaemons, AReturningOsdMarksItselfAndHasItsPartnerResyncInFull) {
  DaemonCluster cluster({Node("oss-a", 31, 1), Node("oss-b", 32, 2)});
  ASSERT_TRUE(cluster.StartStandIn({"peer_oss_id=0", "osd_states=1:0:0,2:0:0", "mirror_groups=1:1:2"}));
  DaemonInstance& a = cluster.daemon(0);
  DaemonInstance& b = cluster.daemon(1);
  // osd 1 saw osd 2 a while ago (the peer state job writes this file).
  const std::string last_ping = a.osd(1) + "/lastpingpeer";
  const int64_t seen = std::time(nullptr) - 100;
  WriteFile(last_ping, std::to_string(seen));
  ASSERT_TRUE(b.StartReady(60s)) << b.why() << b.Tail(60);
  ASSERT_TRUE(a.StartReady(60s)) << a.why() << a.Tail(60);
  EXPECT_TRUE(std::filesystem::exists(last_ping));
  // The question is read-only and open to any oss node, this host included.
  const int64_t answered = AskLastPing(a.port(), 1);
  EXPECT_GE(answered, seen);
  EXPECT_LE(answered, std::time(nullptr));

  // 127.0.0.3 is no node: neither override is applied.
  SetLastMirrorCommOverrideMsg mirror;
  mirror.osd = 1;
  mirror.restart_resync = 1;
  SetLastECCommOverrideMsg ec;
  ec.local_osd = 1;
  ec.peer_osd = 2;
  ec.abort = 1;
  EXPECT_EQ(OverrideFrom("127.0.0.3", a.port(), mirror), 24);
  EXPECT_EQ(OverrideFrom("127.0.0.3", a.port(), ec), 24);
  EXPECT_TRUE(a.LogHasAfter(0, "Refused set last comm time msg from a sender that may not ask it. from="));
  EXPECT_TRUE(a.LogHasAfter(0, "Refused SetLastEcCommTimeMsg from a sender that may not ask it. from="));
  EXPECT_FALSE(std::filesystem::exists(a.osd(1) + "/lastpingpeer.override"));
  EXPECT_FALSE(std::filesystem::exists(a.osd(1) + "/eclastping/lastping_2.override"));
  EXPECT_TRUE(std::filesystem::exists(last_ping));

  ASSERT_EQ(b.Stop(30s), 0) << b.Tail(40);
  EmptyOsdDir(b.osd(1));
  const size_t mark_a = a.LogMark();
  ASSERT_TRUE(b.Start()) << b.why();
  ASSERT_TRUE(b.WaitLog("Get lastpingpeer from slave. last_ping_peer=", 60s)) << b.Tail(80) << a.Tail(40);
  ASSERT_TRUE(b.WaitLog("Set osd to need-resync successfully. osd_id=2", 30s)) << b.Tail(80);
  ASSERT_TRUE(
      a.WaitLog("Received a set last comm time msg. osd_id=1, timestamp=0, restart_resync=true", 30s, mark_a))
      << a.Tail(60) << b.Tail(60);
  // The override is written first and the plain file goes after it: wait
  // for the end state, not for the first step.
  EXPECT_TRUE(WaitFor(
      [&] {
        return ReadFileText(a.osd(1) + "/lastpingpeer.override") == "0" && !std::filesystem::exists(last_ping);
      },
      10s))
      << ReadFileText(a.osd(1) + "/lastpingpeer.override") << "|" << ReadFileText(last_ping) << a.Tail(60);
  EXPECT_FALSE(b.LogHasAfter(0, "Failed to overwrite mirror ping peer"));
  EXPECT_FALSE(a.LogHasAfter(mark_a, "Refused set last comm time msg")) << "the partner's node is admitted";
  EXPECT_EQ(AskLastPing(a.port(), 1), 1);
  EXPECT_TRUE(b.WaitReady(60s)) << b.Tail(60);
}

std::string Hex(const NetMessage& m) {
  std::vector<char> buf(m.MeasureMessage());
  Encoder enc = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint32_t i = 0; i < enc.length(); ++i) {
    const auto b = static_cast<unsigned char>(buf[i]);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// A new erasure-coded osd (101) whose master (102, a scripted peer) still
// holds a last-ping time for it: the osd is marked dirty, records a full
// resync from no master yet, and has the master override its time with 0
// and abort the job it runs for the pair.
TEST(LastPingDaemons, ANewECOsdAsksItsMasterAndHasItResyncInFull) {
  DaemonEnv env(1);
  std::filesystem::create_directories(env.dir() / "peer");
  FakePeerProcess master(
      ZARN_FAKE_PEER_BIN, env.dir() / "peer",
      {"--answer", "9105=" + Hex(ECGetLastPingPeerRespMsg(0, 1234)), "--reply32", "2199=2200:0"});
  ASSERT_TRUE(master.ready());
  auto mgr =
      env.StartStandIn({"first_osd_id=101", "osd_states=101:0:0,102:0:0",
                        "extra_oss=9:" + std::to_string(master.port()) + ":102", "ec_groups=7:1:1:102:102/101"});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  Child d = env.StartOss();
  ASSERT_TRUE(env.WaitLog("Set EC osd to need-resync successfully. ec_osd_id=101", 60s)) << env.Log();
  ASSERT_TRUE(master.WaitForLines("req", 2, 30s)) << env.Log();
  EXPECT_TRUE(env.WaitLog("Mark slave full resync master_osd=102 slave_osd=101", 30s)) << env.Log();
  EXPECT_EQ(ReadFileText(env.osd(1) + "/.ecresyncing").size(), 35u);

  std::vector<FakePeerProcess::Line> asked;
  for (const auto& l : master.Lines("req"))
    if (l.f.at("op") == OpCodes::kECGetLastPingPeer || l.f.at("op") == OpCodes::kSetLastECCommOverride)
      asked.push_back(l);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].f.at("op"), OpCodes::kECGetLastPingPeer);
  EXPECT_EQ(asked[1].f.at("op"), OpCodes::kSetLastECCommOverride);
  const std::string wire = master.Recorded(asked[1].f.at("seq"), "msg");
  SetLastECCommOverrideMsg got;
  ASSERT_GT(wire.size(), NetMessageHeader::kLength);
  ASSERT_TRUE(DecodeAnswer(wire, &got));
  EXPECT_EQ(got.local_osd, 102);
  EXPECT_EQ(got.peer_osd, 101);
  EXPECT_EQ(got.timestamp, 0);
  EXPECT_EQ(got.abort, 1);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0) << env.Log();
}

// A disk error met by an erasure-coded read of a clean member osd (101):
// the osd turns dirty, and its master (102, a scripted peer) is asked to
// override its time of 101 with 0 and abort its job for the pair, so that
// it resyncs 101 in full.
TEST(LastPingDaemons, AReadDiskErrorHasTheECMasterResyncTheOsdInFull) {
  DaemonEnv env(1);
  std::filesystem::create_directories(env.dir() / "peer");
  FakePeerProcess master(ZARN_FAKE_PEER_BIN, env.dir() / "peer", {"--reply32", "2199=2200:0"});
  ASSERT_TRUE(master.ready());
  // An orderly stop behind it (the sessions file) and a time seen from the
  // master: the osd opens clean and asks nobody.
  WriteFile(env.osd(1) + "/sessions", "");
  std::filesystem::create_directories(env.osd(1) + "/eclastping");
  WriteFile(env.osd(1) + "/eclastping/lastping_102", std::to_string(std::time(nullptr)));
  PathInfo pi;
  pi.ownerId = 7;
  pi.parentEntryId = "ec";
  const std::string chunk = env.osd(1) + "/ec/" + StorageTk::GetFileChunkPath(&pi, "bad");
  std::filesystem::create_directories(std::filesystem::path(chunk).parent_path());
  WriteFile(chunk, std::string(8192, 'e'));
  const std::string rules = env.dir() / "faults";
  std::vector<std::string> vars = env.Env();
  vars.push_back(std::string("ZARN_FAULT_FILE=") + rules);

  auto mgr =
      env.StartStandIn({"first_osd_id=101", "osd_states=101:0:0,102:0:0",
                        "extra_oss=9:" + std::to_string(master.port()) + ":102", "ec_groups=7:1:1:102:102/101"});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  Child d = env.StartOss({}, vars);
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  ChunkTarget t;
  t.osd = 101;
  t.session = 600;
  t.path_info = pi;
  t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kSecondCopy;
  std::string out;
  int64_t got = 0;
  {
    auto s = ConnectLoopback(env.oss_port());
    out.resize(8192);
    ASSERT_EQ(ChunkClient(s.get()).Read(t, "bad", 0, 8192, out.data(), &got), 0) << env.Log();
  }
  EXPECT_EQ(out, std::string(8192, 'e'));

  WriteFile(rules, "op=read path=" + env.osd(1) + "/ec err=EIO\n");
  {
    auto s = ConnectLoopback(env.oss_port());
    EXPECT_LT(ChunkClient(s.get()).Read(t, "bad", 0, 8192, out.data(), &got), 0);
  }
  EXPECT_TRUE(env.WaitLog("Mark slave full resync master_osd=102 slave_osd=101 err=OK", 30s)) << env.Log();
  EXPECT_FALSE(env.LogHas("Failed to override ec ping osd=101")) << env.Log();
  std::vector<FakePeerProcess::Line> overrides;
  for (const auto& l : master.Lines("req"))
    if (l.f.at("op") == OpCodes::kSetLastECCommOverride) overrides.push_back(l);
  ASSERT_EQ(overrides.size(), 1u);
  const std::string wire = master.Recorded(overrides[0].f.at("seq"), "msg");
  SetLastECCommOverrideMsg req;
  ASSERT_GT(wire.size(), NetMessageHeader::kLength);
  ASSERT_TRUE(DecodeAnswer(wire, &req));
  EXPECT_EQ(req.local_osd, 102);
  EXPECT_EQ(req.peer_osd, 101);
  EXPECT_EQ(req.timestamp, 0);
  EXPECT_EQ(req.abort, 1);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0) << env.Log();
}

// The same disk error on the EC master osd itself (101, the group's master
// here; its member 102 has no node): the override goes to the master's own
// node, which admits it as the node of the group's master.
TEST(LastPingDaemons, ADiskErrorOfTheECMasterIsOverriddenByItsOwnNode) {
  DaemonEnv env(1);
  WriteFile(env.osd(1) + "/sessions", "");
  PathInfo pi;
  pi.ownerId = 7;
  pi.parentEntryId = "ec";
  const std::string chunk = env.osd(1) + "/ec/" + StorageTk::GetFileChunkPath(&pi, "bad");
  std::filesystem::create_directories(std::filesystem::path(chunk).parent_path());
  WriteFile(chunk, std::string(8192, 'e'));
  const std::string rules = env.dir() / "faults";
  WriteFile(rules, "op=read path=" + env.osd(1) + "/ec err=EIO\n");
  std::vector<std::string> vars = env.Env();
  vars.push_back(std::string("ZARN_FAULT_FILE=") + rules);
  auto mgr = env.StartStandIn({"first_osd_id=101", "osd_states=101:0:0,102:0:0", "ec_groups=7:1:1:101:101/102"});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  Child d = env.StartOss({}, vars);
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  ChunkTarget t;
  t.osd = 101;
  t.session = 600;
  t.path_info = pi;
  t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kSecondCopy;
  std::string out(8192, '\0');
  int64_t got = 0;
  {
    auto s = ConnectLoopback(env.oss_port());
    EXPECT_LT(ChunkClient(s.get()).Read(t, "bad", 0, 8192, out.data(), &got), 0);
  }
  EXPECT_TRUE(env.WaitLog("Received SetLastEcCommTimeMsg local_osd=101 peer_osd=101 timestamp=0 abort=true", 30s))
      << env.Log();
  EXPECT_TRUE(env.WaitLog("Mark slave full resync master_osd=101 slave_osd=101", 30s)) << env.Log();
  EXPECT_FALSE(env.LogHas("Refused SetLastEcCommTimeMsg")) << env.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0) << env.Log();
}

}  // namespace
