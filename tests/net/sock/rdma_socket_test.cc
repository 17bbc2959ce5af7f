// RDMA sockets and the ibvsock_ layer over the loopback verbs stand-in:
// connection set-up with its checks, the credit protocol and receive waits,
// one-sided transfers with the registration cache, and a peer that dies.
#include "net/sock/rdma_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/multi_work_queue.h"
#include "common/work.h"
#include "common/worker.h"
#include "net/sock/ibvsock.h"
#include "net/sock/sock_settings.h"
#include "net/sock/verbs_loopback.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"
#include "support/test_dir.h"

namespace {

namespace lb = verbs_loopback;

constexpr const char* kServerIp = "127.0.0.2";
constexpr const char* kClientIp = "127.0.0.3";
constexpr uint16_t kPort = 4810;
// A connection's set-up through the stand-in, before the build's scale.
constexpr int kConnWaitMs = 20000;
// A receive of bytes already on their way: so long that a fault, never a
// slow machine, is what would end it by time.
constexpr int kArrivesMs = 600000;

in_addr_t Ip(const char* text) { return inet_addr(text); }

sockaddr_in Sin(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = Ip(ip);
  return a;
}

IBVCommContext* Ctx(Socket* s) { return static_cast<RDMASocketImpl*>(s)->ibv()->comm_ctx; }
IBVSocket* Ibv(Socket* s) { return static_cast<RDMASocketImpl*>(s)->ibv(); }

// Selects the stand-in for this process (the table is chosen at first use)
// and points it at the test's own directory.
void UseLoopback(const std::string& dir) {
  setenv("ZARN_RDMA_LOOPBACK", dir.c_str(), 1);
  lb::SetRendezvousDir(dir);
  lb::ResetHooks();
  lb::ClearDevices();
  lb::SetDevice({kServerIp, "lbdev0"});
  lb::SetDevice({kClientIp, "lbdev1"});
  ASSERT_STREQ(Verbs().name, "loopback");
}

class RdmaSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseLoopback(dir_.path());
    SockSettings& s = SockSettings::Get();
    // Scaled for instrumented builds, which a busy machine slows most.
    s.rdma_conn_timeout_ms = kConnWaitMs * TestTimeScale();
    s.rdma_timeout_ms = 1000;
    s.rdma_credit_wait_ms = 180000;
    s.rdma_probe_wait_ms = 180000;
    s.rdma_submit_size_kb = 64;
    s.rdma_buf_num = 128;
    s.rdma_buf_size = 4096;
  }
  void TearDown() override {
    Drop();
    // Children of later tests name their own directory.
    unsetenv("ZARN_RDMA_LOOPBACK");
    // The stand-in's own threads may let go of a connection's last
    // references a moment after its sockets are dropped, many seconds on a
    // loaded machine; a leak stays whatever the wait.
    (void)WaitFor([] { return ibvsock_dev_map_size() == 0 && lb::GetCounters().AllReleased(); },
                  std::chrono::seconds(60) * TestTimeScale());  // the checks below say what is left
    EXPECT_EQ(ibvsock_dev_map_size(), 0u);
    EXPECT_TRUE(lb::GetCounters().AllReleased()) << lb::GetCounters().ToString();
  }

  void Drop() {
    server_.reset();
    client_.reset();
    listener_.reset();
  }

  void StartListener() {
    if (listener_) return;
    listener_ = std::make_unique<RDMASocketImpl>(std::list<NicAddress>{});
    listener_->BindToAddr(Ip(kServerIp), kPort);
    listener_->Listen();
  }

  // Accepts until a connection is handed out or `timeout_ms` passes; counts
  // the nulls of internal events.
  Socket* AcceptOne(int timeout_ms = kConnWaitMs, int* nulls = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms) * TestTimeScale();
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{listener_->GetFD(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      while (listener_->CheckDelayedEvents()) {
        sockaddr_in peer{};
        uint32_t len = sizeof(peer);
        Socket* s = listener_->Accept(reinterpret_cast<sockaddr*>(&peer), &len);
        if (s != nullptr) return s;
        if (nulls != nullptr) ++*nulls;
      }
    }
    return nullptr;
  }

  // Runs the listener's accept loop until `done` (the client side's
  // outcome) is ready; answers the handed-out socket, if any.
  template <class F>
  std::unique_ptr<Socket> AcceptWhile(F& done, int* nulls = nullptr) {
    std::unique_ptr<Socket> got;
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      pollfd p{listener_->GetFD(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      while (listener_->CheckDelayedEvents()) {
        sockaddr_in peer{};
        uint32_t len = sizeof(peer);
        Socket* s = listener_->Accept(reinterpret_cast<sockaddr*>(&peer), &len);
        if (s != nullptr && !got)
          got.reset(s);
        else if (s != nullptr)
          delete s;
        else if (nulls != nullptr)
          ++*nulls;
      }
    }
    return got;
  }

  // A client from kClientIp with the given geometry (0: never SetBuffers),
  // connected to the listener; the accepted end in `server_`.
  void Connect(uint32_t num = 0, uint32_t size = 0, int* nulls = nullptr) {
    StartListener();
    client_ = std::make_unique<RDMASocketImpl>(std::list<NicAddress>{});
    if (num != 0) client_->SetBuffers(num, size);
    client_->BindToAddr(Ip(kClientIp), 0);
    sockaddr_in to = Sin(kServerIp, kPort);
    auto done =
        std::async(std::launch::async, [&] { client_->Connect(reinterpret_cast<sockaddr*>(&to), sizeof(to)); });
    server_ = AcceptWhile(done, nulls);
    done.get();
    while (!server_) server_.reset(AcceptOne());
    ASSERT_TRUE(server_);
  }

  RDMASocket* Srv() { return static_cast<RDMASocket*>(server_.get()); }

 public:
  TestDir dir_;
  std::unique_ptr<RDMASocketImpl> listener_;
  std::unique_ptr<RDMASocketImpl> client_;
  std::unique_ptr<Socket> server_;
};

TEST_F(RdmaSocketTest, ConnectAcceptAndMessagesBothWays) {
  int nulls = 0;
  Connect(0, 0, &nulls);
  EXPECT_GE(nulls, 1) << "the connect request is an internal event";
  EXPECT_EQ(server_->nic_type, NICADDRTYPE_RDMA);
  EXPECT_EQ(server_->peer_name.rfind(std::string(kClientIp) + ":", 0), 0u) << server_->peer_name;
  EXPECT_EQ(client_->peer_name, std::string(kServerIp) + ":" + std::to_string(kPort));
  // Never given SetBuffers: 128 buffers of 4096 bytes, and the accepting side
  // builds the same; an accepted socket starts with a 1 s step.
  EXPECT_EQ(Ctx(client_.get())->buf_num, 128u);
  EXPECT_EQ(Ctx(server_.get())->buf_num, 128u);
  EXPECT_EQ(Ctx(server_.get())->buf_size, 4096u);
  EXPECT_EQ(Ibv(server_.get())->timeout_ms, 1000u);
  EXPECT_GE(server_->GetFD(), 0);

  const std::string big(3 * 4096 + 17, 'x');
  EXPECT_EQ(client_->Send("hello", 5, 0), 5);
  EXPECT_EQ(client_->Sendto(big.data(), big.size(), 0, nullptr, 0), static_cast<int64_t>(big.size()));
  char buf[8192];
  EXPECT_EQ(server_->RecvT(buf, sizeof(buf), 0, kArrivesMs), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  std::string got;
  while (got.size() < big.size()) {
    const int64_t n = server_->RecvT(buf, sizeof(buf), 0, kArrivesMs);
    ASSERT_GT(n, 0);
    EXPECT_LE(n, 4096) << "one receive never spans two messages";
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, big);
  EXPECT_EQ(server_->Send("back", 4, 0), 4);
  EXPECT_EQ(client_->Recv(buf, sizeof(buf), 0), 4);

  // A time-out leaves the connection usable.
  EXPECT_THROW(client_->RecvT(buf, sizeof(buf), 0, 0), SocketTimeoutException);
  EXPECT_EQ(server_->Send("again", 5, 0), 5);
  EXPECT_EQ(client_->RecvT(buf, sizeof(buf), 0, kArrivesMs), 5);

  // The non-blocking check keeps what it found for the next receive.
  EXPECT_EQ(client_->NonblockingRecvCheck(), 0);
  EXPECT_EQ(server_->Send("n", 1, 0), 1);
  ASSERT_TRUE(WaitFor([&] { return client_->NonblockingRecvCheck() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(client_->NonblockingRecvCheck(), 1);
  EXPECT_EQ(client_->RecvT(buf, sizeof(buf), 0, 0), 1);
  EXPECT_NO_THROW(client_->CheckConnection());
  EXPECT_NO_THROW(Srv()->CheckConnection());
  EXPECT_NO_THROW(client_->ShutdownAndRecvDisconnect(100000));
}

TEST_F(RdmaSocketTest, ShutdownDisconnectsOnlyAConnectingSocket) {
  Connect();
  server_->Shutdown();
  EXPECT_EQ(client_->Send("still", 5, 0), 5) << "an accepted socket's shutdown leaves the connection up";
  char buf[16];
  EXPECT_EQ(server_->RecvT(buf, sizeof(buf), 0, kArrivesMs), 5);
  client_->Shutdown();
  // The listener sees the disconnect, breaks the accepted connection and
  // wakes its owner.
  int nulls = 0;
  EXPECT_EQ(AcceptOne(3000, &nulls), nullptr);
  ASSERT_TRUE(WaitFor([&] { return Ibv(server_.get())->err_state != 0; }, std::chrono::seconds(10)));
  EXPECT_THROW(server_->RecvT(buf, sizeof(buf), 0, 1000), SocketDisconnectException);
  EXPECT_THROW(server_->Send("x", 1, 0), SocketDisconnectException);
}

TEST_F(RdmaSocketTest, GeometryIsClampedAndChecked) {
  struct Case {
    uint32_t num, size;
    bool ok;
    uint32_t used_num;
    const char* warn;
  } cases[] = {
      {300, 4096, true, 256, nullptr},
      {4, 4096, true, 4, nullptr},
      {256, 524288, true, 256, nullptr},  // 128 MiB exactly
      {0, 4096, false, 0, "BufNum is too small. buf_num=0, min_buf_num=1"},
      {4, 4095, false, 0, "BufSize is too small. buf_size=4095, min_buf_size=4096"},
      {256, 524289, false, 0,
       "BufSize * bufNum is too large. buffer_space=134217984, max_buffer_space=134217728"},
      {1000, 16777216, false, 0, "BufSize * bufNum is too large. buffer_space=4294967296"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.num) + " x " + std::to_string(c.size));
    LogCapture log(LogWarn);
    if (c.ok) {
      Connect(c.num, c.size);
      EXPECT_EQ(Ctx(client_.get())->buf_num, c.used_num);
      EXPECT_EQ(Ctx(server_.get())->buf_num, c.used_num) << "the accepting side takes the peer's geometry";
    } else {
      StartListener();
      client_ = std::make_unique<RDMASocketImpl>(std::list<NicAddress>{});
      client_->SetBuffers(c.num, c.size);
      client_->BindToAddr(Ip(kClientIp), 0);
      sockaddr_in to = Sin(kServerIp, kPort);
      EXPECT_THROW(client_->Connect(reinterpret_cast<sockaddr*>(&to), sizeof(to)), SocketConnectException);
      EXPECT_TRUE(log.Contains(c.warn)) << log.Text();
      EXPECT_TRUE(log.Contains("Failed to connect RDMASocket. peername=127.0.0.2:4810")) << log.Text();
    }
    server_.reset();
    client_.reset();
  }
  // The caller's record is clamped too.
  IBVSocket* s = ibvsock_construct();
  ASSERT_TRUE(ibvsock_bind_to_addr(s, Ip(kClientIp), 0));
  IBVCommConfig cfg{300, 4096};
  auto done = std::async(std::launch::async, [&] {
    in_addr to{Ip(kServerIp)};
    return ibvsock_conn_by_ip(s, &to, kPort, &cfg, kConnWaitMs * TestTimeScale());
  });
  std::unique_ptr<Socket> accepted = AcceptWhile(done);
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(cfg.buf_num, 256u);
  accepted.reset();
  ibvsock_destruct(s);
}

TEST_F(RdmaSocketTest, ConnectFailuresAreTold) {
  StartListener();
  struct Case {
    const char* name;
    std::function<void()> arm;
    bool reject;
  } cases[] = {
      {"rejected", [] { lb::SetNextConnectOutcome(lb::ConnectOutcome::kRejected); }, true},
      {"unreachable", [] { lb::SetNextConnectOutcome(lb::ConnectOutcome::kUnreachable); }, false},
      {"silent peer",
       [] {
         lb::SetNextConnectOutcome(lb::ConnectOutcome::kSilent);
         SockSettings::Get().rdma_conn_timeout_ms = 300;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    RDMASocketImpl s({});
    s.BindToAddr(Ip(kClientIp), 0);
    sockaddr_in to = Sin(kServerIp, kPort);
    try {
      s.Connect(reinterpret_cast<sockaddr*>(&to), sizeof(to));
      ADD_FAILURE() << "connected";
    } catch (const SocketConnectRejectException& e) {
      EXPECT_TRUE(c.reject);
      EXPECT_STREQ(e.what(), "127.0.0.2:4810 rejected connection");
    } catch (const SocketConnectException& e) {
      EXPECT_FALSE(c.reject);
      EXPECT_STREQ(e.what(), "RDMASocket unable to connect to: 127.0.0.2:4810");
    }
    EXPECT_EQ(s.ibv()->err_state, -1);
  }
  RDMASocketImpl s({});
  try {
    s.BindToAddr(Ip("127.0.0.9"), 77);
    ADD_FAILURE() << "bound to an address no device owns";
  } catch (const SocketException& e) {
    EXPECT_STREQ(e.what(), "RDMASocket unable to bind to port: 77");
  }
}

// A connect request with private data of the test's choosing.
struct RawClient {
  rdma_event_channel* ch = nullptr;
  rdma_cm_id* id = nullptr;
  ibv_pd* pd = nullptr;
  ibv_cq* cq = nullptr;

  rdma_cm_event_type Request(const std::vector<uint8_t>& data) {
    ch = Verbs().rdma_create_event_channel();
    EXPECT_EQ(Verbs().rdma_create_id(ch, &id, nullptr, RDMA_PS_TCP), 0);
    sockaddr_in from = Sin(kClientIp, 0);
    sockaddr_in to = Sin(kServerIp, kPort);
    EXPECT_EQ(Verbs().rdma_bind_addr(id, reinterpret_cast<sockaddr*>(&from)), 0);
    EXPECT_EQ(Verbs().rdma_resolve_addr(id, nullptr, reinterpret_cast<sockaddr*>(&to), 3000), 0);
    EXPECT_EQ(Next(), RDMA_CM_EVENT_ADDR_RESOLVED);
    EXPECT_EQ(Verbs().rdma_resolve_route(id, 3000), 0);
    EXPECT_EQ(Next(), RDMA_CM_EVENT_ROUTE_RESOLVED);
    pd = Verbs().ibv_alloc_pd(id->verbs);
    cq = Verbs().ibv_create_cq(id->verbs, 16, nullptr, nullptr, 0);
    ibv_qp_init_attr a{};
    a.send_cq = cq;
    a.recv_cq = cq;
    a.qp_type = IBV_QPT_RC;
    a.cap.max_send_wr = 4;
    a.cap.max_recv_wr = 4;
    a.cap.max_send_sge = 1;
    a.cap.max_recv_sge = 1;
    EXPECT_EQ(Verbs().rdma_create_qp(id, pd, &a), 0);
    rdma_conn_param p{};
    p.private_data = data.data();
    p.private_data_len = static_cast<uint8_t>(data.size());
    p.retry_count = 7;
    p.rnr_retry_count = 7;
    EXPECT_EQ(Verbs().rdma_connect(id, &p), 0);
    return Next();
  }
  rdma_cm_event_type Next() {
    pollfd p{ch->fd, POLLIN, 0};
    if (poll(&p, 1, kConnWaitMs * TestTimeScale()) != 1) return static_cast<rdma_cm_event_type>(-1);
    rdma_cm_event* ev = nullptr;
    if (Verbs().rdma_get_cm_event(ch, &ev) != 0) return static_cast<rdma_cm_event_type>(-1);
    rdma_cm_event_type t = ev->event;
    Verbs().rdma_ack_cm_event(ev);
    return t;
  }
  ~RawClient() {
    if (id != nullptr && id->qp != nullptr) Verbs().rdma_destroy_qp(id);
    if (cq != nullptr) Verbs().ibv_destroy_cq(cq);
    if (pd != nullptr) Verbs().ibv_dealloc_pd(pd);
    if (id != nullptr) Verbs().rdma_destroy_id(id);
    if (ch != nullptr) Verbs().rdma_destroy_event_channel(ch);
  }
};

std::vector<uint8_t> Dest(uint64_t version, size_t len, const char* tag = "quelvit", uint32_t num = 4,
                          uint32_t size = 4096) {
  IBVCommDest d{};
  memcpy(d.tag, tag, 8);
  d.version = version;
  d.buf_num = num;
  d.buf_size = size;
  std::vector<uint8_t> out(len, 0xEE);
  memcpy(out.data(), &d, std::min(len, sizeof(d)));
  return out;
}

TEST_F(RdmaSocketTest, PrivateDataIsChecked) {
  StartListener();
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool accepted;
    const char* warn;
    uint32_t used_num = 4;
  } cases[] = {
      {"35 bytes", Dest(1, 35), false, "Received a bad private data len=35"},
      {"40 bytes, good head", Dest(1, 40), true, nullptr},
      {"version 2", Dest(2, 36), false, "Received a bad private data len=36"},
      {"another tag", Dest(1, 36, "quelvix"), false, "Received a bad private data len=36"},
      // The peer's geometry is held to the same limits as a local one.
      {"peer's geometry of 128 MiB", Dest(1, 36, "quelvit", 256, 524288), true, nullptr, 256},
      {"peer's geometry above 128 MiB", Dest(1, 36, "quelvit", 256, 524289), false,
       "BufSize * bufNum is too large. buffer_space=134217984, max_buffer_space=134217728"},
      {"peer's buffers under 4096 bytes", Dest(1, 36, "quelvit", 4, 4095), false,
       "BufSize is too small. buf_size=4095, min_buf_size=4096"},
      {"peer asks for 300 buffers", Dest(1, 36, "quelvit", 300, 4096), true, nullptr, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogWarn);
    RawClient raw;
    auto done = std::async(std::launch::async, [&] { return raw.Request(c.data); });
    std::unique_ptr<Socket> got = AcceptWhile(done);
    const rdma_cm_event_type outcome = done.get();
    EXPECT_EQ(outcome, c.accepted ? RDMA_CM_EVENT_ESTABLISHED : RDMA_CM_EVENT_REJECTED);
    if (c.accepted) {
      if (!got) got.reset(AcceptOne(5000));
      ASSERT_TRUE(got);
      EXPECT_EQ(Ctx(got.get())->buf_num, c.used_num);
    } else {
      EXPECT_FALSE(got);
      EXPECT_TRUE(log.Contains(c.warn)) << log.Text();
    }
  }
}

TEST_F(RdmaSocketTest, ZeroCopyFollowsTheLocalGeometry) {
  struct Case {
    uint32_t local_num, local_size;
    bool enabled;
  } cases[] = {{40, 32768, false}, {128, 4096, true}, {256, 8192, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.local_num) + " x " + std::to_string(c.local_size));
    SockSettings::Get().rdma_buf_num = c.local_num;
    SockSettings::Get().rdma_buf_size = c.local_size;
    Connect(128, 4096);
    uint32_t num = 1, size = 1;
    server_->ZcopyBufferInfo(&num, &size);
    EXPECT_EQ(num, c.enabled ? 128u : 0u);
    EXPECT_EQ(size, c.enabled ? 4096u : 0u);
    client_->ZcopyBufferInfo(&num, &size);
    EXPECT_EQ(num, 0u) << "never for a connecting socket";
    server_.reset();
    client_.reset();
  }

  // Zero-copy receive hands out receive buffers until they are posted again;
  // a zero-copy send from one of them needs no copy.
  Connect(4, 4096);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client_->Send("abcdefgh", 8, 0), 8);
  iovec* v = nullptr;
  ASSERT_EQ(server_->ZcopyRecvT(&v, 24, 0, kArrivesMs), 24);
  EXPECT_EQ(std::string(static_cast<char*>(v[2].iov_base), v[2].iov_len), "abcdefgh");
  EXPECT_EQ(server_->ZcopySend(v[0].iov_base, v[0].iov_len, 0, server_->GetMemCtx()), 8);
  char buf[16];
  EXPECT_EQ(client_->RecvT(buf, sizeof(buf), 0, kArrivesMs), 8);
  EXPECT_EQ(server_->PostRecvs(), 0);
  char* parity = nullptr;
  uint32_t psize = 0;
  server_->GetParityBufferInfo(&parity, &psize);
  EXPECT_EQ(psize, 4u * 4096u);
  EXPECT_EQ(parity, Ctx(server_.get())->recv_buf + 4 * 4096);
  ASSERT_EQ(client_->Send("z", 1, 0), 1);
  EXPECT_EQ(server_->RecvT(buf, sizeof(buf), 0, kArrivesMs), 1);

  // A message a plain receive began (a header with data behind it) is
  // handed out first, from where that receive stopped, and posted again
  // with the others.
  ASSERT_EQ(client_->Send("headDATA", 8, 0), 8);
  ASSERT_EQ(client_->Send("more", 4, 0), 4);
  ASSERT_EQ(server_->RecvT(buf, 4, 0, kArrivesMs), 4);
  ASSERT_EQ(server_->ZcopyRecvT(&v, 8, 0, kArrivesMs), 8);
  EXPECT_EQ(std::string(static_cast<char*>(v[0].iov_base), v[0].iov_len), "DATA");
  EXPECT_EQ(std::string(static_cast<char*>(v[1].iov_base), v[1].iov_len), "more");
  EXPECT_EQ(server_->PostRecvs(), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client_->Send("x", 1, 0), 1) << "every buffer is posted again";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server_->RecvT(buf, sizeof(buf), 0, kArrivesMs), 1);

  // A message that runs past the wanted bytes (the next request's header
  // behind the last data): exactly the wanted bytes are handed out, the rest
  // is the next receive's, and the buffer goes back to the device once both
  // the hand-out is posted and the rest is read, in either order.
  struct Tail {
    const char* name;
    const char* head;  // read by a plain receive first ("" for none)
    const char* message;
    uint64_t want;
    const char* handed;
    const char* rest;
    bool post_first;
  } tails[] = {
      {"a new message, rest read first", "", "dataNEXT", 4, "data", "NEXT", false},
      {"a new message, posted first", "", "dataNEXT", 4, "data", "NEXT", true},
      {"a message a plain receive began", "head", "headDATAnext", 4, "DATA", "next", false},
      {"a message a plain receive began, posted first", "head", "headDATAnext", 4, "DATA", "next", true},
  };
  for (const Tail& t : tails) {
    SCOPED_TRACE(t.name);
    const std::string m = t.message;
    ASSERT_EQ(client_->Send(m.data(), m.size(), 0), static_cast<int64_t>(m.size()));
    const size_t head = strlen(t.head);
    if (head > 0) {
      ASSERT_EQ(server_->RecvT(buf, head, 0, kArrivesMs), static_cast<int64_t>(head));
    }
    ASSERT_EQ(server_->ZcopyRecvT(&v, t.want, 0, kArrivesMs), static_cast<int64_t>(t.want));
    EXPECT_EQ(std::string(static_cast<char*>(v[0].iov_base), v[0].iov_len), t.handed);
    if (t.post_first) {
      EXPECT_EQ(server_->PostRecvs(), 0);
    }
    const std::string handed(static_cast<char*>(v[0].iov_base), v[0].iov_len);
    int64_t n = server_->RecvT(buf, sizeof(buf), 0, kArrivesMs);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), t.rest);
    if (!t.post_first) {
      // Still held: later messages must not land on the handed-out bytes.
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(client_->Send("yyyy", 4, 0), 4);
        EXPECT_EQ(server_->RecvT(buf, sizeof(buf), 0, kArrivesMs), 4);
      }
      EXPECT_EQ(std::string(static_cast<char*>(v[0].iov_base), v[0].iov_len), handed);
      EXPECT_EQ(server_->PostRecvs(), 0);
    }
    // Every buffer is posted again, none twice: messages that pass through
    // all of them arrive whole and in order (one at a time: the sender may
    // run ahead of the receiver by its credits only).
    for (int i = 0; i < 9; ++i) {
      ASSERT_EQ(client_->Send(std::to_string(i).c_str(), 1, 0), 1);
      ASSERT_EQ(server_->RecvT(buf, sizeof(buf), 0, kArrivesMs), 1);
      EXPECT_EQ(buf[0], '0' + i);
    }
  }
}

// The credit protocol and the receive waits, with four buffers each way.
TEST_F(RdmaSocketTest, CreditsAndReceiveWaits) {
  struct Case {
    const char* name;
    std::function<void(RdmaSocketTest&)> run;
  } cases[] = {
      {"the fourth send waits for the credit packet",
       [](RdmaSocketTest& t) {
         for (int i = 0; i < 3; ++i) ASSERT_EQ(t.client_->Send("mmm", 1 + i, 0), 1 + i);
         EXPECT_EQ(Ctx(t.client_.get())->send_bufs_left, 0);
         // Unanswered, the fourth send gives up after the credit wait.
         SockSettings::Get().rdma_credit_wait_ms = 300;
         auto fourth =
             std::async(std::launch::async, [&] { return ibvsock_send(Ibv(t.client_.get()), "4444", 4, 0); });
         char buf[16];
         EXPECT_EQ(fourth.get(), -70);
         EXPECT_EQ(Ibv(t.client_.get())->err_state, -1);
         // The peer took nothing meanwhile.
         EXPECT_EQ(t.server_->RecvT(buf, sizeof(buf), 0, kArrivesMs), 1);
       }},
      {"the credit packet comes when the peer takes the third message",
       [](RdmaSocketTest& t) {
         for (int i = 0; i < 3; ++i) ASSERT_EQ(t.client_->Send("abc", 1 + i, 0), 1 + i);
         auto fourth = std::async(std::launch::async, [&] { return t.client_->Send("4444", 4, 0); });
         char buf[16];
         for (int i = 0; i < 3; ++i) EXPECT_EQ(t.server_->RecvT(buf, sizeof(buf), 0, kArrivesMs), 1 + i);
         EXPECT_EQ(fourth.get(), 4);
         EXPECT_EQ(t.server_->RecvT(buf, sizeof(buf), 0, kArrivesMs), 4);
         EXPECT_EQ(std::string(buf, 4), "4444");
       }},
      {"a partial receive never crosses into the next message",
       [](RdmaSocketTest& t) {
         const std::string m(100, 'p');
         ASSERT_EQ(t.client_->Send(m.data(), m.size(), 0), 100);
         ASSERT_EQ(t.client_->Send("next", 4, 0), 4);
         char buf[256];
         EXPECT_EQ(t.server_->RecvT(buf, 10, 0, kArrivesMs), 10);
         EXPECT_TRUE(Ctx(t.server_.get())->incomplete_recv.available);
         EXPECT_EQ(t.server_->RecvT(buf, 200, 0, kArrivesMs), 90);
         EXPECT_FALSE(Ctx(t.server_.get())->incomplete_recv.available);
         EXPECT_EQ(t.server_->RecvT(buf, 200, 0, kArrivesMs), 4);
       }},
      {"a receive wait runs in slices with a probe after each",
       [](RdmaSocketTest& t) {
         IBVSocket* s = Ibv(t.client_.get());
         s->timeout_ms = 1000;
         uint64_t before = s->probe_count;
         char buf[8];
         EXPECT_EQ(ibvsock_recvT(s, buf, sizeof(buf), 0, 0), -110);
         EXPECT_EQ(s->probe_count, before) << "a zero wait is one look, without a probe";
         EXPECT_EQ(ibvsock_recvT(s, buf, sizeof(buf), 0, 2500), -110);
         EXPECT_EQ(s->probe_count, before + 3) << "slices of 1000, 1000 and 500 ms";
         EXPECT_EQ(s->err_state, 0);
       }},
      {"RecvT takes the step from the settings at every call",
       [](RdmaSocketTest& t) {
         IBVSocket* s = Ibv(t.client_.get());
         SockSettings::Get().rdma_timeout_ms = 500;
         const uint64_t before = s->probe_count;
         char buf[8];
         EXPECT_THROW(t.client_->RecvT(buf, sizeof(buf), 0, 1000), SocketTimeoutException);
         EXPECT_EQ(s->timeout_ms, 500u);
         EXPECT_EQ(s->probe_count, before + 2);
         SockSettings::Get().rdma_timeout_ms = 0;
         EXPECT_THROW(t.client_->RecvT(buf, sizeof(buf), 0, 0), SocketTimeoutException);
         EXPECT_EQ(s->timeout_ms, 1u) << "never a zero step";
         SockSettings::Get().rdma_timeout_ms = 1000;
       }},
      {"a probe answered late leaves the live connection up",
       [](RdmaSocketTest& t) {
         IBVSocket* s = Ibv(t.client_.get());
         // Every answer to a probe's read comes at least 50 ms after its
         // request, past the 1 ms step.
         SockSettings::Get().rdma_timeout_ms = 0;
         lb::SetCompletionDelayMs(50);
         const uint64_t before = s->probe_count;
         char buf[8];
         EXPECT_THROW(t.client_->RecvT(buf, sizeof(buf), 0, 3), SocketTimeoutException);
         lb::SetCompletionDelayMs(0);
         SockSettings::Get().rdma_timeout_ms = 1000;
         EXPECT_EQ(s->probe_count, before + 3);
         EXPECT_EQ(s->err_state, 0);
         ASSERT_EQ(t.server_->Send("live", 4, 0), 4);
         EXPECT_EQ(t.client_->RecvT(buf, sizeof(buf), 0, kArrivesMs), 4);
       }},
      {"a probe answer that never comes breaks the connection at the probe wait",
       [](RdmaSocketTest& t) {
         IBVSocket* s = Ibv(t.client_.get());
         // The receive's own wait is so long that only the probe's bound
         // can end it; the device holds every read.
         SockSettings::Get().rdma_timeout_ms = 0;
         SockSettings::Get().rdma_probe_wait_ms = 200;
         lb::HoldReads(true);
         const uint64_t before = s->probe_count;
         LogCapture log(LogWarn);
         char buf[8];
         auto wait = std::async(std::launch::async, [&] {
           try {
             t.client_->RecvT(buf, sizeof(buf), 0, kArrivesMs);
             return std::string("returned");
           } catch (const SocketTimeoutException&) {
             return std::string("timed out");
           } catch (const SocketDisconnectException&) {
             return std::string("disconnect");
           }
         });
         const bool ended = wait.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
         lb::HoldReads(false);
         // A probe without a bound goes on once the reads are answered; a
         // message then ends the receive.
         if (!ended) {
           EXPECT_EQ(t.server_->Send("end", 3, 0), 3);
         }
         SockSettings::Get().rdma_timeout_ms = 1000;
         SockSettings::Get().rdma_probe_wait_ms = 180000;
         EXPECT_TRUE(ended) << "the probe waited past its bound";
         EXPECT_EQ(wait.get(), "disconnect");
         EXPECT_EQ(s->probe_count, before + 1) << "the first probe gave up";
         EXPECT_EQ(s->err_state, -1);
         EXPECT_TRUE(log.Contains("Failed to send 1 request within 200ms timeout")) << log.Text();
       }},
      {"a credit packet of another length breaks the connection",
       [](RdmaSocketTest& t) {
         for (int i = 0; i < 3; ++i) ASSERT_EQ(t.client_->Send("abc", 3, 0), 3);
         const std::string fake(40, 'c');
         ASSERT_EQ(t.server_->Send(fake.data(), fake.size(), 0), 40);
         LogCapture log(LogWarn);
         EXPECT_THROW(t.client_->Send("x", 1, 0), SocketDisconnectException);
         EXPECT_TRUE(log.Contains("Received flow control packet length mismatch. length=40")) << log.Text();
         EXPECT_EQ(Ibv(t.client_.get())->err_state, -1);
         char buf[8];
         EXPECT_EQ(ibvsock_recvT(Ibv(t.client_.get()), buf, sizeof(buf), 0, 0), -1) << "refused at once";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SockSettings::Get().rdma_credit_wait_ms = 180000;
    Connect(4, 4096);
    c.run(*this);
    server_.reset();
    client_.reset();
  }
}

// A buffer of the client, registered for the server's one-sided access.
struct RemoteBuf {
  std::vector<uint8_t> bytes;
  ibv_mr* mr = nullptr;
  RemoteBuf(Socket* owner, size_t len) : bytes(len) {
    for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    mr = (Verbs().ibv_reg_mr)(Ctx(owner)->pd, bytes.data(), len,
                              IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE);
  }
  ~RemoteBuf() {
    if (mr != nullptr) Verbs().ibv_dereg_mr(mr);
  }
  uint64_t At(size_t off) const { return reinterpret_cast<uint64_t>(bytes.data()) + off; }
};

TEST_F(RdmaSocketTest, OneSidedTransfersInChains) {
  Connect(8, 4096);
  RemoteBuf remote(client_.get(), 1 << 20);
  ASSERT_NE(remote.mr, nullptr);
  IBVSocket* s = Ibv(server_.get());
  std::vector<uint8_t> local(1 << 20, 0);

  // Single read and write: the length is the answer.
  EXPECT_EQ(server_->read(local.data(), local.data() + 10, 1000, 0, remote.At(500), remote.mr->rkey), 1000);
  EXPECT_EQ(memcmp(local.data() + 10, remote.bytes.data() + 500, 1000), 0);
  EXPECT_EQ(local[9], 0);
  EXPECT_EQ(local[1010], 0);
  memset(local.data(), 0x5A, 64);
  EXPECT_EQ(server_->write(local.data(), local.data(), 64, 0, remote.At(0), remote.mr->rkey), 64);
  EXPECT_EQ(remote.bytes[63], 0x5A);

  struct Case {
    const char* name;
    uint64_t submit_kb;
    std::vector<uint64_t> lens;
    uint64_t chains;
  } cases[] = {
      {"one 200 KiB entry split by 64 KiB", 64, {200 << 10}, 4},
      {"two 40 KiB entries split by 64 KiB", 64, {40 << 10, 40 << 10}, 2},
      {"130 entries unsplit: two chains of 65", 0, std::vector<uint64_t>(130, 100), 2},
      {"257 small entries split by 64 KiB: 65, 65, 65 and 62", 64, std::vector<uint64_t>(257, 10), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SockSettings::Get().rdma_submit_size_kb = c.submit_kb;
    std::fill(local.begin(), local.end(), 0);
    std::vector<uint64_t> locals, remotes;
    uint64_t at = 0;
    for (size_t i = 0; i < c.lens.size(); ++i) {
      locals.push_back(reinterpret_cast<uint64_t>(local.data()) + at + 3);  // a guard byte between entries
      remotes.push_back(remote.At(at));
      at += c.lens[i] + 3;
    }
    const uint64_t chains = s->rdma_chains;
    ASSERT_EQ(server_->readv(reinterpret_cast<char*>(local.data()), static_cast<uint32_t>(c.lens.size()),
                             locals.data(), c.lens.data(), 0, remotes.data(), remote.mr->rkey),
              0);
    EXPECT_EQ(s->rdma_chains - chains, c.chains);
    at = 0;
    for (size_t i = 0; i < c.lens.size(); ++i) {
      EXPECT_EQ(memcmp(local.data() + at + 3, remote.bytes.data() + at, c.lens[i]), 0) << i;
      EXPECT_EQ(local[at + 2], 0) << "guard before entry " << i;
      at += c.lens[i] + 3;
    }
    // And back: the remote bytes become what was read, shifted.
    ASSERT_EQ(server_->writev(reinterpret_cast<char*>(local.data()), static_cast<uint32_t>(c.lens.size()),
                              locals.data(), c.lens.data(), 0, remotes.data(), remote.mr->rkey),
              0);
  }

  // Refused before anything is posted: too many entries, a key wider than
  // 32 bits, an entry before its region.
  const uint64_t requests = s->rdma_requests;
  std::vector<uint64_t> many(258, reinterpret_cast<uint64_t>(local.data())), lens(258, 1), rem(258, remote.At(0));
  EXPECT_EQ(server_->readv(reinterpret_cast<char*>(local.data()), 258, many.data(), lens.data(), 0, rem.data(),
                           remote.mr->rkey),
            -1);
  EXPECT_EQ(server_->writev(reinterpret_cast<char*>(local.data()), 1, many.data(), lens.data(), 0, rem.data(),
                            (1ull << 32) | remote.mr->rkey),
            -1);
  EXPECT_EQ(server_->read(local.data() + 8, local.data(), 8, 0, remote.At(0), remote.mr->rkey), -1);
  EXPECT_EQ(s->rdma_requests, requests);

  // A wrong remote key fails the transfer and leaves err_state alone.
  EXPECT_EQ(server_->write(local.data(), local.data(), 8, 0, remote.At(0), remote.mr->rkey ^ 0x40), -1);
  EXPECT_EQ(s->err_state, 0);
}

TEST_F(RdmaSocketTest, RegistrationCacheRegistersWhatIsUsedAndForgetsFreedBuffers) {
  Connect(8, 4096);
  RemoteBuf remote(client_.get(), 1 << 16);
  const uint32_t rkey = remote.mr->rkey;
  const size_t len = 1 << 16;
  void* mem = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* buf = static_cast<uint8_t*>(mem);

  ASSERT_EQ(server_->read(buf, buf, 4096, 0, remote.At(0), rkey), 4096);
  IBVCommContext* ctx = Ctx(server_.get());
  ASSERT_EQ(ctx->workerMR->size(), 1u);
  EXPECT_EQ(ctx->workerMR->begin()->second.len, 4096u) << "only the span used, never a fixed 4 MiB";
  ASSERT_EQ(server_->read(buf, buf, 8192, 0, remote.At(0), rkey), 8192);
  EXPECT_EQ(ctx->workerMR->begin()->second.len, 8192u) << "a longer use replaces the shorter registration";

  const long regs = lb::GetCounters().reg_mr_calls;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(server_->read(buf, buf + i * 100, 1000, 0, remote.At(i), rkey), 1000);
    uint64_t locals[2] = {reinterpret_cast<uint64_t>(buf), reinterpret_cast<uint64_t>(buf + 4096)};
    uint64_t lens[2] = {100, 100};
    uint64_t rem[2] = {remote.At(0), remote.At(200)};
    ASSERT_EQ(server_->writev(reinterpret_cast<char*>(buf), 2, locals, lens, 0, rem, rkey), 0);
  }
  EXPECT_EQ(lb::GetCounters().reg_mr_calls, regs) << "no registration per request after the warm-up";

  // The owner frees the buffer; memory mapped at the same address afterwards
  // is registered afresh and receives the bytes.
  RDMASocket::ForgetLocalBuffer(buf, len);
  EXPECT_EQ(ctx->workerMR->size(), 0u);
  ASSERT_EQ(munmap(mem, len), 0);
  void* again = mmap(mem, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(again, mem);
  ASSERT_EQ(server_->read(again, again, 4096, 0, remote.At(0), rkey), 4096);
  EXPECT_EQ(lb::GetCounters().reg_mr_calls, regs + 1);
  EXPECT_EQ(memcmp(again, remote.bytes.data(), 4096), 0);
  munmap(again, len);
  RDMASocket::ForgetLocalBuffer(again, len);
}

// A work that runs `body` on its worker's input buffer.
struct BufferWork : Work {
  std::function<void(char*, uint32_t)> body;
  void Process(char* in, uint32_t lenin, char*, uint32_t) override { body(in, lenin); }
};

// Runs `body` once on the input buffer of a fresh worker, then stops the
// worker and frees its buffers.
void OnWorkerBuffer(const std::function<void(char*, uint32_t)>& body) {
  auto queue = std::make_shared<MultiWorkQueue>(9, 1000);
  auto* w = new BufferWork();
  w->set_timed(false);
  std::promise<void> ran;
  w->body = [&](char* in, uint32_t len) {
    body(in, len);
    ran.set_value();
  };
  queue->AddDirectWork(w, 0);
  auto worker =
      std::make_unique<Worker>("w0-1", queue, QueueWorkType_General, WorkerBufSizes{1 << 16, 1 << 16, 0});
  worker->Start();
  ran.get_future().get();
  worker->TerminateSelf();
  auto* wake = new DummyWork();
  wake->set_timed(false);
  queue->AddPersonalWork(wake, worker->personal_works());
  worker->Join();
  worker.reset();
}

// A worker's buffer used for a one-sided read with no local key, then freed
// when the worker goes: the registration kept for it goes too, so a buffer
// mapped at that address afterwards is registered afresh.
TEST_F(RdmaSocketTest, AWorkersFreedBufferLeavesNoRegistrationBehind) {
  Connect(8, 4096);
  RemoteBuf remote(client_.get(), 1 << 16);
  IBVCommContext* ctx = Ctx(server_.get());
  char* used = nullptr;
  OnWorkerBuffer([&](char* in, uint32_t) {
    used = in;
    EXPECT_EQ(server_->read(in, in, 4096, 0, remote.At(0), remote.mr->rkey), 4096);
    EXPECT_EQ(ctx->workerMR->count(reinterpret_cast<uintptr_t>(in)), 1u);
  });
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(ctx->workerMR->count(reinterpret_cast<uintptr_t>(used)), 0u) << "kept past the worker's end";

  const long regs = lb::GetCounters().reg_mr_calls;
  const long mrs = lb::GetCounters().mrs;
  void* again =
      mmap(used, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(again, static_cast<void*>(used));
  ASSERT_EQ(server_->read(again, again, 4096, 0, remote.At(4096), remote.mr->rkey), 4096);
  EXPECT_EQ(lb::GetCounters().reg_mr_calls, regs + 1) << "the read went through the freed buffer's registration";
  EXPECT_EQ(lb::GetCounters().mrs, mrs + 1);
  EXPECT_EQ(memcmp(again, remote.bytes.data() + 4096, 4096), 0);
  RDMASocket::ForgetLocalBuffer(again, 1 << 16);
  munmap(again, 1 << 16);
}

TEST_F(RdmaSocketTest, ConnectionsOfOneDeviceShareItsDomain) {
  Connect();
  auto first = std::move(client_);
  auto first_server = std::move(server_);
  Connect();
  ibv_context* dev = Ctx(client_.get())->verbs;
  EXPECT_EQ(Ctx(first.get())->pd, Ctx(client_.get())->pd);
  EXPECT_EQ(ibvsock_dev_ref_count(dev), 2u);
  first.reset();
  first_server.reset();
  EXPECT_EQ(ibvsock_dev_ref_count(dev), 1u);
  EXPECT_NE(lb::GetCounters().pds, 0);
  Drop();
  EXPECT_EQ(ibvsock_dev_ref_count(dev), 0u);
  EXPECT_EQ(ibvsock_dev_map_size(), 0u);
}

TEST_F(RdmaSocketTest, DeviceQueries) {
  EXPECT_EQ(RDMASocket::QueryHcaState(nullptr), 1);
  EXPECT_EQ(RDMASocket::QueryHcaLinkLayer(nullptr), 0);
  EXPECT_TRUE(RDMASocket::RDMADevicesExist());
  struct Case {
    ibv_port_state state;
    uint8_t link;
    int want_state, want_link;
  } cases[] = {{IBV_PORT_ACTIVE, IBV_LINK_LAYER_ETHERNET, 0, 2},
               {IBV_PORT_DOWN, IBV_LINK_LAYER_INFINIBAND, 1, 1}};
  for (const Case& c : cases) {
    lb::SetDevice({"127.0.0.4", "lbdev2", c.state, c.link});
    RDMASocketImpl s({});
    s.BindToAddr(Ip("127.0.0.4"), 0);
    ASSERT_NE(s.GetIbvDevice(), nullptr);
    EXPECT_EQ(RDMASocket::QueryHcaState(s.GetIbvDevice()), c.want_state);
    EXPECT_EQ(RDMASocket::QueryHcaLinkLayer(s.GetIbvDevice()), c.want_link);
    ASSERT_NE(s.GetLocalAddr(), nullptr);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(s.GetLocalAddr())->sin_addr.s_addr, Ip("127.0.0.4"));
  }
  lb::ClearDevices();
  EXPECT_FALSE(RDMASocket::RDMADevicesExist());
}

// This machine's real libraries find no device: no RDMA socket can be made.
TEST(RdmaSocketRealLibrary, NoDeviceMeansNoSocket) {
  if (std::getenv("ZARN_RDMA_LOOPBACK") != nullptr || std::strcmp(Verbs().name, "real") != 0) {
    GTEST_SKIP() << "the loopback table serves this process";
  }
  if (RDMASocket::RDMADevicesExist()) GTEST_SKIP() << "this machine has an RDMA device";
  try {
    RDMASocketImpl s({});
    ADD_FAILURE() << "made a socket without a device";
  } catch (const SocketException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ibvsock_get_sock_valid err=", 0), 0u) << e.what();
  }
  EXPECT_EQ(ibvsock_dev_map_size(), 0u);
}

// The helper process: accepts one connection, answers "ready" and then
// waits, so that the test can kill it while it owes an answer.
int RunHelper(const std::string& dir) {
  lb::SetRendezvousDir(dir);
  RDMASocketImpl listener({});
  listener.BindToAddr(Ip(kServerIp), kPort);
  listener.Listen();
  FILE* f = fopen((dir + "/helper.listening").c_str(), "w");
  if (f != nullptr) fclose(f);
  std::unique_ptr<Socket> conn;
  while (!conn) {
    pollfd p{listener.GetFD(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    while (!conn && listener.CheckDelayedEvents()) conn.reset(listener.Accept(nullptr, nullptr));
  }
  char buf[16];
  if (conn->RecvT(buf, sizeof(buf), 0, kArrivesMs) <= 0) return 3;
  conn->Send("ready", 5, 0);
  for (;;) pause();
}

const bool kIsHelper = [] {
  const char* dir = std::getenv("ZARN_IBV_HELPER");
  if (dir != nullptr) _exit(RunHelper(dir));
  return false;
}();

TEST_F(RdmaSocketTest, APeerKilledDuringAWaitFailsItWithinOneSlice) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  Child helper(self, {}, {"ZARN_IBV_HELPER=" + dir_.path(), "ZARN_RDMA_LOOPBACK=" + dir_.path()},
               dir_ / "helper.out");
  ASSERT_TRUE(
      WaitFor([&] { return access((dir_ / "helper.listening").c_str(), F_OK) == 0; }, std::chrono::seconds(30)))
      << ReadFileText(dir_ / "helper.out");
  client_ = std::make_unique<RDMASocketImpl>(std::list<NicAddress>{});
  client_->BindToAddr(Ip(kClientIp), 0);
  sockaddr_in to = Sin(kServerIp, kPort);
  client_->Connect(reinterpret_cast<sockaddr*>(&to), sizeof(to));
  ASSERT_EQ(client_->Send("go", 2, 0), 2);
  char buf[16];
  ASSERT_EQ(client_->RecvT(buf, sizeof(buf), 0, kArrivesMs), 5);

  IBVSocket* s = client_->ibv();
  const uint64_t probes = s->probe_count;
  // One slice as long as the wait: only the disconnect can end it early, and
  // no slice ends before the kill is seen however slow the machine.
  SockSettings::Get().rdma_timeout_ms = kArrivesMs;
  auto wait = std::async(std::launch::async, [&] {
    try {
      client_->RecvT(buf, sizeof(buf), 0, kArrivesMs);
      return std::string("returned");
    } catch (const SocketTimeoutException&) {
      return std::string("timed out");
    } catch (const SocketDisconnectException&) {
      return std::string("disconnect");
    }
  });
  helper.Signal(SIGKILL);
  EXPECT_EQ(wait.get(), "disconnect");
  EXPECT_EQ(s->probe_count - probes, 0u) << "the disconnect ends the wait, not a probe after the slice";
  EXPECT_EQ(s->err_state, -1);
  EXPECT_EQ(ibvsock_recvT(s, buf, sizeof(buf), 0, 1000), -1);
  EXPECT_EQ(ibvsock_send(s, "x", 1, 0), -1);
  EXPECT_EQ(ibvsock_nonblock_recv_check(s), -1);
  EXPECT_THROW(client_->Send("x", 1, 0), SocketDisconnectException);
  helper.Wait(std::chrono::seconds(10));
}

}  // namespace
