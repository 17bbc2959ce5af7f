// The mgr's set and remove group commands through the running daemon, sent
// by zarn-client over a stream connection or as a datagram: what the maps
// answer, what an ack id turns the answer into, who may send them, and what
// the remove walk finds in the osd's real ec and replica trees. One daemon
// (node 51, osds 1 and 2) for the suite; the stand-in serves osds 3 to 12 on
// other nodes. The state of a map after a command is read back with the
// next set command: 7 (AlreadyExist) while the group is still mapped.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon/daemon_fixture.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Answer {
  bool answered = false;
  int op = 0;
  int result = -1;
  int group_id = -1;
  std::string ack;
  std::string text;  // the tool's whole output, for failure messages
};

class GroupCmdsDaemon : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    DaemonOptions o;
    o.node_name = "oss-g";
    o.node_id = 51;
    o.osd_ids = {1, 2};
    o.nr_osds = 2;
    // The osd state exchange takes the groups the stand-in serves (none)
    // as the whole truth; keep it from running while the suite maps groups.
    o.args = {"interval_update_osd_states=3600"};
    // The disk fault layer is armed with rules that start empty; one case
    // writes its rule and clears it again.
    faults_dir_ = new TestDir;
    fault_file_ = *faults_dir_ / "faults";
    WriteFile(fault_file_, "");
    o.env = {"ZARN_FAULT_FILE=" + fault_file_};
    cluster_ = new DaemonCluster({o});
    std::string extra;
    for (int osd = 3; osd <= 12; osd++)
      extra += (extra.empty() ? "" : ",") + std::to_string(60 + osd) + ":" + std::to_string(FreePort()) + ":" +
               std::to_string(osd);
    // Its first round runs soon after the start; the next one is an hour on.
    // The round's start is not enough: it downloads and applies the groups
    // after it, and a group set meanwhile would be replaced. Its publication
    // comes after the apply.
    ok_ = cluster_->StartStandIn({"extra_oss=" + extra, "pools=" + std::string(kPools)}) &&
          daemon().StartReady(60s) && daemon().WaitLog("Start to update osd state", 60s) &&
          cluster_->mgr().WaitLog("publication from=", 60s);
    // From here on the suite's commands are the only source of groups: a
    // later group download (a refresh, a job that forces one) would replace
    // them with the stand-in's empty lists, and a refused one keeps the maps.
    if (ok_) ok_ = cluster_->Control("refuse_opcodes=1047,1053,1079,1214");
    if (!ok_) why_ = cluster_->why() + daemon().why() + cluster_->Tails();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
    delete faults_dir_;
    faults_dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << why_; }

  static DaemonInstance& daemon() { return cluster_->daemon(0); }

  // A pool over both local osds and three of the stand-in's, one in each
  // layer and on four nodes (osd@layer@node; the others' node from
  // extra_oss), and a second pool without osds.
  static constexpr const char* kPools = "7:1@0@51/2@3@51/3@1/4@2/5,8:";

  // One group command through zarn-client; `from` binds the source address.
  static Answer Send(const std::vector<std::string>& words, bool udp = false, const char* from = nullptr,
                     int timeout_ms = 10000) {
    std::vector<std::string> args = {"--port", std::to_string(daemon().port()), "--timeout-ms",
                                     std::to_string(timeout_ms)};
    if (from != nullptr) args.insert(args.end(), {"--bind", from});
    if (udp) args.push_back("--udp");
    args.push_back("group");
    args.insert(args.end(), words.begin(), words.end());
    const std::string out = cluster_->dir() / "client.txt";
    Child tool(ZARN_CLIENT_BIN, args, {}, out);
    const int rc = tool.Wait(60s);
    Answer a;
    a.text = ReadFileText(out);
    std::istringstream in(a.text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("op=", 0) == 0) a.op = std::stoi(line.substr(3));
      if (line.rfind("result=", 0) == 0) {
        a.answered = true;
        sscanf(line.c_str(), "result=%*[^(](%d) group_id=%d", &a.result, &a.group_id);
      }
      if (line.rfind("ack=", 0) == 0) {
        a.answered = true;
        a.ack = line.substr(4);
      }
    }
    // A result other than 0 is a failure of the command; an ack is none.
    const bool failed = a.answered && a.text.find("\nack=") == std::string::npos && a.result != 0;
    EXPECT_EQ(rc, !a.answered ? 3 : failed ? 1 : 0) << a.text;
    return a;
  }
  static int Result(const std::vector<std::string>& words) {
    Answer a = Send(words);
    EXPECT_TRUE(a.answered) << a.text << daemon().Tail(20);
    return a.result;
  }
  // 7 while the EC group `gid` is mapped (then nothing changes), 0 when it
  // was not (it is mapped now, over `osds`).
  static int ProbeEC(int gid, const std::string& osds, const std::string& master) {
    return Result(
        {"set-ec", "gid=" + std::to_string(gid), "k=2", "m=1", "master=" + master, "osds=" + osds, "update=0"});
  }

  static std::string EcDir(int osd) { return fs::canonical(daemon().osd(osd) + "/ec").string(); }
  static std::string ReplicaDir(int osd) { return fs::canonical(daemon().osd(osd) + "/replica").string(); }
  static void Clear(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  }

  static DaemonCluster* cluster_;
  static bool ok_;
  static std::string why_;
  static TestDir* faults_dir_;
  static std::string fault_file_;
};

DaemonCluster* GroupCmdsDaemon::cluster_ = nullptr;
bool GroupCmdsDaemon::ok_ = false;
std::string GroupCmdsDaemon::why_;
TestDir* GroupCmdsDaemon::faults_dir_ = nullptr;
std::string GroupCmdsDaemon::fault_file_;

TEST_F(GroupCmdsDaemon, SetECGroup) {
  Answer first = Send({"set-ec", "gid=0", "k=4", "m=2", "master=3", "osds=3/4/5/6/7/1"});
  ASSERT_TRUE(first.answered) << first.text << daemon().Tail(20);
  EXPECT_EQ(first.op, 1213);
  EXPECT_EQ(first.result, 0);
  ASSERT_GT(first.group_id, 0);
  const std::string gid = "gid=" + std::to_string(first.group_id);
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int result;
  };
  const Case cases[] = {
      {"the same id, no update", {"set-ec", gid, "k=4", "m=2", "master=3", "osds=3/4/5/6/7/1", "update=0"}, 7},
      {"the same id, update", {"set-ec", gid, "k=4", "m=2", "master=3", "osds=3/4/5/6/7/1", "update=1"}, 0},
      {"five osds for 4 + 2", {"set-ec", "gid=0", "k=4", "m=2", "master=8", "osds=8/9/10/11/12"}, 20},
      {"k = 0", {"set-ec", "gid=0", "k=0", "m=3", "master=8", "osds=8/9/10"}, 20},
      {"an osd twice", {"set-ec", "gid=0", "k=2", "m=1", "master=8", "osds=8/9/8"}, 20},
      {"an unknown osd", {"set-ec", "gid=0", "k=2", "m=1", "master=8", "osds=8/9/99"}, 15},
      {"a member of the first group", {"set-ec", "gid=0", "k=2", "m=1", "master=8", "osds=8/9/4"}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Send(c.words);
    ASSERT_TRUE(a.answered) << a.text;
    EXPECT_EQ(a.op, 1213);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.group_id, c.result == 0 ? first.group_id : 0);
  }
  EXPECT_TRUE(daemon().WaitLog("Received a set ec group msg. group_id=0, from=", 5s));
  // Leave no group behind for the other tests.
  Clear(EcDir(1));
  EXPECT_EQ(Result({"rm-ec", gid}), 0);
}

TEST_F(GroupCmdsDaemon, PoolLayersComeThroughTheDownload) {
  // What the daemon holds after the start-up download, read back from its
  // pool store: members, each layer, the grouping by node, the osd nodes.
  const char* const held[] = {
      "Synced pool. pool_id=7, osds=1,2,3,4,5, Normal=[1] by_node=[51:1], Low=[3,5] by_node=[63:3,65:5], "
      "Emergency=[4] by_node=[64:4], Abnormal=[2] by_node=[51:2], osd_nodes=1:51,2:51,3:63,4:64,5:65",
      "Synced pool. pool_id=8, osds=, Normal=[] by_node=[], Low=[] by_node=[], Emergency=[] by_node=[], "
      "Abnormal=[] by_node=[], osd_nodes=",
  };
  for (const char* line : held) EXPECT_TRUE(daemon().WaitLog(line, 10s)) << line << daemon().Tail(40);
}

TEST_F(GroupCmdsDaemon, SetMirrorAndStandbyGroups) {
  // Another node type: nothing is mapped, and the answer carries the id.
  Answer mds = Send({"set-mirror", "gid=77", "master=1", "slave=3", "node_type=1"});
  ASSERT_TRUE(mds.answered) << mds.text;
  EXPECT_EQ(mds.op, 1046);
  EXPECT_EQ(mds.result, 0);
  EXPECT_EQ(mds.group_id, 77);
  // So 77 is still free: entered now, then refused without update.
  Answer oss = Send({"set-mirror", "gid=77", "master=1", "slave=3", "update=0"});
  EXPECT_EQ(oss.result, 0) << oss.text;
  EXPECT_EQ(oss.group_id, 77);
  EXPECT_EQ(Result({"set-mirror", "gid=77", "master=1", "slave=3", "update=0"}), 7);
  EXPECT_EQ(Result({"rm-mirror", "gid=77"}), 0);

  Answer self = Send({"set-standby", "gid=0", "master=3", "standby=3"});
  EXPECT_EQ(self.op, 1078);
  EXPECT_EQ(self.result, 20);
  EXPECT_EQ(self.group_id, 0);
}

TEST_F(GroupCmdsDaemon, DatagramWithAckIdGetsOnlyTheAck) {
  Answer a = Send({"set-ec", "gid=500", "k=2", "m=1", "master=8", "osds=8/9/10", "ack=ack-500"}, true);
  ASSERT_TRUE(a.answered) << a.text << daemon().Tail(20);
  EXPECT_EQ(a.op, 4003);
  EXPECT_EQ(a.ack, "ack-500");
  // Mapped all the same.
  EXPECT_EQ(ProbeEC(500, "8/9/10", "8"), 7);
  // A refused group is acknowledged the same way, over a stream too.
  Answer refused = Send({"set-ec", "gid=0", "k=0", "m=3", "master=8", "osds=8/9/10", "ack=x"});
  EXPECT_EQ(refused.op, 4003);
  EXPECT_EQ(refused.ack, "x");
  // Without an ack id a datagram gets the answer.
  Answer plain = Send({"set-standby", "gid=0", "master=11", "standby=11"}, true);
  EXPECT_EQ(plain.op, 1078);
  EXPECT_EQ(plain.result, 20);
}

TEST_F(GroupCmdsDaemon, ASenderThatIsNoMgrIsRefused) {
  const size_t mark = daemon().LogMark();
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "datagram" : "stream");
    Answer a = Send({"set-ec", "gid=600", "k=2", "m=1", "master=11", "osds=11/12/2"}, udp, "127.0.0.9", 1000);
    EXPECT_FALSE(a.answered) << a.text;
  }
  Answer rm = Send({"rm-ec", "gid=600", "force=1"}, false, "127.0.0.9", 1000);
  EXPECT_FALSE(rm.answered) << rm.text;
  EXPECT_TRUE(
      daemon().WaitLog("Refused mgr command from a sender that is not a mgr. msg=RemoveECGroupMsg", 5s, mark));
  const std::string log = daemon().Log().substr(mark);
  size_t lines = 0;
  for (size_t p = log.find("Refused mgr command from a sender"); p != std::string::npos;
       p = log.find("Refused mgr command from a sender", p + 1))
    lines++;
  EXPECT_EQ(lines, 3u) << "one line per refused command";
  EXPECT_EQ(log.find("Received a set ec group msg"), std::string::npos);
  // Nothing was mapped.
  EXPECT_EQ(ProbeEC(600, "11/12/2", "11"), 0);
  Clear(EcDir(2));
  EXPECT_EQ(Result({"rm-ec", "gid=600"}), 0);
}

TEST_F(GroupCmdsDaemon, RemoveWalksTheMembersTrees) {
  struct Case {
    const char* name;
    const char* kind;  // "ec" (osds 1/3/4), "ec2" (local 1 and 2), "mirror" (1, 3)
    std::function<void(const std::string& dir1, const std::string& dir2)> build;
    std::vector<std::string> flags;
    int result;
    bool stays;
    const char* fault;  // an open that fails, below the first member's directory
  };
  const Case cases[] = {
      {"empty nested directories",
       "ec",
       [](auto& d, auto&) { fs::create_directories(d + "/a/b/c"); },
       {},
       0,
       false,
       nullptr},
      {"a file deep in the tree",
       "ec",
       [](auto& d, auto&) {
         fs::create_directories(d + "/a/b");
         std::ofstream(d + "/a/b/chunk") << "x";
       },
       {},
       13,
       true,
       nullptr},
      {"the same, forced",
       "ec",
       [](auto& d, auto&) {
         fs::create_directories(d + "/a/b");
         std::ofstream(d + "/a/b/chunk") << "x";
       },
       {"force=1"},
       0,
       false,
       nullptr},
      {"a link to a directory",
       "ec",
       [](auto& d, auto&) {
         fs::create_directories(d + "/a/real");
         fs::create_directory_symlink(d + "/a/real", d + "/a/link");
       },
       {},
       13,
       true,
       nullptr},
      {"check only, clean",
       "ec",
       [](auto& d, auto&) { fs::create_directories(d + "/a"); },
       {"check=1"},
       0,
       true,
       nullptr},
      {"check only, a file",
       "ec",
       [](auto& d, auto&) { std::ofstream(d + "/chunk") << "x"; },
       {"check=1"},
       13,
       true,
       nullptr},
      {"an open that fails",
       "ec",
       [](auto& d, auto&) { fs::create_directories(d + "/f/bad/c"); },
       {},
       1,
       true,
       "f/bad"},
      {"an open that fails, forced",
       "ec",
       [](auto& d, auto&) { fs::create_directories(d + "/f/bad/c"); },
       {"force=1"},
       1,
       true,
       "f/bad"},
      {"the second local member holds a file",
       "ec2",
       [](auto& d1, auto& d2) {
         fs::create_directories(d1 + "/a");
         fs::create_directories(d2 + "/a");
         std::ofstream(d2 + "/a/chunk") << "x";
       },
       {},
       13,
       true,
       nullptr},
      {"mirror, empty",
       "mirror",
       [](auto& d, auto&) { fs::create_directories(d + "/x/y"); },
       {},
       0,
       false,
       nullptr},
      {"mirror, a file",
       "mirror",
       [](auto& d, auto&) { std::ofstream(d + "/chunk") << "x"; },
       {},
       13,
       true,
       nullptr},
      {"mirror of another node type", "mirror", [](auto&, auto&) {}, {"node_type=3"}, 1, true, nullptr},
  };
  int gid = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gid++;
    const std::string g = "gid=" + std::to_string(gid);
    const std::string kind = c.kind;
    const bool mirror = kind == "mirror";
    const std::string osds = kind == "ec2" ? "1/2/3" : "1/3/4";
    const std::string dir1 = mirror ? ReplicaDir(1) : EcDir(1);
    const std::string dir2 = EcDir(2);
    Clear(dir1);
    Clear(dir2);
    if (mirror)
      ASSERT_EQ(Result({"set-mirror", g, "master=1", "slave=3"}), 0);
    else
      ASSERT_EQ(ProbeEC(gid, osds, "1"), 0);
    c.build(dir1, dir2);
    if (c.fault != nullptr) WriteFile(fault_file_, "op=open path=" + dir1 + "/" + c.fault + " err=EIO\n");
    std::vector<std::string> words = {mirror ? "rm-mirror" : "rm-ec", g};
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    Answer a = Send(words);
    if (c.fault != nullptr) WriteFile(fault_file_, "");
    ASSERT_TRUE(a.answered) << a.text << daemon().Tail(20);
    EXPECT_EQ(a.op, mirror ? 1061 : 1217);
    EXPECT_EQ(a.result, c.result) << daemon().Tail(20);
    // Read the map back, then leave it and the trees clean.
    if (mirror) {
      EXPECT_EQ(Result({"set-mirror", g, "master=1", "slave=3", "update=0"}), c.stays ? 7 : 0);
    } else {
      EXPECT_EQ(ProbeEC(gid, osds, "1"), c.stays ? 7 : 0);
    }
    Clear(dir1);
    Clear(dir2);
    EXPECT_EQ(Result({mirror ? "rm-mirror" : "rm-ec", g}), 0);
  }
  EXPECT_TRUE(daemon().LogHasAfter(0, "Failed to check ec dir removeable, res=13"));
  EXPECT_TRUE(daemon().LogHasAfter(0, "Failed to open directory in chunk path"));
}

TEST_F(GroupCmdsDaemon, RemoveStandbyAndUnknownGroups) {
  // The standby osd is local: removed without a walk.
  ASSERT_EQ(Result({"set-standby", "gid=800", "master=3", "standby=1"}), 0);
  Answer a = Send({"rm-standby", "gid=800"});
  EXPECT_EQ(a.op, 1082);
  EXPECT_EQ(a.result, 0) << a.text;
  EXPECT_EQ(Result({"set-standby", "gid=800", "master=3", "standby=1", "update=0"}), 0);  // it was gone
  EXPECT_EQ(Result({"rm-standby", "gid=800"}), 0);
  // No member here, or no such group.
  ASSERT_EQ(Result({"set-standby", "gid=801", "master=3", "standby=4"}), 0);
  EXPECT_EQ(Result({"rm-standby", "gid=801"}), 1);
  EXPECT_EQ(Result({"rm-ec", "gid=4000"}), 1);
  EXPECT_TRUE(daemon().LogHasAfter(0, "Group isn't mapped on this osd. group_id=4000"));
}

}  // namespace
