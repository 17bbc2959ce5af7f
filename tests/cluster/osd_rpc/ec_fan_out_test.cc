#include <thread>

#include "support/log_capture.h"

#include "osd_rpc_fixture.h"

namespace {

using std::chrono::milliseconds;

class EcFanOutTest : public OsdRpcTest {
 protected:
  // Group 1: k 4, m 2, members 10..15, master 10; osd o on node o, whose
  // peer answers a ping with the osd's own number.
  void SixPeers(const std::vector<std::string>& extra,
                const std::map<uint16_t, std::vector<std::string>>& own = {}) {
    for (uint16_t o = 10; o <= 15; ++o) {
      std::vector<std::string> args = {
          "--reply32", std::to_string(kPing) + "=" + std::to_string(kPong) + ":" + std::to_string(o)};
      args.insert(args.end(), extra.begin(), extra.end());
      auto it = own.find(o);
      if (it != own.end()) args.insert(args.end(), it->second.begin(), it->second.end());
      AddPeer(o, {o}, args);
    }
    ASSERT_TRUE(ec.SyncECGroupMapFromLists({1}, {ECGroup{4, 2, 10, {10, 11, 12, 13, 14, 15}}}));
  }

  std::vector<ECResp> Run(ReqRespArgs* args, ECSendType type, int start,
                          std::function<void(ReqRespArgs*, int)> before = {}) {
    ReqRespOsd t = Target(1);
    t.ec_mapper = &ec;
    std::vector<ECResp> results;
    MsgLib::SendReqToEcSlaves(&t, args, results, type, std::move(before), start);
    return results;
  }
};

struct FanOutRow {
  const char* name;
  ECSendType type;
  int start;
  std::vector<std::pair<int, uint16_t>> want;  // idx, osd
  bool split;  // answers in two writes 5 ms apart, cut inside the header
};

class EcFanOutRows : public EcFanOutTest, public ::testing::WithParamInterface<FanOutRow> {};

TEST_P(EcFanOutRows, AddressesTheRotatedSlavesAndSendsAllBeforeAnyAnswer) {
  const FanOutRow& c = GetParam();
  std::vector<std::string> extra = {"--hold", "0"};
  if (c.split)
    extra.insert(extra.end(),
                 {"--split", std::to_string(kPing) + "=20", "--split-pause", std::to_string(kPing) + "=5"});
  // The first slave answers last, so the answers come in out of order.
  SixPeers(extra, {{c.want[0].second, {"--delay", std::to_string(kPing) + "=50"}}});
  PingArgs p(5000);
  std::vector<int> seen;
  std::vector<ECResp> results;
  std::thread call(
      [&] { results = Run(&p.args, c.type, c.start, [&](ReqRespArgs*, int idx) { seen.push_back(idx); }); });
  // Every addressed peer has its request while all answers are still held.
  for (auto& w : c.want) EXPECT_TRUE(peers[w.second]->WaitForLines("req", 1, milliseconds(5000))) << w.second;
  for (auto& [id, peer] : peers) EXPECT_TRUE(peer->Lines("ans").empty()) << id;
  for (auto& [id, peer] : peers) peer->Release();
  call.join();
  ASSERT_EQ(results.size(), c.want.size());
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].idx, c.want[i].first);
    EXPECT_EQ(results[i].osd->id, c.want[i].second);
    EXPECT_EQ(results[i].err, ZarnErr_OK);
    EXPECT_EQ(PongValue(*results[i].args), c.want[i].second);
  }
  std::vector<int> want_seen;
  for (auto& w : c.want) want_seen.push_back(w.first);
  EXPECT_EQ(seen, want_seen);
  for (uint16_t o = 10; o <= 15; ++o) {
    auto pings = Pings(*peers[o]);
    bool addressed = false;
    for (auto& w : c.want) addressed |= w.second == o;
    ASSERT_EQ(pings.size(), addressed ? 1u : 0u) << o;
    if (addressed) {
      EXPECT_EQ(pings[0].f["aux16"], o);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EcFanOutRows,
    ::testing::Values(
        FanOutRow{"All", ECSendType_All, 8, {{0, 12}, {1, 13}, {2, 14}, {3, 15}, {5, 11}}, false},
        FanOutRow{"Data", ECSendType_Data, 8, {{0, 12}, {1, 13}, {2, 14}, {3, 15}}, false},
        FanOutRow{"Parity", ECSendType_Parity, 8, {{5, 11}}, false},
        // -1 taken unsigned is 2^64 - 1, which leaves 3 modulo 6.
        FanOutRow{"NegativeStart", ECSendType_All, -1, {{0, 13}, {1, 14}, {2, 15}, {4, 11}, {5, 12}}, false},
        FanOutRow{"SplitAnswers", ECSendType_All, 8, {{0, 12}, {1, 13}, {2, 14}, {3, 15}, {5, 11}}, true}),
    [](const ::testing::TestParamInfo<FanOutRow>& i) { return std::string(i.param.name); });

TEST_F(EcFanOutTest, OneSilentSlaveFailsWithinTheBudgetWhileTheOthersAnswer) {
  SixPeers({}, {{13, {"--silent", std::to_string(kPing)}}});
  PingArgs p(300);
  std::vector<ECResp> results = Run(&p.args, ECSendType_All, 8);
  ASSERT_EQ(results.size(), 5u);
  for (auto& r : results) {
    EXPECT_EQ(r.err, r.osd->id == 13 ? ZarnErr_RpcSendFailed : ZarnErr_OK) << r.osd->id;
    if (r.osd->id != 13) {
      EXPECT_EQ(PongValue(*r.args), r.osd->id);
    }
  }
  // The silent peer's connection was dropped, not kept for a later answer.
  EXPECT_TRUE(peers[13]->WaitForLines("eof", 1, milliseconds(5000)));
}

TEST_F(EcFanOutTest, TwoSlavesOnOneNodeShareAPoolOfOneConnection) {
  env_pool_limit(1);
  AddPeer(20, {20}, {});
  AddPeer(21, {21, 22}, {"--reply32", std::to_string(kPing) + "=" + std::to_string(kPong) + ":7"});
  ASSERT_TRUE(ec.SyncECGroupMapFromLists({2}, {ECGroup{2, 1, 20, {20, 21, 22}}}));
  PingArgs p(5000);
  ReqRespOsd t = Target(2);
  t.ec_mapper = &ec;
  std::vector<ECResp> results;
  MsgLib::SendReqToEcSlaves(&t, &p.args, results, ECSendType_All, {}, 0);
  ASSERT_EQ(results.size(), 2u);
  for (auto& r : results) {
    EXPECT_EQ(r.err, ZarnErr_OK) << r.osd->id;
    EXPECT_EQ(PongValue(*r.args), 7);
  }
  auto pings = Pings(*peers[21]);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].f["conn"], pings[1].f["conn"]);
  EXPECT_EQ(pings[0].f["aux16"], 21);
  EXPECT_EQ(pings[1].f["aux16"], 22);
}

TEST_F(EcFanOutTest, EachSlaveGetsTheRequestsDataFromTheAfterSendHook) {
  AddPeer(60, {60}, {});
  for (uint16_t o : {61, 62}) AddPeer(o, {o}, {"--data", "3009", "--reply", "3009=3010:" + std::to_string(o)});
  ASSERT_TRUE(ec.SyncECGroupMapFromLists({6}, {ECGroup{2, 1, 60, {60, 61, 62}}}));
  const std::string data(1000, 'e');
  DataReq req(1000);
  ReqRespArgs args;
  args.req = &req;
  args.resp_op = WriteChunkRespMsg::kOpcode;
  args.timeout = RpcTimeoutCfg{5000, false, true};
  args.after_send = &PushData;
  args.after_send_arg = reinterpret_cast<uint64_t>(&data);
  ReqRespOsd t = Target(6);
  t.ec_mapper = &ec;
  std::vector<ECResp> results;
  MsgLib::SendReqToEcSlaves(&t, &args, results, ECSendType_All, {}, 0);
  ASSERT_EQ(results.size(), 2u);
  for (auto& r : results) {
    ASSERT_EQ(r.err, ZarnErr_OK) << r.osd->id;
    EXPECT_EQ(static_cast<const WriteChunkRespMsg*>(r.args->resp_msg)->value, r.osd->id);
    auto reqs = peers[r.osd->id]->Lines("req");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(peers[r.osd->id]->Recorded(reqs[0].f["seq"], "data"), data);
  }
}

TEST_F(EcFanOutTest, ASlaveThatNeverGetsAConnectionEndsWithinTheBudget) {
  env_pool_limit(1);
  AddPeer(20, {20}, {});
  FakePeerProcess& busy =
      AddPeer(21, {21}, {"--reply32", std::to_string(kPing) + "=" + std::to_string(kPong) + ":7"});
  ASSERT_TRUE(ec.SyncECGroupMapFromLists({2}, {ECGroup{1, 1, 20, {20, 21}}}));
  // Another exchange holds the node's only connection for the whole call.
  std::shared_ptr<Node> node = nodes.RefNode(21);
  Socket* held = node->conn_pool->AcquireSocket(nullptr, *NodeConnPoolEnv::Get().local_nics, true);
  ASSERT_NE(held, nullptr);
  LogCapture log(LogWarn);
  PingArgs p(200);
  ReqRespOsd t = Target(2);
  t.ec_mapper = &ec;
  std::vector<ECResp> results;
  MsgLib::SendReqToEcSlaves(&t, &p.args, results, ECSendType_All, {}, 0);
  ASSERT_EQ(results.size(), 1u);
  // Never sent, so the caller may send it again without a duplicate.
  EXPECT_EQ(results[0].err, ZarnErr_TryAgain);
  EXPECT_TRUE(Pings(busy).empty());
  size_t warns = 0;
  for (auto& l : log.Lines()) warns += l.find("Failed to acquire availabe sock") != std::string::npos;
  EXPECT_EQ(warns, 1u);
  node->conn_pool->ReleaseSocket(held);
}

TEST_F(EcFanOutTest, AGroupRecordThatCannotBeRotatedAddressesNobody) {
  AddPeer(30, {30, 31, 32}, {"--reply32", std::to_string(kPing) + "=" + std::to_string(kPong) + ":1"});
  ec.PutUnchecked(3, ECGroup{0, 0, 30, {30, 31, 32}});
  ec.PutUnchecked(4, ECGroup{2, 2, 30, {30, 31, 32}});
  // u16 counts whose u16 sum would wrap to 0.
  ec.PutUnchecked(5, ECGroup{0x8000, 0x8000, 30, {30, 31}});
  for (uint16_t id : {3, 4, 5, 6}) {
    SCOPED_TRACE(id);
    PingArgs p(1000);
    ReqRespOsd t = Target(id);
    t.ec_mapper = &ec;
    std::vector<ECResp> results;
    MsgLib::SendReqToEcSlaves(&t, &p.args, results, ECSendType_All, {}, 1);
    EXPECT_TRUE(results.empty());
  }
  ReqRespOsd no_map = Target(3);
  std::vector<ECResp> results;
  PingArgs p(1000);
  MsgLib::SendReqToEcSlaves(&no_map, &p.args, results, ECSendType_All, {}, 0);
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(Pings(*peers[30]).empty());
}

TEST_F(EcFanOutTest, ANodeThatLeftBeforeTheAnswerEndsItsEntryAndHoldsNoConnection) {
  AddPeer(40, {40}, {});
  FakePeerProcess& slave =
      AddPeer(41, {41}, {"--reply32", std::to_string(kPing) + "=" + std::to_string(kPong) + ":1", "--hold", "0"});
  ASSERT_TRUE(ec.SyncECGroupMapFromLists({5}, {ECGroup{1, 1, 40, {40, 41}}}));
  PingArgs p(5000);
  std::vector<ECResp> results;
  std::thread call([&] {
    ReqRespOsd t = Target(5);
    t.ec_mapper = &ec;
    MsgLib::SendReqToEcSlaves(&t, &p.args, results, ECSendType_All, {}, 0);
  });
  ASSERT_TRUE(slave.WaitForLines("req", 1, milliseconds(5000)));
  ASSERT_TRUE(nodes.DelNode(41));
  call.join();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].err, ZarnErr_UknownNode);
  EXPECT_EQ(results[0].args->sock, nullptr);
  EXPECT_EQ(results[0].args->node_ref, nullptr);
  EXPECT_TRUE(slave.WaitForLines("eof", 1, milliseconds(5000)));
  EXPECT_TRUE(slave.Lines("ans").empty());
}

}  // namespace
