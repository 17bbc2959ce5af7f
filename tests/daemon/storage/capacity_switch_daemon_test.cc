// The capacity report, the mgr's refresh commands and the master-switch
// block request against the real daemon and the mgr stand-in: what reaches
// the stand-in, what the daemon answers, and that a sender which is not the
// mgr (127.0.0.2) changes nothing and gets no answer. One start per suite:
// osds 1 and 2 on one node; mirror group 1 has local osd 1 as master and
// osd 9, which the mgr reports up and clean, as its slave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/request_msgs.h"
#include "net/message/simple_msgs.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kPoolsDownload = 1066;  // GetPool, the pool download

std::string Encode(const NetMessage& m) {
  std::string wire(m.MeasureMessage(), '\0');
  EXPECT_FALSE(m.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size())).Failed());
  return wire;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

uint16_t Opcode(const std::string& msg) {
  uint16_t op = 0;
  if (msg.size() >= 18) memcpy(&op, msg.data() + 16, 2);
  return op;
}

// One datagram from `from` to the daemon; the answer, empty when none came
// before `wait` (the refused rows look only after the refusal was logged).
std::string Datagram(uint16_t port, const char* from, const NetMessage& m, std::chrono::milliseconds wait) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const std::string wire = Encode(m);
  EXPECT_EQ(sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(wire.size()));
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[2048];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct Pub : PublishCapacitiesMsg {
  explicit Pub(const char* ack) { SetAckId(ack); }
};
struct Pool : RefreshPoolMsg {
  explicit Pool(const char* ack) { SetAckId(ack); }
};
struct Block : SetOsdBlockMsg {
  Block(uint16_t osd, uint16_t features) {
    header.aux16 = osd;
    header.featureFlags = features;
  }
};

// The 44-byte answer: no feature bits, byte 6 = 1, no osd at byte 18,
// then the i32 result.
int32_t BlockAnswer(const std::string& a) {
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(Opcode(a), 2158);
  int32_t r = -1;
  if (a.size() != 44) return r;
  uint16_t features = 0, osd = 0;
  memcpy(&features, a.data() + 4, 2);
  memcpy(&osd, a.data() + 18, 2);
  EXPECT_EQ(features, 0u);
  EXPECT_EQ(static_cast<uint8_t>(a[6]), 1u);
  EXPECT_EQ(osd, 0u);
  memcpy(&r, a.data() + 40, 4);
  return r;
}

class CapacitySwitchDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DaemonOptions o;
    o.node_name = "oss-cap";
    o.node_id = 61;
    o.nr_osds = 2;
    o.osd_ids = {1, 2};
    // One coresync pass a second; the periodic report every 400 s, so every
    // report after the first is a forced one.
    o.args = {"timeout_loop_sleep=1", "interval_update_osd_states=100", "log_level=4"};
    cluster_ = new DaemonCluster({o});
    ASSERT_TRUE(cluster_->StartStandIn({"osd_states=1:0:0,2:0:0,9:0:0", "mirror_groups=1:1:9", "real_masters="}));
    ASSERT_TRUE(cluster_->StartAll(60s)) << cluster_->why();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  DaemonInstance& d() { return cluster_->daemon(0); }
  StandInProcess& mgr() { return cluster_->mgr(); }
  std::string Logs() { return d().Tail(60) + "\n--- mgr\n" + LastLines(mgr().Log(), 60); }

  static DaemonCluster* cluster_;
};

DaemonCluster* CapacitySwitchDaemon::cluster_ = nullptr;

// The first pass reports both osds with their figures, the mgr accepts it,
// and one acknowledged pools refresh follows over UDP.
TEST_F(CapacitySwitchDaemon, TheFirstAcceptedReportAsksOncePoolsRefresh) {
  ASSERT_TRUE(mgr().WaitLog("osd-info from=", 20s)) << Logs();
  // The first pass can come before the osd store's first measurement (both
  // 1 s after the start here) and report no osd; a forced report then
  // brings the figures.
  ASSERT_TRUE(WaitFor(
      [&] {
        if (mgr().CountLog("sender=2 n=2 result=0") > 0) return true;
        const size_t mark = mgr().LogMark();
        Datagram(d().port(), "127.0.0.1", Pub("first"), 5000ms);
        return mgr().WaitLog("osd-info from=", 10s, mark) && mgr().CountLog("sender=2 n=2 result=0") > 0;
      },
      30s))
      << Logs();
  ASSERT_TRUE(WaitFor([&] { return mgr().CountLog("osd-info osd=2 ") > 0; }, 5s)) << Logs();
  const std::string log = mgr().Log();
  for (int i : {1, 2}) {
    const std::string rec = "osd-info osd=" + std::to_string(i) + " path=" + d().osd(i) + " total=";
    size_t at = log.find(rec);
    ASSERT_NE(at, std::string::npos) << log;
    // Real figures of a real file system, and the state the store holds.
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line.find("=-1"), std::string::npos) << line;
    EXPECT_EQ(line.find(" total=0 "), std::string::npos) << line;
  }
  ASSERT_TRUE(mgr().WaitLog("RefreshCapacityPools from=", 10s)) << Logs();
  EXPECT_TRUE(mgr().WaitLog("udp=1 ack_id=", 1s)) << Logs();
  // A forced report later brings no second refresh.
  const size_t mark = mgr().LogMark();
  std::string ack = Datagram(d().port(), "127.0.0.1", Pub("cap-0"), 5000ms);
  EXPECT_EQ(Opcode(ack), 4003);
  ASSERT_TRUE(mgr().WaitLog("osd-info from=", 10s, mark)) << Logs();
  EXPECT_EQ(mgr().CountLog("RefreshCapacityPools from="), 1u) << Logs();
}

// 1059 and 1070 from the mgr's address, over UDP and over a stream: the
// flag is raised (a report, a pool download in the next pass) and an ack id
// is acknowledged on the same channel; without one nothing is answered.
TEST_F(CapacitySwitchDaemon, RefreshCommandsFromTheMgrRaiseTheirFlags) {
  ASSERT_TRUE(mgr().WaitLog("osd-info from=", 20s)) << Logs();
  {
    SCOPED_TRACE("1059 over UDP");
    const size_t mark = mgr().LogMark();
    std::string a = Datagram(d().port(), "127.0.0.1", Pub("pub-u"), 5000ms);
    EXPECT_EQ(Opcode(a), 4003);
    EXPECT_NE(a.find("pub-u"), std::string::npos);
    EXPECT_TRUE(mgr().WaitLog("osd-info from=", 10s, mark)) << Logs();
  }
  {
    SCOPED_TRACE("1059 over a stream");
    const size_t mark = mgr().LogMark();
    auto s = ConnectClient(d().port(), "127.0.0.1");
    SendMessage(*s, Pub("pub-t"));
    std::string a = RecvMessage(*s);
    EXPECT_EQ(Opcode(a), 4003);
    EXPECT_NE(a.find("pub-t"), std::string::npos);
    EXPECT_TRUE(mgr().WaitLog("osd-info from=", 10s, mark)) << Logs();
  }
  {
    SCOPED_TRACE("1059 without ack id");
    const size_t mark = mgr().LogMark();
    const size_t dmark = d().LogMark();
    std::string a = Datagram(d().port(), "127.0.0.1", Pub(""), 1ms);
    EXPECT_TRUE(mgr().WaitLog("osd-info from=", 10s, mark)) << Logs();
    EXPECT_TRUE(d().LogHasAfter(dmark, "Received a pub capacities msg. from=")) << Logs();
    EXPECT_TRUE(a.empty());
  }
  {
    SCOPED_TRACE("two 1070 before a pass");
    const std::string download = "received opcode=" + std::to_string(kPoolsDownload) + " ";
    const size_t mark = mgr().LogMark();
    std::string a = Datagram(d().port(), "127.0.0.1", Pool("pool-1"), 5000ms);
    std::string b = Datagram(d().port(), "127.0.0.1", Pool("pool-2"), 5000ms);
    EXPECT_EQ(Opcode(a), 4003);
    EXPECT_EQ(Opcode(b), 4003);
    ASSERT_TRUE(mgr().WaitLog(download, 10s, mark)) << Logs();
    // A pass later: a stream 1070 brings the next download, and only one
    // came for the two datagrams.
    auto s = ConnectClient(d().port(), "127.0.0.1");
    SendMessage(*s, Pool("pool-t"));
    EXPECT_EQ(Opcode(RecvMessage(*s)), 4003);
    ASSERT_TRUE(WaitFor([&] { return mgr().CountLog(download, mark) >= 2; }, 10s)) << Logs();
    EXPECT_EQ(mgr().CountLog(download, mark), 2u) << Logs();
  }
}

// From an address that is no mgr: one WARN each, no answer, no report.
TEST_F(CapacitySwitchDaemon, RefreshCommandsFromAnotherSenderChangeNothing) {
  ASSERT_TRUE(mgr().WaitLog("osd-info from=", 20s)) << Logs();
  const size_t mark = mgr().LogMark();
  const size_t dmark = d().LogMark();
  std::string u;
  try {
    u = Datagram(d().port(), "127.0.0.2", Pub("x-1"), 1ms);
  } catch (...) {
  }
  ASSERT_TRUE(d().WaitLog("Refused PublishCapacitiesMsg from a peer that is no mgr.", 10s, dmark)) << Logs();
  auto s = ConnectClient(d().port(), "127.0.0.2");
  SendMessage(*s, Pub("x-2"));
  SendMessage(*s, Pool("x-3"));
  ASSERT_TRUE(d().WaitLog("Refused RefreshPoolMsg from a peer that is no mgr.", 10s, dmark)) << Logs();
  // Two passes of the mgr's own pool refresh: a raised capacity flag would
  // have been served in the first of them.
  const std::string download = "received opcode=" + std::to_string(kPoolsDownload) + " ";
  for (size_t want : {1u, 2u}) {
    std::string a = Datagram(d().port(), "127.0.0.1", Pool("m"), 5000ms);
    EXPECT_EQ(Opcode(a), 4003);
    ASSERT_TRUE(WaitFor([&] { return mgr().CountLog(download, mark) >= want; }, 10s)) << Logs();
  }
  EXPECT_EQ(mgr().CountLog("osd-info from=", mark), 0u) << Logs();
  EXPECT_EQ(mgr().CountLog(download, mark), 2u) << Logs();
  EXPECT_EQ(mgr().CountLog("ack_id=x-", mark), 0u);
  // One line per refused command.
  EXPECT_EQ(Count(d().Log().substr(dmark), "Refused PublishCapacitiesMsg from a peer that is no mgr."), 2u);
  EXPECT_EQ(Count(d().Log().substr(dmark), "Refused RefreshPoolMsg from a peer that is no mgr."), 1u);
  const std::string dlog = d().Log().substr(dmark);
  EXPECT_EQ(dlog.find("Sendto"), std::string::npos);
  EXPECT_TRUE(u.empty());
}

// The rows of the block request for osd 1 (master of group 1), in the order
// a master switch meets them, with a write in flight during the drain; then
// the mgr confirms osd 1 and its flag is lifted, so the next request starts
// a new block; last the slave goes down and the flag is lifted unasked.
TEST_F(CapacitySwitchDaemon, SetOsdBlockRowsAndTheirCheckpoints) {
  auto s = ConnectClient(d().port(), "127.0.0.1");
  auto ask = [&](uint16_t osd, uint16_t features) {
    SendMessage(*s, Block(osd, features));
    return BlockAnswer(RecvMessage(*s));
  };
  const size_t dmark = d().LogMark();

  {
    SCOPED_TRACE("from 127.0.0.2");
    auto other = ConnectClient(d().port(), "127.0.0.2");
    SendMessage(*other, Block(1, 0));
    ASSERT_TRUE(d().WaitLog("Refused SetOsdBlockMsg from a peer that is no mgr.", 10s, dmark)) << Logs();
    char byte;
    EXPECT_LT(recv(other->GetFD(), &byte, 1, MSG_DONTWAIT), 1);
  }
  {
    SCOPED_TRACE("a feature bit the request does not have");
    auto bad = ConnectClient(d().port(), "127.0.0.1");
    SendMessage(*bad, Block(77, 0x4));
    // The stream goes on without it: the next request is answered.
    EXPECT_EQ(ask(999, 0), 3);
    EXPECT_FALSE(d().LogHasAfter(dmark, "osd=77 ")) << Logs();
  }
  EXPECT_TRUE(d().LogHasAfter(dmark, "SetOsdBlock return err=RpcSendFailed at=45")) << Logs();
  // Nothing of the refused request is left: osd 1's block starts here,
  // with a plain write to osd 1 in flight whose data the test holds back.
  // The block stays in its drain (43, then 29) while writes to osd 2 go
  // on and a mirrored write to the group is refused; once the data is in,
  // the drain ends and the block answers OK.
  {
    const std::string data(64 * 1024, 'w');
    const size_t wmark = d().LogMark();
    auto writer = ConnectClient(d().port(), "127.0.0.1");
    WriteChunkMsg m;
    std::string fh = "0#B1-1-8";
    m.SetFh(fh);
    m.off = 0;
    m.count = static_cast<int64_t>(data.size());
    m.flags = WriteChunkMsg::kReadWriteIntent;
    m.client = 5;
    m.osd = 1;
    m.path_info.ownerId = 7;
    m.path_info.parentEntryId = "drain";
    SendMessage(*writer, m);
    writer->Send(data.data(), 4096, 0);
    ASSERT_TRUE(d().WaitLog("Received write msg=", 10s, wmark)) << Logs();

    EXPECT_EQ(ask(1, 0), 22);
    EXPECT_TRUE(d().LogHasAfter(wmark, "SetOsdBlock return err=TryAgain at=43")) << Logs();
    ASSERT_TRUE(d().WaitLog("Block notify work start osd=1", 10s, wmark)) << Logs();
    EXPECT_EQ(ask(1, 0), 22);
    EXPECT_TRUE(d().LogHasAfter(wmark, "SetOsdBlock return err=TryAgain at=29")) << Logs();
    EXPECT_FALSE(d().LogHasAfter(wmark, "Io block used=")) << Logs();

    {
      SCOPED_TRACE("osd 2 during the drain");
      auto other = ConnectClient(d().port(), "127.0.0.1");
      ChunkClient c(other.get(), 10000);
      ChunkTarget t;
      t.osd = 2;
      t.session = 6;
      t.path_info.ownerId = 7;
      t.path_info.parentEntryId = "drain";
      EXPECT_EQ(c.Write(t, "C1-1-8", 0, data.data(), 4096), 4096);
    }
    {
      SCOPED_TRACE("a mirrored write while the flag is set");
      auto other = ConnectClient(d().port(), "127.0.0.1");
      ChunkClient c(other.get(), 10000);
      ChunkTarget t;
      t.osd = 1;  // the group
      t.session = 7;
      t.path_info.ownerId = 7;
      t.path_info.parentEntryId = "drain";
      t.write_features = WriteChunkMsg::kMirror | WriteChunkMsg::kMirrorData;
      EXPECT_EQ(c.Write(t, "D1-1-8", 0, data.data(), 4096), -3);
      EXPECT_TRUE(d().LogHasAfter(wmark, "Group master is switching group. osd_id=1")) << Logs();
    }
    EXPECT_FALSE(d().LogHasAfter(wmark, "Io block used=")) << Logs();

    writer->Send(data.data() + 4096, data.size() - 4096, 0);
    char ans[48];
    writer->RecvExactT(ans, sizeof(ans), 0, 10000);
    int64_t written = 0;
    memcpy(&written, ans + 40, 8);
    EXPECT_EQ(written, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(d().WaitLog("Io block used=", 10s, wmark)) << Logs();
    EXPECT_EQ(ask(1, 0), 0);
    EXPECT_TRUE(d().LogHasAfter(wmark, "SetOsdBlock return err=OK at=27")) << Logs();
  }
  EXPECT_TRUE(d().LogHasAfter(dmark, "Io block used=")) << Logs();
  // The other manual bit is another switch: not this one's OK.
  EXPECT_EQ(ask(1, 0x2), 22);
  EXPECT_TRUE(d().LogHasAfter(dmark, "SetOsdBlock return err=TryAgain at=29")) << Logs();
  EXPECT_EQ(ask(1, 0), 0);

  // The mgr confirms osd 1 at the next exchange (a control change pushes
  // the refresh notice that starts one).
  const size_t mark = mgr().LogMark();
  ASSERT_TRUE(cluster_->Control("real_masters=1"));
  ASSERT_TRUE(mgr().WaitLog("GetRealMirrorGroups from=", 20s, mark)) << Logs();
  const std::string line = mgr().Log().substr(mark);
  EXPECT_NE(line.find("type=2 osds=1 ec=0 manual= len=23 confirmed=1"), std::string::npos) << line;
  // Until the flag is lifted the manual request stays at 29; after it, it
  // starts a block of its own (43) that ends OK.
  const size_t lifted = d().LogMark();
  ASSERT_TRUE(WaitFor([&] { return ask(1, 0x2) == 0; }, 20s)) << Logs();
  EXPECT_TRUE(d().LogHasAfter(lifted, "SetOsdBlock return err=TryAgain at=43")) << Logs();

  // With the slave reported down nobody can take over: the next exchange
  // lifts the flag without asking the mgr.
  const size_t down = mgr().LogMark();
  const size_t dmark2 = d().LogMark();
  ASSERT_TRUE(cluster_->Control("osd_states=1:0:0,2:0:0,9:2:0"));
  ASSERT_TRUE(d().WaitLog("Set osd nonblock. master_osd_id=1", 20s, dmark2)) << Logs();
  EXPECT_EQ(mgr().CountLog("GetRealMirrorGroups from=", down), 0u) << Logs();
  EXPECT_EQ(ask(1, 0), 22);
  EXPECT_TRUE(d().LogHasAfter(dmark2, "SetOsdBlock return err=TryAgain at=43")) << Logs();
}

// Two block requests for one osd at once, on two connections: one starts
// the block, the other is told to try again without starting another. The
// erasure-coded mark of osd 2, which no group of the suite has.
TEST_F(CapacitySwitchDaemon, TwoBlockRequestsAtOnceStartOneBlock) {
  auto a = ConnectClient(d().port(), "127.0.0.1");
  auto b = ConnectClient(d().port(), "127.0.0.1");
  const size_t dmark = d().LogMark();
  SendMessage(*a, Block(2, 0x1));
  SendMessage(*b, Block(2, 0x1));
  // The request served first starts the block (22); the other finds it
  // starting (22) or, served late on a loaded machine, already in place
  // (0). That only one block started is the count of its line below.
  const int32_t first = BlockAnswer(RecvMessage(*a));
  const int32_t second = BlockAnswer(RecvMessage(*b));
  EXPECT_TRUE(first == 22 || second == 22) << first << " " << second;
  for (const int32_t answer : {first, second}) EXPECT_TRUE(answer == 22 || answer == 0) << answer;
  // The block that did start ends OK (the suite's rows before may still be
  // ending a block of osd 1).
  auto drained = [&] {
    size_t n = 0;
    std::istringstream in(d().Log().substr(dmark));
    for (std::string line; std::getline(in, line);)
      if (line.find("Io block used=") != std::string::npos && line.ends_with(" osds=2")) n++;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return drained() > 0; }, 10s)) << Logs();
  SendMessage(*a, Block(2, 0x1));
  EXPECT_EQ(BlockAnswer(RecvMessage(*a)), 0);
  EXPECT_EQ(drained(), 1u) << Logs();
  EXPECT_EQ(Count(d().Log().substr(dmark), "SetOsdBlock return err=TryAgain at=43"), 1u) << Logs();
}

// The same commands as an operator sends them with zarn-client: a typed
// notice over UDP from the mgr's address, the block request's feature bits
// over a stream, and a datagram from another address left unanswered.
// A daemon of its own: both lines it looks for are rate-limited per call
// site, and the block rows above send more block requests than the limit
// lets through in one window, so on the suite's daemon the tool's line
// could be held back. A fresh daemon has logged none of them yet.
class CapacitySwitchTool : public CapacitySwitchDaemon {};

TEST_F(CapacitySwitchTool, ZarnClientSendsTheTypedCommands) {
  ASSERT_TRUE(mgr().WaitLog("osd-info from=", 20s)) << Logs();
  const std::string port = std::to_string(d().port());
  const size_t dmark = d().LogMark();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* output;
  } cases[] = {
      {"1059 over UDP", {"--udp", "--bind", "127.0.0.1", "--ack-id", "tool-1", "1059"}, 0, "op=4003 (Ack)"},
      {"2157 with both bits", {"--no-payload", "--osd", "999", "--features", "0x3", "2157"}, 0, "i32=3"},
      {"1070 from 127.0.0.2",
       {"--udp", "--bind", "127.0.0.2", "--ack-id", "tool-2", "--timeout-ms", "500", "1070"},
       1,
       "no answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--port", port};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string out = cluster_->dir() / "tool.txt";
    Child tool(ZARN_CLIENT_BIN, args, {}, out);
    EXPECT_EQ(tool.Wait(30s), c.exit_code) << ReadWholeFile(out);
    EXPECT_NE(ReadWholeFile(out).find(c.output), std::string::npos) << ReadWholeFile(out);
  }
  // The tool gives up on the refused datagram after its own time-out, which
  // says nothing of whether the daemon has read it yet: wait for the line.
  EXPECT_TRUE(d().LogHasAfter(dmark, "Received a set osd block msg osd=999 ec=true manual=true from=")) << Logs();
  EXPECT_TRUE(d().WaitLog("Refused RefreshPoolMsg from a peer that is no mgr.", 20s, dmark)) << Logs();
}

// The report carries what the osd store measures at its next refresh: the
// override file's free bytes for osd 1, and -1 in all four figures for
// osd 2 once its directory is gone (moved away, so nothing else breaks).
// Last in the suite: osd 2 stays without its directory.
TEST_F(CapacitySwitchDaemon, ReportsCarryOverridesAndUnmeasurableOsds) {
  ASSERT_TRUE(mgr().WaitLog("osd-info from=", 20s)) << Logs();
  WriteWholeFile(d().osd(1) + "/free_space.override", "123456789\n");
  ASSERT_EQ(rename(d().osd(2).c_str(), (d().osd(2) + ".gone").c_str()), 0);
  const std::string want1 = "osd-info osd=1 path=" + d().osd(1) + " total=";
  const std::string want2 = "osd-info osd=2 path=" + d().osd(2) + " total=-1 free=-1 inodes=-1 ifree=-1 ";
  // The store measures every 5 s; each forced report shows where it is.
  ASSERT_TRUE(WaitFor(
      [&] {
        const size_t mark = mgr().LogMark();
        std::string a = Datagram(d().port(), "127.0.0.1", Pub("ov"), 5000ms);
        if (Opcode(a) != 4003 || !mgr().WaitLog("osd-info osd=2 ", 10s, mark)) return false;
        const std::string log = mgr().Log().substr(mark);
        size_t at = log.find(want1);
        return at != std::string::npos && log.find(" free=123456789 ", at) != std::string::npos &&
               log.find(want2) != std::string::npos;
      },
      30s))
      << Logs();
}

}  // namespace
