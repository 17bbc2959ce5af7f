// zarn-groups against the mgr stand-in: storage servers are scripted peers
// (one per host address, answering the osd size query), the stand-in lists
// them as oss nodes named after their servers, maps their osds, serves the
// pools and logs every set-group command with its answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/groups/group_msgs.h"
#include "common/zarn_err.h"
#include "net/message/net_message.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"
#include "support/daemon/daemon_wire.h"
#include "support/process/child_process.h"
#include "support/process/daemon_instance.h"
#include "support/process/fake_peer_process.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

// The size answer: i32 result, i64 total and free bytes, total and free inodes.
class StatAnswer : public NetMessage {
 public:
  StatAnswer(int32_t result, int64_t total)
      : NetMessage(OpCodes::kStatOsdPathResp), result_(result), total_(total) {}
  void EncodePayload(Encoder& enc) const override {
    enc % result_ % total_ % (total_ / 2) % int64_t{100} % int64_t{50};
  }
  bool DecodePayload(const char*, size_t) override { return false; }

 private:
  int32_t result_;
  int64_t total_;
};

std::string Hex(const NetMessage& m) {
  std::vector<char> buf(m.MeasureMessage());
  Encoder enc = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < enc.length(); i++) {
    auto b = static_cast<unsigned char>(buf[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct ToolRun {
  int exit_code = -1;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

class GroupsToolTest : public ::testing::Test {
 protected:
  // A storage host at 127.0.0.<host> whose osds all report `total` bytes;
  // its nodes are added with AddNode.
  uint16_t AddHost(int host, int64_t total, int32_t result = 0) {
    std::string sub = dir.path() + "/host" + std::to_string(host);
    ::mkdir(sub.c_str(), 0755);
    std::vector<std::string> args = {
        "--bind", "127.0.0." + std::to_string(host), "--answer",
        std::to_string(OpCodes::kStatOsdPath) + "=" + Hex(StatAnswer(result, total))};
    peers.push_back(std::make_unique<FakePeerProcess>(ZARN_FAKE_PEER_BIN, sub, args));
    EXPECT_TRUE(peers.back()->ready());
    return peers.back()->port();
  }
  // Node `node` of server `server` on host `host` (its peer at `port`)
  // holding `osds`.
  void AddNode(uint32_t node, int server, int host, uint16_t port, const std::vector<uint16_t>& osds) {
    for (uint16_t o : osds) extra += (extra.empty() ? "" : ",") + Row(node, port, o);
    servers += (servers.empty() ? "" : ",") + std::to_string(node) + ":" + std::to_string(server);
    hosts += (hosts.empty() ? "" : ",") + std::to_string(node) + ":" + std::to_string(host);
  }
  // One server per host, each with one node (11, 12, ...) holding `osds[i]`.
  void AddServers(const std::vector<std::vector<uint16_t>>& osds, const std::vector<int64_t>& totals = {}) {
    for (size_t i = 0; i < osds.size(); i++) {
      int host = static_cast<int>(i) + 2;
      uint16_t port = AddHost(host, totals.empty() ? 1000 : totals[i]);
      AddNode(static_cast<uint32_t>(11 + i), host, host, port, osds[i]);
    }
  }
  static std::string Row(uint32_t node, uint16_t port, uint16_t osd) {
    return std::to_string(node) + ":" + std::to_string(port) + ":" + std::to_string(osd);
  }

  bool StartMgr(std::vector<std::string> scenario) {
    mgr_tcp = FreePort();
    scenario.push_back("tcp_port=" + std::to_string(mgr_tcp));
    scenario.push_back("peer_oss_id=0");
    scenario.push_back("extra_oss=" + extra);
    scenario.push_back("oss_servers=" + servers);
    scenario.push_back("oss_hosts=" + hosts);
    mgr = std::make_unique<StandInProcess>(ZARN_MGR_STAND_IN_BIN, dir.path());
    return mgr->Start(scenario, 10s);
  }

  ToolRun Tool(const std::vector<std::string>& args) {
    static int n = 0;
    std::string base = dir.path() + "/tool" + std::to_string(++n);
    std::string cmd = std::string(ZARN_GROUPS_BIN) + " --mgr 127.0.0.1:" + std::to_string(mgr_tcp) + " --log " +
                      base + ".log --log-level 5";
    for (const std::string& a : args) cmd += " " + a;
    cmd += " >" + base + ".out 2>" + base + ".err";
    Child c("/bin/sh", {"-c", cmd}, {}, base + ".sh");
    ToolRun r;
    r.exit_code = c.Wait(60s);
    r.out = Lines(base + ".out");
    r.err = Lines(base + ".err");
    tool_log = base + ".log";
    // A run that hung or died shows its standard error with the failure.
    if (r.exit_code < 0 || r.exit_code > 4)
      for (const std::string& l : r.err) std::cerr << "zarn-groups stderr: " << l << "\n";
    return r;
  }

  // The set-group lines the stand-in logged.
  std::vector<std::string> SetLines() const {
    std::vector<std::string> out;
    std::istringstream in(mgr->Log());
    for (std::string l; std::getline(in, l);) {
      size_t at = l.find("set-group kind=");
      if (at == std::string::npos) continue;
      // Without the sender's address and port.
      std::string s = l.substr(at);
      size_t from = s.find(" from=");
      size_t result = s.find(" result=");
      out.push_back(s.substr(0, from) + s.substr(result));
    }
    return out;
  }
  bool ToolLogHas(const std::string& text) const {
    std::ifstream in(tool_log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find(text) != std::string::npos;
  }

  TestDir dir;
  std::vector<std::unique_ptr<FakePeerProcess>> peers;
  std::unique_ptr<StandInProcess> mgr;
  uint16_t mgr_tcp = 0;
  std::string extra, servers, hosts, tool_log;
};

std::string Mirror(int id, int master, int slave) {
  return "set-group kind=mirror group_id=" + std::to_string(id) +
         " node_type=2 master=" + std::to_string(master) + " second=" + std::to_string(slave) +
         " k=0 m=0 osds= allow_update=1 ack= result=0 answered_id=" + std::to_string(id);
}

TEST_F(GroupsToolTest, MirrorPairsAcrossServersAndBalancesHosts) {
  // Server A runs two nodes (osds 1 and 2), server B one (osds 3 and 4).
  uint16_t a = AddHost(2, 1000);
  uint16_t b = AddHost(3, 1000);
  AddNode(11, 1, 2, a, {1});
  AddNode(12, 2, 3, b, {3, 4});
  AddNode(13, 1, 2, a, {2});
  ASSERT_TRUE(StartMgr({"pools=1:1/2/3/4"}));
  ToolRun r = Tool({"--kind", "mirror"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, (std::vector<std::string>{"Mirror mirror group successfully set: groupID 1 -> osd IDs 1, 3",
                                             "Mirror mirror group successfully set: groupID 2 -> osd IDs 4, 2"}));
  EXPECT_TRUE(r.err.empty());
  EXPECT_EQ(SetLines(), (std::vector<std::string>{Mirror(1, 1, 3), Mirror(2, 4, 2)}));
  EXPECT_TRUE(ToolLogHas("Set mirror group successfully. new_group_id=2, new_osd_id=4, slave_osd_id=2"));
}

TEST_F(GroupsToolTest, DifferingSizesWarnAndSendNothingWithoutForce) {
  AddServers({{1, 2}, {3, 4}}, {1000, 900});
  ASSERT_TRUE(StartMgr({"pools=1:1/2/3/4"}));
  ToolRun r = Tool({"--kind", "mirror"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, (std::vector<std::string>{
                       "[WARNING] Osd size differs. Automatic mode does not take this into account. It "
                       "is recommended that all storage osds have the same size when using automatic "
                       "mode."}));
  EXPECT_TRUE(SetLines().empty());
  r = Tool({"--kind", "mirror", "--force"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(SetLines().size(), 2u) << "forced: both pairs are set";
}

TEST_F(GroupsToolTest, DryRunSendsNothing) {
  AddServers({{1}, {2}, {3}, {4}, {5}, {6}});
  ASSERT_TRUE(StartMgr({"pools=1:1/2/3/4/5/6"}));
  ToolRun r = Tool({"--kind", "ec", "--k", "4", "--m", "2", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, (std::vector<std::string>{"Dry run: group 1 -> 1; 1,2,3,4,5,6"}));
  EXPECT_TRUE(SetLines().empty());
  EXPECT_TRUE(ToolLogHas("EC group creation succeeded"));
}

TEST_F(GroupsToolTest, ECOnOneServerIsAWarning) {
  AddServers({{1, 2, 3}});
  ASSERT_TRUE(StartMgr({"pools=1:1/2/3"}));
  ToolRun r = Tool({"--kind", "ec", "--k", "2", "--m", "1"});
  EXPECT_EQ(r.exit_code, 3) << "the retries' warning stays";
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(SetLines().empty());
  EXPECT_TRUE(ToolLogHas("Clear ignore ids=11, and try again."));
  r = Tool({"--kind", "ec", "--k", "2", "--m", "1", "--force"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out,
            (std::vector<std::string>{"Erasure code group successfully set: groupID 1 -> OSD IDs 1; 1,2,3"}));
  EXPECT_EQ(SetLines(), (std::vector<std::string>{
                            "set-group kind=ec group_id=1 node_type=0 master=1 second=0 k=2 m=1 osds=1,2,3 "
                            "allow_update=0 ack= result=0 answered_id=1"}));
}

TEST_F(GroupsToolTest, ECLeftoverOverSevenServers) {
  AddServers({{1}, {2}, {3}, {4}, {5}, {6}, {7}});
  ASSERT_TRUE(StartMgr({"pools=1:1/2/3/4/5/6/7"}));
  ToolRun r = Tool({"--kind", "ec", "--k", "2", "--m", "1", "--dry-run"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out,
            (std::vector<std::string>{"[WARNING] Odd number of osds detected. 1 osds left without an ec group.",
                                      "[WARNING] Storage osd has 1 unused, because no slave osd available.",
                                      "Dry run: group 1 -> 1; 1,2,3", "Dry run: group 2 -> 4; 4,5,6"}));
}

TEST_F(GroupsToolTest, RefusedGroupStopsTheWalk) {
  AddServers({{1}, {2}, {3}, {4}, {5}, {6}});
  ASSERT_TRUE(StartMgr({"pools=1:1/2/3/4/5/6", "set_ec_group_script=7"}));
  ToolRun r = Tool({"--kind", "ec", "--k", "1", "--m", "1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err,
            (std::vector<std::string>{"Failed to add erasure code group: masterOsdID 1; groupOsdIDs 1,2; Error: "
                                      "Erasure code group with ID 1 already exists."}));
  ASSERT_EQ(SetLines().size(), 1u) << "the walk stopped at the refusal";
}

TEST_F(GroupsToolTest, FailedExchangesAndQueries) {
  // A mgr that refuses the command outright, and a host whose size query
  // answers that it does not hold the osd.
  uint16_t a = AddHost(2, 1000);
  uint16_t b = AddHost(3, 1000, 15);
  AddNode(11, 2, 2, a, {1, 2});
  AddNode(12, 3, 3, b, {3, 4});
  ASSERT_TRUE(StartMgr({"pools=1:1/2/3/4", "refuse_opcodes=1077"}));
  ToolRun r = Tool({"--kind", "standby"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, (std::vector<std::string>{"Failed to add standby group: master_osd_id 1; slave_osd_id 3; err: "
                                             "Internal error (Please check metadata server log)."}));
  r = Tool({"--kind", "mirror", "--dry-run"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err,
            (std::vector<std::string>{"An error occurred when connecting to server: oss.server3.12 Error: " +
                                      ZarnErrToStr(ZarnErr_UnknownOsd)}));
}

TEST_F(GroupsToolTest, FirstOsdOutsideEveryPool) {
  // Osd 1 is in no pool, so the first EC group has no pool to bind it.
  AddServers({{1}, {2}, {3}});
  ASSERT_TRUE(StartMgr({"pools=1:2/3"}));
  ToolRun r = Tool({"--kind", "ec", "--k", "2", "--m", "1"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(
      r.err,
      (std::vector<std::string>{"Could not add ec group: Requested master osd is not a member of a pool."}));
  EXPECT_TRUE(SetLines().empty());
}

TEST_F(GroupsToolTest, StandInLeavesAScriptedCommandUnanswered) {
  // Two commands on one connection, the first scripted to get no answer:
  // the one answer that comes is the second's.
  AddServers({{1}, {2}});
  ASSERT_TRUE(StartMgr({"set_standby_group_script=none,9"}));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(mgr_tcp);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  SetStandbyGroupMsg cmd;
  cmd.masterOsdId = 1;
  cmd.standbyOsdId = 2;
  cmd.groupId = 5;
  std::vector<char> buf(cmd.MeasureMessage());
  Encoder enc = cmd.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(send(fd, buf.data(), enc.length(), MSG_NOSIGNAL), static_cast<ssize_t>(enc.length()));
  std::string got;
  while (got.size() < NetMessageHeader::kLength + 8) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 10000), 0);
    char chunk[256];
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    ASSERT_GT(n, 0);
    got.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  SetStandbyGroupRespMsg answer;
  ASSERT_TRUE(DecodeAnswer(got, &answer)) << got.size();
  EXPECT_EQ(answer.result, 9);
  EXPECT_EQ(answer.groupId, 0);
  EXPECT_EQ(SetLines(), (std::vector<std::string>{
                            "set-group kind=standby group_id=5 node_type=0 master=1 second=2 k=0 m=0 osds= "
                            "allow_update=0 ack= result=none answered_id=0",
                            "set-group kind=standby group_id=5 node_type=0 master=1 second=2 k=0 m=0 osds= "
                            "allow_update=0 ack= result=9 answered_id=0"}));
}

TEST_F(GroupsToolTest, MembersOfExistingGroupsStayOut) {
  AddServers({{1, 2}, {3, 4}, {5, 6}});
  ASSERT_TRUE(StartMgr({"pools=1:1/2/3/4/5/6", "mirror_groups=9:1:3", "ec_groups=5:2:1:2:2/4/6"}));
  ToolRun r = Tool({"--kind", "mirror", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, (std::vector<std::string>{"Dry run: group 10 -> 5, 2", "Dry run: group 11 -> 4, 6"}))
      << "the ids follow the mirror groups; only mirror groups are taken out";
  r = Tool({"--kind", "ec", "--k", "2", "--m", "1", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, (std::vector<std::string>{"Dry run: group 6 -> 1; 1,3,5"}));
}

TEST_F(GroupsToolTest, AGroupNamingATakenOsdStillTakesItsOtherMember) {
  // Osd 1 is in two mirror groups: the second one's slave (4) stays out too,
  // so 2, 5 and 6 are free.
  AddServers({{1, 2}, {3, 4}, {5, 6}});
  ASSERT_TRUE(StartMgr({"pools=1:1/2/3/4/5/6", "mirror_groups=8:1:3,9:1:4"}));
  ToolRun r = Tool({"--kind", "mirror", "--dry-run"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, (std::vector<std::string>{"zarn-groups: group 9 names an osd that is not free: 1, 4"}));
  EXPECT_EQ(r.out, (std::vector<std::string>{
                       "[WARNING] Odd number of osds detected. One osd left without a mirror group.",
                       "[WARNING] Storage osd with osdNumID 6 unused, because no second osd available.",
                       "Dry run: group 10 -> 5, 2"}));
}

}  // namespace
