#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/message/hex.h"
#include "net/message/net_message_factory.h"
#include "net/message/pending_msgs.h"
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

TEST(PendingHandlers, AnswerNotSupportedInTheRequestersForm) {
  NetMessageFactory f;
  struct Case {
    uint16_t opcode;
    bool process_result;
    int answer_opcode;  // 0: nothing sent
    int64_t value;
  } cases[] = {
      {1013, true, 1014, ZarnErr_NotSupported},  // RemoveNode -> RemoveNodeResp(NotSupported)
      {1019, true, 4009, 1},  // HeartbeatRequest -> control answer
      {4003, true, 0, 0},  // Ack: no answer due
      {3009, false, 0, 0},  // WriteChunk: data follows, drop the connection
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opcode);
    StreamPair pair;
    FdSink sink(pair.fds[0]);
    std::string buf(4096, '\0');
    auto ctx = StreamCtx(&sink, &buf);
    std::unique_ptr<NetMessage> h(f.CreateMessage(c.opcode));
    EXPECT_EQ(h->Process(ctx), c.process_result);
    std::string got = pair.Read();
    if (c.answer_opcode == 0) {
      EXPECT_EQ(got, "");
      continue;
    }
    auto msg = Received(got);
    ASSERT_EQ(msg->opcode(), c.answer_opcode);
    if (auto* i = dynamic_cast<SimpleIntMsg*>(msg.get())) {
      EXPECT_EQ(i->value, c.value);
    }
    if (auto* sr = dynamic_cast<SpecialRespMsg*>(msg.get())) {
      EXPECT_EQ(sr->value, c.value);
    }
  }
}

// A loopback UDP socket pair: the server end answers through a sink with
// the client's address, as the UDP server does.
struct DgramPair {
  DgramPair() {
    server = socket(AF_INET, SOCK_DGRAM, 0);
    client = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || client < 0 || bind(server, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
        bind(client, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0)
      throw std::runtime_error("udp sockets");
    socklen_t len = sizeof(from);
    getsockname(client, reinterpret_cast<sockaddr*>(&from), &len);
  }
  ~DgramPair() {
    close(server);
    close(client);
  }
  std::string Read() {
    std::string buf(65536, '\0');
    ssize_t n = recv(client, buf.data(), buf.size(), MSG_DONTWAIT);
    buf.resize(n > 0 ? n : 0);
    return buf;
  }
  int server = -1;
  int client = -1;
  sockaddr_in from{};
};

// Notices take no answer, so their stand-ins send nothing on a stream or to
// a datagram's source; a stand-in answers a datagram only when its answer
// is no larger than the datagram.
TEST(PendingHandlers, NoticesGetNothingAndDatagramsNoLargerAnswer) {
  NetMessageFactory f;
  struct Case {
    uint16_t opcode;
    bool datagram;
    uint32_t request_len;  // the received message's length
    int answer_opcode;  // 0: nothing sent
  } cases[] = {
      {1059, false, 80, 0},  // PublishCapacities
      {1070, false, 80, 0},  // RefreshPool
      {4001, false, 44, 0},  // SetChannelDirect
      {4007, false, 48, 0},  // AuthChannel
      {4011, false, 48, 0},  // PeerInfo
      {1070, true, 200, 0},    {1023, false, 40, 4009},  // MapOsds has an answer: the control answer
      {1023, true, 40, 0},  // ... but not in a datagram smaller than it
      {1023, true, 200, 4009}, {1013, true, 43, 0},  // RemoveNode's 44-byte NotSupported answer
      {1013, true, 44, 1014},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.opcode << (c.datagram ? " datagram " : " stream ") << c.request_len);
    std::unique_ptr<NetMessage> h(f.CreateMessage(c.opcode));
    ASSERT_NE(dynamic_cast<PendingStandIn*>(h.get()), nullptr);
    h->header.msgLength = c.request_len;
    std::string buf(65536, '\0');
    std::string got;
    if (c.datagram) {
      DgramPair udp;
      FdSink sink(udp.server);
      auto ctx = StreamCtx(&sink, &buf);
      ctx.peer_addr = reinterpret_cast<sockaddr*>(&udp.from);
      EXPECT_TRUE(h->Process(ctx));
      got = udp.Read();
      EXPECT_EQ(sink.calls, c.answer_opcode == 0 ? 0 : 1);
      if (!got.empty()) {
        EXPECT_LE(got.size(), c.request_len);
      }
    } else {
      StreamPair pair;
      FdSink sink(pair.fds[0]);
      auto ctx = StreamCtx(&sink, &buf);
      EXPECT_TRUE(h->Process(ctx));
      got = pair.Read();
    }
    if (c.answer_opcode == 0) {
      EXPECT_EQ(got, "");
      continue;
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(Received(got)->opcode(), c.answer_opcode);
  }
}
