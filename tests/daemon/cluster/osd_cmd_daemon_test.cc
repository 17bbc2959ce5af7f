// The commands on the daemon's osds against the running daemon, over stream
// connections (and datagrams) from chosen loopback addresses. The stand-in
// mgr (and the daemon itself) is 127.0.0.1; 127.0.0.3 is no node at all.
// One daemon with osds 1 and 2 for the whole suite.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/osd_cmd_msgs_ex.h"
#include "common/socket_tk.h"
#include "common/storage_tk_osd.h"
#include "net/message/ack_msg.h"
#include "net/message/catalogue/osd_cmd_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/sock/standard_socket.h"
#include "nodes/node_list_msgs.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_suite.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

DaemonOptions OneNode() {
  DaemonOptions o;
  o.node_name = "oss-cmd";
  o.nr_osds = 2;
  o.node_id = 51;
  o.osd_ids = {1, 2};
  // Short sync passes: a forced map download comes within a second.
  o.args = {"timeout_loop_sleep=1"};
  return o;
}

class OsdCmdDaemon : public DaemonSuite {
 protected:
  static void SetUpTestSuite() {
    MakeCluster({OneNode()});
    // osd 2 is the master of a mirror group whose slave is elsewhere.
    StartOne(
        {"osd_states=1:0:0,2:0:0", "mirror_groups=7:2:99", "extra_oss=61:" + std::to_string(FreePort()) + ":99"});
  }

  // One stat of `osd` from `from`; the raw answer's length in `wire_len`.
  struct StatAnswer {
    uint32_t result = 0xffffffffu;
    int64_t size_total = 0, size_free = 0, inodes_total = 0, inodes_free = 0;
  };
  static StatAnswer Stat(uint16_t osd, bool raw, const char* from = "127.0.0.1", size_t* wire_len = nullptr) {
    auto s = ConnectClient(daemon().port(), from);
    StatOsdPathMsg req(osd);
    if (raw) req.header.featureFlags = 0x1;
    SendMessage(*s, req);
    const std::string wire = RecvMessage(*s);
    if (wire_len != nullptr) *wire_len = wire.size();
    StatOsdPathRespMsg r;
    StatAnswer a;
    if (!DecodeAnswer(wire, &r)) {
      ADD_FAILURE() << "undecodable answer of " << wire.size() << " bytes";
      return a;
    }
    a.result = r.result;
    a.size_total = r.size_total;
    a.size_free = r.size_free;
    a.inodes_total = r.inodes_total;
    a.inodes_free = r.inodes_free;
    return a;
  }

  // One request on a new connection from `from`; the i32 answer of opcode
  // `answer_op`, or -100 when none came (a ping sent after it is answered
  // first, so a missing answer costs no time-out).
  static int32_t Command(const NetMessage& req, uint16_t answer_op, const char* from = "127.0.0.1") {
    auto s = ConnectClient(daemon().port(), from);
    SendMessage(*s, req);
    SendMessage(*s, MirrorPingMsg());
    const std::string wire = RecvMessage(*s);
    NetMessageHeader h;
    if (!NetMessageHeader::Parse(wire.data(), wire.size(), &h) || h.opcode != answer_op) return -100;
    EXPECT_EQ(wire.size(), NetMessageHeader::kLength + 4);
    int32_t v = 0;
    std::memcpy(&v, wire.data() + NetMessageHeader::kLength, 4);
    return v;
  }
  static std::unique_ptr<DownOsdMsg> Down(uint16_t osd) {
    auto m = std::make_unique<DownOsdMsg>();
    m->header.featureFlags = 0x1;
    m->osd_id = osd;
    return m;
  }

  // zarn-chunk's write, read back and compare of one chunk on `osd`. A new
  // osd serves once the mgr's states list it up and clean: a refusal for
  // that is tried again after the next state exchange.
  static bool ChunkCheck(uint16_t osd, const std::string& chunk) {
    const std::string out = cluster_->dir() / "chunk.txt";
    for (int attempt = 0; attempt < 5; ++attempt) {
      const size_t mgr_mark = cluster_->mgr().LogMark();
      const size_t mark = daemon().LogMark();
      Child tool(ZARN_CHUNK_BIN,
                 {"--port", std::to_string(daemon().port()), "--osd", std::to_string(osd), "check", chunk,
                  "--gen", "65536"},
                 {}, out);
      if (tool.Wait(60s) == 0) return true;
      if (!daemon().LogHasAfter(mark, "Refuse req as state not up clean osd_id=" + std::to_string(osd))) break;
      if (!cluster_->mgr().WaitLog("answered opcode=1053", 10s, mgr_mark)) break;
    }
    ADD_FAILURE() << ReadFileText(out) << daemon().Tail(30);
    return false;
  }
};

struct Figures {
  int64_t total = 0, free_bytes = 0, inodes_total = 0, inodes_free = 0;
};

Figures OwnStat(const std::string& dir) {
  Figures f;
  EXPECT_TRUE(StorageTk::StatOsdPath(dir, &f.total, &f.free_bytes, &f.inodes_total, &f.inodes_free));
  return f;
}

// Other processes write to and free space on the same file system
// meanwhile, so the daemon's free figure lies near the test's own
// measurements before and after, not always between them: a slack far below
// the 5 % the scaling takes still tells scaled from raw.
TEST_F(OsdCmdDaemon, StatScalesByTheFullRatioUnlessRawIsAsked) {
  const std::string dir = daemon().osd(1);
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "scaled");
    const Figures before = OwnStat(dir);
    size_t len = 0;
    const StatAnswer r = Stat(1, raw, "127.0.0.1", &len);
    const Figures after = OwnStat(dir);
    EXPECT_EQ(len, 76u);
    EXPECT_EQ(r.result, 0u);
    int64_t total_lo = before.total, free_lo = std::min(before.free_bytes, after.free_bytes);
    int64_t total_hi = before.total, free_hi = std::max(before.free_bytes, after.free_bytes);
    if (!raw) {
      ScaleSpaceFigures(0.95, &total_lo, &free_lo);
      ScaleSpaceFigures(0.95, &total_hi, &free_hi);
    }
    constexpr int64_t kSlack = 64ll << 20;
    free_lo -= kSlack;
    free_hi += kSlack;
    EXPECT_EQ(r.size_total, total_lo);
    EXPECT_GE(r.size_free, free_lo);
    EXPECT_LE(r.size_free, free_hi);
    EXPECT_EQ(r.inodes_total, before.inodes_total);
    EXPECT_GT(r.inodes_free, 0);
  }
}

TEST_F(OsdCmdDaemon, StatAnswersOverridesAsWrittenAndUnknownOsdsWithZeros) {
  const std::string dir = daemon().osd(2);
  WriteFile(dir + "/free_space.override", "12345\n");
  WriteFile(dir + "/free_inodes.override", "77\n");
  StatAnswer r = Stat(2, false);
  std::filesystem::remove(dir + "/free_space.override");
  std::filesystem::remove(dir + "/free_inodes.override");
  EXPECT_EQ(r.result, 0u) << daemon().Tail(30);
  EXPECT_EQ(r.size_free, 12345);
  EXPECT_EQ(r.inodes_free, 77);
  EXPECT_GT(r.size_total, 0);

  // Open to any peer: the figures are read-only.
  for (const char* from : {"127.0.0.1", "127.0.0.3"}) {
    SCOPED_TRACE(from);
    r = Stat(42, false, from);
    EXPECT_EQ(r.result, 15u);
    EXPECT_EQ(r.size_total, 0);
    EXPECT_EQ(r.size_free, 0);
    EXPECT_EQ(r.inodes_total, 0);
    EXPECT_EQ(r.inodes_free, 0);
  }
  EXPECT_TRUE(daemon().LogHasAfter(0, "Unknown osd ID. osd_id=42"));
  EXPECT_EQ(Stat(1, false, "127.0.0.3").result, 0u);
}

// Whether another process could take the directory's lock now.
bool LockFree(const std::string& dir) {
  const int fd = ::open((dir + "/lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) return false;
  const bool free_now = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free_now;
}

TEST_F(OsdCmdDaemon, MgrCommandsFromAStrangerChangeNothingAndGetNoAnswer) {
  const size_t mark = daemon().LogMark();
  AddOsdMsg add(daemon().osd(1));
  UnmapOsdMsg unmap(1);
  struct Row {
    const char* what;
    const NetMessage* req;
    uint16_t answer;
  } rows[] = {
      {"AddOsdMsg", &add, AddOsdRespMsg::kOpcode},       {"RmOsdMsg", new RmOsdMsg(1), RmOsdRespMsg::kOpcode},
      {"DownOsdMsg", nullptr, DownOsdRespMsg::kOpcode},  {"UpOsdMsg", new UpOsdMsg(1), UpOsdRespMsg::kOpcode},
      {"UnmapOsdMsg", &unmap, UnmapOsdRespMsg::kOpcode},
  };
  const std::unique_ptr<DownOsdMsg> down = Down(1);
  rows[2].req = down.get();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The ping's answer comes first: the command got none.
    auto s = ConnectClient(daemon().port(), "127.0.0.3");
    SendMessage(*s, *r.req);
    SendMessage(*s, MirrorPingMsg());
    const std::string wire = RecvMessage(*s);
    NetMessageHeader h;
    ASSERT_TRUE(NetMessageHeader::Parse(wire.data(), wire.size(), &h));
    EXPECT_NE(h.opcode, r.answer);
    EXPECT_TRUE(
        daemon().WaitLog(std::string("Refused ") + r.what + " from a peer that is no mgr. from=", 5s, mark));
  }
  delete rows[1].req;
  delete rows[3].req;
  // Nothing changed: osd 1 is neither marked down nor unmapped.
  EXPECT_EQ(Stat(1, false).result, 0u);
  EXPECT_EQ(Command(*Down(1), DownOsdRespMsg::kOpcode), 0) << daemon().Tail(30);
  EXPECT_EQ(Command(UpOsdMsg(1), UpOsdRespMsg::kOpcode), 0) << daemon().Tail(30);
}

// The down mark alone: nothing is closed, a remove is refused while it
// stands, an up takes it away again (after the mgr confirmed the id).
TEST_F(OsdCmdDaemon, DownMarksTheOsdAndUpTakesTheMarkAway) {
  EXPECT_EQ(Command(*Down(1), DownOsdRespMsg::kOpcode), 0);
  EXPECT_EQ(Command(*Down(1), DownOsdRespMsg::kOpcode), 7);
  EXPECT_TRUE(daemon().LogHasAfter(0, "The osd is already added to down osd map. osd_id=1"));
  EXPECT_FALSE(LockFree(daemon().osd(1)));
  EXPECT_EQ(Stat(1, false).result, 0u);
  const size_t mgr_mark = cluster_->mgr().LogMark();
  EXPECT_EQ(Command(RmOsdMsg(1), RmOsdRespMsg::kOpcode), 1);
  EXPECT_TRUE(daemon().LogHasAfter(0, "Can't remove osd in down osd map. osd_id=1"));
  EXPECT_EQ(Command(UpOsdMsg(1), UpOsdRespMsg::kOpcode), 0) << daemon().Tail(30);
  EXPECT_EQ(Command(UpOsdMsg(1), UpOsdRespMsg::kOpcode), 1);
  EXPECT_TRUE(daemon().LogHasAfter(0, "Failed to find osd in down osd map. osd_id=1"));
  // An osd this node does not hold: marked all the same; an up finds no path.
  EXPECT_EQ(Command(*Down(42), DownOsdRespMsg::kOpcode), 0);
  EXPECT_EQ(Command(UpOsdMsg(42), UpOsdRespMsg::kOpcode), 1);
  EXPECT_TRUE(daemon().LogHasAfter(0, "Failed to find osd path. up_osd_id=42"));
  EXPECT_EQ(cluster_->mgr().CountLog("UnregisterOldOsd", mgr_mark), 0u);
}

TEST_F(OsdCmdDaemon, RemoveOfAGroupMemberIsRefusedWithoutAskingTheMgr) {
  const size_t mgr_mark = cluster_->mgr().LogMark();
  EXPECT_EQ(Command(RmOsdMsg(2), RmOsdRespMsg::kOpcode), 1);
  EXPECT_TRUE(daemon().LogHasAfter(0, "Can't remove osd in group. osd_id=2"));
  EXPECT_EQ(cluster_->mgr().CountLog("UnregisterOldOsd", mgr_mark), 0u);
  EXPECT_EQ(Stat(2, false).result, 0u);
}

// The answer of one unmap datagram from 127.0.0.1: its opcode and payload.
std::string UnmapOverUdp(uint16_t port, uint16_t osd, const std::string& ack) {
  UnmapOsdMsg m(osd);
  m.SetAckId(ack);
  std::vector<char> buf(m.MeasureMessage());
  Encoder enc = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  EXPECT_FALSE(enc.Failed());
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  EXPECT_EQ(::sendto(fd, buf.data(), enc.length(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(enc.length()));
  char in[512];
  const ssize_t n = ::recv(fd, in, sizeof(in), 0);
  ::close(fd);
  return n > 0 ? std::string(in, static_cast<size_t>(n)) : std::string();
}

TEST_F(OsdCmdDaemon, UnmapIsAcknowledgedInTheFormTheRequestAsks) {
  const std::string before = ReadFileText(daemon().osd(1) + "/osdid");
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    for (const std::string ack : {"unmap-7", ""}) {
      SCOPED_TRACE(ack);
      std::string wire;
      if (udp) {
        wire = UnmapOverUdp(daemon().port(), 42, ack);
      } else {
        auto s = ConnectClient(daemon().port(), "127.0.0.1");
        UnmapOsdMsg m(42);
        m.SetAckId(ack);
        SendMessage(*s, m);
        wire = RecvMessage(*s);
      }
      NetMessageHeader h;
      ASSERT_TRUE(NetMessageHeader::Parse(wire.data(), wire.size(), &h)) << wire.size();
      if (ack.empty()) {
        EXPECT_EQ(h.opcode, UnmapOsdRespMsg::kOpcode);
        UnmapOsdRespMsg r(-1);
        ASSERT_TRUE(DecodeAnswer(wire, &r));
        EXPECT_EQ(r.value, 0);
      } else {
        EXPECT_EQ(h.opcode, AckMsg::kOpcode);
        EXPECT_NE(wire.find(ack), std::string::npos);
      }
    }
  }
  EXPECT_EQ(ReadFileText(daemon().osd(1) + "/osdid"), before);
}

// A fresh directory with a "format" file and nothing else.
std::string FormattedDir(const std::string& dir) {
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(StorageTk::CreateOsdFormatFile(dir, 3, nullptr));
  return dir;
}

TEST_F(OsdCmdDaemon, RefusedAddsAnswerOneAndLeaveTheDirectoryAlone) {
  const std::string bare = cluster_->dir() / "bare";
  std::filesystem::create_directories(bare);
  struct Row {
    std::string path;
    std::string log;
  } rows[] = {
      {"", "Failed to add osd path. The path is NULL"},
      {"//", "Failed to add osd path. The path is NULL"},
      {"relative/osd", "Failed to add osd path. Oss osd directory must be absolute. path=relative/osd"},
      {bare + "/", "Found uninitialized oss osd directory. Initialization has been disabled. path=" + bare},
      {daemon().osd(1) + std::string("\0x", 2), "Failed to add osd path. The path holds a NUL byte. path="},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    const size_t mark = daemon().LogMark();
    EXPECT_EQ(Command(AddOsdMsg(r.path), AddOsdRespMsg::kOpcode), 1);
    EXPECT_TRUE(daemon().LogHasAfter(mark, r.log)) << daemon().Tail(10);
    EXPECT_TRUE(daemon().LogHasAfter(mark, "Add osd msg exec. result=fail"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(bare));

  // The directory of osd 1 names an osd the map holds already.
  const std::string copy = FormattedDir(cluster_->dir() / "copy1");
  WriteFile(copy + "/osdid", "1\n");
  WriteFile(copy + "/osdname", ReadFileText(daemon().osd(1) + "/osdname"));
  EXPECT_EQ(Command(AddOsdMsg(copy), AddOsdRespMsg::kOpcode), 1);
  EXPECT_TRUE(daemon().LogHasAfter(0, "The osd is already exists when add osd. cfg_osd_id=1"));

  // The mgr refuses the announcement: the osd is closed and unlocked again;
  // the files written before stay.
  const std::string refused = FormattedDir(cluster_->dir() / "refused");
  ASSERT_TRUE(cluster_->Control("register_new_osd_script=5"));
  ASSERT_TRUE(cluster_->mgr().WaitLog("control changed register_new_osd_script=5", 5s));
  EXPECT_EQ(Command(AddOsdMsg(refused), AddOsdRespMsg::kOpcode), 1);
  EXPECT_TRUE(daemon().LogHasAfter(0, "Mgr rejected to register new osd. path=" + refused));
  EXPECT_TRUE(daemon().LogHasAfter(0, "Failed to register new osd dir. path=" + refused));
  EXPECT_TRUE(LockFree(refused));
  const std::string id = ReadFileText(refused + "/osdid");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Stat(static_cast<uint16_t>(std::stoul(id)), false).result, 15u);
}

// A formatted directory without an id becomes an osd of the running daemon,
// is marked down and up again, and is removed.
TEST_F(OsdCmdDaemon, HotPluggedOsdJoinsGoesDownComesUpAndIsRemoved) {
  const std::string dir = FormattedDir(cluster_->dir() / "plugged");
  WriteFile(dir + "/poolid", "1\n");
  const size_t mgr_mark = cluster_->mgr().LogMark();
  ASSERT_EQ(Command(AddOsdMsg(dir + "//"), AddOsdRespMsg::kOpcode), 0) << daemon().Tail(30);
  const uint16_t osd = static_cast<uint16_t>(std::stoul(ReadFileText(dir + "/osdid")));
  EXPECT_NE(osd, 0);
  EXPECT_TRUE(cluster_->mgr().WaitLog("RegisterNewOsd from=", 1s, mgr_mark));
  EXPECT_EQ(cluster_->mgr().CountLog("node_id=51 osd_id=" + std::to_string(osd), mgr_mark), 1u);
  for (const char* sub : {"chunks", "replica", "compress", "uncompress", "share", "eclastping"})
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/" + sub)) << sub;
  EXPECT_EQ(std::stoul(ReadFileText(dir + "/nodeid")), 51u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/poolid"));
  EXPECT_FALSE(LockFree(dir));
  EXPECT_EQ(Stat(osd, false).result, 0u);
  // The mgr lists the new osd up and clean; its map holds it since the
  // announcement. A control change pushes the refresh that brings the next
  // map download.
  const std::string entry = "," + std::to_string(osd) + ":51";
  const size_t map_mark = cluster_->mgr().LogMark();
  ASSERT_TRUE(cluster_->Control("osd_state=" + std::to_string(osd) + ":0:0"));
  ASSERT_TRUE(WaitFor([&] { return cluster_->mgr().CountLog(entry, map_mark) > 0; }, 15s))
      << cluster_->mgr().Log();
  // A chunk written to the new osd reads back.
  EXPECT_TRUE(ChunkCheck(osd, "A1-2-1"));

  EXPECT_EQ(Command(*Down(osd), DownOsdRespMsg::kOpcode), 0);
  EXPECT_EQ(Command(RmOsdMsg(osd), RmOsdRespMsg::kOpcode), 1);
  // Once the mgr reports the osd down, the daemon closes its handles and
  // another process may take the directory's lock.
  ASSERT_TRUE(cluster_->Control("osd_state=" + std::to_string(osd) + ":2:0"));
  bool released = false;
  for (int attempt = 0; attempt < 5 && !released; ++attempt) {
    const size_t mark = cluster_->mgr().LogMark();
    ASSERT_TRUE(cluster_->mgr().WaitLog("answered opcode=1053", 10s, mark));
    released = LockFree(dir);
  }
  EXPECT_TRUE(released) << daemon().Tail(30);
  // The up locks it again; writes land once the mgr has it up again.
  ASSERT_TRUE(cluster_->Control("osd_state=" + std::to_string(osd) + ":0:0"));
  EXPECT_EQ(Command(UpOsdMsg(osd), UpOsdRespMsg::kOpcode), 0) << daemon().Tail(30);
  EXPECT_FALSE(LockFree(dir));
  EXPECT_TRUE(ChunkCheck(osd, "A1-2-2"));

  const size_t rm_mark = cluster_->mgr().LogMark();
  EXPECT_EQ(Command(RmOsdMsg(osd), RmOsdRespMsg::kOpcode), 0) << daemon().Tail(30);
  EXPECT_EQ(cluster_->mgr().CountLog("UnregisterOldOsd from=", rm_mark), 1u);
  EXPECT_TRUE(LockFree(dir));
  EXPECT_EQ(Stat(osd, false).result, 15u);
}

// Standby roles: an unmounted standby master and a standby osd answer made-up
// zeros (the master with a warning), an override still applies.
TEST_F(OsdCmdDaemon, StatOfStandbyOsdsAnswersMadeUpFigures) {
  WriteFile(daemon().osd(2) + "/free_space.override", "4242\n");
  const size_t daemon_mark = daemon().LogMark();
  // The notice brings a download of the groups; one that was running when
  // the change came may still answer the old groups first.
  ASSERT_TRUE(cluster_->Control("standby_groups=9:1:2"));
  StatAnswer master, standby;
  const bool applied = WaitFor(
      [&] {
        master = Stat(1, false);
        return master.size_total == 0;
      },
      15s);
  standby = Stat(2, false);
  std::filesystem::remove(daemon().osd(2) + "/free_space.override");
  ASSERT_TRUE(applied) << daemon().Tail(30);
  EXPECT_EQ(master.result, 0u);
  EXPECT_EQ(master.size_free, 0);
  EXPECT_EQ(master.inodes_total, 0);
  EXPECT_TRUE(
      daemon().LogHasAfter(daemon_mark, "Found umounted master. Responsing with fake osd info. osd_id=1"));
  EXPECT_EQ(standby.result, 0u);
  EXPECT_EQ(standby.size_total, 0);
  EXPECT_EQ(standby.size_free, 4242);
  EXPECT_FALSE(
      daemon().LogHasAfter(daemon_mark, "Found umounted master. Responsing with fake osd info. osd_id=2"));

  // Without the group both measure again.
  ASSERT_TRUE(cluster_->Control("standby_groups="));
  const bool back = WaitFor([&] { return Stat(1, false).size_total > 0 && Stat(2, false).size_total > 0; }, 15s);
  EXPECT_TRUE(back);
}

// The tool sends the typed payloads: a stat over TCP, an unmap datagram with
// an ack id from a chosen source address, and a down from a stranger.
TEST_F(OsdCmdDaemon, ZarnClientSendsTheTypedCommands) {
  const std::string port = std::to_string(daemon().port());
  struct Row {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::string want;
  } rows[] = {
      {"stat", {"--port", port, "--osd", "42", "2031"}, 0, "op=2032 (StatOsdPathResp) len=76"},
      {"stat raw", {"--port", port, "--osd", "1", "--raw", "2031"}, 0, "op=2032 (StatOsdPathResp) len=76"},
      {"unmap over udp",
       {"--port", port, "--bind", "127.0.0.1", "--udp", "--osd", "42", "--ack", "t-9", "1027"},
       0,
       "op=4003"},
      {"down from a stranger",
       {"--port", port, "--bind", "127.0.0.3", "--osd", "1", "--timeout-ms", "300", "1135"},
       1,
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string out = cluster_->dir() / "tool.txt";
    Child tool(ZARN_CLIENT_BIN, r.args, {}, out);
    EXPECT_EQ(tool.Wait(30s), r.exit_code) << ReadFileText(out);
    EXPECT_NE(ReadFileText(out).find(r.want), std::string::npos) << ReadFileText(out);
  }
  // The stranger's down changed nothing: the mgr's own is the first.
  EXPECT_EQ(Command(*Down(1), DownOsdRespMsg::kOpcode), 0);
  EXPECT_EQ(Command(UpOsdMsg(1), UpOsdRespMsg::kOpcode), 0);
}

// A node that brings no id file: the mgr grants it one during the start-up,
// after the osd commands are already served.
class OsdCmdGrantedNodeDaemon : public OsdCmdDaemon {
 protected:
  static void SetUpTestSuite() {
    DaemonOptions o = OneNode();
    o.node_id = 0;
    MakeCluster({o});
    StartOne({"osd_states=1:0:0,2:0:0", "grant_node_id=37"});
  }
};

TEST_F(OsdCmdGrantedNodeDaemon, HotPluggedOsdCarriesTheIdTheMgrGranted) {
  const std::string dir = FormattedDir(cluster_->dir() / "plugged");
  WriteFile(dir + "/poolid", "1\n");
  const size_t mgr_mark = cluster_->mgr().LogMark();
  ASSERT_EQ(Command(AddOsdMsg(dir + "//"), AddOsdRespMsg::kOpcode), 0) << daemon().Tail(30);
  const uint16_t osd = static_cast<uint16_t>(std::stoul(ReadFileText(dir + "/osdid")));
  EXPECT_TRUE(cluster_->mgr().WaitLog("RegisterNewOsd from=", 1s, mgr_mark));
  EXPECT_EQ(cluster_->mgr().CountLog("node_id=37 osd_id=" + std::to_string(osd), mgr_mark), 1u);
  EXPECT_EQ(std::stoul(ReadFileText(dir + "/nodeid")), 37u);
}

}  // namespace
