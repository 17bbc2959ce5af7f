#include "osd_rpc_fixture.h"
#include "support/log_capture.h"

namespace {

using std::chrono::milliseconds;

class SendReqToOsdTest : public OsdRpcTest {
 protected:
  // Node 50 holds osds 5 and 7, mirror group 1 is master 5 and slave 7.
  FakePeerProcess& StartPeer(std::vector<std::string> extra = {}, const char* version = "7.3.0.1.20260101.abc") {
    std::vector<std::string> args = {"--reply32", std::to_string(kPing) + "=" + std::to_string(kPong) + ":1"};
    args.insert(args.end(), extra.begin(), extra.end());
    FakePeerProcess& p = AddPeer(50, {5, 7}, args, version);
    std::list<uint16_t> promoted;
    EXPECT_TRUE(mirror.SyncGroupsFromLists({1}, {OsdGroup{5, 7}}, 999, nullptr, promoted));
    return p;
  }
};

struct GateRow {
  const char* name;
  bool mirror;  // address group 1 (else osd `id` itself)
  uint16_t id;
  bool to_slave;
  // The states in the store; an osd left out is unknown to it.
  std::map<uint16_t, CombinedOsdState> st;
  ZarnErr want;
  uint16_t sent_to;  // the aux16 the peer sees; 0: nothing sent
};

const CombinedOsdState kUpClean{OsdReachState_Up, OsdConsistencyState_Clean};
const CombinedOsdState kUpDirty{OsdReachState_Up, OsdConsistencyState_Dirty};
const CombinedOsdState kUpWarning{OsdReachState_Up, OsdConsistencyState_Warning};
const CombinedOsdState kPendClean{OsdReachState_Pend, OsdConsistencyState_Clean};
const CombinedOsdState kDownClean{OsdReachState_Down, OsdConsistencyState_Clean};
const CombinedOsdState kDownDirty{OsdReachState_Down, OsdConsistencyState_Dirty};

class StateGate : public SendReqToOsdTest, public ::testing::WithParamInterface<GateRow> {};

TEST_P(StateGate, SendsOnlyToATargetThatCanTakeTheRequest) {
  const GateRow& row = GetParam();
  FakePeerProcess& peer = StartPeer();
  SetStates(row.st);
  ReqRespOsd t = Target(row.id);
  t.state_store = &states;
  if (row.mirror) t.mirror_mapper = &mirror;
  t.to_slave = row.to_slave;
  PingArgs p(5000);
  EXPECT_EQ(MsgLib::SendReqToOsd(&t, &p.args), row.want);
  EXPECT_EQ(p.args.node, nullptr);
  if (row.want == ZarnErr_OK) {
    EXPECT_EQ(PongValue(p.args), 1);
  }
  auto pings = Pings(peer);
  ASSERT_EQ(pings.size(), row.sent_to ? 1u : 0u);
  if (row.sent_to) {
    EXPECT_EQ(pings[0].f["aux16"], row.sent_to);
  }
  // The target's state comes back whenever the store knows it.
  if (row.mirror && row.id != 1) return;
  uint16_t target = row.mirror ? (row.to_slave ? 7 : 5) : row.id;
  auto it = row.st.find(target);
  if (it != row.st.end()) {
    EXPECT_EQ(t.state.reach, it->second.reachState);
    EXPECT_EQ(t.state.consistency, it->second.consistencyState);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StateGate,
    ::testing::Values(
        GateRow{"MirrorSlaveUpClean", true, 1, true, {{5, kUpClean}, {7, kUpClean}}, ZarnErr_OK, 7},
        GateRow{"MirrorMasterUpClean", true, 1, false, {{5, kUpClean}, {7, kDownDirty}}, ZarnErr_OK, 5},
        // A dirty slave takes what brings it up to date.
        GateRow{"MirrorSlaveUpDirty", true, 1, true, {{5, kUpClean}, {7, kUpDirty}}, ZarnErr_OK, 7},
        GateRow{
            "MirrorSlaveUpWarning", true, 1, true, {{5, kUpClean}, {7, kUpWarning}}, ZarnErr_RpcSendFailed, 0},
        GateRow{
            "MirrorSlavePendClean", true, 1, true, {{5, kUpClean}, {7, kPendClean}}, ZarnErr_RpcSendFailed, 0},
        GateRow{"MirrorSlaveDown", true, 1, true, {{5, kUpClean}, {7, kDownDirty}}, ZarnErr_RpcSendFailed, 0},
        GateRow{"MirrorUnknownGroup", true, 2, true, {{5, kUpClean}, {7, kUpClean}}, ZarnErr_UnknownOsd, 0},
        GateRow{"PlainUpWarning", false, 7, false, {{7, kUpWarning}}, ZarnErr_OK, 7},
        GateRow{"PlainPendClean", false, 7, false, {{7, kPendClean}}, ZarnErr_OK, 7},
        GateRow{"PlainDown", false, 7, false, {{7, kDownClean}}, ZarnErr_RpcSendFailed, 0},
        GateRow{"PlainMappedStateUnknown", false, 7, false, {{5, kUpClean}}, ZarnErr_RpcSendFailed, 0},
        GateRow{"PlainUnmappedStateUnknown", false, 9, false, {{5, kUpClean}}, ZarnErr_UnknownOsd, 0}),
    [](const ::testing::TestParamInfo<GateRow>& i) { return std::string(i.param.name); });

TEST_F(SendReqToOsdTest, RetriesOnceAfterAFailedExchangeAndMayDeliverTwice) {
  struct Case {
    const char* drops;
    ZarnErr want;
    const char* line;
  } cases[] = {
      {"1", ZarnErr_OK, "Retried rpc peer=7 msg=MirrorPing err=OK"},
      {"5", ZarnErr_RpcSendFailed, "Retried rpc peer=7 msg=MirrorPing err=RpcSendFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drops);
    LogCapture log(LogDbg);
    FakePeerProcess& peer = StartPeer({"--drop-first", std::to_string(kPing) + "=" + c.drops});
    ReqRespOsd t = Target(7);
    PingArgs p(5000);
    EXPECT_EQ(MsgLib::SendReqToOsd(&t, &p.args), c.want);
    // The peer took the request on both attempts: a retry after a failure
    // that came after the send runs a request twice.
    EXPECT_EQ(Pings(peer).size(), 2u);
    EXPECT_TRUE(log.Contains("Retrying rpc osd=7 msg=MirrorPing"));
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    peers.clear();
    ASSERT_TRUE(nodes.DelNode(50));
    osd_map.UnmapOsd(5);
    osd_map.UnmapOsd(7);
  }
}

TEST_F(SendReqToOsdTest, TheAfterSendHookRunsOnEveryAttempt) {
  FakePeerProcess& peer = StartPeer({"--data", "3009", "--drop-first", "3009=1", "--reply", "3009=3010:300"});
  const std::string data(300, 'd');
  DataReq req(300);
  ReqRespArgs args;
  args.req = &req;
  args.resp_op = WriteChunkRespMsg::kOpcode;
  args.timeout = RpcTimeoutCfg{5000, false, true};
  args.after_send = &PushData;
  args.after_send_arg = reinterpret_cast<uint64_t>(&data);
  ReqRespOsd t = Target(7);
  ASSERT_EQ(MsgLib::SendReqToOsd(&t, &args), ZarnErr_OK);
  ASSERT_NE(args.resp_msg, nullptr);
  EXPECT_EQ(static_cast<const WriteChunkRespMsg*>(args.resp_msg)->value, 300);
  auto reqs = peer.Lines("req");
  ASSERT_EQ(reqs.size(), 2u);
  for (auto& r : reqs) {
    EXPECT_EQ(r.f["whole"], 1);
    EXPECT_EQ(peer.Recorded(r.f["seq"], "data"), data);
  }
}

TEST_F(SendReqToOsdTest, RefusesWithoutANodeOrForAPeerTooOldForTheMessage) {
  FakePeerProcess& peer = StartPeer({}, "7.2.0.20260101.abc");
  bool existed = false;
  ASSERT_EQ(osd_map.MapOsd(8, 99, 0, &existed).first, ZarnErr_OK);
  ReqRespOsd no_node = Target(8);
  PingArgs a(1000);
  EXPECT_EQ(MsgLib::SendReqToOsd(&no_node, &a.args), ZarnErr_UknownNode);

  ReqRespOsd t = Target(7);
  PingArgs probe(1000);
  probe.ping.header.featureFlags = 0x1;
  EXPECT_EQ(MsgLib::SendReqToOsd(&t, &probe.args), ZarnErr_NotSupported);
  EXPECT_TRUE(Pings(peer).empty());
  PingArgs plain(1000);
  EXPECT_EQ(MsgLib::SendReqToOsd(&t, &plain.args), ZarnErr_OK);
  EXPECT_EQ(Pings(peer).size(), 1u);
}

TEST_F(SendReqToOsdTest, ASendWithoutAnswerKeepsTheConnectionForRecvResp) {
  FakePeerProcess& peer = StartPeer({"--hold", "0"});
  ReqRespOsd t = Target(7);
  PingArgs p(1);
  p.args.no_resp = true;
  ASSERT_EQ(MsgLib::SendReqToOsd(&t, &p.args), ZarnErr_OK);
  ASSERT_NE(p.args.sock, nullptr);
  ASSERT_TRUE(peer.WaitForLines("req", 1, milliseconds(5000)));
  // Nothing yet: the poll gives up and keeps the connection.
  EXPECT_EQ(MsgLib::RecvResp(&t, &p.args, true), ZarnErr_TryAgain);
  EXPECT_NE(p.args.sock, nullptr);
  peer.Release();
  ASSERT_TRUE(peer.WaitForLines("ans", 1, milliseconds(5000)));
  EXPECT_EQ(MsgLib::RecvResp(&t, &p.args, true), ZarnErr_OK);
  EXPECT_EQ(PongValue(p.args), 1);
  EXPECT_EQ(p.args.sock, nullptr);
  EXPECT_EQ(p.args.node_ref, nullptr);
}

}  // namespace
