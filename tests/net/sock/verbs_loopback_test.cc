// The loopback verbs table on its own: devices, the connection manager's
// events, two-sided and one-sided traffic, error completions and flushes,
// hooks and counters, in one process and across two.
#include "net/sock/verbs_loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/sock/verbs_api.h"
#include "support/inet_addr.h"
#include "support/process/child_process.h"
#include "support/test_dir.h"

namespace {

namespace lb = verbs_loopback;

const VerbsApi& V() { return LoopbackVerbs(); }

sockaddr* Sa(sockaddr_in* a) { return reinterpret_cast<sockaddr*>(a); }

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// The next event of a channel, waited for through its descriptor; null when
// none came in time.
rdma_cm_event* NextEvent(rdma_event_channel* ch, int timeout_ms = 10000) {
  if (!Readable(ch->fd, timeout_ms)) return nullptr;
  rdma_cm_event* ev = nullptr;
  return V().rdma_get_cm_event(ch, &ev) == 0 ? ev : nullptr;
}

// Takes the next event, checks its type and acknowledges it; answers its
// status (or -1000 when no event of that type came).
int ExpectEvent(rdma_event_channel* ch, rdma_cm_event_type type, std::vector<uint8_t>* data = nullptr) {
  rdma_cm_event* ev = NextEvent(ch);
  if (ev == nullptr) {
    ADD_FAILURE() << "no event, expected " << V().rdma_event_str(type);
    return -1000;
  }
  EXPECT_EQ(ev->event, type) << V().rdma_event_str(ev->event);
  int status = ev->event == type ? ev->status : -1000;
  if (data != nullptr) {
    const auto* p = static_cast<const uint8_t*>(ev->param.conn.private_data);
    data->assign(p, p + ev->param.conn.private_data_len);
  }
  V().rdma_ack_cm_event(ev);
  return status;
}

// Waits for `n` completions on a queue.
std::vector<ibv_wc> Completions(ibv_cq* cq, size_t n, int timeout_ms = 10000) {
  std::vector<ibv_wc> out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    ibv_wc wc[16];
    int got = V().ibv_poll_cq(cq, 16, wc);
    for (int i = 0; i < got; ++i) out.push_back(wc[i]);
    if (got == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return out;
}

// One side of a connection: its identifier and the verbs objects on it, with
// one registered buffer (`buf`) that both sends and one-sided peers use.
struct Side {
  rdma_cm_id* id = nullptr;
  ibv_pd* pd = nullptr;
  ibv_comp_channel* cc = nullptr;
  ibv_cq* scq = nullptr;
  ibv_cq* rcq = nullptr;
  std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
  ibv_mr* mr = nullptr;

  void MakeQp(int access = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE,
              uint32_t wr = 16, bool sig_all = false, int cqe = 64) {
    ASSERT_NE(id->verbs, nullptr);
    pd = V().ibv_alloc_pd(id->verbs);
    ASSERT_NE(pd, nullptr);
    mr = (V().ibv_reg_mr)(pd, buf.data(), buf.size(), access);
    ASSERT_NE(mr, nullptr);
    cc = V().ibv_create_comp_channel(id->verbs);
    ASSERT_NE(cc, nullptr);
    scq = V().ibv_create_cq(id->verbs, cqe, this, nullptr, 0);
    rcq = V().ibv_create_cq(id->verbs, cqe, this, cc, 0);
    ASSERT_NE(scq, nullptr);
    ASSERT_NE(rcq, nullptr);
    ibv_qp_init_attr a{};
    a.send_cq = scq;
    a.recv_cq = rcq;
    a.qp_type = IBV_QPT_RC;
    a.sq_sig_all = sig_all ? 1 : 0;
    a.cap.max_send_wr = wr;
    a.cap.max_recv_wr = wr;
    a.cap.max_send_sge = 1;
    a.cap.max_recv_sge = 1;
    a.cap.max_inline_data = 64;
    ASSERT_EQ(V().rdma_create_qp(id, pd, &a), 0);
    ASSERT_NE(id->qp, nullptr);
  }

  uint64_t At(size_t off) const { return reinterpret_cast<uintptr_t>(buf.data()) + off; }

  int PostRecv(uint64_t wr_id, size_t off, uint32_t len, uint32_t lkey = 0) {
    ibv_sge s{At(off), len, lkey != 0 ? lkey : mr->lkey};
    ibv_recv_wr w{};
    w.wr_id = wr_id;
    w.sg_list = &s;
    w.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    return V().ibv_post_recv(id->qp, &w, &bad);
  }

  int Post(ibv_wr_opcode op, uint64_t wr_id, size_t off, uint32_t len, uint64_t raddr = 0, uint32_t rkey = 0,
           unsigned flags = IBV_SEND_SIGNALED, uint32_t lkey = 0) {
    ibv_sge s{At(off), len, lkey != 0 ? lkey : mr->lkey};
    ibv_send_wr w{};
    w.wr_id = wr_id;
    w.sg_list = &s;
    w.num_sge = 1;
    w.opcode = op;
    w.send_flags = flags;
    w.wr.rdma.remote_addr = raddr;
    w.wr.rdma.rkey = rkey;
    ibv_send_wr* bad = nullptr;
    return V().ibv_post_send(id->qp, &w, &bad);
  }

  void Teardown() {
    if (id != nullptr && id->qp != nullptr) V().rdma_destroy_qp(id);
    if (mr != nullptr) {
      EXPECT_EQ(V().ibv_dereg_mr(mr), 0);
    }
    if (scq != nullptr) {
      EXPECT_EQ(V().ibv_destroy_cq(scq), 0);
    }
    if (rcq != nullptr) {
      EXPECT_EQ(V().ibv_destroy_cq(rcq), 0);
    }
    if (cc != nullptr) {
      EXPECT_EQ(V().ibv_destroy_comp_channel(cc), 0);
    }
    if (pd != nullptr) {
      EXPECT_EQ(V().ibv_dealloc_pd(pd), 0);
    }
    if (id != nullptr) {
      EXPECT_EQ(V().rdma_destroy_id(id), 0);
    }
    *this = Side();
  }
};

class VerbsLoopback : public ::testing::Test {
 public:
  void SetUp() override {
    lb::SetRendezvousDir(dir_.path());
    lb::ResetHooks();
    lb::ClearDevices();
    lb::SetDevice({"127.0.0.2", "lbdev0"});
    lb::SetDevice({"127.0.0.3", "lbdev1"});
    port_ = static_cast<uint16_t>(20000 + (getpid() % 20000));
  }
  void TearDown() override {
    Close();
    EXPECT_TRUE(lb::GetCounters().AllReleased()) << lb::GetCounters().ToString();
  }

  // A listener on 127.0.0.2:port_ and a client bound to 127.0.0.3.
  void Listen() {
    if (lch_ == nullptr) lch_ = V().rdma_create_event_channel();
    if (cch_ == nullptr) cch_ = V().rdma_create_event_channel();
    ASSERT_NE(lch_, nullptr);
    ASSERT_NE(cch_, nullptr);
    ASSERT_EQ(V().rdma_create_id(lch_, &listener_, nullptr, RDMA_PS_TCP), 0);
    sockaddr_in a = InetAddr("127.0.0.2", port_);
    ASSERT_EQ(V().rdma_bind_addr(listener_, Sa(&a)), 0);
    ASSERT_EQ(V().rdma_listen(listener_, 16), 0);
  }

  // Resolves and connects the client with `data`; answers once the request
  // reached the listener (the server side is then `server_`, still to be
  // accepted or rejected), or false when it did not.
  void Request(const std::string& data) {
    ASSERT_EQ(V().rdma_create_id(cch_, &client_.id, nullptr, RDMA_PS_TCP), 0);
    sockaddr_in src = InetAddr("127.0.0.3", 0);
    ASSERT_EQ(V().rdma_bind_addr(client_.id, Sa(&src)), 0);
    sockaddr_in dst = InetAddr("127.0.0.2", port_);
    ASSERT_EQ(V().rdma_resolve_addr(client_.id, nullptr, Sa(&dst), 3000), 0);
    ASSERT_EQ(ExpectEvent(cch_, RDMA_CM_EVENT_ADDR_RESOLVED), 0);
    uint8_t tos = 32;
    ASSERT_EQ(V().rdma_set_option(client_.id, RDMA_OPTION_ID, RDMA_OPTION_ID_TOS, &tos, 1), 0);
    ASSERT_EQ(V().rdma_resolve_route(client_.id, 3000), 0);
    ASSERT_EQ(ExpectEvent(cch_, RDMA_CM_EVENT_ROUTE_RESOLVED), 0);
    client_.MakeQp();
    rdma_conn_param p{};
    p.private_data = data.data();
    p.private_data_len = static_cast<uint8_t>(data.size());
    p.rnr_retry_count = 7;
    p.retry_count = 7;
    ASSERT_EQ(V().rdma_connect(client_.id, &p), 0);
  }

  void TakeRequest(const std::string& data) {
    rdma_cm_event* ev = NextEvent(lch_);
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(ev->event, RDMA_CM_EVENT_CONNECT_REQUEST);
    EXPECT_EQ(ev->listen_id, listener_);
    EXPECT_EQ(std::string(static_cast<const char*>(ev->param.conn.private_data), ev->param.conn.private_data_len),
              data);
    server_.id = ev->id;
    V().rdma_ack_cm_event(ev);
  }

  void Connect(const std::string& req = "hello", const std::string& rep = "welcome") {
    Listen();
    Request(req);
    TakeRequest(req);
    server_.MakeQp();
    rdma_conn_param p{};
    p.private_data = rep.data();
    p.private_data_len = static_cast<uint8_t>(rep.size());
    p.rnr_retry_count = 7;
    ASSERT_EQ(V().rdma_accept(server_.id, &p), 0);
    std::vector<uint8_t> got;
    ASSERT_EQ(ExpectEvent(cch_, RDMA_CM_EVENT_ESTABLISHED, &got), 0);
    EXPECT_EQ(std::string(got.begin(), got.end()), rep);
    ASSERT_EQ(ExpectEvent(lch_, RDMA_CM_EVENT_ESTABLISHED), 0);
  }

  void Close() {
    client_.Teardown();
    server_.Teardown();
    if (listener_ != nullptr) {
      EXPECT_EQ(V().rdma_destroy_id(listener_), 0);
    }
    listener_ = nullptr;
    // Events left for identifiers now gone are dropped with the channel.
    if (lch_ != nullptr) V().rdma_destroy_event_channel(lch_);
    if (cch_ != nullptr) V().rdma_destroy_event_channel(cch_);
    lch_ = cch_ = nullptr;
  }

  TestDir dir_;
  uint16_t port_ = 0;
  rdma_event_channel* lch_ = nullptr;
  rdma_event_channel* cch_ = nullptr;
  rdma_cm_id* listener_ = nullptr;
  Side client_;
  Side server_;
};

TEST_F(VerbsLoopback, DevicesPortsAndBinding) {
  lb::SetDevice({"127.0.0.4", "lbdev2", IBV_PORT_DOWN, IBV_LINK_LAYER_INFINIBAND});
  int n = 0;
  ibv_device** list = V().ibv_get_device_list(&n);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(n, 3);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(V().ibv_get_device_name(list[i]));
  EXPECT_EQ(names, (std::vector<std::string>{"lbdev0", "lbdev1", "lbdev2"}));
  struct Case {
    int index;
    ibv_port_state state;
    uint8_t link;
  } cases[] = {{0, IBV_PORT_ACTIVE, IBV_LINK_LAYER_ETHERNET}, {2, IBV_PORT_DOWN, IBV_LINK_LAYER_INFINIBAND}};
  for (const Case& c : cases) {
    ibv_context* ctx = V().ibv_open_device(list[c.index]);
    ASSERT_NE(ctx, nullptr);
    ibv_port_attr attr{};
    EXPECT_EQ((V().ibv_query_port)(ctx, 1, &attr), 0);
    EXPECT_EQ(attr.state, c.state) << c.index;
    EXPECT_EQ(attr.link_layer, c.link) << c.index;
    EXPECT_NE((V().ibv_query_port)(ctx, 2, &attr), 0) << "a single-port device";
    EXPECT_EQ(lb::GetCounters().contexts, 1);
    ibv_pd* pd = V().ibv_alloc_pd(ctx);
    EXPECT_EQ(V().ibv_close_device(ctx), -1) << "a domain still lives on it";
    EXPECT_EQ(V().ibv_dealloc_pd(pd), 0);
    EXPECT_EQ(V().ibv_close_device(ctx), 0);
  }
  V().ibv_free_device_list(list);

  // Binding needs an address with a device; a held address and port is busy.
  rdma_event_channel* ch = V().rdma_create_event_channel();
  rdma_cm_id* a = nullptr;
  rdma_cm_id* b = nullptr;
  ASSERT_EQ(V().rdma_create_id(ch, &a, nullptr, RDMA_PS_TCP), 0);
  ASSERT_EQ(V().rdma_create_id(ch, &b, nullptr, RDMA_PS_TCP), 0);
  sockaddr_in none = InetAddr("127.0.0.9", port_);
  errno = 0;
  EXPECT_EQ(V().rdma_bind_addr(a, Sa(&none)), -1);
  EXPECT_EQ(errno, EADDRNOTAVAIL);
  sockaddr_in held = InetAddr("127.0.0.2", port_);
  EXPECT_EQ(V().rdma_bind_addr(a, Sa(&held)), 0);
  ASSERT_NE(a->verbs, nullptr);
  EXPECT_STREQ(a->verbs->device->name, "lbdev0");
  errno = 0;
  EXPECT_EQ(V().rdma_bind_addr(b, Sa(&held)), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  sockaddr_in any = InetAddr("0.0.0.0", port_);
  EXPECT_EQ(V().rdma_bind_addr(b, Sa(&any)), 0);
  EXPECT_EQ(b->verbs, nullptr) << "the any-address names no device";
  EXPECT_EQ(V().rdma_destroy_id(a), 0);
  EXPECT_EQ(V().rdma_destroy_id(b), 0);
  V().rdma_destroy_event_channel(ch);
}

TEST_F(VerbsLoopback, ConnectAcceptDisconnect) {
  Connect("request-data", "accept-data");
  EXPECT_EQ(lb::LastConnectTypeOfService(), 32) << "the client's option";
  // Both sides' routes name both ends, as the socket layer prints them.
  EXPECT_EQ(client_.id->route.addr.dst_sin.sin_addr.s_addr, InetAddr("127.0.0.2", 0).sin_addr.s_addr);
  EXPECT_EQ(ntohs(client_.id->route.addr.dst_sin.sin_port), port_);
  EXPECT_EQ(server_.id->route.addr.dst_sin.sin_addr.s_addr, InetAddr("127.0.0.3", 0).sin_addr.s_addr);
  EXPECT_EQ(server_.id->route.addr.dst_sin.sin_port, client_.id->route.addr.src_sin.sin_port);
  EXPECT_NE(client_.id->route.addr.src_sin.sin_port, 0);
  EXPECT_EQ(server_.id->route.addr.src_sin.sin_addr.s_addr, InetAddr("127.0.0.2", 0).sin_addr.s_addr);
  EXPECT_STREQ(server_.id->verbs->device->name, "lbdev0");
  EXPECT_STREQ(client_.id->verbs->device->name, "lbdev1");
  EXPECT_EQ(server_.id->channel, lch_) << "accepted identifiers share the listener's channel";

  ibv_qp_attr attr{};
  ibv_qp_init_attr init{};
  ASSERT_EQ(V().ibv_query_qp(client_.id->qp, &attr, IBV_QP_STATE, &init), 0);
  EXPECT_EQ(attr.qp_state, IBV_QPS_RTS);
  EXPECT_EQ(init.cap.max_send_wr, 16u);

  // The stand-in's threads leave the process's signals to the threads that
  // expect them: SIGTERM sent to the daemon must not land on one of them.
  int service_threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = ReadFileText(task.path() / "comm");
    if (comm.rfind("vlb-", 0) != 0) continue;
    ++service_threads;
    std::string status = ReadFileText(task.path() / "status");
    size_t at = status.find("SigBlk:");
    ASSERT_NE(at, std::string::npos);
    uint64_t blocked = std::stoull(status.substr(at + 7), nullptr, 16);
    EXPECT_TRUE(blocked & (1ull << (SIGTERM - 1))) << comm;
    EXPECT_TRUE(blocked & (1ull << (SIGINT - 1))) << comm;
  }
  EXPECT_GE(service_threads, 5) << "the acceptor and two threads per connection end";

  ASSERT_EQ(server_.PostRecv(1, 0, 4096), 0);
  ASSERT_EQ(V().rdma_disconnect(client_.id), 0);
  EXPECT_EQ(ExpectEvent(cch_, RDMA_CM_EVENT_DISCONNECTED), 0);
  EXPECT_EQ(ExpectEvent(lch_, RDMA_CM_EVENT_DISCONNECTED), 0);
  ASSERT_EQ(V().ibv_query_qp(client_.id->qp, &attr, IBV_QP_STATE, &init), 0);
  EXPECT_EQ(attr.qp_state, IBV_QPS_ERR) << "a disconnect moves the local queue pair to error";

  // The server moves its own queue pair to error, which flushes its receive.
  ibv_qp_attr err{};
  err.qp_state = IBV_QPS_ERR;
  ASSERT_EQ(V().ibv_modify_qp(server_.id->qp, &err, IBV_QP_STATE), 0);
  auto wc = Completions(server_.rcq, 1);
  ASSERT_EQ(wc.size(), 1u);
  EXPECT_EQ(wc[0].status, IBV_WC_WR_FLUSH_ERR);
  EXPECT_EQ(wc[0].wr_id, 1u);

  // Destroying an identifier with its queue pair still on it is refused.
  errno = 0;
  EXPECT_EQ(V().rdma_destroy_id(server_.id), -1);
  EXPECT_EQ(errno, EBUSY);
}

TEST_F(VerbsLoopback, AcceptedConnectionsOutliveTheirListenersChannel) {
  Connect();
  ASSERT_EQ(V().rdma_destroy_id(listener_), 0);
  listener_ = nullptr;
  V().rdma_destroy_event_channel(lch_);
  lch_ = nullptr;
  EXPECT_EQ(lb::GetCounters().event_channels, 2) << "the accepted identifier still uses it";
  ASSERT_EQ(server_.PostRecv(1, 0, 64), 0);
  ASSERT_EQ(client_.Post(IBV_WR_SEND, 2, 0, 4), 0);
  EXPECT_EQ(Completions(server_.rcq, 1).size(), 1u) << "and the connection works on";
  server_.Teardown();
  EXPECT_EQ(lb::GetCounters().event_channels, 1) << "gone with its last identifier";
}

// The listener's thread may hold an accepted identifier's event (they share
// a channel) while the connection's owner destroys it: the destroy waits for
// the acknowledgement, as the real library does, instead of failing and
// leaving the identifier behind.
TEST_F(VerbsLoopback, DestroyWaitsForAnEventAnotherThreadHolds) {
  Connect();
  client_.Teardown();
  rdma_cm_event* ev = NextEvent(lch_);
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ev->id, server_.id);
  ASSERT_EQ(ev->event, RDMA_CM_EVENT_DISCONNECTED);
  V().rdma_destroy_qp(server_.id);
  rdma_cm_id* doomed = server_.id;
  auto destroyed = std::async(std::launch::async, [doomed] { return V().rdma_destroy_id(doomed); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  V().rdma_ack_cm_event(ev);
  EXPECT_EQ(destroyed.get(), 0);
  server_.id = nullptr;
  server_.Teardown();
  const long ids = lb::GetCounters().ids;
  EXPECT_EQ(ids, 1) << "only the listener's";
}

TEST_F(VerbsLoopback, ConnectOutcomes) {
  struct Case {
    const char* name;
    std::function<void(VerbsLoopback*)> arrange;
    rdma_cm_event_type event;
    int status;
    std::string data;
  };
  const Case cases[] = {
      {"nobody listens", [](VerbsLoopback*) {}, RDMA_CM_EVENT_REJECTED, 28, ""},
      {"the listener went away",
       [](VerbsLoopback* t) {
         t->Listen();
         EXPECT_EQ(V().rdma_destroy_id(t->listener_), 0);
         t->listener_ = nullptr;
       },
       RDMA_CM_EVENT_REJECTED, 28, ""},
      {"hook rejected",
       [](VerbsLoopback* t) {
         t->Listen();
         lb::SetNextConnectOutcome(lb::ConnectOutcome::kRejected);
       },
       RDMA_CM_EVENT_REJECTED, 8, ""},
      {"hook unreachable",
       [](VerbsLoopback* t) {
         t->Listen();
         lb::SetNextConnectOutcome(lb::ConnectOutcome::kUnreachable);
       },
       RDMA_CM_EVENT_UNREACHABLE, -ETIMEDOUT, ""},
      {"hook disconnected",
       [](VerbsLoopback* t) {
         t->Listen();
         lb::SetNextConnectOutcome(lb::ConnectOutcome::kDisconnected);
       },
       RDMA_CM_EVENT_DISCONNECTED, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (lch_ == nullptr) {
      lch_ = V().rdma_create_event_channel();
      cch_ = V().rdma_create_event_channel();
    }
    c.arrange(this);
    Request("x");
    EXPECT_EQ(ExpectEvent(cch_, c.event), c.status);
    Close();
  }

  // A reject carries the server's private data back to the client.
  Listen();
  Request("please");
  TakeRequest("please");
  ASSERT_EQ(V().rdma_reject(server_.id, "no-thanks", 9), 0);
  std::vector<uint8_t> got;
  EXPECT_EQ(ExpectEvent(cch_, RDMA_CM_EVENT_REJECTED, &got), 8);
  EXPECT_EQ(std::string(got.begin(), got.end()), "no-thanks");
  Close();

  // A silent peer: no event at all within the wait.
  Listen();
  lb::SetNextConnectOutcome(lb::ConnectOutcome::kSilent);
  Request("x");
  EXPECT_FALSE(Readable(cch_->fd, 200));
  Close();

  // Addresses without a device, or whose port is down, do not resolve.
  lb::SetDevice({"127.0.0.3", "lbdev1", IBV_PORT_DOWN});
  cch_ = V().rdma_create_event_channel();
  for (const char* dst : {"127.0.0.9", "127.0.0.2"}) {
    SCOPED_TRACE(dst);
    ASSERT_EQ(V().rdma_create_id(cch_, &client_.id, nullptr, RDMA_PS_TCP), 0);
    sockaddr_in src = InetAddr("127.0.0.3", 0);
    ASSERT_EQ(V().rdma_bind_addr(client_.id, Sa(&src)), 0);
    sockaddr_in d = InetAddr(dst, port_);
    ASSERT_EQ(V().rdma_resolve_addr(client_.id, nullptr, Sa(&d), 3000), 0);
    EXPECT_LT(ExpectEvent(cch_, RDMA_CM_EVENT_ADDR_ERROR), 0);
    client_.Teardown();
  }
}

TEST_F(VerbsLoopback, TwoSidedSendsInOrder) {
  Connect();
  // Receives are consumed in the order they were posted.
  for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(server_.PostRecv(10 + i, i * 4096, 4096), 0);
  ASSERT_EQ(V().ibv_req_notify_cq(server_.rcq, 0), 0);
  for (uint32_t i = 0; i < 3; ++i) {
    std::memset(client_.buf.data() + i * 100, 'a' + i, 100);
    unsigned flags = i == 1 ? 0 : IBV_SEND_SIGNALED;  // the middle one is unsignalled
    ASSERT_EQ(client_.Post(IBV_WR_SEND, 20 + i, i * 100, 50 + i, 0, 0, flags), 0);
  }
  auto sent = Completions(client_.scq, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].wr_id, 20u);
  EXPECT_EQ(sent[1].wr_id, 22u);
  for (const auto& w : sent) {
    EXPECT_EQ(w.status, IBV_WC_SUCCESS);
    EXPECT_EQ(w.opcode, IBV_WC_SEND);
  }
  EXPECT_TRUE(Completions(client_.scq, 1, 100).empty()) << "no completion for the unsignalled send";

  // The armed queue put one event on its channel.
  ASSERT_TRUE(Readable(server_.cc->fd, 5000));
  ibv_cq* cq = nullptr;
  void* ctx = nullptr;
  ASSERT_EQ(V().ibv_get_cq_event(server_.cc, &cq, &ctx), 0);
  EXPECT_EQ(cq, server_.rcq);
  EXPECT_EQ(ctx, &server_);
  V().ibv_ack_cq_events(cq, 1);
  auto got = Completions(server_.rcq, 3);
  ASSERT_EQ(got.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].wr_id, 10 + i);
    EXPECT_EQ(got[i].opcode, IBV_WC_RECV);
    EXPECT_EQ(got[i].byte_len, 50 + i);
    EXPECT_EQ(server_.buf[i * 4096], 'a' + i);
    EXPECT_EQ(server_.buf[i * 4096 + 50 + i - 1], 'a' + i);
  }
  EXPECT_FALSE(Readable(server_.cc->fd, 0)) << "not armed again: no second event";

  // With immediate data, and inline.
  ASSERT_EQ(server_.PostRecv(30, 0, 4096), 0);
  ibv_sge s{client_.At(0), 8, 0};
  ibv_send_wr w{};
  w.wr_id = 31;
  w.sg_list = &s;
  w.num_sge = 1;
  w.opcode = IBV_WR_SEND_WITH_IMM;
  w.send_flags = IBV_SEND_SIGNALED | IBV_SEND_INLINE;
  w.imm_data = htonl(0x1234);
  ibv_send_wr* bad = nullptr;
  ASSERT_EQ(V().ibv_post_send(client_.id->qp, &w, &bad), 0);
  got = Completions(server_.rcq, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].wc_flags & IBV_WC_WITH_IMM);
  EXPECT_EQ(ntohl(got[0].imm_data), 0x1234u);
  EXPECT_EQ(Completions(client_.scq, 1).size(), 1u);
}

TEST_F(VerbsLoopback, OneSidedReadsWritesAndKeyFaults) {
  struct Case {
    const char* name;
    ibv_wr_opcode op;
    int64_t offset;  // into the server's buffer
    uint32_t len;
    bool wrong_rkey;
    bool wrong_lkey;
    ibv_wc_status status;
  };
  const Case cases[] = {
      {"write", IBV_WR_RDMA_WRITE, 1000, 3000, false, false, IBV_WC_SUCCESS},
      {"read", IBV_WR_RDMA_READ, 2000, 5000, false, false, IBV_WC_SUCCESS},
      {"write to the region's last byte", IBV_WR_RDMA_WRITE, 65536 - 16, 16, false, false, IBV_WC_SUCCESS},
      {"wrong remote key", IBV_WR_RDMA_WRITE, 0, 100, true, false, IBV_WC_REM_ACCESS_ERR},
      {"write past the region", IBV_WR_RDMA_WRITE, 65536 - 16, 17, false, false, IBV_WC_REM_ACCESS_ERR},
      {"read before the region", IBV_WR_RDMA_READ, -8, 16, false, false, IBV_WC_REM_ACCESS_ERR},
      {"wrong local key", IBV_WR_RDMA_WRITE, 0, 100, false, true, IBV_WC_LOC_PROT_ERR},
      {"read into a wrong local key", IBV_WR_RDMA_READ, 0, 100, false, true, IBV_WC_LOC_PROT_ERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    for (size_t i = 0; i < server_.buf.size(); ++i) server_.buf[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < client_.buf.size(); ++i) client_.buf[i] = static_cast<uint8_t>(i * 13 + 1);
    std::vector<uint8_t> server_before = server_.buf;
    std::vector<uint8_t> client_before = client_.buf;
    ASSERT_EQ(client_.PostRecv(5, 60000, 1000), 0);
    uint64_t raddr = server_.At(0) + c.offset;
    uint32_t rkey = c.wrong_rkey ? server_.mr->rkey + 2 : server_.mr->rkey;
    uint32_t lkey = c.wrong_lkey ? client_.mr->rkey : 0;  // a remote key is no local key
    ASSERT_EQ(client_.Post(c.op, 77, 0, c.len, raddr, rkey, IBV_SEND_SIGNALED, lkey), 0);
    auto wc = Completions(client_.scq, 1);
    ASSERT_EQ(wc.size(), 1u);
    EXPECT_EQ(wc[0].status, c.status);
    EXPECT_EQ(wc[0].wr_id, 77u);
    if (c.status == IBV_WC_SUCCESS) {
      EXPECT_EQ(wc[0].opcode, c.op == IBV_WR_RDMA_READ ? IBV_WC_RDMA_READ : IBV_WC_RDMA_WRITE);
      const uint8_t* dst = c.op == IBV_WR_RDMA_READ ? client_.buf.data() : server_.buf.data() + c.offset;
      const uint8_t* src = c.op == IBV_WR_RDMA_READ ? server_before.data() + c.offset : client_before.data();
      EXPECT_EQ(std::memcmp(dst, src, c.len), 0);
      // Nothing beyond the transfer moved.
      if (c.op == IBV_WR_RDMA_WRITE) {
        EXPECT_EQ(server_.buf[c.offset - 1], server_before[c.offset - 1]);
      } else {
        EXPECT_EQ(client_.buf[c.len], client_before[c.len]);
      }
      EXPECT_TRUE(Completions(client_.rcq, 1, 50).empty()) << "the queue pair stays usable";
    } else {
      EXPECT_EQ(server_.buf, server_before) << "a refused transfer writes nothing";
      // The queue pair went to error: its receive is flushed with status 5,
      // and the next post flushes at once.
      auto flushed = Completions(client_.rcq, 1);
      ASSERT_EQ(flushed.size(), 1u);
      EXPECT_EQ(flushed[0].status, IBV_WC_WR_FLUSH_ERR);
      EXPECT_EQ(static_cast<int>(flushed[0].status), 5);
      EXPECT_EQ(flushed[0].wr_id, 5u);
      ASSERT_EQ(client_.Post(IBV_WR_RDMA_WRITE, 78, 0, 8, server_.At(0), server_.mr->rkey), 0);
      wc = Completions(client_.scq, 1);
      ASSERT_EQ(wc.size(), 1u);
      EXPECT_EQ(wc[0].status, IBV_WC_WR_FLUSH_ERR);
    }
    Close();
  }
}

TEST_F(VerbsLoopback, RegionsNeedTheRightAccess) {
  long registered = lb::GetCounters().reg_mr_calls;
  Connect();
  // A region without remote access refuses one-sided peers.
  std::vector<uint8_t> local_only(4096, 0xab);
  ibv_mr* mr = (V().ibv_reg_mr)(server_.pd, local_only.data(), local_only.size(), IBV_ACCESS_LOCAL_WRITE);
  ASSERT_NE(mr, nullptr);
  EXPECT_NE(mr->lkey, mr->rkey);
  ASSERT_EQ(client_.Post(IBV_WR_RDMA_READ, 1, 0, 64, reinterpret_cast<uintptr_t>(local_only.data()), mr->rkey),
            0);
  auto wc = Completions(client_.scq, 1);
  ASSERT_EQ(wc.size(), 1u);
  EXPECT_EQ(wc[0].status, IBV_WC_REM_ACCESS_ERR);
  EXPECT_EQ(V().ibv_dereg_mr(mr), 0);
  // Registration rules: remote write needs local write; no empty region.
  errno = 0;
  EXPECT_EQ((V().ibv_reg_mr)(server_.pd, local_only.data(), 64, IBV_ACCESS_REMOTE_WRITE), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ((V().ibv_reg_mr)(server_.pd, local_only.data(), 0, IBV_ACCESS_LOCAL_WRITE), nullptr);
  // A domain with a region or queue pair on it stays.
  EXPECT_EQ(V().ibv_dealloc_pd(server_.pd), EBUSY);
  EXPECT_EQ(V().ibv_destroy_cq(server_.rcq), EBUSY);
  EXPECT_EQ(lb::GetCounters().reg_mr_calls - registered, 3) << "two buffers and the local-only one";
}

TEST_F(VerbsLoopback, SendWithoutReceiveRetriesThenFails) {
  Connect();
  // The client's queue pair retries for ever (7): the send lands once the
  // server posts its receive.
  std::memcpy(client_.buf.data(), "late", 4);
  ASSERT_EQ(client_.Post(IBV_WR_SEND, 1, 0, 4), 0);
  EXPECT_TRUE(Completions(client_.scq, 1, 100).empty());
  ASSERT_EQ(server_.PostRecv(2, 0, 4096), 0);
  auto wc = Completions(client_.scq, 1);
  ASSERT_EQ(wc.size(), 1u);
  EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
  EXPECT_EQ(std::memcmp(server_.buf.data(), "late", 4), 0);
  // A message larger than the receive fails on both sides.
  ASSERT_EQ(server_.PostRecv(3, 0, 16), 0);
  ASSERT_EQ(client_.Post(IBV_WR_SEND, 4, 0, 17), 0);
  wc = Completions(client_.scq, 1);
  ASSERT_EQ(wc.size(), 1u);
  EXPECT_EQ(wc[0].status, IBV_WC_REM_INV_REQ_ERR);
  wc = Completions(server_.rcq, 2);
  ASSERT_EQ(wc.size(), 2u);
  EXPECT_EQ(wc[1].status, IBV_WC_LOC_LEN_ERR);
  Close();

  // The server answers with a retry count of 0: its send to a peer without a
  // receive fails after the retries.
  Listen();
  Request("x");
  TakeRequest("x");
  server_.MakeQp();
  rdma_conn_param p{};
  p.rnr_retry_count = 0;
  ASSERT_EQ(V().rdma_accept(server_.id, &p), 0);
  ASSERT_EQ(ExpectEvent(cch_, RDMA_CM_EVENT_ESTABLISHED), 0);
  ASSERT_EQ(ExpectEvent(lch_, RDMA_CM_EVENT_ESTABLISHED), 0);
  ASSERT_EQ(server_.Post(IBV_WR_SEND, 9, 0, 4), 0);
  wc = Completions(server_.scq, 1);
  ASSERT_EQ(wc.size(), 1u);
  EXPECT_EQ(wc[0].status, IBV_WC_RNR_RETRY_EXC_ERR);
}

// Connections made, used and closed from several threads at once against one
// listener, as the daemon's pools and acceptor do: nothing is lost, mixed up
// or left behind.
TEST_F(VerbsLoopback, ManyConnectionsAtOnce) {
  Listen();
  struct Region {
    uint64_t addr;
    uint32_t rkey;
  } __attribute__((packed));
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::map<rdma_cm_id*, std::unique_ptr<Side>> sides;
    while (!stop.load() || !sides.empty()) {
      rdma_cm_event* ev = NextEvent(lch_, 50);
      if (ev == nullptr) continue;
      rdma_cm_id* id = ev->id;
      rdma_cm_event_type type = ev->event;
      V().rdma_ack_cm_event(ev);
      if (type == RDMA_CM_EVENT_CONNECT_REQUEST) {
        auto side = std::make_unique<Side>();
        side->id = id;
        side->MakeQp();
        for (uint64_t i = 0; i < 8; ++i) side->PostRecv(i, i * 4096, 4096);
        Region r{side->At(0), side->mr->rkey};
        rdma_conn_param p{};
        p.private_data = &r;
        p.private_data_len = sizeof(r);
        p.rnr_retry_count = 7;
        EXPECT_EQ(V().rdma_accept(id, &p), 0);
        sides[id] = std::move(side);
      } else if (type == RDMA_CM_EVENT_DISCONNECTED) {
        auto it = sides.find(id);
        ASSERT_NE(it, sides.end());
        // The rest may already be flushed: the client goes on to close.
        auto got = Completions(it->second->rcq, 4);
        EXPECT_EQ(
            std::count_if(got.begin(), got.end(), [](const ibv_wc& w) { return w.status == IBV_WC_SUCCESS; }), 4)
            << "every send landed";
        it->second->Teardown();
        sides.erase(it);
      }
    }
  });
  constexpr int kClients = 6;
  constexpr int kRounds = 4;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        rdma_event_channel* ch = V().rdma_create_event_channel();
        Side c;
        ASSERT_EQ(V().rdma_create_id(ch, &c.id, nullptr, RDMA_PS_TCP), 0);
        sockaddr_in src = InetAddr("127.0.0.3", 0);
        ASSERT_EQ(V().rdma_bind_addr(c.id, Sa(&src)), 0);
        sockaddr_in dst = InetAddr("127.0.0.2", port_);
        ASSERT_EQ(V().rdma_resolve_addr(c.id, nullptr, Sa(&dst), 3000), 0);
        ASSERT_EQ(ExpectEvent(ch, RDMA_CM_EVENT_ADDR_RESOLVED), 0);
        ASSERT_EQ(V().rdma_resolve_route(c.id, 3000), 0);
        ASSERT_EQ(ExpectEvent(ch, RDMA_CM_EVENT_ROUTE_RESOLVED), 0);
        c.MakeQp();
        rdma_conn_param p{};
        p.rnr_retry_count = 7;
        ASSERT_EQ(V().rdma_connect(c.id, &p), 0);
        std::vector<uint8_t> data;
        ASSERT_EQ(ExpectEvent(ch, RDMA_CM_EVENT_ESTABLISHED, &data), 0);
        Region r{};
        ASSERT_EQ(data.size(), sizeof(r));
        std::memcpy(&r, data.data(), sizeof(r));
        for (uint64_t k = 0; k < 4; ++k) ASSERT_EQ(c.Post(IBV_WR_SEND, k, 0, 16), 0);
        for (size_t i = 0; i < 512; ++i) c.buf[i] = static_cast<uint8_t>(t * 31 + round * 7 + i);
        ASSERT_EQ(c.Post(IBV_WR_RDMA_WRITE, 10, 0, 512, r.addr + 40000, r.rkey), 0);
        ASSERT_EQ(c.Post(IBV_WR_RDMA_READ, 11, 1024, 512, r.addr + 40000, r.rkey), 0);
        auto wc = Completions(c.scq, 6);
        ASSERT_EQ(wc.size(), 6u);
        for (const auto& w : wc) EXPECT_EQ(w.status, IBV_WC_SUCCESS) << w.wr_id;
        EXPECT_EQ(std::memcmp(c.buf.data(), c.buf.data() + 1024, 512), 0) << "its own server region";
        ASSERT_EQ(V().rdma_disconnect(c.id), 0);
        EXPECT_EQ(ExpectEvent(ch, RDMA_CM_EVENT_DISCONNECTED), 0);
        c.Teardown();
        V().rdma_destroy_event_channel(ch);
      }
    });
  }
  for (auto& c : clients) c.join();
  stop = true;
  server.join();
}

TEST_F(VerbsLoopback, QueueLimits) {
  Listen();
  Request("x");
  // A queue pair takes work requests only once connected (receives before).
  EXPECT_EQ(client_.Post(IBV_WR_SEND, 1, 0, 4), EINVAL);
  for (uint64_t i = 0; i < 16; ++i) ASSERT_EQ(client_.PostRecv(i, 0, 64), 0);
  EXPECT_EQ(client_.PostRecv(16, 0, 64), ENOMEM) << "max_recv_wr is 16";
  TakeRequest("x");
  server_.MakeQp(IBV_ACCESS_LOCAL_WRITE, 2);
  ASSERT_EQ(V().rdma_accept(server_.id, nullptr), 0);
  ASSERT_EQ(ExpectEvent(cch_, RDMA_CM_EVENT_ESTABLISHED), 0);
  ASSERT_EQ(ExpectEvent(lch_, RDMA_CM_EVENT_ESTABLISHED), 0);
  // Two unanswered sends fill a send queue of 2 (the answers are held back),
  // so a third is refused.
  lb::SetCompletionDelayMs(300);
  ASSERT_EQ(server_.Post(IBV_WR_SEND, 1, 0, 4), 0);
  ASSERT_EQ(server_.Post(IBV_WR_SEND, 2, 0, 4), 0);
  EXPECT_EQ(server_.Post(IBV_WR_SEND, 3, 0, 4), ENOMEM);
  lb::SetCompletionDelayMs(0);
  EXPECT_EQ(Completions(server_.scq, 2).size(), 2u);
  // Caps above the device's limits are refused.
  ibv_qp_init_attr a{};
  a.send_cq = server_.scq;
  a.recv_cq = server_.rcq;
  a.qp_type = IBV_QPT_RC;
  a.cap.max_send_wr = 1u << 20;
  rdma_cm_id* other = nullptr;
  ASSERT_EQ(V().rdma_create_id(cch_, &other, nullptr, RDMA_PS_TCP), 0);
  sockaddr_in src = InetAddr("127.0.0.3", 0);
  ASSERT_EQ(V().rdma_bind_addr(other, Sa(&src)), 0);
  ibv_pd* pd = V().ibv_alloc_pd(other->verbs);
  EXPECT_EQ(V().rdma_create_qp(other, pd, &a), -1);
  EXPECT_EQ(V().ibv_dealloc_pd(pd), 0);
  EXPECT_EQ(V().rdma_destroy_id(other), 0);
}

TEST_F(VerbsLoopback, AnUnpolledQueueOverruns) {
  Listen();
  Request("x");
  for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(client_.PostRecv(i, 0, 64), 0);
  TakeRequest("x");
  server_.MakeQp(IBV_ACCESS_LOCAL_WRITE, 16, true, 2);
  ASSERT_EQ(V().rdma_accept(server_.id, nullptr), 0);
  ASSERT_EQ(ExpectEvent(cch_, RDMA_CM_EVENT_ESTABLISHED), 0);
  ASSERT_EQ(ExpectEvent(lch_, RDMA_CM_EVENT_ESTABLISHED), 0);
  for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(server_.Post(IBV_WR_SEND, i, 0, 4, 0, 0, 0), 0);
  ibv_wc wc[1];
  EXPECT_TRUE(
      WaitFor([&] { return V().ibv_poll_cq(server_.scq, 0, wc) == -1; }, std::chrono::milliseconds(10000)))
      << "a queue of 2 cannot take a third completion";
  EXPECT_EQ(Completions(client_.rcq, 3).size(), 3u);
}

TEST_F(VerbsLoopback, Hooks) {
  Connect();
  ASSERT_EQ(server_.PostRecv(1, 0, 4096), 0);
  lb::FailNextPostSend();
  EXPECT_EQ(client_.Post(IBV_WR_SEND, 1, 0, 4), ENOMEM);
  EXPECT_EQ(client_.Post(IBV_WR_SEND, 2, 0, 4), 0) << "only the next one fails";
  lb::FailNextPostRecv(2);
  EXPECT_EQ(server_.PostRecv(3, 0, 4096), ENOMEM);
  EXPECT_EQ(server_.PostRecv(3, 0, 4096), ENOMEM);
  EXPECT_EQ(server_.PostRecv(3, 0, 4096), 0);
  EXPECT_EQ(Completions(client_.scq, 1).size(), 1u);

  // Completions held back.
  lb::SetCompletionDelayMs(150);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client_.Post(IBV_WR_RDMA_WRITE, 4, 0, 8, server_.At(0), server_.mr->rkey), 0);
  EXPECT_EQ(Completions(client_.scq, 1).size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  lb::SetCompletionDelayMs(0);

  // A slow connect: the client's ESTABLISHED comes late.
  lb::SetConnectDelayMs(200);
  // (The first connection's sides move aside: their buffers stay where they
  // were registered.)
  Side first_client = std::move(client_);
  Side first_server = std::move(server_);
  client_ = Side();
  server_ = Side();
  auto connect_start = std::chrono::steady_clock::now();
  Request("slow");
  TakeRequest("slow");
  server_.MakeQp();
  ASSERT_EQ(V().rdma_accept(server_.id, nullptr), 0);
  ASSERT_EQ(ExpectEvent(cch_, RDMA_CM_EVENT_ESTABLISHED), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - connect_start, std::chrono::milliseconds(200));
  ASSERT_EQ(ExpectEvent(lch_, RDMA_CM_EVENT_ESTABLISHED), 0);
  lb::SetConnectDelayMs(0);
  client_.Teardown();
  server_.Teardown();
  client_ = std::move(first_client);
  server_ = std::move(first_server);

  // The next listen fails.
  lb::FailNextListen();
  rdma_cm_id* l2 = nullptr;
  ASSERT_EQ(V().rdma_create_id(lch_, &l2, nullptr, RDMA_PS_TCP), 0);
  sockaddr_in a = InetAddr("127.0.0.2", static_cast<uint16_t>(port_ + 1));
  ASSERT_EQ(V().rdma_bind_addr(l2, Sa(&a)), 0);
  EXPECT_EQ(V().rdma_listen(l2, 4), -1);
  EXPECT_EQ(V().rdma_listen(l2, 4), 0);
  EXPECT_EQ(V().rdma_destroy_id(l2), 0);

  // A dropped peer: DISCONNECTED on both sides, receives flushed.
  ASSERT_EQ(client_.PostRecv(5, 0, 4096), 0);
  EXPECT_EQ(lb::DropPeer("127.0.0.2"), 1) << "the client's one link to the server";
  EXPECT_EQ(ExpectEvent(cch_, RDMA_CM_EVENT_DISCONNECTED), 0);
  EXPECT_EQ(ExpectEvent(lch_, RDMA_CM_EVENT_DISCONNECTED), 0);
  auto wc = Completions(client_.rcq, 1);
  ASSERT_EQ(wc.size(), 1u);
  EXPECT_EQ(wc[0].status, IBV_WC_WR_FLUSH_ERR);
  wc = Completions(server_.rcq, 2);
  ASSERT_EQ(wc.size(), 2u);
  EXPECT_EQ(wc[0].wr_id, 1u);
  EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
  EXPECT_EQ(wc[1].wr_id, 3u);
  EXPECT_EQ(wc[1].status, IBV_WC_WR_FLUSH_ERR);
}

TEST_F(VerbsLoopback, ACallMadeToFail) {
  rdma_event_channel* ch = V().rdma_create_event_channel();
  rdma_cm_id* id = nullptr;
  ASSERT_EQ(V().rdma_create_id(ch, &id, nullptr, RDMA_PS_TCP), 0);
  sockaddr_in a = InetAddr("127.0.0.2", 0);
  ASSERT_EQ(V().rdma_bind_addr(id, Sa(&a)), 0);
  std::vector<uint8_t> buf(4096);
  // Each call fails the given number of times, then works; what the failed
  // destroy named is still there.
  struct Case {
    const char* call;
    int times;
    std::function<bool(ibv_pd*)> run;  // true when the call worked
  };
  const Case cases[] = {
      {"ibv_reg_mr", 2,
       [&](ibv_pd* pd) {
         ibv_mr* mr = (V().ibv_reg_mr)(pd, buf.data(), buf.size(), IBV_ACCESS_LOCAL_WRITE);
         if (mr == nullptr) {
           EXPECT_EQ(errno, ENOMEM);
           return false;
         }
         return V().ibv_dereg_mr(mr) == 0;
       }},
      {"ibv_create_cq", 1,
       [&](ibv_pd*) {
         ibv_cq* cq = V().ibv_create_cq(id->verbs, 8, nullptr, nullptr, 0);
         return cq != nullptr && V().ibv_destroy_cq(cq) == 0;
       }},
      {"ibv_destroy_cq", 1,
       [&](ibv_pd*) {
         ibv_cq* cq = V().ibv_create_cq(id->verbs, 8, nullptr, nullptr, 0);
         if (V().ibv_destroy_cq(cq) == 0) return true;
         EXPECT_EQ(lb::GetCounters().cqs, 1);
         EXPECT_EQ(V().ibv_destroy_cq(cq), 0);
         return false;
       }},
      {"rdma_resolve_route", 1, [&](ibv_pd*) { return V().rdma_resolve_route(id, 1000) == 0; }},
  };
  ibv_pd* pd = V().ibv_alloc_pd(id->verbs);
  ASSERT_NE(pd, nullptr);
  sockaddr_in dst = InetAddr("127.0.0.3", port_);
  ASSERT_EQ(V().rdma_resolve_addr(id, nullptr, Sa(&dst), 1000), 0);
  ASSERT_EQ(ExpectEvent(ch, RDMA_CM_EVENT_ADDR_RESOLVED), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    lb::FailNextCall(c.call, c.times);
    for (int i = 0; i < c.times; ++i) EXPECT_FALSE(c.run(pd)) << i;
    EXPECT_TRUE(c.run(pd));
  }
  ASSERT_EQ(ExpectEvent(ch, RDMA_CM_EVENT_ROUTE_RESOLVED), 0);
  // Through the hook file, as the daemon under test reads it.
  ASSERT_TRUE(lb::WriteHooksFile(dir_.path(), 0, "fail_call ibv_alloc_pd 1\n"));
  ASSERT_EQ(V().ibv_fork_init(), 0);  // a call that reads the hook files
  EXPECT_EQ(V().ibv_alloc_pd(id->verbs), nullptr);
  ibv_pd* pd2 = V().ibv_alloc_pd(id->verbs);
  EXPECT_NE(pd2, nullptr);
  EXPECT_EQ(V().ibv_dealloc_pd(pd2), 0);
  EXPECT_EQ(V().ibv_dealloc_pd(pd), 0);
  EXPECT_EQ(V().rdma_destroy_id(id), 0);
  V().rdma_destroy_event_channel(ch);
}

TEST_F(VerbsLoopback, HookFileAndCountersFile) {
  // The settings another process reads: its own file and the common one.
  ASSERT_TRUE(lb::WriteHooksFile(dir_.path(), getpid(), "fail_listen 1\n"));
  lch_ = V().rdma_create_event_channel();
  ASSERT_EQ(V().rdma_create_id(lch_, &listener_, nullptr, RDMA_PS_TCP), 0);
  sockaddr_in a = InetAddr("127.0.0.2", port_);
  ASSERT_EQ(V().rdma_bind_addr(listener_, Sa(&a)), 0);
  EXPECT_EQ(V().rdma_listen(listener_, 4), -1);
  EXPECT_EQ(V().rdma_listen(listener_, 4), 0) << "a one-shot count, applied once per change of the file";
  ASSERT_TRUE(lb::WriteHooksFile(dir_.path(), 0, "fail_fork_init 1\n"));
  EXPECT_EQ(V().ibv_fork_init(), EINVAL);
  ASSERT_TRUE(lb::WriteHooksFile(dir_.path(), 0, "fail_fork_init 0\n"));
  EXPECT_EQ(V().ibv_fork_init(), 0);

  // The counters file follows every change.
  lb::Counters c;
  ASSERT_TRUE(lb::ReadCountersFile(dir_.path(), getpid(), &c));
  EXPECT_EQ(c.ids, 1);
  EXPECT_EQ(c.event_channels, 1);
  EXPECT_EQ(c.ToString(), lb::GetCounters().ToString());
  EXPECT_FALSE(lb::ReadCountersFile(dir_.path(), getpid() + 100000, &c));
}

// A second process: this binary run again with ZARN_VLB_HELPER=<port>. It
// listens on 127.0.0.2:<port>, accepts one connection whose accept data names
// its registered buffer (address, remote key; filled with i * 7), echoes every
// message it receives, and gives everything back when the connection ends.
int RunHelper(uint16_t port) {
  rdma_event_channel* ch = V().rdma_create_event_channel();
  rdma_cm_id* lis = nullptr;
  if (ch == nullptr || V().rdma_create_id(ch, &lis, nullptr, RDMA_PS_TCP) != 0) return 2;
  sockaddr_in a = InetAddr("127.0.0.2", port);
  if (V().rdma_bind_addr(lis, Sa(&a)) != 0 || V().rdma_listen(lis, 4) != 0) return 3;
  std::string ready = lb::RendezvousDir() + "/helper.ready";
  close(open(ready.c_str(), O_CREAT | O_WRONLY, 0644));
  rdma_cm_event* ev = NextEvent(ch, 60000);
  if (ev == nullptr || ev->event != RDMA_CM_EVENT_CONNECT_REQUEST) return 4;
  Side s;
  s.id = ev->id;
  V().rdma_ack_cm_event(ev);
  s.MakeQp();
  if (s.id->qp == nullptr) return 5;
  for (size_t i = 0; i < s.buf.size(); ++i) s.buf[i] = static_cast<uint8_t>(i * 7);
  constexpr size_t kSlots = 32768;
  for (uint64_t i = 0; i < 8; ++i) s.PostRecv(i, kSlots + i * 4096, 4096);
  struct {
    uint64_t addr;
    uint32_t rkey;
  } __attribute__((packed)) info{s.At(0), s.mr->rkey};
  rdma_conn_param p{};
  p.private_data = &info;
  p.private_data_len = sizeof(info);
  p.rnr_retry_count = 7;
  if (V().rdma_accept(s.id, &p) != 0) return 6;
  bool done = false;
  while (!done) {
    ibv_wc wc[8];
    int n = V().ibv_poll_cq(s.rcq, 8, wc);
    for (int i = 0; i < n; ++i) {
      if (wc[i].status != IBV_WC_SUCCESS) {
        done = true;
        continue;
      }
      size_t off = kSlots + wc[i].wr_id * 4096;
      s.Post(IBV_WR_SEND, wc[i].wr_id, off, wc[i].byte_len);
      s.PostRecv(wc[i].wr_id, off, 4096);
    }
    ibv_wc sent[8];
    V().ibv_poll_cq(s.scq, 8, sent);
    if (Readable(ch->fd, n > 0 ? 0 : 2)) {
      rdma_cm_event* e = nullptr;
      if (V().rdma_get_cm_event(ch, &e) == 0) {
        if (e->event == RDMA_CM_EVENT_DISCONNECTED) done = true;
        V().rdma_ack_cm_event(e);
      }
    }
  }
  s.Teardown();
  V().rdma_destroy_id(lis);
  V().rdma_destroy_event_channel(ch);
  return lb::GetCounters().AllReleased() ? 0 : 7;
}

[[maybe_unused]] const bool kIsHelper = [] {
  const char* port = std::getenv("ZARN_VLB_HELPER");
  if (port != nullptr) _exit(RunHelper(static_cast<uint16_t>(std::atoi(port))));
  return false;
}();

class VerbsLoopbackAcrossProcesses : public VerbsLoopback {
 protected:
  // Starts the helper and connects to it; `info_` then names its buffer.
  void StartAndConnect() {
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    unlink((dir_ / "helper.ready").c_str());
    helper_ = std::make_unique<Child>(
        self, std::vector<std::string>{},
        std::vector<std::string>{"ZARN_VLB_HELPER=" + std::to_string(port_), "ZARN_RDMA_LOOPBACK=" + dir_.path()},
        dir_ / "helper.out");
    ASSERT_TRUE(WaitFor([&] { return access((dir_ / "helper.ready").c_str(), F_OK) == 0; },
                        std::chrono::milliseconds(30000)))
        << ReadFileText(dir_ / "helper.out");
    cch_ = V().rdma_create_event_channel();
    Request("from-the-test");
    std::vector<uint8_t> got;
    ASSERT_EQ(ExpectEvent(cch_, RDMA_CM_EVENT_ESTABLISHED, &got), 0);
    ASSERT_EQ(got.size(), sizeof(info_));
    std::memcpy(&info_, got.data(), sizeof(info_));
  }

  // Sends `text` and waits for its echo.
  std::string Echo(const std::string& text) {
    EXPECT_EQ(client_.PostRecv(1, 8192, 4096), 0);
    std::memcpy(client_.buf.data(), text.data(), text.size());
    EXPECT_EQ(client_.Post(IBV_WR_SEND, 2, 0, static_cast<uint32_t>(text.size())), 0);
    auto sent = Completions(client_.scq, 1);
    auto wc = Completions(client_.rcq, 1);
    if (sent.size() != 1 || wc.size() != 1 || wc[0].status != IBV_WC_SUCCESS) return "<failed>";
    return std::string(reinterpret_cast<char*>(client_.buf.data()) + 8192, wc[0].byte_len);
  }

  struct {
    uint64_t addr;
    uint32_t rkey;
  } __attribute__((packed)) info_{};
  std::unique_ptr<Child> helper_;
};

TEST_F(VerbsLoopbackAcrossProcesses, TrafficAndRegionsOfThePeerProcess) {
  StartAndConnect();
  EXPECT_EQ(Echo("ping across"), "ping across");

  // One-sided: the helper's buffer, served by the helper's region table.
  ASSERT_EQ(client_.Post(IBV_WR_RDMA_READ, 3, 0, 1000, info_.addr + 500, info_.rkey), 0);
  auto wc = Completions(client_.scq, 1);
  ASSERT_EQ(wc.size(), 1u);
  ASSERT_EQ(wc[0].status, IBV_WC_SUCCESS);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(client_.buf[i], static_cast<uint8_t>((500 + i) * 7)) << i;
  for (size_t i = 0; i < 256; ++i) client_.buf[i] = static_cast<uint8_t>(255 - i);
  ASSERT_EQ(client_.Post(IBV_WR_RDMA_WRITE, 4, 0, 256, info_.addr + 100, info_.rkey), 0);
  ASSERT_EQ(client_.Post(IBV_WR_RDMA_READ, 5, 1000, 258, info_.addr + 99, info_.rkey), 0);
  wc = Completions(client_.scq, 2);
  ASSERT_EQ(wc.size(), 2u);
  EXPECT_EQ(wc[1].status, IBV_WC_SUCCESS);
  EXPECT_EQ(client_.buf[1000], static_cast<uint8_t>(99 * 7)) << "the byte before is untouched";
  EXPECT_EQ(std::memcmp(client_.buf.data() + 1001, client_.buf.data(), 256), 0);
  EXPECT_EQ(client_.buf[1257], static_cast<uint8_t>(356 * 7)) << "the byte after is untouched";

  // A wrong key ends the connection; the helper gives everything back.
  ASSERT_EQ(client_.PostRecv(6, 0, 64), 0);
  ASSERT_EQ(client_.Post(IBV_WR_RDMA_WRITE, 7, 0, 8, info_.addr, info_.rkey ^ 0x10), 0);
  wc = Completions(client_.scq, 1);
  ASSERT_EQ(wc.size(), 1u);
  EXPECT_EQ(wc[0].status, IBV_WC_REM_ACCESS_ERR);
  wc = Completions(client_.rcq, 1);
  ASSERT_EQ(wc.size(), 1u);
  EXPECT_EQ(wc[0].status, IBV_WC_WR_FLUSH_ERR);
  EXPECT_EQ(helper_->Wait(std::chrono::milliseconds(30000)), 0) << ReadFileText(dir_ / "helper.out");
  lb::Counters c;
  ASSERT_TRUE(lb::ReadCountersFile(dir_.path(), helper_->pid(), &c));
  EXPECT_TRUE(c.AllReleased()) << c.ToString();
  EXPECT_EQ(c.reg_mr_calls, 1);
}

TEST_F(VerbsLoopbackAcrossProcesses, APeerThatDiesOrIsDroppedBreaksTheConnection) {
  struct Case {
    const char* name;
    bool kill;
  } cases[] = {{"kill -9", true}, {"drop through its hook file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAndConnect();
    ASSERT_EQ(Echo("alive"), "alive");
    ASSERT_EQ(client_.PostRecv(8, 0, 4096), 0);
    if (c.kill) {
      helper_->Signal(SIGKILL);
    } else {
      ASSERT_TRUE(lb::WriteHooksFile(dir_.path(), helper_->pid(), "drop_peer all\n"));
    }
    EXPECT_EQ(ExpectEvent(cch_, RDMA_CM_EVENT_DISCONNECTED), 0);
    auto wc = Completions(client_.rcq, 1);
    ASSERT_EQ(wc.size(), 1u);
    EXPECT_EQ(wc[0].status, IBV_WC_WR_FLUSH_ERR);
    EXPECT_EQ(wc[0].wr_id, 8u);
    ASSERT_EQ(client_.Post(IBV_WR_SEND, 9, 0, 4), 0);
    wc = Completions(client_.scq, 1);
    ASSERT_EQ(wc.size(), 1u);
    EXPECT_NE(wc[0].status, IBV_WC_SUCCESS);
    if (!c.kill) {
      EXPECT_EQ(helper_->Wait(std::chrono::milliseconds(30000)), 0) << ReadFileText(dir_ / "helper.out");
    }
    helper_.reset();
    Close();
  }
}

}  // namespace
