// The mirror ping and work-time query handlers answering over real loopback
// sockets: datagrams over IPv4 and IPv6, and a TCP connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/abstract_app.h"
#include "common/process_registry.h"
#include "common/string_tk.h"
#include "net/message/mirror_ping_msg_ex.h"
#include "net/message/net_message_factory.h"
#include "net/message/query_work_time_msg_ex.h"
#include "net/message/query_work_time_resp_msg.h"
#include "net/message/register_probe_handlers.h"
#include "net/message/response_sink.h"
#include "net/message/work_time_provider.h"
#include "support/log_capture.h"

namespace {

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
std::string Hex(const std::string& b) {
  return StringTk::HexDumpBuffer(b.data(), static_cast<int64_t>(b.size()));
}
// clang-format off

const std::string kPongHex =
    "2c000000" "0000" "01" "00" "7a61726e34303400" "5204" "0000" "ffffffff"
    "0000000000000000" "0000000000000000" "01000000";
// clang-format on

std::string PingHex(const char* features) {
  // clang-format off
  return std::string("28000000") + features + "01" "00" "7a61726e34303400" "5104" "0000" "ffffffff" +
         "0000000000000000" "0000000000000000";
  // clang-format on
}

// A plain kernel socket as the answer path, as a server's socket would be.
class FdSink : public ResponseSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Sendto(const void* buf, size_t len, int, const sockaddr* to, socklen_t tolen) override {
    ssize_t n = to ? sendto(fd_, buf, len, 0, to, tolen) : send(fd_, buf, len, MSG_NOSIGNAL);
    ASSERT_EQ(static_cast<ssize_t>(len), n) << strerror(errno);
  }
  std::string ToStr() const override { return "stream." + std::to_string(fd_); }

 private:
  int fd_;
};

sockaddr_storage Loopback(bool v6, uint16_t port, socklen_t* len) {
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    *len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    *len = sizeof(*a);
  }
  return ss;
}

uint16_t PortOf(int fd) {
  sockaddr_storage ss;
  socklen_t l = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

std::string RecvSome(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return "";
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A bound server socket and a client socket of one kind on loopback.
struct Pair {
  Pair(int type, bool v6) {
    socklen_t len;
    sockaddr_storage any = Loopback(v6, 0, &len);
    int lfd = socket(any.ss_family, type, 0);
    EXPECT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&any), len));
    client = socket(any.ss_family, type, 0);
    sockaddr_storage to = Loopback(v6, PortOf(lfd), &tolen);
    server_addr = to;
    if (type == SOCK_STREAM) {
      EXPECT_EQ(0, listen(lfd, 1));
      EXPECT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&to), tolen));
      server = accept(lfd, nullptr, nullptr);
      close(lfd);
    } else {
      server = lfd;
    }
  }
  ~Pair() {
    close(client);
    close(server);
  }
  // Sends `bytes` from the client, runs the received request's handler on
  // the server side and returns what the client gets back.
  std::string Exchange(AbstractNetMessageFactory& f, const std::string& bytes, bool datagram) {
    if (datagram)
      EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
                sendto(client, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&server_addr), tolen));
    else
      EXPECT_EQ(static_cast<ssize_t>(bytes.size()), send(client, bytes.data(), bytes.size(), 0));
    char buf[65536];
    sockaddr_storage from;
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), n);
    std::unique_ptr<NetMessage> msg(f.CreateMessage(buf, static_cast<size_t>(n)));
    EXPECT_NE(0, msg->opcode());
    FdSink sink(server);
    char out[65536];
    NetMessage::RespCtx ctx;
    ctx.peer_addr = datagram ? reinterpret_cast<sockaddr*>(&from) : nullptr;
    ctx.sock = &sink;
    ctx.send_buf = out;
    ctx.send_buf_size = sizeof(out);
    EXPECT_TRUE(msg->Process(ctx));
    return RecvSome(client);
  }

  int server = -1;
  int client = -1;
  sockaddr_storage server_addr;
  socklen_t tolen = 0;
};

class WorkApp : public AbstractApp, public WorkTimeProvider {
 public:
  WorkApp() : AbstractApp("app") { ProcessRegistry::Get().work_time.store(this); }
  ~WorkApp() override { ProcessRegistry::Withdraw(ProcessRegistry::Get().work_time, this); }
  void StopModules() override {}
  void GetWorkInfo(uint32_t threshold, std::vector<std::string>& columns,
                   std::list<std::vector<std::string>>& out) override {
    last_threshold = threshold;
    columns.assign(std::begin(QueryWorkTimeMsgEx::kColumns), std::end(QueryWorkTimeMsgEx::kColumns));
    for (const auto& r : rows)
      if (std::stoul(r[4]) >= threshold) out.push_back(r);
  }
  void Run() override {}

  uint32_t last_threshold = 0;
  std::list<std::vector<std::string>> rows;
};

class ProbeHandlersTest : public ::testing::Test {
 protected:
  ProbeHandlersTest() {
    RegisterProbeHandlers(factory_);
    Thread::SetCurrentApp(&app_);
  }
  ~ProbeHandlersTest() override { Thread::SetCurrentApp(nullptr); }
  NetMessageFactory factory_;
  WorkApp app_;
};

TEST_F(ProbeHandlersTest, PingIsAnsweredWithThePongBytesOverUdpAndTcp) {
  struct Case {
    const char* name;
    int type;
    bool v6;
  } cases[] = {{"udp 127.0.0.1", SOCK_DGRAM, false}, {"udp ::1", SOCK_DGRAM, true}, {"tcp", SOCK_STREAM, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p(tc.type, tc.v6);
    EXPECT_EQ(Hex(Unhex(kPongHex)), Hex(p.Exchange(factory_, Unhex(PingHex("0100")), tc.type == SOCK_DGRAM)));
  }
}

TEST_F(ProbeHandlersTest, ProbeBitOnlyChangesTheLogLine) {
  LogCapture log(LogCtx);
  Pair p(SOCK_DGRAM, false);
  EXPECT_EQ(Hex(Unhex(kPongHex)), Hex(p.Exchange(factory_, Unhex(PingHex("0100")), true)));
  EXPECT_TRUE(log.Contains("Send pong. peer=127.0.0.1"));
  EXPECT_FALSE(log.Contains("Mirror group not constructed yet"));
  EXPECT_EQ(Hex(Unhex(kPongHex)), Hex(p.Exchange(factory_, Unhex(PingHex("0000")), true)));
  EXPECT_TRUE(log.Contains("Mirror group not constructed yet"));
}

TEST_F(ProbeHandlersTest, PingWithAnUnknownFeatureBitIsRejectedByTheFactory) {
  std::string bytes = Unhex(PingHex("0200"));
  std::unique_ptr<NetMessage> msg(factory_.CreateMessage(bytes.data(), bytes.size()));
  EXPECT_EQ(0, msg->opcode());
}

std::unique_ptr<NetMessage> Decode(AbstractNetMessageFactory& f, std::string bytes) {
  return std::unique_ptr<NetMessage>(f.CreateMessage(bytes.data(), bytes.size()));
}

TEST_F(ProbeHandlersTest, WorkTimeWithNothingLongEnoughIs105Bytes) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    Pair p(type, false);
    std::string bytes = Unhex("28000000000001007a61726e34303400c6040000ffffffff") + std::string(16, '\0');
    // msgLength 44 with the i32 threshold 1000 appended.
    bytes[0] = 44;
    bytes.append(Unhex("e8030000"));
    std::string answer = p.Exchange(factory_, bytes, type == SOCK_DGRAM);
    ASSERT_EQ(105u, answer.size());
    EXPECT_EQ(1000u, app_.last_threshold);
    // Header, then the columns (size 57, count 7), then an empty row set.
    // clang-format off
    EXPECT_EQ(Unhex("390000000700000073746172745f74696d65006e616d65006f7364006f705f7479706500"
                    "757365645f6d730064657461696c730066726f6d00" "0800000000000000"),
              // clang-format on
              answer.substr(40));
  }
}

TEST_F(ProbeHandlersTest, WorkTimeListsRowsAtOrAboveTheThresholdAsUnsigned) {
  app_.rows = {{"1.5", "worker1", "3", "WriteChunk", "10", "d1", "client.10.0.0.1.4"},
               {"2.5", "worker2", "4", "ReadChunk", "2000", "d2", "client.10.0.0.2.5"}};
  struct Case {
    int32_t threshold;
    size_t rows;
  } cases[] = {{0, 2}, {10, 2}, {11, 1}, {2000, 1}, {2001, 0}, {-1, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.threshold);
    Pair p(SOCK_STREAM, false);
    QueryWorkTimeMsg q(tc.threshold);
    std::string req(q.MeasureMessage(), '\0');
    q.EncodeMessage(req.data(), static_cast<uint32_t>(req.size()));
    auto resp = Decode(factory_, p.Exchange(factory_, req, false));
    auto* r = dynamic_cast<QueryWorkTimeRespMsg*>(resp.get());
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(7u, r->columns.size());
    EXPECT_EQ(tc.rows, r->rows.size());
    if (tc.rows == 1) {
      EXPECT_EQ("worker2", r->rows.front()[1]);
    }
  }
}

TEST_F(ProbeHandlersTest, DecodedAnswerWhoseRowSizeDisagreesIsRejected) {
  QueryWorkTimeRespMsg m;
  m.columns = {"a"};
  m.rows = {{"x", "y"}};
  std::string bytes(m.MeasureMessage(), '\0');
  m.EncodeMessage(bytes.data(), static_cast<uint32_t>(bytes.size()));
  auto ok = Decode(factory_, bytes);
  ASSERT_EQ(1223, ok->opcode());
  // The rows' sized collection starts after the header and the columns (14
  // bytes); claim one byte more than it holds.
  size_t at = 40 + 14;
  uint32_t size;
  memcpy(&size, bytes.data() + at, 4);
  size++;
  memcpy(bytes.data() + at, &size, 4);
  EXPECT_EQ(0, Decode(factory_, bytes)->opcode());
}

}  // namespace
