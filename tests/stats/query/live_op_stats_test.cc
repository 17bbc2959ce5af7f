// The live operation counters over a real client node store: the UUID a new
// record takes from the store, and the relabelling and removal the store
// drives through its hooks as the mgr's client lists change.
#include "stats/query/live_op_stats.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "common/cidr_names.h"
#include "common/process_registry.h"
#include "common/socket_tk.h"
#include "net/sock/standard_socket.h"
#include "nodes/node.h"
#include "nodes/node_store_clients.h"
#include "nodes/store_attachments.h"
#include "stats/storage_node_op_stats.h"

namespace {

struct Names : CidrNames {
  std::string IdToCidr(int id) override { return id == 0 ? "net0" : ""; }
  int CidrToId(const std::string&) override { return -1; }
};

std::shared_ptr<Node> Client(uint32_t id, const std::string& uuid) {
  auto n = std::make_shared<Node>("client" + std::to_string(id), id, 8010);
  n->type = NODETYPE_Client;
  n->client_uuid = uuid;
  return n;
}

class LiveOpStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { ProcessRegistry::Get().node_store_hooks.store(&hooks_, std::memory_order_release); }
  void TearDown() override { ProcessRegistry::Withdraw(ProcessRegistry::Get().node_store_hooks, &hooks_); }

  // One request of client `node_id` over a socket from 10.0.0.9 in network 0.
  void Count(StorageNodeOpStats& stats, uint32_t node_id) {
    StandardSocket* a = nullptr;
    StandardSocket* b = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
    std::unique_ptr<StandardSocket> sock(a), other(b);
    SocketTk::IpstrToAddr("10.0.0.9", &sock->peer_addr);
    sock->cidr_id = 0;
    sock->peer_node_id = node_id;
    stats.updateNodeOp(sock.get(), StorageOpCounter_OpsWrite, 7, 100);
  }

  NodeStoreHooks hooks_;
  NodeStoreClients clients_{true};
  Names names_;
};

TEST_F(LiveOpStatsTest, RecordsFollowTheClientStore) {
  std::unique_ptr<StorageNodeOpStats> stats = MakeLiveOpStats(clients_, hooks_, names_, [] { return 1u; });
  ASSERT_TRUE(clients_.AddNode(Client(9, "u-9")));
  Count(*stats, 9);
  std::vector<NodeOpStats::ClientStatsCopy> rows = stats->ClientStatsMapToVec();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].client_uuid, "u-9") << "asked of the store when the record was made";

  // The mgr lists the client again under a new UUID: the record follows.
  (void)clients_.AddNode(Client(9, "u-9b"));
  rows = stats->ClientStatsMapToVec();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].client_uuid, "u-9b");

  // The user rows are named by network.
  std::vector<uint64_t> values;
  std::vector<std::string> ips, cidrs, keys;
  stats->MapToUInt64Vec("", 1 << 20, true, &values, &ips, &cidrs, &keys);
  EXPECT_EQ(cidrs, std::vector<std::string>{"net0"});

  ASSERT_TRUE(clients_.DelNode(9));
  EXPECT_TRUE(stats->ClientStatsMapToVec().empty()) << "a forgotten client's record is dropped";
}

}  // namespace
