#include <poll.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/message/op_codes.h"
#include "net/server/pool/pool_fixture.h"
#include "net/server/socket_conn_detector.h"
#include "net/sock/standard_socket.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"

namespace {

TEST_F(PoolTest, ReusesAReleasedSocket) {
  Socket* s = Acquire();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->first_used());
  EXPECT_EQ(node->conn_pool->estab_conns(), 1u);
  node->conn_pool->ReleaseSocket(s);
  EXPECT_EQ(node->conn_pool->avail_conns(), 1u);
  Socket* again = Acquire();
  EXPECT_EQ(again, s);
  EXPECT_FALSE(again->first_used());
  node->conn_pool->ReleaseSocket(again);
  ASSERT_TRUE(peer->WaitForConnections(1, 5000));
  EXPECT_EQ(peer->Connections(), 1u);
}

TEST_F(PoolTest, CapMakesTheThirdCallerWaitForARelease) {
  NodeConnPoolEnv::Get().settings.nr_conn_socks_pernode = 2;
  Socket* a = Acquire();
  Socket* b = Acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Acquire(false), nullptr);
  auto third = std::async(std::launch::async, [&] { return Acquire(true); });
  // The waiter gets exactly the socket given back, not a new connection.
  node->conn_pool->ReleaseSocket(b);
  Socket* c = third.get();
  EXPECT_EQ(c, b);
  ASSERT_TRUE(peer->WaitForConnections(2, 5000));
  EXPECT_EQ(peer->Connections(), 2u);
  node->conn_pool->ReleaseSocket(a);
  node->conn_pool->ReleaseSocket(c);
}

TEST_F(PoolTest, WaiterTakesTheSlotOfARemovedSocket) {
  NodeConnPoolEnv::Get().settings.nr_conn_socks_pernode = 1;
  Socket* a = Acquire();
  auto second = std::async(std::launch::async, [&] { return Acquire(true); });
  node->conn_pool->InvalidateThisSock(a);
  Socket* b = second.get();
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->first_used());
  node->conn_pool->ReleaseSocket(b);
}

TEST_F(PoolTest, ChannelSetUpGoesOutInOrder) {
  NodeConnPoolEnv::Get().settings.conn_auth_value = 0x1122334455667788ULL;
  node->conn_pool->set_direct(false);
  Node me("me", 42, 0);
  me.type = NODETYPE_Oss;
  Socket* s = node->conn_pool->AcquireSocket(&me, *NodeConnPoolEnv::Get().local_nics, true);
  ASSERT_TRUE(peer->WaitForRequests(OpCodes::kPeerInfo, 1, 5000));
  auto r = peer->received();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].opcode, OpCodes::kAuthChannel);
  int64_t v;
  std::memcpy(&v, r[0].bytes.data() + 40, 8);
  EXPECT_EQ(static_cast<uint64_t>(v), 0x1122334455667788ULL);
  EXPECT_EQ(r[1].opcode, OpCodes::kSetChannelDirect);
  EXPECT_EQ(r[1].bytes.size(), 44u);
  EXPECT_EQ(r[2].opcode, OpCodes::kPeerInfo);
  uint32_t t, id;
  std::memcpy(&t, r[2].bytes.data() + 40, 4);
  std::memcpy(&id, r[2].bytes.data() + 44, 4);
  EXPECT_EQ(t, 2u);
  EXPECT_EQ(id, 42u);
  node->conn_pool->ReleaseSocket(s);
}

TEST_F(PoolTest, NoUsablePeerNicFailsWithoutLeakingASlot) {
  struct Case {
    const char* what;
    std::list<NicAddress> nics;
  } cases[] = {
      {"empty", {}},
      {"down", {TestNic("127.0.0.1", NICADDRTYPE_STANDARD, 1)}},
      {"rdma not allowed", {TestNic("127.0.0.1", NICADDRTYPE_RDMA)}},
      {"no local nic of that kind in the network", {TestNic("::1")}},
  };
  NodeConnPoolEnv::Get().local_nics->front().nic_type = NICADDRTYPE_STANDARD;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto n = MakePeerNode(c.nics);
    // An IPv6 peer NIC finds the IPv4 local NIC suitable (same kind, same
    // empty network); make the local list RDMA-only for that case.
    if (std::string(c.what).find("local") != std::string::npos)
      NodeConnPoolEnv::Get().local_nics->front().nic_type = NICADDRTYPE_RDMA;
    EXPECT_THROW(n->conn_pool->AcquireSocket(nullptr, {}, true), SocketConnectException);
    EXPECT_EQ(n->conn_pool->estab_conns(), 0u);
    NodeConnPoolEnv::Get().local_nics->front().nic_type = NICADDRTYPE_STANDARD;
  }
}

TEST_F(PoolTest, FallbackRouteIsMarkedAndRetiredByAge) {
  LogCapture log;
  RecordingDetector det;
  NodeConnPoolEnv::Get().nic_detector = &det;
  // Nothing listens on 127.0.0.2 at the peer's port: refused.
  node = MakePeerNode({TestNic("127.0.0.2"), TestNic("127.0.0.1")});
  Socket* s = Acquire();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(log.Contains("protocol=tcp+fallback_route"));
  EXPECT_TRUE(log.Contains("Local 0.0.0.0 can't conn to peer=127.0.0.2(tcp)"));
  auto list = node->conn_pool->nic_list_ptr();
  EXPECT_TRUE(list->IsUnreachable(&list->front(), nullptr));
  ASSERT_FALSE(det.pools.empty());
  EXPECT_EQ(det.pools.front(), node->conn_pool.get());

  // Young: kept. Older than conn_fallback_secs: closed on release.
  g_test_now_ms += 899 * 1000;
  node->conn_pool->ReleaseSocket(s);
  EXPECT_EQ(node->conn_pool->avail_conns(), 1u);
  s = Acquire();
  g_test_now_ms += 2 * 1000;
  node->conn_pool->ReleaseSocket(s);
  EXPECT_EQ(node->conn_pool->num_socks(), 0u);

  // The marked NIC is skipped without another attempt.
  size_t tries_before = 0;
  for (const auto& l : log.Lines()) tries_before += l.find("can't conn") != std::string::npos;
  s = Acquire();
  size_t tries_after = 0;
  for (const auto& l : log.Lines()) tries_after += l.find("can't conn") != std::string::npos;
  EXPECT_EQ(tries_after, tries_before);
  node->conn_pool->ReleaseSocket(s);
}

TEST_F(PoolTest, MarkedRoutesAreTriedWhenNoOtherWorks) {
  LogCapture log;
  RecordingDetector det;
  NodeConnPoolEnv::Get().nic_detector = &det;
  // The peer came back on its only route while the route was still marked:
  // the request reaches it instead of failing until the next probe.
  node = MakePeerNode({TestNic("127.0.0.1")});
  auto list = node->conn_pool->nic_list_ptr();
  list->AddUnreachable(&list->front(), nullptr);
  Socket* s = Acquire();
  ASSERT_NE(s, nullptr);
  node->conn_pool->ReleaseSocket(s);

  // Every route marked and refused: one attempt each, then the failure.
  node = MakePeerNode({TestNic("127.0.0.2"), TestNic("127.0.0.3")});
  list = node->conn_pool->nic_list_ptr();
  for (const NicAddress& n : *list) list->AddUnreachable(&n, nullptr);
  EXPECT_THROW(node->conn_pool->AcquireSocket(nullptr, {}, true), SocketConnectException);
  EXPECT_EQ(node->conn_pool->estab_conns(), 0u);
  EXPECT_TRUE(log.Contains("can't conn to peer=127.0.0.2(tcp)"));
  EXPECT_TRUE(log.Contains("can't conn to peer=127.0.0.3(tcp)"));

  // With several channels the mark is on the pair (local address, peer
  // address): the only pair marked still reaches the listening peer.
  NodeConnPoolEnv::Get().settings.enable_multi_channel = true;
  node = MakePeerNode({TestNic("127.0.0.1")});
  list = node->conn_pool->nic_list_ptr();
  list->AddUnreachable(&list->front(), &NodeConnPoolEnv::Get().local_nics->front());
  s = Acquire();
  ASSERT_NE(s, nullptr);
  node->conn_pool->ReleaseSocket(s);
  NodeConnPoolEnv::Get().settings.enable_multi_channel = false;
}

TEST_F(PoolTest, SocketAgeNeverWraps) {
  // A clock that went back by a millisecond must not look like an old
  // socket (unsigned arithmetic would see about 4.29 s or 49 days).
  NodeConnPoolEnv::Get().settings.conn_fallback_secs = 1;
  Socket* s = Acquire();
  g_test_now_ms -= 1;
  node->conn_pool->ReleaseSocket(s);
  EXPECT_EQ(node->conn_pool->avail_conns(), 1u);
  // conn_fallback_secs 0 closes any socket older than 0 ms.
  NodeConnPoolEnv::Get().settings.conn_fallback_secs = 0;
  s = Acquire();
  g_test_now_ms += 2;
  node->conn_pool->ReleaseSocket(s);
  EXPECT_EQ(node->conn_pool->num_socks(), 0u);
}

TEST_F(PoolTest, InvalidateSockClosesIdleButNotHandedOutSockets) {
  Socket* a = Acquire();
  Socket* b = Acquire();
  Socket* c = Acquire();
  node->conn_pool->ReleaseSocket(b);
  EXPECT_EQ(node->conn_pool->avail_conns(), 1u);
  node->conn_pool->InvalidateSock(a);
  EXPECT_EQ(node->conn_pool->num_socks(), 1u);
  EXPECT_EQ(node->conn_pool->avail_conns(), 0u);
  node->conn_pool->ReleaseSocket(c);
  EXPECT_EQ(node->conn_pool->avail_conns(), 1u);

  LogCapture log;
  StandardSocket stray(AF_INET, SOCK_STREAM, 0, {});
  node->conn_pool->InvalidateThisSock(&stray);
  EXPECT_TRUE(log.Contains("Failed to remove a missing socket"));
  EXPECT_EQ(node->conn_pool->num_socks(), 1u);
}

// A peer that restarts closes the pool's idle connections: the next caller
// gets a fresh connection, not a dead one on which its request would fail.
TEST_F(PoolTest, AnIdleSocketThePeerClosedIsReplacedNotHandedOut) {
  Socket* a = Acquire();
  Socket* b = Acquire();
  ASSERT_TRUE(a && b);
  node->conn_pool->ReleaseSocket(a);
  node->conn_pool->ReleaseSocket(b);
  ASSERT_TRUE(peer->WaitForConnections(2, 5000));
  peer->CloseAll();
  auto hung_up = [](Socket* s) {
    pollfd p{s->GetFD(), POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP) != 0;
  };
  ASSERT_TRUE(WaitFor([&] { return hung_up(a) && hung_up(b); }, std::chrono::seconds(5)));
  Socket* fresh = Acquire();
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->first_used());
  EXPECT_EQ(node->conn_pool->num_socks(), 1u);
  EXPECT_EQ(node->conn_pool->estab_conns(), 1u);
  EXPECT_EQ(node->conn_pool->avail_conns(), 0u);
  ASSERT_TRUE(peer->WaitForConnections(3, 5000));
  node->conn_pool->ReleaseSocket(fresh);
}

TEST_F(PoolTest, UpdateNicsCarriesMarksReportsDownNicsAndPortChanges) {
  RecordingDetector det;
  NodeConnPoolEnv::Get().nic_detector = &det;
  auto list = node->conn_pool->nic_list_ptr();
  list->AddUnreachable(&list->front(), nullptr);
  std::set<const NicAddress*> changed;
  node->conn_pool->UpdateNics(0, {TestNic("127.0.0.1")}, changed);
  auto fresh = node->conn_pool->nic_list_ptr();
  EXPECT_NE(fresh, list);
  EXPECT_TRUE(fresh->IsUnreachable(&fresh->front(), nullptr));
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(det.pools.size(), 1u);

  LogCapture log;
  node->conn_pool->UpdateNics(0, {TestNic("127.0.0.1", NICADDRTYPE_STANDARD, 1)}, changed);
  auto down = node->conn_pool->nic_list_ptr();
  EXPECT_EQ(changed.size(), 1u);
  EXPECT_FALSE(down->IsUnreachable(&down->front(), nullptr));
  EXPECT_TRUE(log.Contains("state UP -> DOWN"));

  node->conn_pool->UpdateNics(0, {TestNic("127.0.0.1")}, changed);
  Socket* s = Acquire();
  node->conn_pool->ReleaseSocket(s);
  EXPECT_EQ(node->conn_pool->avail_conns(), 1u);
  node->conn_pool->UpdateNics(static_cast<uint16_t>(peer->port() + 1), {TestNic("127.0.0.1")}, changed);
  EXPECT_EQ(node->conn_pool->num_socks(), 0u);
}

TEST_F(PoolTest, CheckPairClearsAMarkAfterAPingExchange) {
  LogCapture log;
  peer->SetDefault(OpCodes::kMirrorPing, fakepeer::Action::Reply(Pong()));
  auto list = node->conn_pool->nic_list_ptr();
  list->AddUnreachable(&list->front(), nullptr);
  char req[256], resp[256];
  EXPECT_TRUE(node->conn_pool->CheckPair(list, list->front(), nullptr, req, sizeof(req), resp, sizeof(resp)));
  EXPECT_FALSE(list->IsUnreachable(&list->front(), nullptr));
  EXPECT_EQ(peer->Requests(OpCodes::kMirrorPing), 1u);
  EXPECT_TRUE(log.Contains("is recovered"));

  // A peer too old for the probe: the connect alone counts.
  {
    std::lock_guard<std::mutex> lk(node->mutex);
    node->version_text = "7.2.9";
  }
  list->AddUnreachable(&list->front(), nullptr);
  EXPECT_TRUE(node->conn_pool->CheckPair(list, list->front(), nullptr, req, sizeof(req), resp, sizeof(resp)));
  EXPECT_EQ(peer->Requests(OpCodes::kMirrorPing), 1u);
}

TEST_F(PoolTest, DetectorDropsIdleStreamsOverNicsInError) {
  LogCapture log;
  Socket* s = Acquire();
  node->conn_pool->ReleaseSocket(s);
  std::vector<std::shared_ptr<ConnPoolOwner>> nodes{node};
  SocketConnDetector det(NODETYPE_Oss, nullptr, [&](NodeType t) {
    return t == NODETYPE_Oss ? nodes : std::vector<std::shared_ptr<ConnPoolOwner>>{};
  });
  EXPECT_EQ(det.RunCycle(), 0u);
  // Reported twice between cycles: handled once.
  NicAddress bad = TestNic("127.0.0.1");
  det.ReportPeerNicErrs({&bad});
  det.ReportPeerNicErrs({&bad});
  EXPECT_EQ(det.RunCycle(), 1u);
  EXPECT_EQ(node->conn_pool->num_socks(), 0u);
  EXPECT_TRUE(log.Contains("Dropped idle connections. conns=1"));
  EXPECT_EQ(det.RunCycle(), 0u);
}

}  // namespace
