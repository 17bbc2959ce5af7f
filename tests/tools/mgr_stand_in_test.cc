// The mgr stand-in on its own: control lines and the scenario file read again
// change its tables or are refused whole, and scripted answers to the state
// publication come in order and feed the state table the next download sees.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/sync/osd_state_publication.h"
#include "common/config/abstract_config.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/message/net_message_header.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "nodes/node_list_msgs.h"
#include "support/process/daemon_instance.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

// One stream connection to the stand-in's TCP port.
class MgrConn {
 public:
  explicit MgrConn(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~MgrConn() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void Send(const NetMessage& m) {
    std::vector<char> buf(m.MeasureMessage());
    Encoder enc = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
    ASSERT_FALSE(enc.Failed());
    ASSERT_EQ(send(fd_, buf.data(), enc.length(), MSG_NOSIGNAL), static_cast<ssize_t>(enc.length()));
  }

  // The next whole message: its header and payload; empty on time-out.
  std::optional<std::pair<NetMessageHeader, std::string>> Recv(std::chrono::milliseconds timeout) {
    std::string head;
    if (!RecvN(NetMessageHeader::kLength, timeout, &head)) return std::nullopt;
    NetMessageHeader h;
    if (!NetMessageHeader::Parse(head.data(), head.size(), &h) || h.msgLength < NetMessageHeader::kLength)
      return std::nullopt;
    std::string payload;
    if (!RecvN(h.msgLength - NetMessageHeader::kLength, timeout, &payload)) return std::nullopt;
    return std::make_pair(h, payload);
  }

 private:
  bool RecvN(size_t n, std::chrono::milliseconds timeout, std::string* out) {
    out->clear();
    while (out->size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
      char buf[4096];
      ssize_t r = recv(fd_, buf, std::min(sizeof(buf), n - out->size()), 0);
      if (r <= 0) return false;
      out->append(buf, static_cast<size_t>(r));
    }
    return true;
  }

  int fd_ = -1;
};

// The tcp port the stand-in announced in its "listening" line.
uint16_t TcpPortOf(const StandInProcess& mgr) {
  std::string log = mgr.Log();
  size_t at = log.find(" tcp=");
  return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(log.substr(at + 5)));
}

// The state table as a 1049 answers it: "osd:reach:consistency,...".
std::string StatesVia1049(MgrConn& c) {
  GetOsdStatesMsg req;
  req.value = 2;
  c.Send(req);
  auto a = c.Recv(5s);
  if (!a) return "no answer";
  GetOsdStatesRespMsg r;
  r.header = a->first;
  if (a->first.opcode != GetOsdStatesRespMsg::kOpcode || !r.DecodePayload(a->second.data(), a->second.size()))
    return "bad answer";
  std::string out;
  auto reach = r.reachStates.get().begin();
  auto cons = r.consistencyStates.get().begin();
  for (uint16_t osd : r.osdIds.get()) {
    out += (out.empty() ? "" : ",") + std::to_string(osd) + ":" + std::to_string(*reach++) + ":" +
           std::to_string(*cons++);
  }
  return out;
}

class MgrStandInTest : public ::testing::Test {
 protected:
  TestDir dir_;
  StandInProcess mgr_{ZARN_MGR_STAND_IN_BIN, dir_.path()};
};

// Each line either changes the scenario ("control changed") or is refused
// whole; the state table a 1049 then answers holds only the changes.
TEST_F(MgrStandInTest, ControlLinesChangeOrAreRefusedWhole) {
  ASSERT_TRUE(mgr_.Start({"osd_states=1:0:0,2:0:0", "mirror_groups=1:1:2"})) << mgr_.Log();
  struct Row {
    const char* line;
    bool changed;
  };
  const Row rows[] = {
      {"osd_state=2:0:1", true},
      {"osd_state=7:2:0", true},
      {"osd_states=1:0", false},
      {"osd_state=1:300:0", false},
      {"osd_state=1:0:0,2:0:0", false},
      {"mirror_groups=1:x:2", false},
      {"mirror_groups=1:1:2,2:3:4", true},
      {"standby_groups=5:1:2", true},
      {"ec_groups=3:4:2:10:10/11/12/13/14/15", true},
      {"ec_groups=3:4:2:10", false},
      {"ec_groups=3:4:2:10:10/x", false},
      {"extra_oss=40:0:9", false},
      {"extra_oss=40:7100:9", true},
      {"publish_script=0,24,none,-5", true},
      {"publish_script=0,maybe", false},
      {"publish_script=drop,0", true},
      {"needs_resync_result=none", false},
      {"publish_result=drop", false},
      {"refuse_opcodes=1079,1057", true},
      {"refuse_opcodes=1079;1057", false},
      {"no key value", false},
      {"=5", false},
      {"Bad-Key=1", false},
      {"node_id=9", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    size_t mark = mgr_.LogMark();
    ASSERT_TRUE(mgr_.Control(r.line));
    ASSERT_TRUE(WaitFor(
        [&] { return mgr_.CountLog("control changed", mark) + mgr_.CountLog("control line refused", mark) > 0; },
        5s))
        << mgr_.Log();
    EXPECT_EQ(mgr_.CountLog("control changed", mark), r.changed ? 1u : 0u) << mgr_.Log();
  }
  MgrConn c(TcpPortOf(mgr_));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(StatesVia1049(c), "1:0:0,2:0:1,7:2:0");
}

// The scenario file read again on SIGHUP: changed keys are applied one by
// one; a file with a bad line changes nothing.
TEST_F(MgrStandInTest, HangUpReadsTheScenarioFileAgain) {
  std::string file = dir_ / "scenario";
  WriteWholeFile(file, "osd_states=1:0:0\nmirror_groups=1:1:2\n");
  ASSERT_TRUE(mgr_.Start({"--scenario", file})) << mgr_.Log();

  size_t mark = mgr_.LogMark();
  WriteWholeFile(file, "osd_states=1:0:1\nmirror_groups=1:1:2\nstandby_groups=2:1:3\n");
  mgr_.child()->Signal(SIGHUP);
  ASSERT_TRUE(mgr_.WaitLog("reload changed standby_groups=2:1:3", 5s, mark)) << mgr_.Log();
  EXPECT_EQ(mgr_.CountLog("reload changed", mark), 2u) << mgr_.Log();

  mark = mgr_.LogMark();
  WriteWholeFile(file, "osd_states=1:2:2\nnot a line\n");
  mgr_.child()->Signal(SIGHUP);
  ASSERT_TRUE(mgr_.WaitLog("reload refused", 5s, mark)) << mgr_.Log();
  MgrConn c(TcpPortOf(mgr_));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(StatesVia1049(c), "1:0:1");
  EXPECT_EQ(mgr_.CountLog("reload changed", mark), 0u);
}

// Publications answered as the script says, in order, then by
// publish_result; only an accepted one reaches the state table.
TEST_F(MgrStandInTest, ScriptedPublicationAnswersInOrder) {
  ASSERT_TRUE(mgr_.Start({"osd_states=1:0:0,2:0:0", "publish_script=0,24,none,7", "publish_result=1"}))
      << mgr_.Log();
  MgrConn c(TcpPortOf(mgr_));
  ASSERT_TRUE(c.ok());
  auto publish = [&](uint16_t osd, uint8_t to) {
    std::list<uint16_t> ids{osd};
    std::list<uint8_t> old_states{0}, new_states{to};
    ChangeOsdConsistencyStatesMsg m(&ids, &old_states, &new_states);
    c.Send(m);
  };
  auto result = [&]() -> std::optional<int32_t> {
    auto a = c.Recv(5s);
    if (!a || a->first.opcode != ChangeOsdConsistencyStatesRespMsg::kOpcode) return std::nullopt;
    ChangeOsdConsistencyStatesRespMsg r;
    r.header = a->first;
    if (!r.DecodePayload(a->second.data(), a->second.size())) return std::nullopt;
    return r.value;
  };
  publish(1, 1);
  EXPECT_EQ(result(), 0);
  publish(2, 1);
  EXPECT_EQ(result(), 24);
  // No answer to the third: the next answer on the connection is the fourth's.
  publish(2, 2);
  publish(2, 3);
  EXPECT_EQ(result(), 7);
  publish(2, 4);
  EXPECT_EQ(result(), 1);
  EXPECT_EQ(StatesVia1049(c), "1:0:1,2:0:0");
  EXPECT_NE(mgr_.Log().find("publication from=127.0.0.1"), std::string::npos);
  EXPECT_NE(mgr_.Log().find("osds=1:0->1 features=0x0 result=0"), std::string::npos) << mgr_.Log();
  EXPECT_NE(mgr_.Log().find("osds=2:0->2 features=0x0 result=none"), std::string::npos) << mgr_.Log();
}

// A dropped call gets no answer and loses its connection at once, the way
// a mgr that goes away mid-call does; a new connection is served again.
TEST_F(MgrStandInTest, DroppedCallClosesItsConnection) {
  ASSERT_TRUE(mgr_.Start({"osd_states=1:0:0", "publish_script=drop,0"})) << mgr_.Log();
  std::list<uint16_t> ids{1};
  std::list<uint8_t> old_states{0}, new_states{1};
  ChangeOsdConsistencyStatesMsg m(&ids, &old_states, &new_states);
  MgrConn dropped(TcpPortOf(mgr_));
  ASSERT_TRUE(dropped.ok());
  dropped.Send(m);
  const auto t0 = std::chrono::steady_clock::now();
  // A connection left open would hold the receive its whole 60 s.
  EXPECT_FALSE(dropped.Recv(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "the connection stayed open";
  EXPECT_TRUE(mgr_.WaitLog("dropped opcode=1057", 5s)) << mgr_.Log();
  MgrConn next(TcpPortOf(mgr_));
  ASSERT_TRUE(next.ok());
  next.Send(m);
  auto a = next.Recv(5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first.opcode, ChangeOsdConsistencyStatesRespMsg::kOpcode);
}

// The same for the needs-resync announcement, whose log line records the
// flag bytes and the master osd; a request with lists of different lengths
// answers 1 and sets nothing.
TEST_F(MgrStandInTest, ScriptedNeedsResyncAnswersInOrder) {
  ASSERT_TRUE(mgr_.Start({"osd_states=1:0:0,2:0:0", "needs_resync_script=24,0,none,5"})) << mgr_.Log();
  MgrConn c(TcpPortOf(mgr_));
  ASSERT_TRUE(c.ok());
  std::list<uint16_t> ids;
  std::list<uint8_t> states;
  auto announce = [&](std::list<uint16_t> osds, std::list<uint8_t> to, bool force, uint16_t master) {
    ids = std::move(osds);
    states = std::move(to);
    SetOsdConsistencyStatesMsg m(&ids, &states);
    m.isForce = force;
    if (master != 0) m.SetMasterOsd(master);
    c.Send(m);
  };
  auto result = [&]() -> std::optional<int32_t> {
    auto a = c.Recv(5s);
    if (!a || a->first.opcode != SetOsdConsistencyStatesRespMsg::kOpcode) return std::nullopt;
    SetOsdConsistencyStatesRespMsg r;
    r.header = a->first;
    if (!r.DecodePayload(a->second.data(), a->second.size())) return std::nullopt;
    return r.value;
  };
  announce({1}, {1}, false, 0);
  EXPECT_EQ(result(), 24);
  announce({2, 1}, {1, 2}, true, 7);
  EXPECT_EQ(result(), 0);
  announce({1}, {0}, false, 0);  // no answer
  announce({2}, {0}, false, 0);
  EXPECT_EQ(result(), 5);
  announce({1, 2}, {3}, false, 0);
  EXPECT_EQ(result(), 1);
  EXPECT_EQ(StatesVia1049(c), "1:0:2,2:0:1");
  std::string log = mgr_.Log();
  EXPECT_NE(log.find("osds=1:1 features=0x0 publish=0 force=0 master=0 result=24"), std::string::npos) << log;
  EXPECT_NE(log.find("osds=2:1,1:2 features=0x2 publish=0 force=1 master=7 result=0"), std::string::npos) << log;
  EXPECT_NE(log.find("osds=1:0 features=0x0 publish=0 force=0 master=0 result=none"), std::string::npos) << log;
  EXPECT_NE(log.find("needs-resync undecodable"), std::string::npos) << log;
}

// The keys of the several-daemon form are checked whole at start too: a bad
// value ends the stand-in with the usage exit code before it listens.
TEST_F(MgrStandInTest, BadNewKeyAtStartIsRefused) {
  int n = 0;
  for (const char* bad : {"needs_resync_script=0,abc", "ec_groups=1:2", "extra_oss=40:7100",
                          "standby_groups=1:x:2", "refuse_opcodes=1079;1057", "publish_script=none,,0"}) {
    SCOPED_TRACE(bad);
    std::string out = dir_ / ("bad" + std::to_string(n++) + ".out");
    Child c(ZARN_MGR_STAND_IN_BIN, {"--udp-port", "0", "--log", dir_ / "bad.log", bad}, {}, out);
    EXPECT_EQ(c.Wait(10s), 2);
    EXPECT_NE(ReadFileText(out).find("bad scenario setting"), std::string::npos);
  }
}

// A refused opcode gets a failure at once, and the connection goes on.
TEST_F(MgrStandInTest, RefusedOpcodeAnswersAFailure) {
  ASSERT_TRUE(mgr_.Start({"refuse_opcodes=1079", "standby_groups=1:1:2"})) << mgr_.Log();
  MgrConn c(TcpPortOf(mgr_));
  ASSERT_TRUE(c.ok());
  c.Send(GetStandbyGroupsMsg());
  auto a = c.Recv(5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first.opcode, OpCodes::kSpecialResp);
  ASSERT_TRUE(mgr_.Control("refuse_opcodes="));
  ASSERT_TRUE(mgr_.WaitLog("control changed refuse_opcodes=", 5s));
  c.Send(GetStandbyGroupsMsg());
  a = c.Recv(5s);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->first.opcode, GetStandbyGroupsRespMsg::kOpcode);
  GetStandbyGroupsRespMsg r;
  r.header = a->first;
  ASSERT_TRUE(r.DecodePayload(a->second.data(), a->second.size()));
  EXPECT_EQ(r.groupIds.get(), (std::list<uint16_t>{1}));
  EXPECT_EQ(r.slaves.get(), (std::list<uint16_t>{2}));
}

// With --auth-file, a TCP channel is served only after it authenticated
// with the value the daemon derives from the same file; a channel whose first
// request is anything else, or carries another value, is closed unanswered.
TEST_F(MgrStandInTest, AuthFileGatesTcpChannels) {
  const std::string good = dir_ / "auth", other = dir_ / "other";
  std::ofstream(good) << "the cluster's shared secret";
  std::ofstream(other) << "another cluster's secret";
  uint64_t good_value = 0, other_value = 0;
  AbstractConfig::InitConnAuthHash(good, &good_value);
  AbstractConfig::InitConnAuthHash(other, &other_value);
  ASSERT_TRUE(mgr_.Start({"--auth-file", good, "refuse_opcodes=1079"})) << mgr_.Log();
  struct Row {
    const char* name;
    std::optional<uint64_t> auth;
    const char* refusal;  // nullptr: served
  };
  for (const Row& row : {Row{"right value", good_value, nullptr},
                         Row{"no authentication", std::nullopt, "refused unauthenticated opcode=1079"},
                         Row{"other file's value", other_value, "wrong authentication from="}}) {
    SCOPED_TRACE(row.name);
    size_t mark = mgr_.LogMark();
    MgrConn c(TcpPortOf(mgr_));
    ASSERT_TRUE(c.ok());
    if (row.auth) c.Send(AuthenticateChannelMsg(static_cast<int64_t>(*row.auth)));
    c.Send(GetStandbyGroupsMsg());
    auto a = c.Recv(5s);
    if (row.refusal == nullptr) {
      ASSERT_TRUE(a);
      EXPECT_EQ(a->first.opcode, OpCodes::kSpecialResp);
    } else {
      EXPECT_FALSE(a);
      EXPECT_TRUE(mgr_.WaitLog(row.refusal, 5s, mark)) << mgr_.Log();
    }
  }
  // A file the daemon would refuse stops the stand-in at start.
  std::ofstream(dir_ / "short") << "ab";
  std::string out = dir_ / "short.out";
  Child c(ZARN_MGR_STAND_IN_BIN, {"--udp-port", "0", "--log", dir_ / "short.log", "--auth-file", dir_ / "short"},
          {}, out);
  EXPECT_EQ(c.Wait(10s), 2);
  EXPECT_NE(ReadFileText(out).find("--auth-file: Auth file is empty"), std::string::npos) << ReadFileText(out);
}

}  // namespace
