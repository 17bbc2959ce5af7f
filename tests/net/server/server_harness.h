// A real request-serving stack on loopback for tests: factory with a ping
// handler, control and normal work queues with workers, stream listeners and
// the acceptor on a kernel-chosen port, and a blocking test client.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/abstract_app.h"
#include "common/multi_work_queue.h"
#include "common/worker.h"
#include "net/message/net_message_factory.h"
#include "net/message/op_codes.h"
#include "net/message/simple_msgs.h"
#include "net/server/conn_acceptor.h"
#include "net/server/server_host.h"
#include "net/server/tcp_server_v2.h"
#include "net/sock/standard_socket.h"

// Ping handler: answers opcode+1 with value+1 on the same connection.
constexpr uint16_t kPingOp = OpCodes::kStat;  // served on the normal queues
constexpr uint16_t kControlPingOp = 1222;  // served on the control queue

template <uint16_t Op>
class TestPingMsg : public SimpleIntMsg {
 public:
  TestPingMsg() : SimpleIntMsg(Op) {}
  bool Process(NetMessage::RespCtx& ctx) override {
    ctx.SendResponse(SimpleIntMsg(Op + 1, value + 1));
    return true;
  }
};

// Answers opcode+1 with the fields the channel set-up messages write on the
// connection it arrived on: SockState::Pack of them.
constexpr uint16_t kSockStateOp = 2017;  // a normal-queue opcode, like a chunk request

struct SockState {
  bool direct = false;
  uint32_t peer_type = 0;
  uint32_t peer_id = 0;
  // direct in bit 0, the peer type in bits 1-8, the peer id above.
  static int32_t Pack(bool direct, uint32_t type, uint32_t id) {
    return static_cast<int32_t>((direct ? 1u : 0u) | (type & 0xffu) << 1 | id << 9);
  }
  static SockState Unpack(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    return SockState{(u & 1u) != 0, (u >> 1) & 0xffu, u >> 9};
  }
};

class TestSockStateMsg : public SimpleIntMsg {
 public:
  TestSockStateMsg() : SimpleIntMsg(kSockStateOp) {}
  bool Process(NetMessage::RespCtx& ctx) override;
};

class TestApp : public AbstractApp {
 public:
  TestApp() : AbstractApp("testapp") {}
  void StopModules() override { stops++; }
  void HandleModuleException(std::exception& e) override {
    failures++;
    last_failure = e.what();
  }
  void Run() override {}
  std::atomic<int> stops{0};
  std::atomic<int> failures{0};
  std::string last_failure;
};

class ServerHarness {
 public:
  // `nics`: the local NIC list of the host and the acceptor (an RDMA NIC
  // in it asks for the RDMA listening socket); `settings_hook` adjusts the
  // settings before anything is made.
  explicit ServerHarness(int nr_listeners = 4, uint64_t auth = 0, uint32_t bufin = 64 * 1024,
                         std::list<NicAddress> nics = {}, void (*settings_hook)(ServerSettings&) = nullptr);
  ~ServerHarness();

  uint16_t port() const { return acceptor->port(); }
  // Waits until `n` connections sit idle in the listeners' sets. A worker
  // that answered serves a next request already waiting on its connection
  // itself, so a test that wants the listener to see the next one sends it
  // only once the connection is back.
  bool WaitIdleConns(size_t n);
  // One of the listeners' counters, summed over them all.
  uint64_t Sum(uint64_t (TCPServerV2::*count)() const) const;

  TestApp app;
  ServerSettings settings;
  NetMessageFactory factory;
  std::unique_ptr<ServerHost> host;
  std::shared_ptr<MultiWorkQueue> control_q, normal_q;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::unique_ptr<StorageTCPServerV2>> listeners;
  std::unique_ptr<ConnAcceptor> acceptor;
};

// A ping request (SimpleIntMsg `op` with `v`, for osd 1) over any
// connection, and the reading of its answer: the answer's value.
void SendMsgOver(Socket& sock, const NetMessage& m);
void SendPing(Socket& sock, int32_t v, uint16_t op = kPingOp);
int32_t ReadPingAnswer(Socket& sock, uint16_t op = kPingOp);

// One blocking client connection.
class TestClient {
 public:
  explicit TestClient(uint16_t port);
  // Over a connected socket, e.g. one end of a socket pair.
  explicit TestClient(std::unique_ptr<StandardSocket> s) : sock(std::move(s)) {}
  // Sends a SimpleIntMsg request; answers the response value.
  int32_t Ping(int32_t v, uint16_t op = kPingOp);
  // The connection's fields as the server's handler sees them.
  SockState QuerySockState() { return SockState::Unpack(Ping(0, kSockStateOp)); }
  void SendRaw(const void* buf, size_t len) { sock->Send(buf, len, 0); }
  void SendMsg(const NetMessage& m);
  // True when the server closed the connection (within `ms`).
  bool ClosedByPeer(int ms = 5000);

  std::unique_ptr<StandardSocket> sock;
};
