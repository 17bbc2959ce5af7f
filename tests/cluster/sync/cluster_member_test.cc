// Which senders count as nodes of the cluster, over real mds and client
// node stores: each by its datagram's source address.
#include "cluster/sync/cluster_member.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <list>
#include <memory>

#include "common/process_registry.h"
#include "common/socket_tk.h"
#include "nodes/node.h"
#include "nodes/node_store_clients.h"
#include "nodes/node_store_servers.h"

namespace {

std::shared_ptr<Node> NodeAt(const char* name, uint32_t id, const char* ip, const char* sync_ip = nullptr) {
  auto nic = [](const char* text) {
    NicAddress n;
    n.name = "eth0";
    EXPECT_TRUE(SocketTk::IpstrToAddr(text, &n.ip)) << text;
    return n;
  };
  std::list<NicAddress> sync;
  if (sync_ip != nullptr) sync.push_back(nic(sync_ip));
  return std::make_shared<Node>(name, id, 8005, 8006, std::list<NicAddress>{nic(ip)},
                                sync_ip != nullptr ? &sync : nullptr);
}

TEST(ClusterMember, SendersByTheirSourceAddress) {
  ProcessRegistry::Get().oss_gate = nullptr;  // no storage server is admitted
  NodeStoreServers mds(NODETYPE_Mds, true);
  NodeStoreClients clients(true);
  ASSERT_TRUE(mds.AddNode(NodeAt("mds1", 4, "10.0.0.4", "10.1.0.4")));
  ASSERT_TRUE(clients.AddNode(NodeAt("client1", 9, "10.0.0.9")));

  struct {
    const char* from;  // null: a request without a known sender
    bool from_mgr;
    NodeStoreServers* mds;
    NodeStoreClients* clients;
    bool member;
  } cases[] = {
      {"10.0.0.4", false, &mds, &clients, true},
      {"10.1.0.4", false, &mds, &clients, true},  // the mds's sync NIC
      {"10.0.0.9", false, &mds, &clients, true},
      {"10.0.0.9", false, &mds, nullptr, false},
      {"10.0.0.7", false, &mds, &clients, false},
      {"10.0.0.7", true, &mds, &clients, true},
      {"127.0.0.1", false, nullptr, nullptr, true},
      {"127.0.0.2", false, nullptr, nullptr, false},
      {nullptr, false, &mds, &clients, false},
      {nullptr, true, nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    NetMessage::RespCtx ctx;
    if (c.from != nullptr) {
      inet_pton(AF_INET, c.from, &in.sin_addr);
      ctx.peer_addr = reinterpret_cast<const sockaddr*>(&in);
    }
    EXPECT_EQ(IsFromClusterNode(ctx, c.from_mgr, c.mds, c.clients), c.member)
        << (c.from != nullptr ? c.from : "no sender") << " mgr=" << c.from_mgr;
  }
}

}  // namespace
