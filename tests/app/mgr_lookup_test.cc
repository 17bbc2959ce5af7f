// The master mgr lookup: the heartbeat record read from hand-written bytes,
// answers accepted only from a configured mgr address, and the master
// entered into the App's mgr store.
#include "app/mgr_lookup.h"

#include "common/bit_store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/daemon_fixture.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "support/log_capture.h"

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
std::vector<char> HeartbeatBytes(const std::string& name, uint32_t id, bool master,
                                 uint32_t type = 4) {
  std::vector<char> b;
  Put32(b, 0);        // length, patched below
  Put16(b, 0x08);     // feature flags: version information
  b.push_back(1);     // msg flags
  b.push_back(0);     // mirror flags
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
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendTo(int fd, const std::vector<char>& b, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  (void)sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

TEST(MgrLookup, ParsesTheHeartbeatFields) {
  std::vector<char> b = HeartbeatBytes("mgr-a", 3, true);
  MgrNodeInfo info;
  ASSERT_TRUE(MgrLookup::ParseHeartbeat(b.data(), b.size(), &info));
  EXPECT_EQ(info.name, "mgr-a");
  EXPECT_EQ(info.node_id, 3u);
  EXPECT_EQ(info.node_type, 4u);
  EXPECT_TRUE(info.is_master);
  EXPECT_EQ(info.udp_port, 7000);
  EXPECT_EQ(info.tcp_port, 7001);
  EXPECT_EQ(info.version, "7.3.0.1.202601010000.abc");
}

TEST(MgrLookup, RefusesMalformedDatagrams) {
  std::vector<char> good = HeartbeatBytes("mgr-a", 3, true);
  MgrNodeInfo info;
  // Shorter than its declared length, cut inside the record, other opcode.
  EXPECT_FALSE(MgrLookup::ParseHeartbeat(good.data(), good.size() - 1, &info));
  std::vector<char> cut(good.begin(), good.begin() + 70);
  uint32_t len = 70;
  memcpy(cut.data(), &len, 4);
  EXPECT_FALSE(MgrLookup::ParseHeartbeat(cut.data(), cut.size(), &info));
  std::vector<char> other = good;
  other[16] = 0x13;
  EXPECT_FALSE(MgrLookup::ParseHeartbeat(other.data(), other.size(), &info));
  EXPECT_FALSE(MgrLookup::ParseHeartbeat(good.data(), 10, &info));
}

TEST(MgrLookup, TakesTheMasterOnlyFromAConfiguredAddress) {
  LogCapture log(LogDbg);
  uint16_t local = FreePort();
  uint16_t mgr = FreePort();
  MgrLookup lookup(local);
  int mgr_fd = BoundUdp("127.0.0.1", mgr);
  int forger = BoundUdp("127.0.0.2", 0);
  ASSERT_GE(mgr_fd, 0);
  ASSERT_GE(forger, 0);
  std::vector<char> hb = HeartbeatBytes("mgr-a", 3, true);

  // The refused datagrams are queued before the wait starts: sent from a
  // thread during the wait, a late one on a loaded machine missed that wait
  // and was read by the next.
  SendTo(forger, hb, local);
  EXPECT_EQ(lookup.WaitForMaster("127.0.0.1", mgr, 600, -1), nullptr);
  EXPECT_TRUE(log.Contains("Ignored heartbeat from an address not in cluster_addr"));

  // A slave mgr and a non-mgr node are no master either.
  SendTo(mgr_fd, HeartbeatBytes("mgr-b", 4, false), local);
  SendTo(mgr_fd, HeartbeatBytes("oss-c", 5, true, 2), local);
  EXPECT_EQ(lookup.WaitForMaster("127.0.0.1", mgr, 600, -1), nullptr);

  std::thread t3([&] {
    std::this_thread::sleep_for(100ms);
    SendTo(mgr_fd, hb, local);
  });
  auto found = lookup.WaitForMaster("127.0.0.1", mgr, 3000, -1);
  t3.join();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "mgr-a");
  close(mgr_fd);
  close(forger);
}

TEST(MgrLookup, WakeDescriptorEndsTheWait) {
  MgrLookup lookup(FreePort());
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  // A wait that ignored the descriptor would last the whole minute; half of
  // it is a bound no loaded machine comes near when the wake works.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup.WaitForMaster("127.0.0.1", FreePort(), 60000, p[0]), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  close(p[0]);
  close(p[1]);
}

TEST(MgrLookup, AppEntersTheMasterIntoItsMgrStore) {
  LogCapture log(LogInfo);
  DaemonEnv env;
  std::vector<std::string> args{"zarn-oss"};
  for (auto& a : env.Args()) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  App app(static_cast<int>(argv.size()), argv.data(), AppHost{env.host_root()});
  app.initConfig();
  app.initDataObjects();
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

TEST(AppFeatures, FeatureListBecomesABitStore) {
  BitStore s;
  uint32_t two[] = {3, 0};
  AbstractApp::ConvertFeaturesToBitStore(two, 2, &s);
  // The set rounds its size up to whole words; the bits are what count.
  EXPECT_GE(s.num_bits(), 4u);
  EXPECT_TRUE(s.GetBit(0));
  EXPECT_TRUE(s.GetBit(3));
  EXPECT_FALSE(s.GetBit(1));
  AbstractApp::ConvertFeaturesToBitStore(nullptr, 0, &s);
  EXPECT_GE(s.num_bits(), 1u);
  EXPECT_FALSE(s.GetBit(0));
  EXPECT_FALSE(s.GetBit(3));
  const auto& f = App::LocalFeatures();
  EXPECT_EQ(AbstractApp::GetHighestBitInFeatures(f.data(), f.size()), 12u);
  EXPECT_EQ(AbstractApp::GetHighestBitInFeatures(nullptr, 0), 0u);
}

}  // namespace
