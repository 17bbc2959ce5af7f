// The RDMA branches of the acceptor and the stream listeners over the
// loopback verbs stand-in (in this process): the RDMA listening socket next
// to the TCP one, requests answered over RDMA connections (one at a time and
// several waiting at once, which raise no new epoll event), a listening
// socket that cannot be made or dies later, the sweep of idle RDMA
// connections (on idle waits and on a listener that is never idle), and
// peers that go away or send a part of a header.
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/socket_tk.h"
#include "net/server/conn_acceptor.h"
#include "net/server/tcp_server_v2.h"
#include "net/sock/rdma_socket.h"
#include "net/sock/verbs_loopback.h"
#include "server_harness.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr char kAddr[] = "127.0.0.41";

// One rendezvous directory per process, chosen before the first verbs call.
// It goes at exit, with this process's stand-in.
void UseLoopback() {
  static TestDir dir;
  static const bool chosen = setenv("ZARN_RDMA_LOOPBACK", dir.path().c_str(), 1) == 0;
  (void)chosen;
}

std::list<NicAddress> RdmaNics() {
  NicAddress tcp;
  tcp.name = "lb0";
  SocketTk::IpstrToAddr(kAddr, &tcp.ip);
  NicAddress rdma = tcp;
  rdma.nic_type = NICADDRTYPE_RDMA;
  return {rdma, tcp};
}

std::unique_ptr<RDMASocketImpl> RdmaTo(uint16_t port) {
  auto s = std::make_unique<RDMASocketImpl>(std::list<NicAddress>{});
  s->SetBuffers(8, 4096);
  IpAddr a;
  SocketTk::IpstrToAddr(kAddr, &a);
  static_cast<Socket&>(*s).Connect(a, port);
  return s;
}

// True when the server closed the connection within `ms`.
bool Closed(Socket& s, int ms) {
  char b[64];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    try {
      s.RecvT(b, sizeof(b), 0, 100);
    } catch (const SocketTimeoutException&) {
    } catch (const SocketException&) {
      return true;
    }
  }
  return false;
}

class RdmaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseLoopback();
    verbs_loopback::ResetHooks();
    verbs_loopback::ClearDevices();
    verbs_loopback::DeviceConfig dev;
    dev.address = kAddr;
    dev.name = "lbdev0";
    verbs_loopback::SetDevice(dev);
  }
  void TearDown() override {
    verbs_loopback::ResetHooks();
    verbs_loopback::ClearDevices();
    // Every connection, listening socket and registration given back (the
    // stand-in's service threads finish a peer's end a moment later).
    EXPECT_TRUE(WaitFor([] { return verbs_loopback::GetCounters().AllReleased(); }, 10s))
        << verbs_loopback::GetCounters().ToString();
  }
};

TEST_F(RdmaServerTest, AnswersOverRdmaNextToTcp) {
  ServerHarness srv(2, 0, 64 * 1024, RdmaNics());
  ASSERT_TRUE(srv.acceptor->rdma_listening());
  // Requests one at a time, and several sent before the first answer is
  // read: those wait in the receive buffers and raise no epoll event, so
  // only the hand-back with data waiting serves them.
  const struct {
    const char* what;
    int clients;
    int in_flight;
  } cases[] = {{"one at a time", 1, 1}, {"four in flight", 1, 4}, {"three clients, three in flight", 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<RDMASocketImpl>> socks;
    for (int i = 0; i < c.clients; i++) socks.push_back(RdmaTo(srv.port()));
    for (int round = 0; round < 20; round++) {
      for (auto& s : socks)
        for (int k = 0; k < c.in_flight; k++) SendPing(*s, round * 10 + k);
      for (auto& s : socks)
        for (int k = 0; k < c.in_flight; k++) ASSERT_EQ(ReadPingAnswer(*s), round * 10 + k + 1);
    }
  }
  TestClient tcp(srv.port());
  EXPECT_EQ(tcp.Ping(5), 6);
}

TEST_F(RdmaServerTest, ListenerThatCannotBeMadeLeavesTcp) {
  LogCapture log;
  verbs_loopback::FailNextListen(1);
  ServerHarness srv(1, 0, 64 * 1024, RdmaNics());
  EXPECT_FALSE(srv.acceptor->rdma_listening());
  EXPECT_TRUE(log.Contains("RDMA socket error. err=RDMASocket unable to listen.")) << log.Text();
  EXPECT_TRUE(
      log.Contains("RDMA listening is not available; serving TCP only. port=" + std::to_string(srv.port())))
      << log.Text();
  TestClient tcp(srv.port());
  EXPECT_EQ(tcp.Ping(1), 2);
  EXPECT_THROW(RdmaTo(srv.port()), SocketException);
}

// An RDMA listening socket that dies after the start ends the acceptor and
// is reported to the application, as a dead TCP one is: a daemon that
// accepts nothing must not look healthy.
TEST_F(RdmaServerTest, DeadListenerIsReported) {
  const struct {
    const char* what;
    int (*fault)();
    const char* line;
  } cases[] = {
      {"hang-up on its channel", verbs_loopback::HangUpListeners, "RDMA listening socket failed. events="},
      {"wakes with nothing to fetch", verbs_loopback::StallListeners,
       "RDMA listening socket wakes with no event to fetch. wakes=1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    ServerHarness srv(1, 0, 64 * 1024, RdmaNics());
    ASSERT_TRUE(srv.acceptor->rdma_listening());
    auto before = RdmaTo(srv.port());
    SendPing(*before, 1);
    ASSERT_EQ(ReadPingAnswer(*before), 2);
    ASSERT_EQ(c.fault(), 1);
    (void)WaitFor([&] { return srv.app.failures.load() != 0; }, 30s);  // the count is checked next
    EXPECT_EQ(srv.app.failures.load(), 1);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    // What was accepted before is still served.
    SendPing(*before, 5);
    EXPECT_EQ(ReadPingAnswer(*before), 6);
  }
}

// A connection with no header between two sweeps is closed at the second;
// one that sends between them stays; TCP connections are never swept.
TEST_F(RdmaServerTest, IdleSweepClosesOnlyIdleRdmaConnections) {
  ServerHarness srv(2, 0, 64 * 1024, RdmaNics(), [](ServerSettings& s) { s.rdma_idle_sweep_ms = 800; });
  auto idle = RdmaTo(srv.port());
  auto busy = RdmaTo(srv.port());
  TestClient tcp(srv.port());
  SendPing(*idle, 1);
  ASSERT_EQ(ReadPingAnswer(*idle), 2);
  ASSERT_EQ(tcp.Ping(1), 2);
  bool closed = false;
  auto end = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; !closed && std::chrono::steady_clock::now() < end; i++) {
    SendPing(*busy, i);
    ASSERT_EQ(ReadPingAnswer(*busy), i + 1);
    closed = Closed(*idle, 300);
  }
  EXPECT_TRUE(closed);
  for (int i = 0; i < 3; i++) {
    SendPing(*busy, i);
    EXPECT_EQ(ReadPingAnswer(*busy), i + 1);
  }
  EXPECT_EQ(tcp.Ping(7), 8);
  uint64_t swept = 0;
  for (auto& l : srv.listeners) swept += l->NumIdleRdmaClosed();
  EXPECT_EQ(swept, 1u);
}

// A listener that never waits idle still sweeps: its wait never runs out
// here, so only the check after every 7200 busy batches can close the idle
// connection (two sweeps: the first clears its activity mark).
TEST_F(RdmaServerTest, BusyListenerSweepsAfterItsBatches) {
  ServerHarness srv(1, 0, 64 * 1024, RdmaNics(), [](ServerSettings& s) {
    s.rdma_idle_sweep_ms = 200;
    s.idle_wait_ms = 600000;
  });
  auto idle = RdmaTo(srv.port());
  SendPing(*idle, 1);
  ASSERT_EQ(ReadPingAnswer(*idle), 2);
  TestClient tcp(srv.port());
  int pings = 0;
  auto end = std::chrono::steady_clock::now() + 120s;
  while (srv.listeners[0]->NumIdleRdmaClosed() == 0 && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(tcp.Ping(pings), pings + 1);
    pings++;
  }
  ASSERT_EQ(srv.listeners[0]->NumIdleRdmaClosed(), 1u) << "after " << pings << " busy batches";
  // A few batches carry no ping (hand-overs, the first connection's own).
  EXPECT_GT(pings, 2 * 7200 - 20) << "a sweep came before its batches";
  EXPECT_TRUE(Closed(*idle, 10000));
  EXPECT_EQ(tcp.Ping(7), 8);
}

// A peer that goes away idle, or after a part of a header, costs only its
// own connection: the listener serves the next one.
TEST_F(RdmaServerTest, VanishedAndTrickledPeersAreDropped) {
  LogCapture log;
  ServerHarness srv(1, 0, 64 * 1024, RdmaNics(), [](ServerSettings& s) {
    s.header_deadline_ms = 500;
    s.recv_wait_ms = 500;
  });
  {
    auto gone = RdmaTo(srv.port());
    SendPing(*gone, 1);
    ASSERT_EQ(ReadPingAnswer(*gone), 2);
  }
  auto part = RdmaTo(srv.port());
  const char half[20] = {};
  part->Send(half, sizeof(half), 0);
  EXPECT_TRUE(Closed(*part, 10000));
  EXPECT_TRUE(log.Contains("Connection timed out from=")) << log.Text();
  auto next = RdmaTo(srv.port());
  SendPing(*next, 3);
  EXPECT_EQ(ReadPingAnswer(*next), 4);
}

}  // namespace
