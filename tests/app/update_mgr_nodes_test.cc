// The master mgr lookup of the start-up: heartbeats taken in by a temporary
// registration server, the master mark accepted only from a mgr address and
// only for a mgr, and a stop request ending the wait.
#include "common/bit_store.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "cluster/maps/ec_group.h"
#include "cluster/sync/cluster_view.h"
#include "cluster/sync/core_sync.h"
#include "common/feature_bits.h"
#include "common/socket_tk.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "support/daemon/daemon_fixture.h"
#include "support/inet_addr.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"

using namespace std::chrono_literals;

namespace {

void Put32(std::vector<char>& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put16(std::vector<char>& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void PutStr(std::vector<char>& b, const std::string& s, size_t align) {
  size_t start = b.size();
  Put32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  b.push_back('\0');
  while ((b.size() - start) % align != 0) b.push_back('\0');
}

// A heartbeat datagram laid out byte by byte: header (40), feature bit set
// (16), two u64, node type, version code, version text (header bit 0x08),
// name, ack id (aligned to 4), node id, u32, bool, is_master, ports, NICs.
std::vector<char> HeartbeatBytes(const std::string& name, uint32_t id, bool master, uint32_t type = 4) {
  std::vector<char> b;
  Put32(b, 0);  // length, patched below
  Put16(b, 0x08);  // feature flags: version information
  b.push_back(1);  // msg flags
  b.push_back(0);  // mirror flags
  const char tag[8] = {'z', 'a', 'r', 'n', '4', '0', '4', '\0'};
  b.insert(b.end(), tag, tag + 8);
  Put16(b, 1020);
  Put16(b, 0);
  Put32(b, 0xffffffff);
  for (int i = 0; i < 16; i++) b.push_back(0);  // aux64a, aux64b
  Put32(b, 32);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 0);
  for (int i = 0; i < 16; i++) b.push_back(0);  // two u64
  Put32(b, type);
  Put32(b, 0x04070300);
  PutStr(b, "7.3.0.1.202601010000.abc", 1);
  PutStr(b, name, 1);
  PutStr(b, "", 4);
  Put32(b, id);
  Put32(b, 0);
  b.push_back(0);
  b.push_back(master ? 1 : 0);
  Put16(b, 7000);
  Put16(b, 7001);
  Put32(b, 0);  // no NICs
  uint32_t len = static_cast<uint32_t>(b.size());
  memcpy(b.data(), &len, 4);
  return b;
}

int BoundUdp(const char* addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = InetAddr(addr, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An App as far as the lookup needs it: configuration, data objects and
// the basic network on loopback.
struct LookupApp {
  explicit LookupApp(DaemonEnv& env) {
    args.push_back("zarn-oss");
    for (auto& a : env.Args()) args.push_back(a);
    for (auto& a : args) argv.push_back(a.data());
    auto loopback = [](std::list<NicAddress>& nics) {
      NicAddress lo;
      lo.name = "lo";
      SocketTk::IpstrToAddr("127.0.0.1", &lo.ip);
      nics.push_back(lo);
      return true;
    };
    app = std::make_unique<App>(static_cast<int>(argv.size()), argv.data(), AppHost{env.host_root(), loopback});
    app->initConfig();
    app->initDataObjects();
    app->initBasicNetwork();
  }
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::unique_ptr<App> app;
};

// Waits for one datagram on `fd` (up to `ms`); the sender's address.
bool RecvRequest(int fd, sockaddr_in* from, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char buf[512];
  socklen_t len = sizeof(*from);
  return recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(from), &len) > 0;
}

void SendBack(int fd, const std::vector<char>& b, const sockaddr_in& to) {
  (void)sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

TEST(UpdateMgrNodes, TakesTheMasterOnlyFromAMgrAddressAndOnlyForAMgr) {
  LogCapture log(LogDbg);
  DaemonEnv env;
  LookupApp a(env);
  int mgr_fd = BoundUdp("127.0.0.1", env.mgr_port());
  int forger = BoundUdp("127.0.0.2", 0);
  ASSERT_GE(mgr_fd, 0);
  ASSERT_GE(forger, 0);
  NodeStoreServers* mgrs = a.app->mgr_nodes();
  std::atomic<bool> no_master_before{false};
  std::atomic<bool> bad_ones_seen{false};
  // Plays the mgr: the first request gets the answers that must not make a
  // master, the master comes only once they have all been handled.
  std::thread mgr([&] {
    sockaddr_in from{};
    if (!RecvRequest(mgr_fd, &from, 10000)) return;
    std::vector<char> cut = HeartbeatBytes("mgr-x", 9, true);
    cut.erase(cut.end() - 6, cut.end());  // shorter than its declared length
    SendBack(mgr_fd, cut, from);
    SendBack(forger, HeartbeatBytes("mgr-f", 3, true), from);
    SendBack(mgr_fd, HeartbeatBytes("mgr-b", 4, false), from);
    SendBack(mgr_fd, HeartbeatBytes("oss-c", 5, true, 2), from);
    bad_ones_seen = WaitFor(
        [&] {
          return log.Contains("Refused heartbeat from a non-mgr address") && log.Contains("node=mgr.mgr-f.3") &&
                 log.Contains("node=mgr.mgr-b.4") && log.Contains("node=oss.oss-c.5");
        },
        10s);
    no_master_before = mgrs->RefFirstNode() == nullptr;
    SendBack(mgr_fd, HeartbeatBytes("mgr-a", 3, true), from);
  });
  bool found = a.app->UpdateMgrNodes(env.oss_port());
  mgr.join();
  ASSERT_TRUE(found);
  EXPECT_TRUE(bad_ones_seen) << log.Text();
  EXPECT_TRUE(no_master_before);
  EXPECT_EQ(mgrs->RefNode(9), nullptr);
  std::shared_ptr<Node> m = a.app->RefMasterMgr(0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name, "mgr-a");
  EXPECT_EQ(m->num_id, 3u);
  EXPECT_TRUE(log.Contains("Found master mgr=mgr-a"));
  // The slave stays in the store beside the master, and is no master.
  std::shared_ptr<Node> slave = mgrs->RefNode(4);
  ASSERT_NE(slave, nullptr);
  EXPECT_FALSE(slave->is_master.load());
  close(mgr_fd);
  close(forger);
}

TEST(UpdateMgrNodes, StopRequestEndsTheWaitAndFreesThePort) {
  LogCapture log(LogDbg);
  DaemonEnv env;
  LookupApp a(env);
  // No mgr answers: round 0 warns, then the stop request ends the lookup.
  std::thread stopper([&] {
    (void)WaitFor([&] { return log.Contains("Cant find master mgr"); }, 20s);
    a.app->StopModules();
  });
  EXPECT_FALSE(a.app->UpdateMgrNodes(env.oss_port()));
  stopper.join();
  EXPECT_TRUE(log.Contains("Cant find master mgr from=127.0.0.1 nr=0")) << log.Text();
  EXPECT_FALSE(log.Contains("Found master mgr"));
  // The temporary server is gone with the call: the registration server of
  // the next step binds the same port.
  int fd = BoundUdp("0.0.0.0", env.oss_port());
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST(UpdateMgrNodes, AppEntersTheMasterIntoItsMgrStore) {
  LogCapture log(LogInfo);
  DaemonEnv env;
  LookupApp a(env);
  App& app = *a.app;
  int mgr_fd = BoundUdp("127.0.0.1", env.mgr_port());
  ASSERT_GE(mgr_fd, 0);
  // Plays the mgr: answers the first heartbeat request.
  std::thread mgr([&] {
    char buf[256];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    if (recvfrom(mgr_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len) > 0) {
      std::vector<char> hb = HeartbeatBytes("mgr-a", 3, true);
      (void)sendto(mgr_fd, hb.data(), hb.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  ASSERT_TRUE(app.UpdateMgrNodes(env.oss_port()));
  mgr.join();
  std::shared_ptr<Node> m = app.RefMasterMgr(0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name, "mgr-a");
  EXPECT_EQ(m->num_id, 3u);
  EXPECT_EQ(m->type, NODETYPE_Mgr);
  EXPECT_TRUE(m->is_master.load());
  EXPECT_FALSE(log.Contains("Failed to ref master mgr"));
  close(mgr_fd);
}

// An App with its data objects but no osd store: the map downloads and the
// peer state jobs call the view's store hooks all the same, and must find
// no local osd and change nothing rather than reach for the missing store.
TEST(AppWithoutStorage, ViewHooksFindNoOsdsAndDoNothing) {
  DaemonEnv env;
  LookupApp a(env);
  a.app->initMgrLink();
  SyncContext* sync = CoreSync::Context();
  ASSERT_NE(sync, nullptr);
  const ClusterView& view = sync->view;
  EXPECT_TRUE(view.LocalOsdIds().empty());
  const std::list<uint16_t> ids{1}, masters{1}, slaves{2};
  if (view.sync_osd_store_mirror_groups) view.sync_osd_store_mirror_groups(ids, masters, slaves);
  if (view.sync_osd_store_standby_groups) view.sync_osd_store_standby_groups(ids, masters, slaves);
  ECGroup g;
  g.master = 1;
  g.k = 1;
  g.m = 1;
  g.osds = {1, 2};
  if (view.sync_osd_store_ec_groups) view.sync_osd_store_ec_groups(ids, {g});
  if (view.check_local_osd_nonblock_for_ec) view.check_local_osd_nonblock_for_ec();
  if (view.reset_master_osd_rpc_err) view.reset_master_osd_rpc_err(ids);
  if (view.reset_ec_master_osd_rpc_err) view.reset_ec_master_osd_rpc_err(ids);
}

TEST(AppFeatures, FeatureListBecomesABitStore) {
  BitStore s;
  uint32_t two[] = {3, 0};
  ConvertFeaturesToBitStore(two, 2, &s);
  // The set rounds its size up to whole words; the bits are what count.
  EXPECT_GE(s.num_bits(), 4u);
  EXPECT_TRUE(s.GetBit(0));
  EXPECT_TRUE(s.GetBit(3));
  EXPECT_FALSE(s.GetBit(1));
  ConvertFeaturesToBitStore(nullptr, 0, &s);
  EXPECT_GE(s.num_bits(), 1u);
  EXPECT_FALSE(s.GetBit(0));
  EXPECT_FALSE(s.GetBit(3));
  const auto& f = App::LocalFeatures();
  EXPECT_EQ(GetHighestBitInFeatures(f.data(), f.size()), 12u);
  EXPECT_EQ(GetHighestBitInFeatures(nullptr, 0), 0u);
}

}  // namespace
