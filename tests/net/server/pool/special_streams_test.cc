// Special streams, the idle sweep and the low-priority expiry of the node
// connection pool against real listeners on 127.0.0.2 and 127.0.0.3 (one
// port), which the client-network lookup maps to two networks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/peer_nic_list.h"
#include "net/server/pool/pool_fixture.h"
#include "nodes/node.h"
#include "nodes/test_nics.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"

using namespace std::chrono_literals;

namespace {

// Two listeners on one port, counting the connections each accepts; the
// accepted connections stay open and silent.
class TwoListeners {
 public:
  TwoListeners() {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      int a = Listen("127.0.0.2", 0);
      if (a < 0) continue;
      sockaddr_in sa{};
      socklen_t l = sizeof(sa);
      getsockname(a, reinterpret_cast<sockaddr*>(&sa), &l);
      uint16_t p = ntohs(sa.sin_port);
      int b = Listen("127.0.0.3", p);
      if (b < 0) {
        close(a);
        continue;
      }
      fds_[0] = a;
      fds_[1] = b;
      port_ = p;
    }
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Loop(); });
  }
  ~TwoListeners() {
    char c = 0;
    if (write(stop_[1], &c, 1) != 1) {
    }
    thread_.join();
    for (int fd : {fds_[0], fds_[1], stop_[0], stop_[1]}) close(fd);
    for (int fd : accepted_) close(fd);
  }
  uint16_t port() const { return port_; }
  // Accepts on 127.0.0.2 (0) or 127.0.0.3 (1).
  int accepts(int which) const { return count_[which].load(); }

 private:
  static int Listen(const char* ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 16) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  void Loop() {
    for (;;) {
      pollfd p[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0) continue;
      if (p[2].revents) return;
      for (int i = 0; i < 2; ++i)
        if (p[i].revents & POLLIN) {
          int c = accept(fds_[i], nullptr, nullptr);
          if (c >= 0) {
            accepted_.push_back(c);
            count_[i].fetch_add(1);
          }
        }
    }
  }
  int fds_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> count_[2] = {0, 0};
  std::vector<int> accepted_;
  std::thread thread_;
};

std::string NetOf(const IpAddr& a) {
  if (a.type != IpAddrType_V4 || a.addr[0] != 127) return "";
  if (a.addr[3] == 2) return "netA";
  if (a.addr[3] == 3) return "netB";
  return "";
}

class SpecialStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    env.local_nics = std::make_shared<std::list<NicAddress>>(std::list<NicAddress>{
        TestNic("127.0.0.2", NICADDRTYPE_STANDARD, 0, "a"), TestNic("127.0.0.3", NICADDRTYPE_STANDARD, 0, "b")});
    env.query_cidr = &NetOf;
    env.nic_detector = nullptr;
    env.settings.enable_multi_channel = false;
    env.settings.conn_fallback_secs = 900;
    env.settings.nr_conn_socks_pernode = 256;
    env.settings.conn_auth_value = 0;
    // The pool's clock starts well after the NIC records were made.
    g_test_now_ms = CoarseNowMs() + 60000;
    env.now_ms = &TestNowMs;
    if (listeners_.port() == 0) GTEST_SKIP() << "no common port on 127.0.0.2 and 127.0.0.3";
    node_ = std::make_shared<Node>("peer", 5, 0, listeners_.port(),
                                   std::list<NicAddress>{TestNic("127.0.0.2"), TestNic("127.0.0.3")}, nullptr);
    node_->type = NODETYPE_Oss;
  }
  void TearDown() override {
    node_.reset();
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    env.query_cidr = nullptr;
    env.now_ms = &CoarseNowMs;
    env.settings.enable_multi_channel = false;
    env.settings.conn_fallback_secs = 900;
  }
  NodeConnPool& pool() { return *node_->conn_pool; }
  Socket* Ordinary() { return pool().AcquireSocket(nullptr, *NodeConnPoolEnv::Get().local_nics, true); }

  TwoListeners listeners_;
  std::shared_ptr<Node> node_;
};

TEST_F(SpecialStreamTest, ConnectsOnlyToItsNetworkAndReusesTheStream) {
  Socket* s = pool().AcquireSpecialSocket("netB");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(NetOf(s->peer_addr), "netB");
  EXPECT_EQ(listeners_.accepts(0), 0);
  // Neither counted nor kept among the ordinary sockets.
  EXPECT_EQ(pool().num_socks(), 0u);
  EXPECT_EQ(pool().estab_conns(), 0u);
  s->is_active = false;
  pool().ReleaseSpecialStreamSocket("netB", s);
  Socket* again = pool().AcquireSpecialSocket("netB");
  EXPECT_EQ(again, s);
  EXPECT_TRUE(again->is_active);
  EXPECT_FALSE(again->first_used());
  ASSERT_TRUE(WaitFor([&] { return listeners_.accepts(1) == 1; }, 5000ms));
  // A name no NIC maps to: nothing, and no connect attempt.
  EXPECT_EQ(pool().AcquireSpecialSocket("netC"), nullptr);
  EXPECT_EQ(listeners_.accepts(0) + listeners_.accepts(1), 1);
  pool().ReleaseSpecialStreamSocket("netB", again);
}

TEST_F(SpecialStreamTest, ReleaseClosesOldOrMarkedStreams) {
  NodeConnPoolEnv::Get().settings.conn_fallback_secs = 1;
  Socket* s = pool().AcquireSpecialSocket("netA");
  ASSERT_NE(s, nullptr);
  g_test_now_ms += 2000;
  pool().ReleaseSpecialStreamSocket("netA", s);
  EXPECT_EQ(pool().num_special_streams("netA"), 0u);
  // The emptied entry stays and the next acquisition connects again.
  Socket* t = pool().AcquireSpecialSocket("netA");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(WaitFor([&] { return listeners_.accepts(0) == 2; }, 5000ms));
  static_cast<PooledSocket*>(t)->expire_force = true;
  pool().ReleaseSpecialStreamSocket("netA", t);
  EXPECT_EQ(pool().num_special_streams("netA"), 0u);
}

TEST_F(SpecialStreamTest, AFailureClosesTheIdleStreamsOfEveryNetwork) {
  Socket* a = pool().AcquireSpecialSocket("netA");
  Socket* b = pool().AcquireSpecialSocket("netB");
  Socket* b2 = pool().AcquireSpecialSocket("netB");
  ASSERT_TRUE(a && b && b2);
  pool().ReleaseSpecialStreamSocket("netB", b);
  pool().InvalidateSpecialStreamSocket("netA", a);
  EXPECT_EQ(pool().num_special_streams("netA"), 0u);
  // The idle one went; the one still handed out stays.
  EXPECT_EQ(pool().num_special_streams("netB"), 1u);
  pool().ReleaseSpecialStreamSocket("netB", b2);
}

TEST_F(SpecialStreamTest, ASocketNotInTheListIsLeftAlone) {
  LogCapture log(LogErr);
  Socket* a = pool().AcquireSpecialSocket("netA");
  ASSERT_NE(a, nullptr);
  pool().InvalidateSpecificSpecialStreamSocket("netB", a);
  pool().ReleaseSpecialStreamSocket("netB", a);
  EXPECT_TRUE(log.Contains("Tried to remove a socket not found in the pool. peer="));
  EXPECT_TRUE(log.Contains("Tried to release a socket not found in the pool. peer="));
  EXPECT_EQ(pool().num_special_streams("netA"), 1u);
  EXPECT_GE(a->GetFD(), 0);
  pool().ReleaseSpecialStreamSocket("netA", a);
}

TEST_F(SpecialStreamTest, TheSweepClosesOnlySocketsIdleSinceTheLastSweep) {
  Socket* used = Ordinary();
  Socket* idle = Ordinary();
  Socket* held = Ordinary();
  Socket* special = pool().AcquireSpecialSocket("netA");
  ASSERT_TRUE(used && idle && held && special);
  pool().ReleaseSocket(used);
  pool().ReleaseSocket(idle);
  pool().ReleaseSpecialStreamSocket("netA", special);
  // New sockets carry the used mark and survive their first sweep.
  EXPECT_EQ(pool().DisconnAndResetIdleStreams(), 0u);
  EXPECT_EQ(Ordinary(), used);
  pool().ReleaseSocket(used);
  EXPECT_EQ(pool().DisconnAndResetIdleStreams(), 1u);
  EXPECT_EQ(pool().num_socks(), 2u);
  // The socket handed out all along is neither closed nor reset.
  EXPECT_TRUE(held->is_active);
  EXPECT_EQ(pool().num_special_streams("netA"), 1u);
  EXPECT_EQ(Ordinary(), used);
  pool().ReleaseSocket(used);
  pool().ReleaseSocket(held);
}

TEST_F(SpecialStreamTest, ExpiryMarksTheRoutesOutsideThePreferredOne) {
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  env.settings.enable_multi_channel = true;
  std::list<NicAddress> nics = pool().nic_list();
  // One connection over the second pair (the first peer NIC down for it),
  // one over the first.
  pool().UpdateNicsStatus(nics.front(), 1);
  Socket* second = Ordinary();
  pool().UpdateNicsStatus(nics.front(), 0);
  Socket* first = Ordinary();
  ASSERT_TRUE(first && second);
  ASSERT_EQ(NetOf(second->peer_addr), "netB");
  ASSERT_EQ(NetOf(first->peer_addr), "netA");

  // While the local NICs are young every usable route stays preferred.
  g_test_now_ms = CoarseNowMs() - 1000;
  EXPECT_EQ(pool().ExpireLowPriorityStreams(), 0u);
  // Settled NICs: only the first peer NIC with its first matching local NIC.
  g_test_now_ms = CoarseNowMs() + 60000;
  EXPECT_EQ(pool().ExpireLowPriorityStreams(), 1u);
  EXPECT_TRUE(static_cast<PooledSocket*>(second)->expire_force);
  EXPECT_FALSE(static_cast<PooledSocket*>(first)->expire_force);
  NodeConnPool::PreferredRoutes none;
  EXPECT_EQ(pool().ExpireLowPriorityStreams(none), 2u);
  EXPECT_EQ(pool().ExpireLowPriorityStreams(), 1u);
  // The marked one closes when it comes back.
  pool().ReleaseSocket(second);
  pool().ReleaseSocket(first);
  EXPECT_EQ(pool().num_socks(), 1u);
}

}  // namespace
