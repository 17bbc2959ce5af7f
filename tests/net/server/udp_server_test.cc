#include "net/server/udp_server.h"

#include <sys/epoll.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "common/string_tk.h"
#include "net/message/net_message_factory.h"
#include "net/message/register_probe_handlers.h"
#include "net/message/request_msgs.h"
#include "net/server/ack_msg_ex.h"
#include "net/server/registration_udp_server.h"
#include "support/log_capture.h"
#include "support/thread_probe.h"
#include "udp_test_peer.h"

using namespace std::chrono_literals;
using udptest::Addr;
using udptest::UdpClient;

namespace {

std::string Hex(const std::string& bytes) {
  return StringTk::HexDumpBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A probe ping: msgLength 40, featureFlags 0x1, msgFlags 1, the tag, opcode
// 1105, aux32 all ones.
// clang-format off
const std::string kPingHex =
    "28000000" "0100" "01" "00" "7a61726e34303400" "5104" "0000" "ffffffff"
    "0000000000000000" "0000000000000000";
// clang-format on
// The pong: 44 bytes, featureFlags 0, opcode 1106, then i32 1.
// clang-format off
const std::string kPongHex =
    "2c000000" "0000" "01" "00" "7a61726e34303400" "5204" "0000" "ffffffff"
    "0000000000000000" "0000000000000000" "01000000";
// clang-format on

NicAddress Nic(const std::string& ip, NicAddrType type = NICADDRTYPE_STANDARD) {
  NicAddress n;
  n.name = "lo";
  n.ip = Addr(ip);
  n.nic_type = type;
  return n;
}

class Host : public UdpServerHost {
 public:
  explicit Host(AbstractNetMessageFactory* f) : UdpServerHost(f) {}
  std::list<NicAddress> local_nic_list() const override { return nics; }
  std::list<NicAddress> nics;
};

// A UDPServer whose re-arm of one chosen socket fails, as a broken epoll
// set would make it.
class FailingRearmServer : public UDPServer {
 public:
  using UDPServer::UDPServer;
  std::atomic<int> fail_fd{-1};

 protected:
  int EpollCtl(int op, int fd, epoll_event* ev) override {
    if (op == EPOLL_CTL_MOD && fd == fail_fd.load()) {
      errno = EBADF;
      return -1;
    }
    return UDPServer::EpollCtl(op, fd, ev);
  }
};

class UdpServerTest : public ::testing::Test {
 protected:
  UdpServerTest() : host_(&factory_) {
    RegisterProbeHandlers(factory_);
    RegisterDatagramHandlers(factory_);
    // A request the daemon serves elsewhere, so one that decodes but that
    // the registration server must refuse.
    factory_.RegisterRequest(RefreshOsdStatesMsg::kOpcode, &MakeNetMessage<RefreshOsdStatesMsg>);
  }
  ~UdpServerTest() override { Stop(); }

  template <class S = UDPServer>
  S* StartServer(UdpServerSettings settings = {}) {
    auto* s = new S(&host_, settings, &filter_, host_.nics, &acks_, 0);
    s->set_multi_channel(settings.enable_multi_channel);
    server_.reset(s);
    server_->Start();
    return s;
  }
  void Stop() {
    if (!server_) return;
    server_->TerminateSelf();
    server_->Join();
    server_.reset();
  }
  uint16_t port() const { return server_->port(); }
  // Made before the server starts, dropped after it stops: a capture swaps
  // the process logger the server's thread reads.
  LogCapture& CaptureLog(int level) { return log_.emplace(level); }

  std::optional<LogCapture> log_;
  NetMessageFactory factory_;
  Host host_;
  NetFilter filter_;
  AckCache acks_;
  std::unique_ptr<AbstractUDPServer> server_;
};

TEST_F(UdpServerTest, PingFromIpv4AndIpv6LoopbackGetsThePongBytes) {
  StartServer();
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    UdpClient c(ip);
    c.SendTo(ip, port(), Unhex(kPingHex));
    EXPECT_EQ(Hex(Unhex(kPongHex)), Hex(c.Recv()));
  }
}

// The loop sleeps in epoll_wait without a time-out between datagrams; a
// stop request wakes it (no wake-up would leave the join waiting for ever),
// and a datagram before the stop is still served.
TEST_F(UdpServerTest, StopWakesTheLoopOutOfItsWait) {
  if (!CanSeeBlockedSyscalls()) GTEST_SKIP() << "/proc does not show blocking system calls";
  StartServer();
  UdpClient c("127.0.0.1");
  c.SendTo("127.0.0.1", port(), Unhex(kPingHex));
  EXPECT_EQ(Hex(Unhex(kPongHex)), Hex(c.Recv()));
  ASSERT_TRUE(WaitUntilInEpollWait({"udpsrv"}, 5s));
  server_->TerminateSelf();
  const bool ended = server_->TimedJoin(5000);
  EXPECT_TRUE(ended) << "the udp server still ran 5 s after its stop";
  if (!ended) server_->Join();
  server_.reset();
}

TEST_F(UdpServerTest, MalformedDatagramsAreDroppedWithOneLineAndTheNextPingIsAnswered) {
  LogCapture& log = CaptureLog(LogWarn);
  StartServer();
  std::string ping = Unhex(kPingHex);
  auto with = [&](size_t off, const std::string& bytes) {
    std::string d = ping;
    d.replace(off, bytes.size(), bytes);
    return d;
  };
  struct Case {
    const char* name;
    std::string dgram;
  } cases[] = {
      {"length one more", with(0, Unhex("29000000"))}, {"length one less", with(0, Unhex("27000000"))},
      {"opcode 0", with(16, Unhex("0000"))},           {"aux64a set", with(24, Unhex("01"))},
      {"aux64b set", with(39, Unhex("80"))},           {"unknown opcode", with(16, Unhex("611e"))},
      {"shorter than a header", ping.substr(0, 10)},
  };
  UdpClient c("127.0.0.1");
  size_t before = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.SendTo("127.0.0.1", port(), tc.dgram);
    c.SendTo("127.0.0.1", port(), ping);
    // The first answer is the pong: the malformed datagram got none.
    EXPECT_EQ(Hex(Unhex(kPongHex)), Hex(c.Recv()));
    size_t lines = 0;
    for (const auto& l : log.Lines())
      if (l.find("Received invalid msg. peer=127.0.0.1") != std::string::npos) lines++;
    EXPECT_EQ(before + 1, lines);
    before = lines;
  }
}

TEST_F(UdpServerTest, OpcodesOutsideTheTableRunNothing) {
  LogCapture& log = CaptureLog(LogWarn);
  StartServer();
  UdpClient c("127.0.0.1");
  // A work-time query is a valid message but not one the UDP server runs.
  c.SendTo("127.0.0.1", port(), udptest::Encode(QueryWorkTimeMsg(0)));
  c.SendTo("127.0.0.1", port(), Unhex(kPingHex));
  EXPECT_EQ(Hex(Unhex(kPongHex)), Hex(c.Recv()));
  EXPECT_TRUE(log.Contains("Received a invalid msg=QueryWorkTime from=127.0.0.1:" + std::to_string(c.port())));
}

TEST_F(UdpServerTest, RegistrationServerRunsOnlyHeartbeatsAndAcks) {
  LogCapture& log = CaptureLog(LogWarn);
  server_.reset(new RegistrationUDPServer(&host_, {}, &filter_, {}, &acks_, 0, 0));
  server_->Start();
  UdpClient c("127.0.0.1");
  c.SendTo("127.0.0.1", port(), udptest::Encode(RefreshOsdStatesMsg()));
  c.SendTo("127.0.0.1", port(), Unhex(kPingHex));
  EXPECT_EQ("", c.Recv(300));
  Stop();
  EXPECT_TRUE(log.Contains("Received invalid msg=RefreshOsdStates from=127.0.0.1:" + std::to_string(c.port())));
  EXPECT_TRUE(log.Contains("Received invalid msg=MirrorPing from=127.0.0.1:" + std::to_string(c.port())));
}

TEST_F(UdpServerTest, OwnAddressAndPortIsDroppedSilentlyOtherPortIsHandled) {
  LogCapture& log = CaptureLog(LogDbg);
  StartServer();
  {
    // Our own loopback address and our own port: what a broadcast we sent
    // would look like when it comes back.
    UdpClient self("127.0.0.1", port(), /*reuse=*/true);
    self.SendTo("127.0.0.2", port(), Unhex(kPingHex));
    UdpClient other("127.0.0.1");
    other.SendTo("127.0.0.2", port(), Unhex(kPingHex));
    EXPECT_EQ(Hex(Unhex(kPongHex)), Hex(other.Recv()));
    EXPECT_EQ("", self.Recv(200));
  }
  Stop();
  size_t handled = 0;
  for (const auto& l : log.Lines())
    if (l.find("Received msg. type=MirrorPing") != std::string::npos) handled++;
  EXPECT_EQ(1u, handled);
}

TEST_F(UdpServerTest, PortZeroTakesTheKernelsPortOnOneWildcardSocket) {
  StartServer();
  EXPECT_NE(0, port());
  EXPECT_EQ(1u, server_->NumSockets());
}

TEST_F(UdpServerTest, MultiChannelMakesOneSocketPerTcpNic) {
  host_.nics = {Nic("127.0.0.1"), Nic("::1"), Nic("127.0.0.1", NICADDRTYPE_RDMA), Nic("::1", NICADDRTYPE_NAMED)};
  UdpServerSettings s;
  s.enable_multi_channel = true;
  // One port for both sockets: take a free one first.
  uint16_t p;
  {
    UdpClient probe("127.0.0.1");
    p = probe.port();
  }
  server_.reset(new UDPServer(&host_, s, &filter_, host_.nics, &acks_, p));
  server_->Start();
  EXPECT_EQ(2u, server_->NumSockets());
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    UdpClient c(ip);
    c.SendTo(ip, p, Unhex(kPingHex));
    EXPECT_EQ(Hex(Unhex(kPongHex)), Hex(c.Recv()));
  }
}

TEST_F(UdpServerTest, NoSocketAtAllIsAModuleInitFailure) {
  host_.nics = {Nic("127.0.0.1", NICADDRTYPE_RDMA)};
  UdpServerSettings s;
  s.enable_multi_channel = true;
  EXPECT_THROW(UDPServer(&host_, s, &filter_, host_.nics, &acks_, 0), ModuleInitException);
}

TEST_F(UdpServerTest, FailedRearmRemovesTheSocketFromTheSet) {
  LogCapture& log = CaptureLog(LogInfo);
  host_.nics = {Nic("127.0.0.1"), Nic("::1")};
  UdpServerSettings s;
  s.enable_multi_channel = true;
  uint16_t p;
  {
    UdpClient probe("127.0.0.1");
    p = probe.port();
  }
  auto* srv = new FailingRearmServer(&host_, s, &filter_, host_.nics, &acks_, p);
  srv->set_multi_channel(true);
  server_.reset(srv);
  // The current socket without a network is the first made, the IPv4 one.
  UdpClient v4("127.0.0.1");
  server_->Start();
  {
    std::lock_guard<std::mutex> lk(server_->send_mutex());
    srv->fail_fd = server_->GetUdpSock("")->sock->GetFD();
  }
  v4.SendTo("127.0.0.1", p, Unhex(kPingHex));
  EXPECT_EQ(Hex(Unhex(kPongHex)), Hex(v4.Recv()));
  for (int i = 0; i < 500 && server_->NumSockets() != 1; i++) usleep(10000);
  EXPECT_EQ(1u, server_->NumSockets());
  // Selection, rotation and sends after the failure use only the socket
  // left; the IPv6 one still serves.
  udptest::FakeNode node(9, "::1");
  server_->UdpSockIdxInc("");
  MirrorPingMsg ping;
  server_->SendMsgToNode(node, &ping);
  EXPECT_TRUE(node.WaitFor(1));
  UdpClient v6("::1");
  v6.SendTo("::1", p, Unhex(kPingHex));
  EXPECT_EQ(Hex(Unhex(kPongHex)), Hex(v6.Recv()));
  Stop();  // DeleteAllConns must not touch the freed socket
  EXPECT_TRUE(log.Contains("Failed to re-arm sock in epoll set."));
  EXPECT_TRUE(log.Contains("Disconnecting to node. peer="));
}

}  // namespace
