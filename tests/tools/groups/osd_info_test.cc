// OsdInfo::StatOsdPath against scripted peers (answers, silence, the feature
// flag sent) and against two real daemons, which zarn-groups then pairs.
#include "cluster/groups/osd_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/process_registry.h"
#include "net/message/catalogue/catalogue_responses.h"
#include "net/message/net_message.h"
#include "net/message/net_message_factory.h"
#include "net/message/op_codes.h"
#include "net/server/node_conn_pool_env.h"
#include "nodes/node.h"
#include "nodes/test_nics.h"
#include "support/daemon/daemon_fixture.h"
#include "support/process/child_process.h"
#include "support/process/fake_peer_process.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

class StatAnswer : public NetMessage {
 public:
  StatAnswer(int32_t result, int64_t total)
      : NetMessage(OpCodes::kStatOsdPathResp), result_(result), total_(total) {}
  void EncodePayload(Encoder& enc) const override {
    enc % result_ % total_ % (total_ ? total_ / 2 : 0) % (total_ ? int64_t{100} : 0) % (total_ ? int64_t{50} : 0);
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

// As an application does: its factory (with the catalogue's answers) lent to
// the request library, loopback NICs for the pools.
void LoopbackEnv() {
  static NetMessageFactory factory;
  static bool registered = [] {
    RegisterCatalogueResponses(factory);
    return true;
  }();
  (void)registered;
  ProcessRegistry::Get().msg_factory.store(&factory, std::memory_order_release);
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  env.local_nics = std::make_shared<std::list<NicAddress>>(std::list<NicAddress>{TestNic("127.0.0.1")});
  env.sync_nics.reset();
  env.settings.conn_auth_value = 0;
}

std::shared_ptr<Node> NodeAt(uint16_t port) {
  auto n = std::make_shared<Node>("peer", 5, 0, port, std::list<NicAddress>{TestNic("127.0.0.1")}, nullptr);
  n->type = NODETYPE_Oss;
  return n;
}

struct Figures {
  int64_t free_bytes = -7, total_bytes = -7, free_inodes = -7, total_inodes = -7;
};

ZarnErr Stat(Node& node, uint16_t osd, Figures* f, bool raw,
             RpcTimeoutCfg timeout = RpcTimeoutCfg{2000, false, true}) {
  return OsdInfo::StatOsdPath(node, osd, f->free_bytes, f->total_bytes, f->free_inodes, f->total_inodes, raw,
                              timeout);
}

TEST(OsdInfoStatOsdPath, AgainstScriptedPeers) {
  LoopbackEnv();
  TestDir dir;
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool raw;
    ZarnErr result;
    int64_t total;  // -7: untouched
  } cases[] = {
      {"figures", {"--answer", "2031=" + Hex(StatAnswer(0, 1000))}, false, ZarnErr_OK, 1000},
      {"raw figures", {"--answer", "2031=" + Hex(StatAnswer(0, 1000))}, true, ZarnErr_OK, 1000},
      {"15 still copies the zeros", {"--answer", "2031=" + Hex(StatAnswer(15, 0))}, false, ZarnErr_UnknownOsd, 0},
      {"1 is passed on", {"--answer", "2031=" + Hex(StatAnswer(1, 0))}, false, ZarnErr_InternalError, 0},
      {"no answer in time", {"--silent", "2031"}, false, ZarnErr_RpcSendFailed, -7},
      {"connection closed", {"--drop", "2031"}, false, ZarnErr_RpcSendFailed, -7},
      {"an answer cut short",
       {"--answer", "2031=" + Hex(StatAnswer(0, 1000)), "--short", "2031=44"},
       false,
       ZarnErr_RpcSendFailed,
       -7},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string sub = dir.path() + "/p" + std::to_string(++n);
    ::mkdir(sub.c_str(), 0755);
    FakePeerProcess peer(ZARN_FAKE_PEER_BIN, sub, c.args);
    ASSERT_TRUE(peer.ready()) << c.name;
    auto node = NodeAt(peer.port());
    Figures f;
    EXPECT_EQ(Stat(*node, 9, &f, c.raw, RpcTimeoutCfg{300, false, true}), c.result) << c.name;
    EXPECT_EQ(f.total_bytes, c.total) << c.name;
    EXPECT_EQ(f.free_bytes, c.total == -7 ? -7 : c.total / 2) << c.name << ": free is the answer's second figure";
    EXPECT_EQ(f.total_inodes, c.total == -7 ? -7 : (c.total ? 100 : 0)) << c.name;
    EXPECT_EQ(f.free_inodes, c.total == -7 ? -7 : (c.total ? 50 : 0)) << c.name;
    ASSERT_TRUE(peer.WaitForLines("req", 1, 5s)) << c.name;
    // The first request on the peer: its header's feature flags and osd.
    for (const auto& l : peer.Lines("req")) {
      if (l.f.at("op") != OpCodes::kStatOsdPath) continue;
      std::string msg = peer.Recorded(l.f.at("seq"), "msg");
      ASSERT_GE(msg.size(), 42u);
      uint16_t features = 0, osd = 0;
      memcpy(&features, msg.data() + 4, 2);
      memcpy(&osd, msg.data() + 40, 2);
      EXPECT_EQ(features, c.raw ? 0x1 : 0x0) << c.name;
      EXPECT_EQ(osd, 9) << c.name;
      break;
    }
  }
  // Nobody listening.
  auto nobody = NodeAt(FreePort());
  Figures f;
  EXPECT_EQ(Stat(*nobody, 1, &f, false), ZarnErr_RpcSendFailed);
  EXPECT_EQ(f.total_bytes, -7);
}

DaemonOptions Oss(const std::string& name, uint32_t id, std::vector<uint16_t> osds) {
  DaemonOptions o;
  o.nr_osds = static_cast<int>(osds.size());
  o.node_name = name;
  o.node_id = id;
  o.osd_ids = std::move(osds);
  return o;
}

// Two real daemons with two osds each, registered with the stand-in.
class RealDaemonsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new DaemonCluster({Oss("oss-a", 41, {1, 2}), Oss("oss-b", 42, {3, 4})});
    mgr_tcp_ = FreePort();
    ok_ = cluster_->StartStandIn({"peer_oss_id=0", "pools=1:1/2/3/4", "tcp_port=" + std::to_string(mgr_tcp_)}) &&
          cluster_->StartAll(90s);
    if (!ok_) why_ = cluster_->why() + cluster_->Tails();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_) << why_;
    LoopbackEnv();
  }

  static DaemonCluster* cluster_;
  static uint16_t mgr_tcp_;
  static bool ok_;
  static std::string why_;
};
DaemonCluster* RealDaemonsTest::cluster_ = nullptr;
uint16_t RealDaemonsTest::mgr_tcp_ = 0;
bool RealDaemonsTest::ok_ = false;
std::string RealDaemonsTest::why_;

TEST_F(RealDaemonsTest, SizeQueryIsAnsweredByTheDaemon) {
  auto a = NodeAt(cluster_->daemon(0).port());
  for (bool raw : {false, true}) {
    Figures f;
    EXPECT_EQ(Stat(*a, 1, &f, raw), ZarnErr_OK);
    EXPECT_GT(f.total_bytes, 0);
    EXPECT_GE(f.total_bytes, f.free_bytes);
    EXPECT_GT(f.total_inodes, 0);
  }
  Figures f;
  EXPECT_EQ(Stat(*a, 3, &f, false), ZarnErr_UnknownOsd) << "osd 3 is the other daemon's";
  EXPECT_EQ(f.total_bytes, 0);
  EXPECT_EQ(f.free_bytes, 0);
}

TEST_F(RealDaemonsTest, ToolPairsTheDaemonsOsds) {
  // The mirror and the standby creator on the same machinery; each pair
  // holds one osd of each daemon, and the same disk gives equal sizes. The
  // stand-in keeps no group it was sent, so both runs find all four osds
  // free.
  const struct {
    const char* kind;
    const char* out;
  } cases[] = {
      {"mirror",
       "Mirror mirror group successfully set: groupID 1 -> osd IDs 1, 3\n"
       "Mirror mirror group successfully set: groupID 2 -> osd IDs 2, 4\n"},
      {"standby",
       "Set standby group succeefully. group_id: 1 -> osd ids 1, 3\n"
       "Set standby group succeefully. group_id: 2 -> osd ids 2, 4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string base = cluster_->dir().path() + "/tool-" + c.kind;
    std::string cmd = std::string(ZARN_GROUPS_BIN) + " --mgr 127.0.0.1:" + std::to_string(mgr_tcp_) + " --kind " +
                      c.kind + " >" + base + ".out 2>" + base + ".err";
    Child tool("/bin/sh", {"-c", cmd}, {}, base + ".sh");
    EXPECT_EQ(tool.Wait(60s), 0);
    std::ifstream out(base + ".out"), err(base + ".err");
    std::stringstream o, e;
    o << out.rdbuf();
    e << err.rdbuf();
    EXPECT_EQ(e.str(), "");
    EXPECT_EQ(o.str(), c.out);
    EXPECT_EQ(cluster_->mgr().CountLog(std::string("set-group kind=") + c.kind), 2u);
  }
  EXPECT_EQ(cluster_->mgr().CountLog("set-group kind=standby group_id=1 node_type=0 master=1 second=3 "), 1u);
  EXPECT_EQ(cluster_->mgr().CountLog("set-group kind=standby group_id=2 node_type=0 master=2 second=4 "), 1u);
}

}  // namespace
