// The NIC detector: the local checks (bind test, link seam, link-local
// records in a private network namespace), the probe passes over a pool's
// marked pairs, the synchronous probe, the keeping of removed nodes, the
// status records and the stop of the workers.
#include "nic/nic_detector_v2.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "common/time.h"
#include "fake_peer/fake_peer.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/peer_nic_list.h"
#include "nic/msg_tk.h"
#include "nic/network_card.h"
#include "nic/nic_msgs.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "nodes/store_attachments.h"
#include "nodes/test_nics.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"
#include "support/real_parts.h"

namespace {

TEST(NicDetector, LocalChecks) {
  LogCapture log;
  std::list<NicAddress> none;
  struct Case {
    NicAddress nic;
    bool link;
    int want;
  } cases[] = {
      {TestNic("127.0.0.1"), true, 0},
      {TestNic("::1"), true, 0},
      {TestNic("192.0.2.77"), true, 1},  // not on this host: the bind fails
      {TestNic("127.0.0.1"), false, 1},  // link down
      {TestNic("192.0.2.77", NICADDRTYPE_NAMED), true, 0},  // a named record: the link alone
      {TestNic("127.0.0.1", NICADDRTYPE_RDMA), true, 1},  // no RDMA device
  };
  for (auto& c : cases) {
    const bool link = c.link;
    EXPECT_EQ(NicDetectorV2::CheckLocalNic(none, c.nic, [link](const std::string&) { return link; }), c.want)
        << NetworkCard::NicAddrToStrSimple(c.nic, true, false);
    EXPECT_EQ(NicStateOf(c.nic), 0u);  // the check leaves the record alone
  }
  EXPECT_TRUE(log.Contains("Local address is invalidate addr=(ip=192.0.2.77"));
  // The error text is the RDMA socket layer's (no device on this host).
  EXPECT_TRUE(log.Contains("Failed to check local rdma ip=127.0.0.1 err=")) << log.Text();
  EXPECT_TRUE(log.Contains("Local nic(name=eth0 ip=192.0.2.77 type=0) is invalid"));
}

TEST(NicDetector, DetectLocalNicsSetsStateAndTime) {
  NicDetectorV2 det(1);
  bool link = true;
  det.set_link_check([&](const std::string&) { return link; });
  auto list = std::make_shared<std::list<NicAddress>>(std::list<NicAddress>{TestNic("127.0.0.1")});
  int64_t t0 = 0;
  (void)NicStateAndTime(list->front(), &t0);
  det.DetectLocalNics(list);
  int64_t t1 = 0;
  EXPECT_EQ(NicStateAndTime(list->front(), &t1), 0u);
  EXPECT_EQ(t1, t0);  // unchanged state keeps its time
  link = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  det.DetectLocalNics(list);
  EXPECT_EQ(NicStateAndTime(list->front(), &t1), 1u);
  EXPECT_GT(t1, t0);
}

// A link-local record binds only with its interface index as the scope:
// checked in a private network namespace with a veth pair, in a child.
TEST(NicDetector, LinkLocalRecordStaysUp) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    std::ofstream("/proc/sys/net/ipv6/conf/default/accept_dad") << "0";
    if (std::system("ip link add zt0 type veth peer name zt1 >/dev/null 2>&1") != 0) _exit(77);
    if (std::system("ip link set zt0 up && ip link set zt1 up") != 0) _exit(78);
    std::list<NicAddress> nics;
    for (int i = 0; i < 200; i++) {
      nics.clear();
      NetworkCard::FindAllStandardNics(nics, false);
      bool ll = false;
      for (auto& n : nics) ll = ll || (n.name == "zt0" && n.ip.type == IpAddrType_V6 && n.ip.addr[0] == 0xfe);
      if (ll) break;
      usleep(20000);
    }
    for (auto& n : nics) {
      if (n.name != "zt0" || n.ip.type != IpAddrType_V6) continue;
      if (n.scope != if_nametoindex("zt0")) _exit(79);
      _exit(NicDetectorV2::CheckLocalTcp(nics, n) ? 0 : 80);
    }
    _exit(81);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77)
    ZARN_SKIP_WITHOUT(RealPart::kNetNamespaces, "no private network namespace or veth here");
  EXPECT_EQ(WEXITSTATUS(st), 0) << "79 scope, 80 bind, 81 no link-local record";
}

class PoolPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    env.local_nics = std::make_shared<std::list<NicAddress>>(
        std::list<NicAddress>{TestNic("127.0.0.1", NICADDRTYPE_STANDARD, 0, "lo")});
    env.sync_nics.reset();
    peer_ = std::make_unique<fakepeer::FakePeer>();
    peer_->SetDefault(OpCodes::kMirrorPing,
                      fakepeer::Action::Reply(fakepeer::FakePeer::Encode(MirrorPongMsg(0))));
  }
  void TearDown() override {
    NodeConnPoolEnv::Get().nic_detector = nullptr;
    NodeStoreHooks::Get().backup_del_node = nullptr;
    peer_.reset();
  }
  std::shared_ptr<Node> MakeNode(uint32_t id) {
    auto n = std::make_shared<Node>(
        "peer", id, 0, peer_->port(),
        std::list<NicAddress>{TestNic("127.0.0.1"), TestNic("127.0.0.9", NICADDRTYPE_RDMA)}, nullptr);
    n->type = NODETYPE_Oss;
    std::lock_guard<std::mutex> lk(n->mutex);
    n->version_text = "7.3.0.1";
    return n;
  }
  std::unique_ptr<fakepeer::FakePeer> peer_;
};

TEST_F(PoolPassTest, MarkedPairsAreProbedAndCleared) {
  LogCapture log;
  NicDetectorV2 det(2, NicDetectorV2::Periods{60000, 50, 10});
  NodeConnPoolEnv::Get().nic_detector = &det;
  auto node = MakeNode(70000);
  NodeConnPool* pool = node->conn_pool.get();
  auto peers = pool->nic_list_ptr();
  NicAddress* local = &NodeConnPoolEnv::Get().local_nics->front();
  const NicAddress& tcp = peers->front();
  const NicAddress& rdma = peers->back();
  peers->AddUnreachable(&tcp, local);
  peers->AddUnreachable(&tcp, nullptr);
  peers->AddUnreachable(&rdma, local);

  // The status records before the probes: one per marked address, node id
  // cut to 16 bits, a null mark as 0.0.0.0.
  std::vector<DumpNicStatusData> st;
  mc::MsgTk::PushNicStatus(node, st);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].node_id, 4464);
  EXPECT_EQ(st[0].ip, "127.0.0.1");
  EXPECT_FALSE(st[0].is_sync);
  ASSERT_EQ(st[0].unreachable_peers.size(), 2u);
  std::set<std::string> locals;
  for (auto& p : st[0].unreachable_peers) locals.insert(p.local);
  EXPECT_EQ(locals, (std::set<std::string>{"0.0.0.0", "127.0.0.1"}));
  EXPECT_EQ(st[1].nic_type, NICADDRTYPE_RDMA);

  det.AddPoolToDetect(pool);
  det.Start();
  // Two TCP works (both marks) recover; the RDMA record has no transport
  // here, so its work fails and the pool is put back.
  EXPECT_TRUE(WaitFor([&] { return peers->GetMarks(&tcp).empty(); }, std::chrono::milliseconds(5000)))
      << log.Text();
  EXPECT_TRUE(WaitFor([&] { return det.num_pending_works() == 0 && det.HasDetectPool(pool); },
                      std::chrono::milliseconds(5000)));
  EXPECT_FALSE(peers->GetMarks(&rdma).empty());
  EXPECT_TRUE(log.Contains("is recovered"));
  det.TerminateSelf();
  det.Join();
  det.StopWorkers();
}

TEST_F(PoolPassTest, SyncProbeAndRemovedNodes) {
  NicDetectorV2 det(1, NicDetectorV2::Periods{60000, 60000, 1000});
  auto node = MakeNode(3);
  NodeConnPool* pool = node->conn_pool.get();
  auto peers = pool->nic_list_ptr();
  const NicAddress& tcp = peers->front();
  peers->AddUnreachable(&tcp, nullptr);
  det.SyncDetectPool(pool);
  EXPECT_TRUE(peers->GetMarks(&tcp).empty());
  EXPECT_FALSE(det.HasDetectPool(pool));
  // A peer record that is down is skipped and keeps its mark.
  SetNicState(const_cast<NicAddress&>(tcp), 1);
  peers->AddUnreachable(&tcp, nullptr);
  det.SyncDetectPool(pool);
  EXPECT_FALSE(peers->GetMarks(&tcp).empty());

  // A removed node stays while someone else holds it; its pool leaves the
  // probe set at the first clear.
  det.AddPoolToDetect(pool);
  det.BackupDelNode(node);
  det.ClearDelNodePools();
  EXPECT_EQ(det.num_del_nodes(), 1u);
  EXPECT_FALSE(det.HasDetectPool(pool));
  std::weak_ptr<Node> weak = node;
  node.reset();
  peers.reset();
  det.ClearDelNodePools();
  EXPECT_EQ(det.num_del_nodes(), 0u);
  EXPECT_TRUE(weak.expired());
}

// The store drops a node while a probe of its pool runs on the only worker
// and a second probe of it waits in the queue: the node, and with it the
// pool the works use, is released only once both have ended. An early
// release is a use-after-free in the works under AddressSanitizer, and shows
// without it as a node gone while its probes are pending.
TEST_F(PoolPassTest, NodeDroppedDuringAProbeOutlivesIt) {
  LogCapture log;
  peer_->SetDefault(OpCodes::kMirrorPing,
                    fakepeer::Action::Reply(fakepeer::FakePeer::Encode(MirrorPongMsg(0)), 600));
  NicDetectorV2 det(1, NicDetectorV2::Periods{60000, 50, 10});
  NodeConnPoolEnv::Get().nic_detector = &det;
  NodeStoreHooks::Get().backup_del_node = [&det](std::shared_ptr<Node> n) { det.BackupDelNode(std::move(n)); };
  NodeStoreServers store(NODETYPE_Oss, true);
  auto node = MakeNode(5);
  ASSERT_TRUE(store.AddNode(node));
  NodeConnPool* pool = node->conn_pool.get();
  {
    auto peers = pool->nic_list_ptr();
    peers->AddUnreachable(&peers->front(), &NodeConnPoolEnv::Get().local_nics->front());
    peers->AddUnreachable(&peers->front(), nullptr);
  }
  det.AddPoolToDetect(pool);
  det.Start();
  ASSERT_TRUE(peer_->WaitForRequests(OpCodes::kMirrorPing, 1, 5000));
  std::weak_ptr<Node> weak = node;
  node.reset();
  ASSERT_TRUE(store.DelNode(5));
  ASSERT_EQ(det.num_pending_works(), 2u);
  det.ClearDelNodePools();
  EXPECT_EQ(det.num_del_nodes(), 1u);
  EXPECT_FALSE(weak.expired());
  // The detector's own passes release it once the works are done.
  EXPECT_TRUE(WaitFor([&] { return weak.expired(); }, std::chrono::milliseconds(10000))) << log.Text();
  EXPECT_EQ(det.num_pending_works(), 0u);
  EXPECT_EQ(det.num_del_nodes(), 0u);
  EXPECT_GE(peer_->Requests(OpCodes::kMirrorPing), 2u);
  det.TerminateSelf();
  det.Join();
  det.StopWorkers();
}

TEST(NicDetector, StopWakesIdleWorkers) {
  auto det = std::make_unique<NicDetectorV2>(8, NicDetectorV2::Periods{60000, 60000, 1000});
  det->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  det->TerminateSelf();
  det->Join();
  det.reset();  // stops and joins the eight idle workers
  // Half of the 60 s periods the idle workers would otherwise sleep out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

}  // namespace
