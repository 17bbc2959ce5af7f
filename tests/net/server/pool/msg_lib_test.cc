#include "net/rpc/msg_lib.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/message/op_codes.h"
#include "net/message/special_resp_msg.h"
#include "net/server/pool/pool_fixture.h"
#include "nodes/node_store_servers.h"
#include "support/log_capture.h"

namespace {

using fakepeer::Action;
using fakepeer::FakePeer;

constexpr uint16_t kPing = OpCodes::kMirrorPing;
constexpr uint16_t kPong = OpCodes::kMirrorPong;

RpcTimeoutCfg Wait5s() { return RpcTimeoutCfg{5000, false, true}; }

class MsgLibTest : public PoolTest {};

TEST_F(MsgLibTest, AnswerIsDecodedAndTheConnectionReused) {
  peer->SetDefault(kPing, Action::Reply(Pong()));
  for (int i = 0; i < 3; ++i) {
    MirrorPingMsg ping;
    MsgLib::RpcCtx r = MsgLib::SendReq(*node, &ping, kPong, Wait5s());
    ASSERT_EQ(r.err, ZarnErr_OK);
    ASSERT_NE(r.resp_msg, nullptr);
    EXPECT_EQ(r.resp_msg->opcode(), kPong);
  }
  EXPECT_EQ(peer->Connections(), 1u);
  EXPECT_EQ(node->conn_pool->avail_conns(), 1u);
}

TEST_F(MsgLibTest, ADroppedFirstAnswerGivesExactlyTwoRequests) {
  peer->Push(kPing, Action::Close());
  peer->Push(kPing, Action::Reply(Pong()));
  MirrorPingMsg ping;
  MsgLib::RpcCtx r = MsgLib::SendReq(*node, &ping, kPong, Wait5s());
  EXPECT_EQ(r.err, ZarnErr_OK);
  EXPECT_EQ(peer->Requests(kPing), 2u);
}

TEST_F(MsgLibTest, AnswerSplitInTwoWritesIsReadWhole) {
  std::string pong = Pong();
  peer->Push(kPing, Action::Split(pong, 10));
  peer->Push(kPing, Action::Split(pong, 41));
  for (int i = 0; i < 2; ++i) {
    MirrorPingMsg ping;
    EXPECT_EQ(MsgLib::SendReq(*node, &ping, kPong, Wait5s()).err, ZarnErr_OK);
  }
  EXPECT_EQ(peer->Requests(kPing), 2u);
}

TEST_F(MsgLibTest, ControlAnswers) {
  struct Case {
    int32_t code;
    ZarnErr want;
    size_t requests;
    bool conn_kept;
  } cases[] = {
      {0, ZarnErr_TryAgain, 1, true},       {1, ZarnErr_RpcSendFailed, 2, true},
      {2, ZarnErr_InternalError, 1, false}, {3, ZarnErr_MgrNotMaster, 1, false},
      {4, ZarnErr_S3WorkerBusy, 1, true},
  };
  for (const auto& c : cases) {
    SetUp();
    peer->SetDefault(kPing, Action::Reply(FakePeer::Encode(SpecialRespMsg(c.code, "why"))));
    MirrorPingMsg ping;
    MsgLib::RpcCtx r = MsgLib::SendReq(*node, &ping, kPong, Wait5s());
    EXPECT_EQ(r.err, c.want) << c.code;
    EXPECT_EQ(r.resp_msg, nullptr);
    EXPECT_EQ(peer->Requests(kPing), c.requests) << c.code;
    EXPECT_EQ(node->conn_pool->avail_conns(), c.conn_kept ? 1u : 0u) << c.code;
    TearDown();
  }
}

TEST_F(MsgLibTest, TryAgainIsLoggedOncePerRecord) {
  LogCapture log;
  peer->SetDefault(kPing, Action::Reply(FakePeer::Encode(SpecialRespMsg(0, "busy"))));
  MirrorPingMsg ping;
  ReqRespArgs args;
  args.node = node.get();
  args.req = &ping;
  args.resp_op = kPong;
  args.timeout = Wait5s();
  EXPECT_EQ(MsgLib::SendReqRaw(&args), ZarnErr_TryAgain);
  EXPECT_EQ(MsgLib::SendReqRaw(&args), ZarnErr_TryAgain);
  size_t n = 0;
  for (const auto& l : log.Lines()) n += l.find("Peer asking for a tryagain") != std::string::npos;
  EXPECT_EQ(n, 1u);
}

TEST_F(MsgLibTest, OverbigAnswerFailsAndTheNextCallUsesAFreshConnection) {
  LogCapture log;
  // Declares one byte above the limit and sends nothing more.
  peer->Push(kPing, Action::Reply(FakePeer::Header(MsgLib::kMaxMsgSize + 1, kPong)));
  peer->Push(kPing, Action::Reply(FakePeer::Header(MsgLib::kMaxMsgSize + 1, kPong)));
  peer->Push(kPing, Action::Reply(Pong()));
  MirrorPingMsg ping;
  EXPECT_EQ(MsgLib::SendReq(*node, &ping, kPong, Wait5s()).err, ZarnErr_RpcSendFailed);
  EXPECT_TRUE(log.Contains("Received a overbig msg size=134217729"));
  EXPECT_EQ(node->conn_pool->num_socks(), 0u);
  EXPECT_EQ(MsgLib::SendReq(*node, &ping, kPong, Wait5s()).err, ZarnErr_OK);
  auto r = peer->received();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].conn, 0u);
  EXPECT_EQ(r[1].conn, 1u);
  EXPECT_EQ(r[2].conn, 2u);
}

TEST_F(MsgLibTest, WrongOpcodeIsRetriedOnceAndMgrLosesItsMasterMark) {
  LogCapture log;
  peer->SetDefault(kPing, Action::Reply(FakePeer::Encode(MirrorPongMsg(0))));
  node->type = NODETYPE_Mgr;
  node->is_master = true;
  MirrorPingMsg ping;
  EXPECT_EQ(MsgLib::SendReq(*node, &ping, 4242, Wait5s()).err, ZarnErr_RpcSendFailed);
  EXPECT_EQ(peer->Requests(kPing), 2u);
  EXPECT_FALSE(node->is_master.load());
  EXPECT_TRUE(log.Contains("Mark mgr to slave as rpc failed"));
  EXPECT_FALSE(log.Contains("Failed to rpc peer="));
}

TEST_F(MsgLibTest, NoAnswerWithinTheWaitFails) {
  peer->SetDefault(kPing, Action::Silent());
  MirrorPingMsg ping;
  EXPECT_EQ(MsgLib::SendReq(*node, &ping, kPong, RpcTimeoutCfg{100, false, true}).err, ZarnErr_RpcSendFailed);
  EXPECT_EQ(peer->Requests(kPing), 2u);
}

TEST_F(MsgLibTest, SyncPoolAnswersTakeTheSyncPool) {
  peer->SetDefault(kPing, Action::Reply(FakePeer::Encode(SimpleIntMsg(OpCodes::kResyncLocalFileResp, 0))));
  MirrorPingMsg ping;
  (void)MsgLib::SendReq(*node, &ping, OpCodes::kResyncLocalFileResp, Wait5s());
  EXPECT_EQ(node->sync_pool->num_socks(), 1u);
  EXPECT_EQ(node->conn_pool->num_socks(), 0u);
  EXPECT_TRUE(MsgLib::IsSyncPoolResp(OpCodes::kResyncRawInodesResp));
  EXPECT_FALSE(MsgLib::IsSyncPoolResp(OpCodes::kResyncLocalFile));
}

TEST_F(MsgLibTest, ThreeThreadsShareTwoConnectionsAtACapOfTwo) {
  NodeConnPoolEnv::Get().settings.nr_conn_socks_pernode = 2;
  peer->SetDefault(kPing, Action::Reply(Pong(), 200));
  std::vector<std::future<ZarnErr>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      MirrorPingMsg ping;
      return MsgLib::SendReq(*node, &ping, kPong, Wait5s()).err;
    }));
  for (auto& c : calls) EXPECT_EQ(c.get(), ZarnErr_OK);
  EXPECT_EQ(peer->Requests(kPing), 3u);
  EXPECT_EQ(peer->Connections(), 2u);
}

TEST_F(MsgLibTest, ANodeLeavingMidExchangeLivesUntilTheExchangeEnds) {
  NodeStoreServers oss(NODETYPE_Oss, false);
  ASSERT_TRUE(oss.AddNode(node));
  std::weak_ptr<Node> watch = node;
  peer->SetDefault(kPing, Action::Reply(Pong(), 300));
  auto call = std::async(std::launch::async, [n = oss.RefNode(5)]() mutable {
    MirrorPingMsg ping;
    return MsgLib::SendReq(std::move(n), &ping, kPong, Wait5s()).err;
  });
  ASSERT_TRUE(peer->WaitForRequests(kPing, 1, 5000));
  EXPECT_TRUE(oss.DelNode(5));
  node.reset();
  EXPECT_EQ(call.get(), ZarnErr_OK);
  EXPECT_TRUE(watch.expired());
}

TEST(RpcTimeoutCfgTest, ReceiveWait) {
  struct Case {
    RpcTimeoutCfg cfg;
    int want;
  } cases[] = {{{-1, false, true}, -1}, {{5000, true, false}, 120000}, {{300000, true, false}, 300000},
               {{-3, true, false}, -1}, {{5000, false, false}, 0},     {{7, true, true}, 7}};
  for (const auto& c : cases) EXPECT_EQ(c.cfg.RecvWaitMs(), c.want);
}

TEST(CreateMsgBufTest, SizedExactly) {
  // The message holds a view of its text, which must outlive the encoding.
  std::string small_text(52, 'x');
  SimpleStringMsg small(OpCodes::kDebug, small_text);
  EXPECT_EQ(MsgLib::CreateMsgBuf(small).size(), 40u + 4 + 52 + 1);
  std::string big(5000, 'y');
  SimpleStringMsg large(OpCodes::kDebug, big);
  std::vector<char> b = MsgLib::CreateMsgBuf(large);
  EXPECT_EQ(b.size(), 40u + 4 + 5000 + 1);
  uint32_t len;
  std::memcpy(&len, b.data(), 4);
  EXPECT_EQ(len, b.size());
}

}  // namespace

// The daemon's stop closes the pools of the mgr: an exchange that waits for
// an answer that is not coming ends at once, its retry is refused without a
// new connection, and so is every later request.
TEST_F(MsgLibTest, ClosingThePoolForTheStopEndsAWaitingExchange) {
  peer->SetDefault(kPing, Action::Silent());
  auto call = std::async(std::launch::async, [&] {
    MirrorPingMsg ping;
    return MsgLib::SendReq(*node, &ping, kPong, RpcTimeoutCfg{120000, false, true}).err;
  });
  ASSERT_TRUE(peer->WaitForRequests(kPing, 1, 5000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(node->conn_pool->CloseForStop(), 1u);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call.get(), ZarnErr_RpcSendFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(node->conn_pool->closed_for_stop());
  EXPECT_THROW(Acquire(), SocketConnectException);
  EXPECT_EQ(peer->Connections(), 1u);
}
