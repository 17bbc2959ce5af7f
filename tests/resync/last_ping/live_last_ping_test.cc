// The live last-ping environment over real gates and group maps: which
// senders pass each of its rules, and what an environment without its
// parts answers.
#include "resync/last_ping/live_last_ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/oss_gate.h"
#include "common/socket_tk.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/last_ping/last_ping_msg_ex.h"
#include "resync/mirror/mirror_resyncer.h"

namespace {

IpAddr Ip(const char* text) {
  IpAddr a;
  EXPECT_TRUE(SocketTk::IpstrToAddr(text, &a)) << text;
  return a;
}

// The mgr is at 10.0.0.1; this daemon is node 3 at 10.0.0.3. Osd 5 is the
// mirror master of osd 7 on node 12 (10.0.0.12); osd 6 is the EC master of
// 6, 9 and 13, with 9 on node 14 (10.0.0.14).
struct LiveLastPingTest : ::testing::Test {
  LiveLastPingTest() {
    mgr.SetConfiguredAddrs("10.0.0.1");
    nodes[3] = {Ip("10.0.0.3")};
    nodes[12] = {Ip("10.0.0.12")};
    nodes[14] = {Ip("10.0.0.14")};
    oss.SetLocalAddrs([this] { return nodes[3]; });
    oss.SetKnownOssAddrs([this] { return std::vector<IpAddr>{nodes[12][0], nodes[14][0]}; });
    oss.SetNodeAddrs([this](uint32_t id) {
      auto it = nodes.find(id);
      return it == nodes.end() ? std::vector<IpAddr>() : it->second;
    });
    oss.SetNodeOfOsd([](uint16_t osd) -> uint32_t {
      switch (osd) {
        case 5:
        case 6: return 3;
        case 7: return 12;
        case 9: return 14;
      }
      return 0;
    });
    std::list<uint16_t> promoted;
    EXPECT_TRUE(mirrors.SyncGroupsFromLists({1}, {OsdGroup{5, 7}}, 0, nullptr, promoted));
    ECGroup g;
    g.k = 2;
    g.m = 1;
    g.master = 6;
    g.osds = {6, 9, 13};
    EXPECT_TRUE(ecs.SyncECGroupMapFromLists({2}, {g}));
  }

  NetMessage::RespCtx From(const char* ip) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &addr.sin_addr);
    NetMessage::RespCtx ctx;
    ctx.peer_addr = reinterpret_cast<const sockaddr*>(&addr);
    return ctx;
  }

  MgrGate mgr;
  OssGate oss;
  std::map<uint32_t, std::vector<IpAddr>> nodes;
  MirrorMapper mirrors;
  ECMapper ecs;
  std::unique_ptr<MirrorResyncer> mirror_jobs;
  std::unique_ptr<ECResyncer> ec_jobs;
  sockaddr_in addr{};
};

TEST_F(LiveLastPingTest, SendersOfEachRule) {
  LiveLastPingParts parts;
  parts.mgr_gate = &mgr;
  parts.oss_gate = &oss;
  parts.mirrors = &mirrors;
  parts.ecs = &ecs;
  const std::shared_ptr<LastPingEnv> env = MakeLiveLastPingEnv(parts);
  struct Case {
    const char* from;
    bool question;  // any mgr or oss node
    bool mirror_override;  // the node of osd 5's mirror partner
    bool ec_override;  // a node of osd 6's EC group
  } cases[] = {
      {"10.0.0.1", true, false, false},  // the mgr
      {"10.0.0.12", true, true, false},  // the node of osd 7
      {"10.0.0.14", true, false, true},  // the node of osd 9
      {"10.0.0.3", true, false, true},  // the EC master's own node
      {"10.9.9.9", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(env->from_mgr_or_oss(From(c.from)), c.question);
    EXPECT_EQ(env->from_mirror_partner(From(c.from), 5), c.mirror_override);
    EXPECT_EQ(env->from_ec_member(From(c.from), 6), c.ec_override);
  }
  // An osd in no group has no partner and no member.
  EXPECT_FALSE(env->from_mirror_partner(From("10.0.0.12"), 13));
  EXPECT_FALSE(env->from_ec_member(From("10.0.0.14"), 5));
  EXPECT_TRUE(env->from_node_of(From("10.0.0.14"), 9));
  EXPECT_FALSE(env->from_node_of(From("10.0.0.12"), 9));
}

TEST_F(LiveLastPingTest, MissingPartsRefuseAndFindNothing) {
  // The resync managers are not built yet: their slots are empty.
  LiveLastPingParts parts;
  parts.mirror_resyncer = &mirror_jobs;
  parts.ec_resyncer = &ec_jobs;
  for (const LiveLastPingParts& p : {LiveLastPingParts{}, parts}) {
    const std::shared_ptr<LastPingEnv> env = MakeLiveLastPingEnv(p);
    EXPECT_EQ(env->store, nullptr);
    EXPECT_FALSE(env->from_mgr_or_oss(From("10.0.0.1")));
    EXPECT_FALSE(env->from_mirror_partner(From("10.0.0.12"), 5));
    EXPECT_FALSE(env->from_ec_member(From("10.0.0.14"), 6));
    EXPECT_FALSE(env->abort_mirror_job(5));
    bool running = true;
    int64_t since = 7;
    EXPECT_FALSE(env->ec_job(6, 9, &running, &since));
    env->abort_ec_job(6, 9);
    bool has_feature = false;
    EXPECT_EQ(env->peer_node(9, kNodeFeatureECResyncParams, &has_feature), 0u);
  }
}

}  // namespace
