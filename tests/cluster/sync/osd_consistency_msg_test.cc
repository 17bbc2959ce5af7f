#include "cluster/sync/osd_consistency_msg_ex.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/cluster_view.h"
#include "cluster/sync/oss_gate.h"
#include "common/process_registry.h"
#include "common/socket_tk.h"
#include "handler_harness.h"
#include "net/message/special_resp_msg.h"
#include "support/log_capture.h"

namespace {

// The osd store as the handlers see it. Osds 3, 5 and 6 are local; 5 and 3
// have a resync behind them (epoch 1), 6 was just opened (epoch 0), 8 is
// local without a record. The mgr is 127.0.0.1, oss node 127.0.0.2 serves
// the partner of osds 5 and 6 only, 127.0.0.4 is another oss node.
struct StateCmds : ::testing::Test, HandlerHarness {
  struct Osd {
    OsdConsistencyState state;
    uint32_t epoch;
  };
  struct SetCall {
    uint16_t osd;
    OsdConsistencyState state;
    bool notify, mark;
    bool operator==(const SetCall& o) const {
      return osd == o.osd && state == o.state && notify == o.notify && mark == o.mark;
    }
  };

  StateCmds() {
    osds[3] = {OsdConsistencyState_Dirty, 1};
    osds[5] = {OsdConsistencyState_Dirty, 1};
    osds[6] = {OsdConsistencyState_Dirty, 0};
    env.local_osds = [] { return std::vector<uint16_t>{3, 5, 6, 8}; };
    env.osd_epoch = [this](uint16_t osd, uint32_t* epoch) {
      auto it = osds.find(osd);
      if (it == osds.end()) return false;
      *epoch = it->second.epoch;
      return true;
    };
    env.ec_resync_master = [this](uint16_t osd) {
      auto it = ec_masters.find(osd);
      return it == ec_masters.end() ? uint16_t{0} : it->second;
    };
    env.set_state = [this](uint16_t osd, OsdConsistencyState s, bool notify, bool mark) {
      calls.push_back({osd, s, notify, mark});
      if (refuse_set.count(osd) != 0 || osds.count(osd) == 0) return false;
      osds[osd].state = s;
      return true;
    };
    env.get_states = [this](const std::vector<uint16_t>& ids) {
      std::vector<OsdConsistencyState> out;
      for (uint16_t id : ids) out.push_back(osds.count(id) ? osds[id].state : OsdConsistencyState_Warning);
      return out;
    };
    env.from_mgr = [](const NetMessage::RespCtx& ctx) { return From(ctx) == "127.0.0.1"; };
    env.from_oss = [](const NetMessage::RespCtx& ctx) {
      return From(ctx) == "127.0.0.2" || From(ctx) == "127.0.0.4";
    };
    env.from_partner_of = [](const NetMessage::RespCtx& ctx, uint16_t osd) {
      return From(ctx) == "127.0.0.2" && (osd == 5 || osd == 6);
    };
    ProcessRegistry::Get().osd_consistency = &env;
  }
  ~StateCmds() override { ProcessRegistry::Get().osd_consistency = nullptr; }

  static std::string From(const NetMessage::RespCtx& ctx) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(ctx.peer_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (in != nullptr) inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return text;
  }

  // Sends one set request and answers its result, or -1 when none came.
  int Set(std::list<uint16_t> ids, std::list<uint8_t> states, uint16_t flags = 0, bool force = false,
          uint16_t master = 0, const char* from = "127.0.0.1", const char* ack = "") {
    SetOsdConsistencyStatesMsg m(&ids, &states);
    m.header.featureFlags = flags;
    m.masterOsdId = master;
    m.isForce = force;
    m.SetAckId(ack);
    const size_t before = sink.sent.size();
    Deliver(m, from);
    if (sink.sent.size() != before + 1) return -1;
    auto ans = Sent(before);
    auto* r = dynamic_cast<SetOsdConsistencyStatesRespMsg*>(ans.get());
    EXPECT_NE(r, nullptr) << "answer opcode " << ans->opcode();
    return r != nullptr ? r->value : -2;
  }

  OsdConsistencyState StateOf(uint16_t osd) { return osds.at(osd).state; }

  std::map<uint16_t, Osd> osds;
  std::map<uint16_t, uint16_t> ec_masters;
  std::set<uint16_t> refuse_set;
  std::vector<SetCall> calls;
  OsdConsistencyEnv env;
};

TEST_F(StateCmds, EpochAndForce) {
  struct Case {
    const char* what;
    uint16_t osd;
    bool force;
    int answer;
    OsdConsistencyState after;
  } cases[] = {
      {"resync since start: set", 5, false, 0, OsdConsistencyState_Clean},
      {"just started: refused", 6, false, 24, OsdConsistencyState_Dirty},
      {"just started, forced: set", 6, true, 0, OsdConsistencyState_Clean},
  };
  for (const auto& c : cases) {
    osds[c.osd].state = OsdConsistencyState_Dirty;
    EXPECT_EQ(Set({c.osd}, {0}, 0, c.force), c.answer) << c.what;
    EXPECT_EQ(StateOf(c.osd), c.after) << c.what;
  }
}

TEST_F(StateCmds, EveryOsdIsHandledAndTheLastFailureIsAnswered) {
  LogCapture log(LogWarn);
  struct Case {
    const char* what;
    std::list<uint16_t> ids;
    int answer;
    std::set<uint16_t> cleaned;
  } cases[] = {
      {"a remote osd after a local one", {5, 99}, 15, {5}},
      {"a local osd without a record", {8, 3}, 15, {3}},
      {"unknown, then just started", {99, 6, 5}, 24, {5}},
      {"just started, then unknown", {6, 99, 3}, 15, {3}},
  };
  for (const auto& c : cases) {
    for (uint16_t id : {3, 5, 6}) osds[id].state = OsdConsistencyState_Dirty;
    std::list<uint8_t> states(c.ids.size(), 0);
    EXPECT_EQ(Set(c.ids, states), c.answer) << c.what;
    for (uint16_t id : {3, 5, 6})
      EXPECT_EQ(StateOf(id) == OsdConsistencyState_Clean, c.cleaned.count(id) == 1) << c.what << " osd " << id;
  }
  EXPECT_TRUE(log.Contains("Not local osd. osd_ID=99"));
  EXPECT_TRUE(log.Contains("Osd not found. osd_id=8"));
  EXPECT_TRUE(log.Contains("Get osd epoch failed, not found osd. osd_id=99"));
  EXPECT_TRUE(log.Contains("May be restarted just now, so reject to set osd. osd_id=6"));

  // The store refusing the change counts as an unknown osd.
  refuse_set.insert(3);
  EXPECT_EQ(Set({3, 5}, {0, 0}), 15);
  EXPECT_TRUE(log.Contains("Unknown osd id. osd_id=3"));
  EXPECT_EQ(StateOf(5), OsdConsistencyState_Clean);
}

TEST_F(StateCmds, UnequalListsSetNothing) {
  LogCapture log(LogWarn);
  EXPECT_EQ(Set({3, 5, 6}, {0, 0}), 1);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(log.Contains("Different list size of osd IDs and states"));
}

TEST_F(StateCmds, WarningAgainstTheRecordedResyncMaster) {
  LogCapture log(LogDbg);
  struct Case {
    const char* what;
    uint16_t recorded;
    uint16_t flags;
    bool set;
  } cases[] = {
      {"another recorded master: skipped", 9, SetOsdConsistencyStatesMsg::FLAG_HAS_MASTER, false},
      {"the same recorded master", 7, SetOsdConsistencyStatesMsg::FLAG_HAS_MASTER, true},
      {"no recorded master", 0, SetOsdConsistencyStatesMsg::FLAG_HAS_MASTER, true},
      {"no master sent: no check", 9, 0, true},
  };
  for (const auto& c : cases) {
    osds[5].state = OsdConsistencyState_Clean;
    ec_masters.clear();
    if (c.recorded != 0) ec_masters[5] = c.recorded;
    EXPECT_EQ(Set({5}, {2}, c.flags, false, 7), 0) << c.what;
    EXPECT_EQ(StateOf(5) == OsdConsistencyState_Warning, c.set) << c.what;
  }
  EXPECT_TRUE(log.Contains("Refuse set state=warning osd=5 old_master=7 new_master=9 from=127.0.0.1"));
  EXPECT_TRUE(log.Contains("Check if master was switched osd=5 new_master=7 old_master=7"));
  EXPECT_TRUE(log.Contains("Check if master was switched osd=5 new_master=0 old_master=0"));

  // The refused osd leaves no trace in the answer; the one after it is set.
  ec_masters[5] = 9;
  osds[3].state = OsdConsistencyState_Clean;
  EXPECT_EQ(Set({5, 3}, {2, 2}, SetOsdConsistencyStatesMsg::FLAG_HAS_MASTER, false, 7), 0);
  EXPECT_EQ(StateOf(3), OsdConsistencyState_Warning);
}

TEST_F(StateCmds, FlagsReachTheStore) {
  struct Case {
    uint16_t flags;
    bool notify, mark;
  } cases[] = {{0, true, false}, {0x1, false, false}, {0x4, true, true}, {0x5, false, true}};
  for (const auto& c : cases) {
    calls.clear();
    EXPECT_EQ(Set({5}, {1}, c.flags), 0) << c.flags;
    EXPECT_EQ(calls, (std::vector<SetCall>{{5, OsdConsistencyState_Dirty, c.notify, c.mark}})) << c.flags;
  }
  // A bit above the three is refused before any handler runs.
  std::list<uint16_t> ids{5};
  std::list<uint8_t> states{0};
  SetOsdConsistencyStatesMsg m(&ids, &states);
  m.header.featureFlags = 0x8;
  std::vector<char> wire(m.MeasureMessage());
  Encoder enc = m.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
  ASSERT_FALSE(enc.Failed());
  sockaddr_in mgr = Addr("127.0.0.1");
  EXPECT_FALSE(Handle(wire.data(), enc.length(), SetOsdConsistencyStatesMsg::kOpcode, &mgr));
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(StateCmds, AnAckIdStillGetsTheResultAnswer) {
  EXPECT_EQ(Set({5}, {0}, 0, false, 0, "127.0.0.1", "ack-1"), 0);
  EXPECT_EQ(sink.sent.size(), 1u);
}

TEST_F(StateCmds, SendersOfTheSetRequest) {
  LogCapture log(LogWarn);
  struct Case {
    const char* what;
    const char* from;
    std::list<uint16_t> ids;
    int answer;
  } cases[] = {
      {"no node at all", "127.0.0.3", {5}, 24},
      {"an oss node that is no partner", "127.0.0.4", {5}, 24},
      {"the partner for one osd but not the other", "127.0.0.2", {5, 3}, 24},
      {"the partner of every osd", "127.0.0.2", {5, 6}, 0},
      {"the mgr", "127.0.0.1", {3}, 0},
  };
  for (const auto& c : cases) {
    for (uint16_t id : {3, 5, 6}) osds[id].state = OsdConsistencyState_Dirty;
    calls.clear();
    std::list<uint8_t> states(c.ids.size(), 0);
    EXPECT_EQ(Set(c.ids, states, 0, true, 0, c.from), c.answer) << c.what;
    EXPECT_EQ(calls.empty(), c.answer == 24) << c.what;
  }
  EXPECT_TRUE(
      log.Contains("Refused set osd states from a sender that is neither the mgr nor a partner. "
                   "from=127.0.0.3"));
}

TEST_F(StateCmds, DamagedRequestsGetNoAnswer) {
  std::list<uint16_t> ids{5};
  std::list<uint8_t> states{0};
  SetOsdConsistencyStatesMsg m(&ids, &states);
  std::vector<char> wire(m.MeasureMessage());
  Encoder enc = m.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
  ASSERT_FALSE(enc.Failed());
  sockaddr_in mgr = Addr("127.0.0.1");
  // Cut inside the flag bytes, with the length word patched to match.
  std::vector<char> cut(wire.begin(), wire.end() - 1);
  cut[0] = static_cast<char>(cut.size());
  EXPECT_FALSE(Handle(cut.data(), cut.size(), SetOsdConsistencyStatesMsg::kOpcode, &mgr));
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_TRUE(calls.empty());
}

TEST_F(StateCmds, GetAnswersInRequestOrder) {
  struct Case {
    const char* what;
    std::vector<uint16_t> ids;
    std::vector<OsdConsistencyState> want;
  } cases[] = {
      {"a local dirty osd and a remote one", {3, 42}, {OsdConsistencyState_Dirty, OsdConsistencyState_Warning}},
      {"an empty list", {}, {}},
      {"the same osd twice", {5, 5}, {OsdConsistencyState_Dirty, OsdConsistencyState_Dirty}},
  };
  for (const auto& c : cases) {
    for (const char* from : {"127.0.0.1", "127.0.0.4"}) {
      sink.sent.clear();
      Deliver(GetOsdConsistencyStatesMsg(c.ids), from);
      ASSERT_EQ(sink.sent.size(), 1u) << c.what;
      auto ans = Sent(0);
      auto* r = dynamic_cast<GetOsdConsistencyStatesRespMsg*>(ans.get());
      ASSERT_NE(r, nullptr) << c.what;
      EXPECT_EQ(r->consistencyStates, c.want) << c.what << " from " << from;
    }
  }
}

TEST_F(StateCmds, GetFromANodeThatIsNeitherMgrNorOss) {
  LogCapture log(LogWarn);
  Deliver(GetOsdConsistencyStatesMsg({3}), "127.0.0.3");
  ASSERT_EQ(sink.sent.size(), 1u);
  auto ans = Sent(0);
  EXPECT_EQ(ans->opcode(), SpecialRespMsg::kOpcode);
  EXPECT_TRUE(
      log.Contains("Refused get osd states from a sender that is neither a mgr nor an oss node. "
                   "from=127.0.0.3"));
}

TEST(StateCmdsNoEnv, RefusesWithoutTouchingAnything) {
  HandlerHarness h;
  ProcessRegistry::Get().osd_consistency = nullptr;
  std::list<uint16_t> ids{5};
  std::list<uint8_t> states{0};
  h.Deliver(SetOsdConsistencyStatesMsg(&ids, &states), "127.0.0.1");
  ASSERT_EQ(h.sink.sent.size(), 1u);
  auto ans = h.Sent(0);
  auto* r = dynamic_cast<SetOsdConsistencyStatesRespMsg*>(ans.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->value, 24);
}

// The partner rule over real maps: osd 5 (local, on node 3) mirrors osd 7 on
// node 12; osd 6 is in an EC group whose master is osd 9 on node 14; osd 4
// is the EC master itself of another group.
TEST(PartnerRule, MirrorPartnerOrEcMasterNode) {
  OsdMapper osd_map;
  for (auto [osd, node] : std::initializer_list<std::pair<uint16_t, uint32_t>>{
           {5, 3}, {7, 12}, {6, 3}, {9, 14}, {10, 12}, {4, 3}, {11, 12}})
    osd_map.MapOsd(osd, node, 1, nullptr);
  MirrorMapper mirror;
  std::list<uint16_t> promoted;
  ASSERT_TRUE(mirror.SyncGroupsFromLists({1}, {5}, {7}, 3, nullptr, promoted));
  ECMapper ec;
  ECGroup g1;
  g1.k = 2;
  g1.m = 1;
  g1.master = 9;
  g1.osds = {9, 6, 10};
  ECGroup g2;
  g2.k = 1;
  g2.m = 1;
  g2.master = 4;
  g2.osds = {4, 11};
  ASSERT_TRUE(ec.SyncECGroupMapFromLists({1, 2}, {g1, g2}));
  ClusterView view;
  view.osd_map = &osd_map;
  view.mirror_map = &mirror;
  view.ec_map = &ec;

  auto ip = [](const char* t) {
    IpAddr a;
    SocketTk::IpstrToAddr(t, &a);
    return a;
  };
  std::map<uint32_t, std::vector<IpAddr>> nodes{
      {3, {ip("10.0.0.3")}}, {12, {ip("10.0.0.12")}}, {14, {ip("10.0.0.14")}}};
  OssGate gate;
  gate.SetNodeAddrs([&nodes](uint32_t id) { return nodes.count(id) ? nodes[id] : std::vector<IpAddr>(); });
  gate.SetNodeOfOsd([&osd_map](uint16_t osd) { return osd_map.GetNodeByOsd(osd); });

  struct Case {
    const char* what;
    uint16_t osd;
    const char* from;
    bool partner;
  } cases[] = {
      {"mirror slave's node for the master", 5, "10.0.0.12", true},
      {"another node for the mirror master", 5, "10.0.0.14", false},
      {"EC master's node for a member", 6, "10.0.0.14", true},
      {"a member's node for a member", 6, "10.0.0.12", false},
      {"a member's node for the EC master", 4, "10.0.0.12", false},
      {"this node for itself", 4, "10.0.0.3", false},
      {"an osd in no group", 99, "10.0.0.12", false},
  };
  for (const auto& c : cases) {
    sockaddr_in a = HandlerHarness::Addr(c.from);
    NetMessage::RespCtx ctx;
    ctx.peer_addr = reinterpret_cast<const sockaddr*>(&a);
    EXPECT_EQ(OsdConsistencyEnv::FromPartnerOf(view, gate, ctx, c.osd), c.partner) << c.what;
  }
}

}  // namespace
