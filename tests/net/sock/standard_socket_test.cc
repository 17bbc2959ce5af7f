#include "net/sock/standard_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/socket_tk.h"
#include "net/sock/named_socket.h"
#include "net/sock/poll_list.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

IpAddr Addr(const char* text) {
  IpAddr a;
  EXPECT_TRUE(SocketTk::IpstrToAddr(text, &a));
  a.scope_id = -1;
  return a;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t l = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A listening TCP socket on loopback with a kernel-chosen port.
struct Listener {
  explicit Listener(int family = AF_INET, int backlog = 16) {
    sock = std::make_unique<StandardSocket>(family, SOCK_STREAM, 0, std::list<NicAddress>{});
    sock->SetSoReuseAddr(true);
    sock->Bind(Addr(family == AF_INET6 ? "::1" : "127.0.0.1"), 0);
    if (backlog == 16) {
      sock->Listen();
    } else {
      ::listen(sock->GetFD(), backlog);
    }
    port = BoundPort(sock->GetFD());
  }
  std::unique_ptr<Socket> Accept() {
    sockaddr_storage ss{};
    uint32_t l = sizeof(ss);
    return std::unique_ptr<Socket>(sock->Accept(reinterpret_cast<sockaddr*>(&ss), &l));
  }
  std::unique_ptr<StandardSocket> sock;
  uint16_t port = 0;
};

std::unique_ptr<StandardSocket> NewTcp(int family = AF_INET) {
  return std::make_unique<StandardSocket>(family, SOCK_STREAM, 0, std::list<NicAddress>{});
}

// Runs `fn` and answers the exception's name and text ("" when none).
template <class Fn>
std::pair<std::string, std::string> Catch(Fn fn) {
  try {
    fn();
  } catch (const NamedException& e) {
    return {e.name(), e.what()};
  }
  return {"", ""};
}

}  // namespace

TEST(SocketExceptionTest, ClassNamesAndHierarchy) {
  struct Case {
    std::function<void()> thrower;
    const char* name;
  } cases[] = {
      {[] { throw SocketException("m"); }, "SocketException"},
      {[] { throw SocketConnectException("m"); }, "SocketConnectException"},
      {[] { throw SocketConnectRejectException("m"); }, "SocketConnectRejectException"},
      {[] { throw SocketDisconnectException("m"); }, "SocketDisconnectException"},
      {[] { throw SocketTimeoutException("m"); }, "SocketTimeoutException"},
      {[] { throw SocketInterruptedPollException("m"); }, "SocketInterruptedPollException"},
  };
  for (auto& c : cases) {
    try {
      c.thrower();
      FAIL();
    } catch (const SocketException& e) {
      EXPECT_EQ(e.name(), c.name);
      EXPECT_STREQ(e.what(), "m");
    }
  }
  try {
    throw SocketConnectRejectException("r");
  } catch (const SocketConnectException& e) {
    EXPECT_EQ(e.name(), "SocketConnectRejectException");
  }
}

TEST(SocketTest, NodeTypeNamesAndDescription) {
  EXPECT_EQ(NodeTypeToStr(NODETYPE_Mds), "mds");
  EXPECT_EQ(NodeTypeToStr(NODETYPE_Oss), "oss");
  EXPECT_EQ(NodeTypeToStr(NODETYPE_Client), "client");
  EXPECT_EQ(NodeTypeToStr(NODETYPE_Mgr), "mgr");
  EXPECT_EQ(NodeTypeToStr(NODETYPE_Agent), "agent");
  EXPECT_EQ(NodeTypeToStr(NODETYPE_Invalid), "0");
  EXPECT_EQ(NodeTypeToStr(static_cast<NodeType>(7)), "7");
  EXPECT_EQ(NodeTypeToStr(int64_t{-3}), "-3");

  auto s = NewTcp();
  EXPECT_EQ(s->ToStr(), "0.0." + s->peer_name + "." + std::to_string(s->GetFD()));
  s->peer_node_type = NODETYPE_Client;
  s->peer_node_id = 12;
  s->peer_name = "10.0.0.5:40012";
  EXPECT_EQ(s->ToStr(), "client.12.10.0.0.5:40012." + std::to_string(s->GetFD()));
  EXPECT_TRUE(s->is_direct);
  EXPECT_TRUE(s->is_active);
  EXPECT_FALSE(s->is_authenticated);
  EXPECT_EQ(s->cidr_id, -1);
  EXPECT_EQ(s->stats, &Socket::fake_stats_);
  EXPECT_EQ(s->peer_addr.type, IpAddrType_V4);
  EXPECT_TRUE(s->first_used());
}

TEST(PollListTest, AddKeepsFirstAndRemoveIgnoresUnknown) {
  FileDescriptor a(5), b(5), c(7);
  PollList pl;
  pl.add(&a);
  pl.add(&b);
  pl.add(&c);
  EXPECT_EQ(pl.size(), 2u);
  EXPECT_EQ(pl.GetByFd(5), &a);
  pl.RmByFd(99);
  EXPECT_EQ(pl.size(), 2u);
  pl.remove(&c);
  EXPECT_EQ(pl.GetByFd(7), nullptr);
}

// Connect failures against real loopback peers, each with its exception class.
TEST(StandardSocketTest, ConnectFailureTable) {
  // A port that nobody listens on: bind one, note it, close it.
  uint16_t closed_port;
  {
    Listener l;
    closed_port = l.port;
  }
  // A listener whose accept queue is full drops further handshakes, so a
  // connect to it can only time out.
  Listener full(AF_INET, 0);
  std::vector<std::unique_ptr<StandardSocket>> fillers;
  for (int i = 0; i < 4; i++) {
    auto f = NewTcp();
    f->set_conn_timeout_ms(200);
    try {
      f->Connect(Addr("127.0.0.1"), full.port);
      fillers.push_back(std::move(f));
    } catch (const SocketConnectException&) {
      break;
    }
  }

  struct Case {
    const char* what;
    std::function<void(StandardSocket&)> connect;
    int timeout_ms;
    const char* text_start;
  } cases[] = {
      {"refused", [&](StandardSocket& s) { s.Connect(Addr("127.0.0.1"), closed_port); }, 1000, "Cant connect to"},
      {"timeout", [&](StandardSocket& s) { s.Connect(Addr("127.0.0.1"), full.port); }, 300,
       "Timeout(timeo=300ms) connecting to: 127.0.0.1:"},
      {"no wait", [&](StandardSocket& s) { s.Connect(Addr("127.0.0.1"), full.port); }, 0,
       "Timeout(timeo=0ms) connecting to: 127.0.0.1:"},
      {"unresolvable", [&](StandardSocket& s) { s.Connect("no-such-host.invalid", 7002); }, 1000,
       "Unable to resolve hostname: no-such-host.invalid"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = NewTcp();
    s->set_conn_timeout_ms(c.timeout_ms);
    auto [name, text] = Catch([&] { c.connect(*s); });
    EXPECT_EQ(name, "SocketConnectException");
    EXPECT_EQ(text.rfind(c.text_start, 0), 0u) << text;
  }
}

TEST(StandardSocketTest, DefaultConnectTimeoutOutsideTheDaemon) { EXPECT_EQ(NewTcp()->conn_timeout_ms(), 5000); }

TEST(StandardSocketTest, ConnectAcceptExchangeIpv4AndIpv6) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    Listener l(family);
    auto c = NewTcp(family);
    c->Connect(Addr(family == AF_INET6 ? "::1" : "127.0.0.1"), l.port);
    auto a = l.Accept();
    EXPECT_EQ(c->peer_name, std::string(family == AF_INET6 ? "::1:" : "127.0.0.1:") + std::to_string(l.port));
    EXPECT_EQ(a->peer_addr.type, family == AF_INET6 ? IpAddrType_V6 : IpAddrType_V4);
    HighResolutionStats st;
    a->stats = &st;
    EXPECT_EQ(c->Send("hello", 5, 0), 5);
    char buf[8] = {};
    EXPECT_EQ(a->RecvExactT(buf, 5, 0, 1000), 5u);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(st.net_bytes_received, 5u);
    a->stats = &Socket::fake_stats_;
  }
}

TEST(StandardSocketTest, ConnectByHostName) {
  Listener l;
  auto c = NewTcp();
  c->Connect("127.0.0.1", l.port);
  EXPECT_EQ(c->peer_name, "127.0.0.1:" + std::to_string(l.port));
  auto a = l.Accept();
  EXPECT_NE(a, nullptr);
}

// Receive failures against real loopback peers.
TEST(StandardSocketTest, ReceiveFailureTable) {
  struct Case {
    const char* what;
    std::function<void(Socket& peer)> peer_does;
    std::function<void(Socket& me)> receive;
    const char* name;
    const char* text_start;
  } cases[] = {
      {"peer close", [](Socket& p) { p.Shutdown(); },
       [](Socket& me) {
         char b[4];
         me.RecvT(b, 4, 0, 1000);
       },
       "SocketDisconnectException", "Soft disconnect peer="},
      {"no data", [](Socket&) {},
       [](Socket& me) {
         char b[4];
         me.RecvT(b, 4, 0, 50);
       },
       "SocketTimeoutException", "Recv timed out from "},
      {"partial then silence", [](Socket& p) { p.Send("ab", 2, 0); },
       [](Socket& me) {
         char b[4];
         me.RecvExactT(b, 4, 0, 100);
       },
       "SocketTimeoutException", "Recv timed out from "},
      {"trickled bytes past the overall deadline",
       [](Socket& p) {
         for (int i = 0; i < 8; i++) {
           p.Send("x", 1, 0);
           std::this_thread::sleep_for(std::chrono::milliseconds(60));
         }
       },
       [](Socket& me) {
         char b[40];
         // Each single wait is well within 1000 ms, but the whole header is not.
         me.RecvExactDeadline(b, 40, 0, 1000, 200);
       },
       "SocketTimeoutException", "Recv deadline of 200ms passed from "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Listener l;
    auto me = NewTcp();
    me->Connect(Addr("127.0.0.1"), l.port);
    auto peer = l.Accept();
    std::thread t([&] { c.peer_does(*peer); });
    auto [name, text] = Catch([&] { c.receive(*me); });
    t.join();
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(text.rfind(c.text_start, 0), 0u) << text;
  }
}

TEST(StandardSocketTest, TrickleWithinEachWaitCompletesWithoutDeadline) {
  LogCapture log(LogInfo);
  Listener l;
  auto me = NewTcp();
  me->Connect(Addr("127.0.0.1"), l.port);
  auto peer = l.Accept();
  std::thread t([&] {
    for (int i = 0; i < 4; i++) {
      peer->Send("abcd", 4, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  });
  char b[16];
  // Each wait is far longer than a gap between the pieces, even when the
  // sender is scheduled late; the whole read still takes over a second.
  EXPECT_EQ(me->RecvExactT(b, 16, 0, 10000), 16u);
  t.join();
  EXPECT_TRUE(log.Contains("Recv used=")) << log.Text();
}

TEST(StandardSocketTest, ShutdownAndRecvDisconnect) {
  Listener l;
  // Peer keeps the connection open: the drain ends by time-out.
  {
    auto me = NewTcp();
    me->Connect(Addr("127.0.0.1"), l.port);
    auto peer = l.Accept();
    auto [name, text] = Catch([&] { me->ShutdownAndRecvDisconnect(1); });
    EXPECT_EQ(name, "SocketTimeoutException");
  }
  // Peer closes: the drain returns.
  {
    auto me = NewTcp();
    me->Connect(Addr("127.0.0.1"), l.port);
    auto peer = l.Accept();
    peer->Send("tail", 4, 0);
    peer.reset();
    EXPECT_NO_THROW(me->ShutdownAndRecvDisconnect(1000));
  }
  // Peer streams without end: the drain stops at its byte or time bound.
  {
    auto me = NewTcp();
    me->Connect(Addr("127.0.0.1"), l.port);
    auto peer = l.Accept();
    std::atomic<bool> stop{false};
    std::thread t([&] {
      char junk[4096] = {};
      try {
        while (!stop) peer->Send(junk, sizeof(junk), 0);
      } catch (const SocketException&) {
      }
    });
    EXPECT_NO_THROW(me->ShutdownAndRecvDisconnect(1000));
    stop = true;
    me.reset();
    t.join();
  }
}

TEST(StandardSocketTest, BindRangeSkipsTakenPorts) {
  // Find three consecutive free UDP ports and occupy the first two.
  for (int attempt = 0; attempt < 20; attempt++) {
    StandardSocket probe(AF_INET, SOCK_DGRAM, 0, {});
    probe.Bind(Addr("127.0.0.1"), 0);
    uint16_t base = BoundPort(probe.GetFD());
    if (base > 65000) continue;
    StandardSocket second(AF_INET, SOCK_DGRAM, 0, {});
    try {
      second.Bind(Addr("127.0.0.1"), static_cast<uint16_t>(base + 1));
    } catch (const SocketException&) {
      continue;
    }
    StandardSocket s(AF_INET, SOCK_DGRAM, 0, {});
    try {
      s.Bind(Addr("127.0.0.1"), base, 2);
    } catch (const SocketException&) {
      continue;
    }
    EXPECT_EQ(s.peer_name, "Listen127.0.0.1:" + std::to_string(base + 2));
    StandardSocket one(AF_INET, SOCK_DGRAM, 0, {});
    auto [name, text] = Catch([&] { one.Bind(Addr("127.0.0.1"), base, 0); });
    EXPECT_EQ(name, "SocketException");
    EXPECT_EQ(text.rfind("Unable to bind to ip: 127.0.0.1 port: " + std::to_string(base) + "~" +
                             std::to_string(base) + ". SysErr: ",
                         0),
              0u)
        << text;
    return;
  }
  GTEST_SKIP() << "no three consecutive free ports";
}

TEST(StandardSocketTest, BindToPortNamesListener) {
  StandardSocket s(AF_INET6, SOCK_STREAM, 0, {});
  s.SetSoReuseAddr(true);
  s.Bind(uint16_t{0});
  EXPECT_EQ(s.peer_name, "Listen(Port: 0)");
  s.Listen();
  EXPECT_EQ(s.epoll_fd(), -1);
}

TEST(StandardSocketTest, SocketPairEndsAndTraffic) {
  StandardSocket* a = nullptr;
  StandardSocket* b = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
  std::unique_ptr<StandardSocket> ua(a), ub(b);
  EXPECT_EQ(a->peer_name, "Localhost:PeerFD#" + std::to_string(a->GetFD()));
  EXPECT_EQ(b->peer_name, "Localhost:PeerFD#" + std::to_string(b->GetFD()));
  EXPECT_NE(a->peer_name, b->peer_name);
  EXPECT_EQ(SocketTk::IpAddrToStr(a->peer_addr), "127.0.0.1");
  HighResolutionStats st;
  a->stats = &st;
  a->Send("ping", 4, 0);
  EXPECT_EQ(st.net_bytes_sent, 4u);
  a->stats = &Socket::fake_stats_;
  EXPECT_TRUE(b->WaitForIncomingData(1000));
  char buf[4];
  EXPECT_EQ(b->RecvExactT(buf, 4, 0, 1000), 4u);
  EXPECT_FALSE(b->WaitForIncomingData(0));
  // Data then a close: still readable while the data is unread.
  a->Send("z", 1, 0);
  ua.reset();
  EXPECT_TRUE(b->WaitForIncomingData(1000));
}

TEST(StandardSocketTest, ReceiveBufferOnlyGrows) {
  auto s = NewTcp();
  int cur = s->GetSoRcvBuf();
  EXPECT_EQ(s->SetSoRcvBuf(cur / 2), 0);
  EXPECT_EQ(s->GetSoRcvBuf(), cur);
  EXPECT_EQ(s->SetSoRcvBuf(cur * 4), 0);
  EXPECT_GE(s->GetSoRcvBuf(), cur);
}

TEST(StandardSocketTest, OptionSetters) {
  auto s = NewTcp();
  EXPECT_NO_THROW(s->SetSoKeepAlive(false));
  EXPECT_NO_THROW(s->SetSoKeepAlive(true));
  EXPECT_NO_THROW(s->SetTcpNoDelay(true));
  EXPECT_NO_THROW(s->SetTcpCork(false));
  EXPECT_NO_THROW(s->SetSendTimeo(2));
  EXPECT_NO_THROW(s->SetRecvTimeo(2));
  StandardSocket u6(AF_INET6, SOCK_DGRAM, 0, {});
  EXPECT_NO_THROW(u6.SetSoBroadcast(true));
  StandardSocket u4(AF_INET, SOCK_DGRAM, 0, {});
  EXPECT_NO_THROW(u4.SetSoBroadcast(true));
  StandardSocket* a = nullptr;
  StandardSocket* b = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
  std::unique_ptr<StandardSocket> ua(a), ub(b);
  EXPECT_NO_THROW(a->SetSoKeepAlive(true));  // local socket: only SO_KEEPALIVE
}

TEST(StandardSocketTest, KernelSocketsRefuseRdmaOperations) {
  auto s = NewTcp();
  auto [name, text] = Catch([&] { s->read(nullptr, nullptr, 0, 0, 0, 0); });
  EXPECT_EQ(text, "tcp doesn't support gds");
  auto [n2, t2] = Catch([&] {
    iovec* v = nullptr;
    s->ZcopyRecvT(&v, 1, 0, 0);
  });
  EXPECT_EQ(t2, "TCP does not support zero copy recv");
  uint32_t num = 9, size = 9;
  s->ZcopyBufferInfo(&num, &size);
  EXPECT_EQ(num + size, 0u);
  EXPECT_EQ(s->PostRecvs(), 0);
  EXPECT_EQ(s->GetMemCtx(), nullptr);
}

TEST(StandardSocketTest, DatagramsIpv4AndIpv6) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    int fam = strchr(ip, ':') ? AF_INET6 : AF_INET;
    StandardSocket rx(fam, SOCK_DGRAM, 0, {});
    rx.Bind(Addr(ip), 0);
    uint16_t port = BoundPort(rx.GetFD());
    StandardSocket tx(fam, SOCK_DGRAM, 0, {});
    EXPECT_EQ(tx.Sendto("", 0, 0, Addr(ip), port, 0), 0);
    EXPECT_EQ(tx.Sendto("dgram", 5, 0, Addr(ip), port, 0), 5);
    char buf[16] = {};
    sockaddr_storage from{};
    uint32_t fl = sizeof(from);
    EXPECT_EQ(rx.RecvfromT(buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl, 1000), 5);
    EXPECT_STREQ(buf, "dgram");
    auto [name, text] = Catch([&] { rx.RecvfromT(buf, sizeof(buf), 0, nullptr, nullptr, 20); });
    EXPECT_EQ(name, "SocketTimeoutException");
    EXPECT_EQ(text, "Receive from " + rx.peer_name + " timed out");
  }
}

TEST(StandardSocketTest, EmptyDatagramReturnsZero) {
  LogCapture log(LogInfo);
  StandardSocket rx(AF_INET, SOCK_DGRAM, 0, {});
  rx.Bind(Addr("127.0.0.1"), 0);
  uint16_t port = BoundPort(rx.GetFD());
  int raw = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(sendto(raw, "", 0, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  close(raw);
  char buf[8];
  EXPECT_EQ(rx.RecvT(buf, sizeof(buf), 0, 1000), 0);
  EXPECT_TRUE(log.Contains("Received empty udp packet peer=")) << log.Text();
}

TEST(StandardSocketTest, LinkLocalWithoutScopeIsRefused) {
  StandardSocket tx(AF_INET6, SOCK_DGRAM, 0, {});
  EXPECT_EQ(tx.Sendto("x", 1, 0, Addr("fe80::1"), 9, 0), -1);
  auto s = NewTcp(AF_INET6);
  s->set_conn_timeout_ms(200);
  auto [name, text] = Catch([&] { s->Connect(Addr("fe80::1"), 9); });
  EXPECT_EQ(name, "SocketConnectException");
}

TEST(NamedSocketTest, BindConnectAcceptOverPath) {
  TestDir dir;
  std::string path = dir / "s.sock";
  NamedSocket server(path, {});
  server.Bind(uint16_t{0});
  EXPECT_EQ(server.peer_name, "Listen(named socket: " + path + ")");
  server.Listen();
  NamedSocket client(path, {});
  client.Connect(Addr("127.0.0.1"), 1);
  sockaddr_storage ss{};
  uint32_t l = sizeof(ss);
  std::unique_ptr<Socket> a(server.Accept(reinterpret_cast<sockaddr*>(&ss), &l));
  EXPECT_EQ(a->peer_name, "localhost:" + path);
  EXPECT_EQ(a->nic_type, NICADDRTYPE_NAMED);
  EXPECT_EQ(SocketTk::IpAddrToStr(a->peer_addr), "255.255.255.255");
  client.Send("hey", 3, 0);
  char buf[3];
  EXPECT_EQ(a->RecvExactT(buf, 3, 0, 1000), 3u);
  auto [n, t] = Catch([&] { a->write(nullptr, nullptr, 0, 0, 0, 0); });
  EXPECT_EQ(t, "Named socket doesn't support gds");
}

TEST(NamedSocketTest, ConnectFailuresAndLongPath) {
  TestDir dir;
  NamedSocket none(dir / "missing.sock", {});
  auto [name, text] = Catch([&] { none.ConnectToPath(); });
  EXPECT_EQ(name, "SocketConnectException");
  EXPECT_EQ(text.rfind("Unable to connect to: " + (dir / "missing.sock") + ". SysErr: ", 0), 0u) << text;
  NamedSocket longp(std::string(200, 'a'), {});
  auto [n2, t2] = Catch([&] { longp.BindToPath(); });
  EXPECT_EQ(n2, "SocketException");
}
