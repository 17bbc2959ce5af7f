#include "cluster/sync/peer_state_requests.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/cluster_view.h"
#include "cluster/sync/core_sync.h"
#include "common/process_registry.h"
#include "nodes/node.h"
#include "support/log_capture.h"

namespace {

// Local osds 1, 3 and 10 (node 3). Mirror group 1 pairs osd 1 with osd 2 on
// node 12; osd 3 is in no group. EC group 1 holds osds 10..15 in that order,
// 11..15 spread over nodes 12 and 14. Every partner is up and answers clean
// unless a case says otherwise.
struct PeerStates : ::testing::Test {
  PeerStates() {
    for (auto [osd, node] : std::initializer_list<std::pair<uint16_t, uint32_t>>{
             {1, 3}, {2, 12}, {3, 3}, {10, 3}, {11, 12}, {12, 14}, {13, 12}, {14, 14}, {15, 12}})
      osd_map.MapOsd(osd, node, 1, nullptr);
    std::list<uint16_t> promoted;
    mirror.SyncGroupsFromLists({1}, {1}, {2}, 3, nullptr, promoted);
    ECGroup g;
    g.k = 4;
    g.m = 2;
    g.master = 10;
    g.osds = {10, 11, 12, 13, 14, 15};
    ec.SyncECGroupMapFromLists({1}, {g});
    view.osd_map = &osd_map;
    view.mirror_map = &mirror;
    view.ec_map = &ec;
    for (uint32_t id : {12u, 14u}) {
      nodes[id] = std::make_shared<Node>("host" + std::to_string(id), id, 9000);
      nodes[id]->type = NODETYPE_Oss;
    }
    for (uint16_t osd : {2, 11, 12, 13, 14, 15}) answers[osd] = {OsdConsistencyState_Clean};

    env.view = &view;
    env.local_osds = [] { return std::vector<uint16_t>{1, 3, 10}; };
    env.ref_node = [this](uint32_t id) { return nodes.count(id) ? nodes[id] : nullptr; };
    env.osd_up = [this](uint16_t osd) { return down.count(osd) == 0; };
    env.ask = [this](const std::shared_ptr<Node>& node, uint16_t peer, std::vector<OsdConsistencyState>* out) {
      asked.emplace_back(node->ToStr(), peer);
      if (throw_on_ask) throw std::runtime_error("value too large for buffer");
      auto it = answers.find(peer);
      if (it == answers.end()) return false;
      *out = it->second;
      return true;
    };
    env.mirror_needs_resync = [this](uint16_t osd, int* state) {
      if (gone.count(osd)) return false;
      *state = mirror_flag;
      return true;
    };
    env.ec_needs_resync = [this](uint16_t osd, uint16_t peer, int* state) {
      if (gone.count(osd)) return false;
      *state = ec_flags.count(peer) ? ec_flags[peer] : 0;
      return true;
    };
    env.write_last_ping = [this](uint16_t osd) { mirror_writes.push_back(osd); };
    env.write_ec_last_ping = [this](uint16_t osd, uint16_t peer) { ec_writes.emplace_back(osd, peer); };
    env.requeue = [this](void (*job)(), int ms) { requeued.emplace_back(job, ms); };
  }
  ~PeerStates() override { ProcessRegistry::Get().peer_states = nullptr; }

  OsdMapper osd_map;
  MirrorMapper mirror;
  ECMapper ec;
  ClusterView view;
  std::map<uint32_t, std::shared_ptr<Node>> nodes;
  std::map<uint16_t, std::vector<OsdConsistencyState>> answers;
  std::set<uint16_t> down, gone;
  int mirror_flag = 0;
  std::map<uint16_t, int> ec_flags;
  bool throw_on_ask = false;
  PeerStateEnv env;

  std::vector<std::pair<std::string, uint16_t>> asked;
  std::vector<uint16_t> mirror_writes;
  std::vector<std::pair<uint16_t, uint16_t>> ec_writes;
  std::vector<std::pair<void (*)(), int>> requeued;
};

TEST_F(PeerStates, MirrorJobWritesOnlyForACleanUnmarkedPair) {
  struct Case {
    const char* what;
    bool peer_down;
    std::vector<OsdConsistencyState> answer;
    bool answers;
    int flag;
    bool asked, written;
  } cases[] = {
      {"clean, no mark", false, {OsdConsistencyState_Clean}, true, 0, true, true},
      {"clean, mark 1", false, {OsdConsistencyState_Clean}, true, 1, true, true},
      {"clean, needs resync", false, {OsdConsistencyState_Clean}, true, 2, true, false},
      {"clean, needs resync not yet acknowledged", false, {OsdConsistencyState_Clean}, true, 3, true, false},
      {"dirty", false, {OsdConsistencyState_Dirty}, true, 0, true, false},
      {"an answer without states", false, {}, true, 0, true, false},
      {"no answer", false, {}, false, 0, true, false},
      {"partner not up", true, {OsdConsistencyState_Clean}, true, 0, false, false},
  };
  for (const auto& c : cases) {
    asked.clear();
    mirror_writes.clear();
    down.clear();
    if (c.peer_down) down.insert(2);
    answers.erase(2);
    if (c.answers) answers[2] = c.answer;
    mirror_flag = c.flag;
    PeerStateRequests::RunMirror(env);
    // Osd 3 is in no group: only osd 1's partner is ever asked.
    using Asked = std::vector<std::pair<std::string, uint16_t>>;
    const Asked want = c.asked ? Asked{{"oss.host12.12", 2}} : Asked{};
    EXPECT_EQ(asked, want) << c.what;
    EXPECT_EQ(mirror_writes, c.written ? std::vector<uint16_t>{1} : std::vector<uint16_t>{}) << c.what;
  }
  EXPECT_TRUE(ec_writes.empty());
}

TEST_F(PeerStates, PartnersWithoutANodeAreSkippedWithTheirLines) {
  LogCapture log(LogWarn);
  osd_map.UnmapOsd(2);
  PeerStateRequests::RunMirror(env);
  EXPECT_TRUE(log.Contains("Failed to find node mapping for osd. osd_id=2"));
  osd_map.MapOsd(2, 20, 1, nullptr);  // a node the store does not know
  PeerStateRequests::RunMirror(env);
  EXPECT_TRUE(log.Contains("Failed to ref oss node. node_id=20, osd_id=1"));
  osd_map.MapOsd(2, 12, 1, nullptr);
  answers.erase(2);
  PeerStateRequests::RunMirror(env);
  EXPECT_TRUE(log.Contains("Comm with oss failed. node_id=12, group_id=1"));
  EXPECT_TRUE(mirror_writes.empty());
  // An osd that left the store meanwhile is skipped after the answer.
  answers[2] = {OsdConsistencyState_Clean};
  gone.insert(1);
  PeerStateRequests::RunMirror(env);
  EXPECT_TRUE(mirror_writes.empty());
}

TEST_F(PeerStates, EcJobAsksEveryOtherMemberAndHonoursEachPeersMark) {
  LogCapture log(LogWarn);
  down.insert(14);
  answers[12] = {OsdConsistencyState_Dirty};
  answers.erase(15);
  ec_flags[13] = 2;  // a needs-resync mark toward osd 13 alone
  ec_flags[11] = 1;
  PeerStateRequests::RunEC(env);
  EXPECT_EQ(asked,
            (std::vector<std::pair<std::string, uint16_t>>{
                {"oss.host12.12", 11}, {"oss.host14.14", 12}, {"oss.host12.12", 13}, {"oss.host12.12", 15}}));
  EXPECT_EQ(ec_writes, (std::vector<std::pair<uint16_t, uint16_t>>{{10, 11}}));
  EXPECT_TRUE(log.Contains("Comm with oss failed. node_id=12, peer_osd_id=15"));
  EXPECT_TRUE(mirror_writes.empty());

  // Clean everywhere: five writes, one per other member.
  down.clear();
  answers[12] = answers[15] = {OsdConsistencyState_Clean};
  ec_flags.clear();
  ec_writes.clear();
  PeerStateRequests::RunEC(env);
  EXPECT_EQ(ec_writes.size(), 5u);
}

TEST_F(PeerStates, JobsRequeueThemselvesEvenAfterAFailedRun) {
  LogCapture log(LogErr);
  ProcessRegistry::Get().peer_states = &env;
  CoreSync::requestMirrorOsdStates();
  throw_on_ask = true;
  CoreSync::RequestECOsdStates();
  EXPECT_TRUE(log.Contains("Peer state request run failed. job=ec err=value too large for buffer"));
  ASSERT_EQ(requeued.size(), 2u);
  EXPECT_EQ(requeued[0].first, &CoreSync::requestMirrorOsdStates);
  EXPECT_EQ(requeued[1].first, &CoreSync::RequestECOsdStates);
  EXPECT_EQ(requeued[0].second, 30000);
  EXPECT_EQ(requeued[1].second, 30000);
  EXPECT_EQ(mirror_writes, std::vector<uint16_t>{1});

  // Without an environment a run does nothing and ends the job.
  ProcessRegistry::Get().peer_states = nullptr;
  CoreSync::requestMirrorOsdStates();
  EXPECT_EQ(requeued.size(), 2u);
}

}  // namespace
