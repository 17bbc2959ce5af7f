#include "stats/storage_node_op_stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/socket_tk.h"
#include "net/sock/standard_socket.h"
#include "support/log_capture.h"

namespace {

struct Conn {
  explicit Conn(const char* peer, int32_t cidr_id, uint32_t node_id) {
    StandardSocket* a = nullptr;
    StandardSocket* b = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
    sock.reset(a);
    other.reset(b);
    SocketTk::IpstrToAddr(peer, &sock->peer_addr);
    sock->cidr_id = cidr_id;
    sock->peer_node_id = node_id;
  }
  std::unique_ptr<StandardSocket> sock, other;
};

uint64_t ClientCounter(StorageNodeOpStats& s, size_t kind) {
  auto v = s.ClientStatsMapToVec();
  return v.empty() ? 0 : v[0].counters[kind];
}

}  // namespace

TEST(StorageNodeOpStats, ReadCountsOpsAndBytesForClientAndUser) {
  StorageNodeOpStats stats([] { return 2u; }, [](uint32_t id) { return id == 5 ? "uuid-5" : ""; });
  Conn c("10.0.0.5", 1, 5);
  stats.updateNodeOp(c.sock.get(), StorageOpCounter_OpsRead, 1000, 4096);
  auto clients = stats.ClientStatsMapToVec();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].client_uuid, "uuid-5");
  EXPECT_EQ(clients[0].counters[StorageOpCounter_OpsRead], 1u);
  EXPECT_EQ(clients[0].counters[StorageOpCounter_Sum], 1u);
  EXPECT_EQ(clients[0].counters[StorageOpCounter_BpsRead], 4096u);
  EXPECT_EQ(clients[0].ips, std::set<std::string>{"10.0.0.5"});
  auto users = stats.MapToVec();
  ASSERT_EQ(users.size(), 1u);
  ASSERT_EQ(users[0].second.size(), 2u);
  EXPECT_EQ(users[0].second[1][StorageOpCounter_BpsRead], 4096u);
  EXPECT_EQ(users[0].second[0][StorageOpCounter_Sum], 0u);
}

TEST(StorageNodeOpStats, ConnectionOutsideEveryNetworkIsCountedSafely) {
  // Network id -1 (loopback, no configured network) and no networks at all:
  // the client record counts, the user's sets are never indexed past the end.
  struct Case {
    uint32_t networks;
    int32_t cidr_id;
  };
  for (Case k : {Case{0, -1}, Case{0, 0}, Case{2, -1}, Case{2, 2}}) {
    StorageNodeOpStats stats([k] { return k.networks; });
    Conn c("127.0.0.1", k.cidr_id, 9);
    stats.updateNodeOp(c.sock.get(), StorageOpCounter_OpsWrite, 0, 10);
    EXPECT_EQ(ClientCounter(stats, StorageOpCounter_BpsWrite), 10u);
  }
}

TEST(StorageNodeOpStats, WrongKindsAndBytesAreLoggedNotCounted) {
  LogCapture cap;
  StorageNodeOpStats stats;
  Conn c("10.0.0.1", 0, 3);
  stats.updateNodeOp(c.sock.get(), StorageOpCounter_Close, 0, 10);
  EXPECT_EQ(ClientCounter(stats, StorageOpCounter_Close), 1u);
  EXPECT_EQ(ClientCounter(stats, StorageOpCounter_Sum), 1u);
  EXPECT_EQ(ClientCounter(stats, StorageOpCounter_BpsRead) + ClientCounter(stats, StorageOpCounter_BpsWrite), 0u);
  EXPECT_TRUE(cap.Contains("Invalid operation. op_type=7"));
  stats.updateNodeOp(c.sock.get(), static_cast<StorageOpCounterTypes>(24), 0, 0);
  EXPECT_EQ(ClientCounter(stats, StorageOpCounter_Sum), 1u);
  EXPECT_TRUE(cap.Contains("Invalid operation. op_type=24"));
}

TEST(StorageNodeOpStats, ErasedRecordStaysValidForARunningCount) {
  StorageNodeOpStats stats;
  auto refs = stats.GetNodeMapOpCounterList("10.0.0.2", 0, -1, "", 4);
  EXPECT_TRUE(stats.DeleteRecord(4));
  // The request that looked the record up still adds into it safely.
  refs.client_set->counters[StorageOpCounter_Sum].fetch_add(1);
  EXPECT_TRUE(stats.ClientStatsMapToVec().empty());
  EXPECT_FALSE(stats.UpdateClientUuid(4, "x"));
}

TEST(StorageNodeOpStats, ConcurrentCountsAddUp) {
  StorageNodeOpStats stats([] { return 1u; });
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(std::make_unique<Conn>("10.0.0.9", 0, 77));
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      for (int n = 0; n < 1000; ++n) stats.updateNodeOp(conns[i]->sock.get(), StorageOpCounter_OpsWrite, 1, 2);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ClientCounter(stats, StorageOpCounter_OpsWrite), 4000u);
  EXPECT_EQ(ClientCounter(stats, StorageOpCounter_BpsWrite), 8000u);
}
