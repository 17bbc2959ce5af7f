#include "server_harness.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "common/process_registry.h"
#include "common/socket_tk.h"
#include "net/server/channel_setup_msgs.h"
#include "net/server/socket_response_sink.h"
#include "support/process/child_process.h"

bool TestSockStateMsg::Process(NetMessage::RespCtx& ctx) {
  Socket* sock = SocketResponseSink::SocketOf(ctx.sock);
  if (sock == nullptr) return false;
  ctx.SendResponse(SimpleIntMsg(
      kSockStateOp + 1,
      SockState::Pack(sock->is_direct, static_cast<uint32_t>(sock->peer_node_type), sock->peer_node_id)));
  return true;
}

ServerHarness::ServerHarness(int nr_listeners, uint64_t auth, uint32_t bufin, std::list<NicAddress> nics,
                             void (*settings_hook)(ServerSettings&)) {
  settings.conn_auth_value = auth;
  settings.nr_work_queues = 1;
  if (settings_hook) settings_hook(settings);
  factory.RegisterRequest(kPingOp, &MakeNetMessage<TestPingMsg<kPingOp>>);
  factory.RegisterRequest(kControlPingOp, &MakeNetMessage<TestPingMsg<kControlPingOp>>);
  factory.RegisterRequest(kSockStateOp, &MakeNetMessage<TestSockStateMsg>);
  RegisterChannelSetupHandlers(&factory);
  host = std::make_unique<ServerHost>(&app, &settings, &factory);
  host->set_local_nic_list(nics);
  ProcessRegistry::Get().channel_setup_host = host.get();
  control_q = std::make_shared<MultiWorkQueue>(1, 1000);
  normal_q = std::make_shared<MultiWorkQueue>(2, 1000);
  host->set_control_queue(control_q);
  host->set_work_queue_sets({{0, {{1, normal_q}}}});
  WorkerBufSizes sizes{bufin, 64 * 1024, 0};
  for (int i = 0; i < 2; i++)
    workers.push_back(
        std::make_unique<Worker>("ctlw" + std::to_string(i), control_q, QueueWorkType_General, sizes));
  for (int i = 0; i < 4; i++)
    workers.push_back(
        std::make_unique<Worker>("worker" + std::to_string(i), normal_q, QueueWorkType_General, sizes));
  for (auto& w : workers) w->Start();
  for (int i = 0; i < nr_listeners; i++) {
    listeners.push_back(
        std::make_unique<StorageTCPServerV2>("connlis" + std::to_string(i + 1), host.get(), i, 1));
    host->AddListener(listeners.back().get());
    listeners.back()->Start();
  }
  acceptor = std::make_unique<ConnAcceptor>(host.get(), nics, 0);
  acceptor->Start();
}

bool ServerHarness::WaitIdleConns(size_t n) {
  return WaitFor(
      [&] {
        size_t idle = 0;
        for (auto& l : listeners) idle += l->NumIdleConns();
        return idle == n;
      },
      std::chrono::seconds(10));
}

uint64_t ServerHarness::Sum(uint64_t (TCPServerV2::*count)() const) const {
  uint64_t n = 0;
  for (const auto& l : listeners) n += (*l.*count)();
  return n;
}

ServerHarness::~ServerHarness() {
  acceptor->TerminateSelf();
  acceptor->Join();
  for (auto& l : listeners) l->TerminateSelf();
  for (auto& l : listeners) l->Join();
  for (auto& w : workers) w->TerminateSelf();
  for (size_t i = 0; i < workers.size(); i++) {
    control_q->AddDirectWork(new DummyWork(), 0);
    normal_q->AddDirectWork(new DummyWork(), 0);
  }
  for (auto& w : workers) w->Join();
  listeners.clear();
  ProcessRegistry::Get().channel_setup_host = nullptr;
}

TestClient::TestClient(uint16_t port) {
  sock = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  IpAddr a;
  SocketTk::IpstrToAddr("127.0.0.1", &a);
  sock->Connect(a, port);
}

void SendMsgOver(Socket& sock, const NetMessage& m) {
  char buf[256];
  Encoder enc = m.EncodeMessage(buf, sizeof(buf));
  ASSERT_FALSE(enc.Failed());
  sock.Send(buf, enc.length(), 0);
}

void SendPing(Socket& sock, int32_t v, uint16_t op) {
  SimpleIntMsg req(op, v);
  req.header.aux16 = 1;
  SendMsgOver(sock, req);
}

int32_t ReadPingAnswer(Socket& sock, uint16_t op) {
  char hdr[40];
  sock.RecvExactT(hdr, 40, 0, 10000);
  NetMessageHeader h;
  NetMessageHeader::Parse(hdr, 40, &h);
  EXPECT_EQ(h.opcode, op + 1);
  EXPECT_GE(h.msgLength, 40u);
  EXPECT_LE(h.msgLength, 256u);
  char payload[256];
  uint32_t plen = h.msgLength - 40;
  if (plen) sock.RecvExactT(payload, plen, 0, 10000);
  SimpleIntMsg resp(op + 1);
  resp.header = h;
  EXPECT_TRUE(resp.DecodePayload(payload, plen));
  return resp.value;
}

void TestClient::SendMsg(const NetMessage& m) { SendMsgOver(*sock, m); }

int32_t TestClient::Ping(int32_t v, uint16_t op) {
  SendPing(*sock, v, op);
  return ReadPingAnswer(*sock, op);
}

bool TestClient::ClosedByPeer(int ms) {
  char b[64];
  try {
    for (;;) sock->RecvT(b, sizeof(b), 0, ms);
  } catch (const SocketDisconnectException&) {
    return true;
  } catch (const SocketException&) {
    return false;
  }
}
