#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/message/ack_msg.h"
#include "net/message/hex.h"
#include "net/message/net_message_factory.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/message/special_resp_msg.h"
#include "net/message/test_sinks.h"
#include "support/log_capture.h"

namespace {

int64_t g_fake_ns = 0;
int64_t g_step_ns = 0;
int64_t FakeClock() {
  int64_t now = g_fake_ns;
  g_fake_ns += g_step_ns;
  return now;
}

NetMessage::RespCtx StreamCtx(FdSink* sink, std::string* buf) {
  NetMessage::RespCtx ctx;
  ctx.sock = sink;
  ctx.send_buf = buf->data();
  ctx.send_buf_size = static_cast<uint32_t>(buf->size());
  return ctx;
}

// Decodes what arrived through the factory, as a requester would.
std::unique_ptr<NetMessage> Received(std::string bytes) {
  static NetMessageFactory f;
  static const bool acks = (f.RegisterRequest(AckMsg::kOpcode, &MakeNetMessage<AckMsg>), true);
  (void)acks;
  static std::string keep;
  keep = std::move(bytes);
  return std::unique_ptr<NetMessage>(f.CreateMessage(keep.data(), keep.size()));
}

}  // namespace

TEST(RespCtx, SendsOneWholeAnswerOnAStream) {
  StreamPair pair;
  FdSink sink(pair.fds[0]);
  std::string buf(256, '\0');
  auto ctx = StreamCtx(&sink, &buf);
  ctx.SendResponse(SpecialRespMsg(0, "busy"));
  EXPECT_EQ(sink.calls, 1);
  std::string got = pair.Read();
  ASSERT_EQ(got.size(), 40u + 4 + 4 + 5);
  auto msg = Received(got);
  ASSERT_EQ(msg->opcode(), 4009);
  auto* sr = dynamic_cast<SpecialRespMsg*>(msg.get());
  EXPECT_EQ(sr->value, 0);
  EXPECT_EQ(sr->Text(), "busy");
}

TEST(RespCtx, ExactFitIsSentOneByteMoreIsNot) {
  DebugRespMsg exact("0123456789");  // 40 + 4 + 10 + 1 = 55 bytes
  ASSERT_EQ(exact.MeasureMessage(), 55u);
  StreamPair pair;
  FdSink sink(pair.fds[0]);
  std::string buf(55, '\0');
  auto ctx = StreamCtx(&sink, &buf);
  ctx.SendResponse(exact);
  EXPECT_EQ(pair.Read().size(), 55u);

  LogCapture cap;
  DebugRespMsg bigger("0123456789a");
  ctx.SendResponse(bigger);
  EXPECT_TRUE(cap.Contains("Failed to encode msg=DebugResp")) << cap.Text();
  // Even the control answer does not fit in 55 bytes: nothing is sent.
  EXPECT_EQ(pair.Read(), "");
  EXPECT_EQ(sink.calls, 1);

  std::string room(100, '\0');
  ctx = StreamCtx(&sink, &room);
  ctx.SendResponse(DebugRespMsg(std::string(70, 'x')));
  // The requester gets a small control answer instead of silence.
  auto msg = Received(pair.Read());
  ASSERT_EQ(msg->opcode(), 4009);
  auto* sr = dynamic_cast<SpecialRespMsg*>(msg.get());
  EXPECT_EQ(sr->value, 1);
  EXPECT_EQ(sr->Text(), "answer too large");
}

TEST(RespCtx, NoBufferSendsNothing) {
  StreamPair pair;
  FdSink sink(pair.fds[0]);
  NetMessage::RespCtx ctx;
  ctx.sock = &sink;
  LogCapture cap;
  ctx.SendResponse(RemoveNodeRespMsg(0));
  EXPECT_EQ(sink.calls, 0);
  EXPECT_TRUE(cap.Contains("Failed to encode msg=RemoveNodeResp"));
}

TEST(RespCtx, SlowSendIsLoggedAbove1000ms) {
  StreamPair pair;
  FdSink sink(pair.fds[0], "slow-peer");
  std::string buf(256, '\0');
  auto ctx = StreamCtx(&sink, &buf);
  ctx.now_ns = &FakeClock;
  struct Case {
    int64_t step_ns;
    bool logged;
  } cases[] = {{1000 * 1000000LL, false}, {1001 * 1000000LL, true}};
  for (const auto& c : cases) {
    LogCapture cap;
    g_fake_ns = 5 * 1000000000LL + 999999999;
    g_step_ns = c.step_ns;
    ctx.SendResponse(RemoveNodeRespMsg(0));
    pair.Read();
    EXPECT_EQ(cap.Contains("Sendto used=1001ms peer=slow-peer msg=RemoveNodeResp msg_len=44"), c.logged)
        << cap.Text();
  }
}

TEST(RespCtx, AnswersADatagramToItsSourceWithTheRightAddressLength) {
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  int client = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  ASSERT_EQ(bind(client, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&from), &from_len), 0);

  FdSink sink(server);
  std::string buf(65536, '\0');
  NetMessage::RespCtx ctx = StreamCtx(&sink, &buf);
  ctx.peer_addr = reinterpret_cast<sockaddr*>(&from);
  ctx.SendResponse(AckMsg("ack-7"));
  EXPECT_EQ(sink.last_tolen, 16u);
  EXPECT_EQ(ctx.peer_name(), fmt::format("127.0.0.1:{}", ntohs(from.sin_port)));

  std::string got(65536, '\0');
  ssize_t n = recv(client, got.data(), got.size(), 0);
  ASSERT_GT(n, 0);
  got.resize(n);
  auto msg = Received(got);
  ASSERT_EQ(msg->opcode(), 4003);
  EXPECT_EQ(dynamic_cast<AckMsg*>(msg.get())->Text(), "ack-7");
  close(server);
  close(client);

  // An IPv6 peer is passed with length 28 (the sink records it; the send
  // itself fails on this IPv4 socket and propagates unchanged).
  int s4 = socket(AF_INET, SOCK_DGRAM, 0);
  FdSink sink6(s4);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  six.sin6_port = htons(9);
  ctx.sock = &sink6;
  ctx.peer_addr = reinterpret_cast<sockaddr*>(&six);
  EXPECT_THROW(ctx.SendResponse(AckMsg("x")), std::runtime_error);
  EXPECT_EQ(sink6.last_tolen, 28u);
  EXPECT_EQ(ctx.peer_name(), "[::1]:9");
  close(s4);
}

TEST(RespCtx, PeerNameFallsBackToTheSinkThenEmpty) {
  NetMessage::RespCtx ctx;
  EXPECT_EQ(ctx.peer_name(), "");
  StreamPair pair;
  FdSink sink(pair.fds[0], "oss.3.peer.9");
  ctx.sock = &sink;
  EXPECT_EQ(ctx.peer_name(), "oss.3.peer.9");
}

TEST(RespCtx, AnswerHeaderIgnoresTheRequest) {
  // Whatever the request carried, the answer has its own class defaults.
  StreamPair pair;
  FdSink sink(pair.fds[0]);
  std::string buf(256, '\0');
  auto ctx = StreamCtx(&sink, &buf);
  ctx.SendResponse(UpOsdRespMsg(0));
  std::string got = pair.Read();
  EXPECT_EQ(ToHex(got.substr(0, 24)), "2c 00 00 00 00 00 01 00 7a 61 72 6e 34 30 34 00 72 04 00 00 ff ff ff ff");
}

TEST(Acknowledge, EmptyAckIdSendsNothing) {
  StreamPair pair;
  FdSink sink(pair.fds[0]);
  std::string buf(256, '\0');
  auto ctx = StreamCtx(&sink, &buf);
  RefreshConfigMsg notice;
  EXPECT_FALSE(notice.AcknowledgeIfRequested(ctx));
  EXPECT_EQ(sink.calls, 0);
  notice.SetAckId("a1");
  EXPECT_TRUE(notice.AcknowledgeIfRequested(ctx));
  auto msg = Received(pair.Read());
  ASSERT_EQ(msg->opcode(), 4003);
  EXPECT_EQ(dynamic_cast<AckMsg*>(msg.get())->Text(), "a1");
}
