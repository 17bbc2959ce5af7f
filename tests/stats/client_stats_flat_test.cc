// The flat client statistics answer over real counters: merging by UUID or
// addresses, key order, paging with the cursor and the row budget, user rows
// per network, and the relabelling and removal the client store drives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/socket_tk.h"
#include "net/sock/standard_socket.h"
#include "stats/storage_node_op_stats.h"

namespace {

struct Conn {
  Conn(const char* peer, int32_t cidr_id, uint32_t node_id) {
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

struct Flat {
  std::vector<uint64_t> values;
  std::vector<std::string> ips, cidrs, keys;
  uint64_t more() const { return values.size() > 1 ? values[1] : 0; }
  uint64_t Value(size_t row, uint32_t kind) const { return values[8 + row * 24 + kind]; }
};

Flat Query(StorageNodeOpStats& s, const std::string& cursor, uint64_t limit, bool by_user) {
  Flat f;
  s.MapToUInt64Vec(cursor, limit, by_user, &f.values, &f.ips, &f.cidrs, &f.keys);
  return f;
}

// A clock the test moves, so the merge order (oldest first) is fixed.
struct Clock {
  int64_t now = 100;
  std::function<int64_t()> Fn() {
    return [this] { return now; };
  }
};

}  // namespace

TEST(ClientStatsFlat, MergesKeysAndOrdersRows) {
  Clock clock;
  std::map<uint32_t, std::string> uuids = {{1, "u-b"}, {2, "u-b"}, {3, ""}, {4, "u-a"}};
  StorageNodeOpStats s([] { return 2u; }, [&](uint32_t id) { return uuids[id]; }, clock.Fn());
  s.set_cidr_names([](int id) { return id == 0 ? std::string("net0") : id == 1 ? "net1" : ""; });
  Conn c1("10.0.0.1", 0, 1), c2("10.0.0.2", 1, 2), c3("10.0.0.3", 0, 3), c4("10.0.0.4", -1, 4);
  s.updateNodeOp(c1.sock.get(), StorageOpCounter_OpsWrite, 7, 100);
  clock.now = 200;
  // The same client back under a new node id: one row, newer addresses.
  s.updateNodeOp(c2.sock.get(), StorageOpCounter_OpsWrite, 7, 50);
  s.updateNodeOp(c3.sock.get(), StorageOpCounter_OpsRead, 7, 10);
  s.updateNodeOp(c4.sock.get(), StorageOpCounter_Close, 7, 0);

  Flat f = Query(s, "", 0, false);
  ASSERT_EQ(f.values.size(), 8u + 3 * 24);
  EXPECT_EQ(std::vector<uint64_t>(f.values.begin(), f.values.begin() + 8),
            (std::vector<uint64_t>{24, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(f.keys, (std::vector<std::string>{"10.0.0.3", "u-a", "u-b"}));
  EXPECT_EQ(f.ips, (std::vector<std::string>{"10.0.0.3", "10.0.0.4", "10.0.0.2"}));
  EXPECT_EQ(f.cidrs, (std::vector<std::string>{"net0", "", "net1"}));
  EXPECT_EQ(f.Value(2, StorageOpCounter_OpsWrite), 2u);
  EXPECT_EQ(f.Value(2, StorageOpCounter_BpsWrite), 150u);
  EXPECT_EQ(f.Value(0, StorageOpCounter_BpsRead), 10u);
  EXPECT_EQ(f.Value(1, StorageOpCounter_Close), 1u);

  // A cursor equal to the last key gives nothing at all, not even a header;
  // a cursor that is no longer a key continues after its place.
  Flat end = Query(s, "u-b", 0, false);
  EXPECT_TRUE(end.values.empty() && end.ips.empty() && end.cidrs.empty() && end.keys.empty());
  EXPECT_EQ(Query(s, "u-aa", 0, false).keys, std::vector<std::string>{"u-b"});
}

TEST(ClientStatsFlat, PagesReturnEveryRowOnceWithinTheBudget) {
  StorageNodeOpStats s;
  std::vector<std::unique_ptr<Conn>> conns;
  for (uint32_t i = 0; i < 5; ++i) {
    const std::string ip = "10.1.0." + std::to_string(i + 1);
    conns.push_back(std::make_unique<Conn>(ip.c_str(), -1, 10 + i));
    s.updateNodeOp(conns.back()->sock.get(), StorageOpCounter_OpsRead, 1, 8);
  }
  struct Case {
    uint64_t limit;
    std::vector<size_t> page_rows;
  } cases[] = {
      {64 + 2 * 286, {2, 2, 1}},
      {0, {5}},
      {1048576, {5}},
      // Below one row (and below the 64 header bytes): the header alone, "more".
      {64, {0}},
      {10, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::string cursor;
    std::vector<std::string> seen;
    for (size_t p = 0; p < c.page_rows.size(); ++p) {
      Flat f = Query(s, cursor, c.limit, false);
      ASSERT_EQ(f.keys.size(), c.page_rows[p]);
      const bool last = p + 1 == c.page_rows.size() && c.page_rows[p] != 0;
      EXPECT_EQ(f.more(), last ? 0u : 1u);
      seen.insert(seen.end(), f.keys.begin(), f.keys.end());
      if (!f.keys.empty()) cursor = f.keys.back();
    }
    if (c.page_rows.back() != 0) {
      EXPECT_EQ(seen.size(), 5u);
    }
  }
  const OpCounter set(24);
  EXPECT_EQ(NodeOpStats::GetMaxIpsNumPerVector(&set, 1048576), 3666u);
}

TEST(ClientStatsFlat, UserRowsListEveryNetworkInIdOrder) {
  StorageNodeOpStats s([] { return 2u; });
  s.set_cidr_names([](int id) { return id == 0 ? std::string("a") : std::string("b"); });
  Conn on_b("10.0.0.1", 1, 1), outside("127.0.0.1", -1, 2);
  s.updateNodeOp(on_b.sock.get(), StorageOpCounter_OpsWrite, 9, 4096);
  s.updateNodeOp(on_b.sock.get(), StorageOpCounter_OpsWrite, 10, 1);
  // Outside every network: counted for the client, not in any user row.
  s.updateNodeOp(outside.sock.get(), StorageOpCounter_OpsWrite, 10, 1);
  Flat f = Query(s, "", 0, true);
  // Byte order of the decimal uid: "10" before "9".
  EXPECT_EQ(f.ips, (std::vector<std::string>{"10", "10", "9", "9"}));
  EXPECT_EQ(f.cidrs, (std::vector<std::string>{"a", "b", "a", "b"}));
  EXPECT_EQ(f.keys, (std::vector<std::string>{"", "", "", ""}));
  EXPECT_EQ(f.Value(0, StorageOpCounter_OpsWrite), 0u);
  EXPECT_EQ(f.Value(1, StorageOpCounter_OpsWrite), 1u);
  EXPECT_EQ(f.Value(3, StorageOpCounter_BpsWrite), 4096u);
  Flat next = Query(s, "10", 0, true);
  EXPECT_EQ(next.ips, (std::vector<std::string>{"9", "9"}));
}

TEST(ClientStatsFlat, TheClientStoreRelabelsAndDropsRecords) {
  int asked = 0;
  StorageNodeOpStats s({}, [&](uint32_t) {
    ++asked;
    return std::string();
  });
  Conn c("10.0.0.8", -1, 8);
  for (int i = 0; i < 3; ++i) s.updateNodeOp(c.sock.get(), StorageOpCounter_OpsRead, 1, 1);
  // The store is asked once, when the record is made; the record keeps it.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Query(s, "", 0, false).keys, std::vector<std::string>{"10.0.0.8"});
  EXPECT_TRUE(s.UpdateClientUuid(8, "uuid-8"));
  s.updateNodeOp(c.sock.get(), StorageOpCounter_OpsRead, 1, 1);
  Flat f = Query(s, "", 0, false);
  EXPECT_EQ(f.keys, std::vector<std::string>{"uuid-8"});
  EXPECT_EQ(f.Value(0, StorageOpCounter_OpsRead), 4u);
  EXPECT_TRUE(s.DeleteRecord(8));
  EXPECT_TRUE(Query(s, "", 0, false).keys.empty());
  // A record with neither UUID nor address is not listed.
  auto refs = s.GetNodeMapOpCounterList("", 1, -1, "", 99);
  EXPECT_NE(refs.client_set, nullptr);
  EXPECT_TRUE(Query(s, "", 0, false).keys.empty());
}
