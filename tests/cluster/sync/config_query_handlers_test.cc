// Who may read the settings: the mgr of a real gate, or a storage server of
// a real oss node store by any address of its pool. The mgr is 127.0.0.1;
// oss node 5 answers on 127.0.0.5.
#include "cluster/sync/config_query_handlers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <list>
#include <memory>

#include "cluster/sync/mgr_gate.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "support/inet_addr.h"

namespace {

TEST(ConfigQueries, OnlyTheMgrAndKnownStorageServersAreKnownServers) {
  MgrGate gate;
  gate.SetConfiguredAddrs("127.0.0.1");
  NodeStoreServers oss{NODETYPE_Oss, false};
  NicAddress nic;
  nic.name = "lo";
  nic.ip.type = IpAddrType_V4;
  inet_pton(AF_INET, "127.0.0.5", nic.ip.addr);
  oss.AddNode(std::make_shared<Node>("oss5", 5, 7002, 7003, std::list<NicAddress>{nic}, nullptr));

  struct Row {
    const char* from;  // null: a request without a sender address
    bool with_oss;
    bool known;
  };
  const Row rows[] = {
      {"127.0.0.1", true, true},  {"127.0.0.5", true, true},   {"127.0.0.6", true, false},
      {"127.0.0.1", false, true}, {"127.0.0.5", false, false}, {nullptr, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.from ? r.from : "none") << " oss=" << r.with_oss);
    sockaddr_in a = InetAddr(r.from != nullptr ? r.from : "0.0.0.0");
    NetMessage::RespCtx ctx;
    if (r.from != nullptr) ctx.peer_addr = reinterpret_cast<const sockaddr*>(&a);
    EXPECT_EQ(FromKnownServer(&gate, r.with_oss ? &oss : nullptr, ctx), r.known);
  }
  NetMessage::RespCtx stranger;
  sockaddr_in a = InetAddr("127.0.0.5");
  stranger.peer_addr = reinterpret_cast<const sockaddr*>(&a);
  EXPECT_TRUE(FromKnownServer(nullptr, &oss, stranger)) << "no gate still knows the storage servers";
}

}  // namespace
