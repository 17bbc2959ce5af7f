// The registration heartbeat of AppMgrLink over a real registration UDP
// server, against a UDP socket that plays the mgr on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_mgr_link.h"
#include "cluster/sync/heartbeat_msg.h"
#include "net/message/ack_msg.h"
#include "net/message/net_message_factory.h"
#include "net/message/net_message_header.h"
#include "net/server/ack_cache.h"
#include "net/server/ack_msg_ex.h"
#include "net/server/net_filter.h"
#include "net/server/node_conn_pool.h"
#include "net/server/registration_udp_server.h"
#include "nodes/node.h"

namespace {

// Answers the `ack_on`-th heartbeat (1-based; 0: never) with its ack id.
struct FakeMgrSocket {
  FakeMgrSocket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~FakeMgrSocket() {
    stop = true;
    if (th.joinable()) th.join();
    close(fd);
  }
  void Run(int ack_on) {
    th = std::thread([this, ack_on] {
      std::vector<char> buf(65536);
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        NetMessageHeader h;
        if (n <= 0 || !NetMessageHeader::Parse(buf.data(), static_cast<size_t>(n), &h)) continue;
        HeartbeatMsg hb;
        hb.header.featureFlags = h.featureFlags;
        if (h.opcode != HeartbeatMsg::kOpcode || !hb.DecodePayload(buf.data() + 40, static_cast<size_t>(n) - 40))
          continue;
        int seen = ++received;
        node_type = hb.node_type;
        node_id = hb.node_id;
        features = h.featureFlags;
        if (seen != ack_on) continue;
        AckMsg ack(hb.AckId());
        std::vector<char> out(ack.MeasureMessage());
        Encoder enc = ack.EncodeMessage(out.data(), static_cast<uint32_t>(out.size()));
        sendto(fd, out.data(), enc.length(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  std::atomic<uint32_t> node_type{0}, node_id{0};
  std::atomic<uint16_t> features{0};
  std::thread th;
};

struct RegistrationLink : ::testing::Test {
  RegistrationLink() : host(&factory) {
    RegisterDatagramHandlers(factory);
    server = std::make_unique<RegistrationUDPServer>(&host, UdpServerSettings{}, &filter, std::list<NicAddress>{},
                                                     &acks, 0, 0);
    server->Start();
    NicAddress nic;
    nic.name = "lo";
    inet_pton(AF_INET, "127.0.0.1", nic.ip.addr);
    nic.ip.type = IpAddrType_V4;
    mgr_node = std::make_shared<Node>("mgr-a", 1, fake.port, 0, std::list<NicAddress>{nic}, nullptr);
    mgr_node->type = NODETYPE_Mgr;
    mgr_node->is_master.store(true);
    AppMgrLink::Env env;
    env.registration_server = [this]() -> AbstractUDPServer* { return server.get(); };
    env.fill_heartbeat = [](HeartbeatMsg* hb) {
      hb->node_name = "oss-a";
      hb->node_id = 21;
    };
    link = std::make_unique<AppMgrLink>([this] { return mgr_node; }, std::move(env));
  }
  ~RegistrationLink() override {
    server->TerminateSelf();
    server->Join();
  }

  NetMessageFactory factory;
  UdpServerHost host;
  NetFilter filter;
  AckCache acks;
  FakeMgrSocket fake;
  std::unique_ptr<RegistrationUDPServer> server;
  std::shared_ptr<Node> mgr_node;
  std::unique_ptr<AppMgrLink> link;
};

TEST_F(RegistrationLink, AcknowledgedOnTheThirdSend) {
  fake.Run(3);
  EXPECT_EQ(link->SendRegistration(), MgrCall::Ok);
  EXPECT_EQ(fake.received.load(), 3);
  EXPECT_EQ(fake.node_type.load(), static_cast<uint32_t>(NODETYPE_Oss));
  EXPECT_EQ(fake.node_id.load(), 21u);
  // The NIC states and link layers are added only by the UDP host's version
  // gate (this plain host has none), so a mgr of unknown version gets none.
  EXPECT_EQ(fake.features.load(), 0u);
  EXPECT_TRUE(mgr_node->is_master.load());
}

TEST_F(RegistrationLink, NeverAcknowledgedFailsAfterFourSendsAndDropsTheMasterMark) {
  fake.Run(0);
  EXPECT_EQ(link->SendRegistration(), MgrCall::Failed);
  EXPECT_EQ(fake.received.load(), 4);
  EXPECT_FALSE(mgr_node->is_master.load());
}

TEST_F(RegistrationLink, WithoutServerOrMgrNothingIsSent) {
  AppMgrLink::Env env;
  env.registration_server = []() -> AbstractUDPServer* { return nullptr; };
  AppMgrLink no_server([this] { return mgr_node; }, env);
  EXPECT_EQ(no_server.SendRegistration(), MgrCall::Failed);
  AppMgrLink no_mgr([] { return std::shared_ptr<Node>(); }, env);
  EXPECT_EQ(no_mgr.SendRegistration(), MgrCall::NoMgr);
  EXPECT_EQ(fake.received.load(), 0);
}

}  // namespace
