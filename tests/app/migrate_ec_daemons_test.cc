// Erasure-coded chunk migration through real daemons: three daemons with
// two osds each and two 2+1 groups (group 1's master osd 1 on daemon 0,
// group 2's master osd 4 on daemon 1), one cluster start. Chunks written
// into group 1 with the EC write move to group 2 at the mgr's order; every
// osd file of group 2 must equal the test's own placement and ISA-L encode
// of the source's bytes, with the end-of-file attribute. Then bad migrate
// writes on one connection are refused after their data was drained, and a
// good one on the same connection lands.
#include <sys/xattr.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/daemon_fixture.h"
#include "app/daemon_wire.h"
#include "app/ec_shadow.h"
#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "ec/ec_write_chunk_msg.h"
#include "migrate/ec_migrate_write_msg.h"
#include "net/message/migrate_msgs.h"
#include "net/message/net_message_header.h"
#include "net/message/request_msgs.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"
#include "storage/kv/kv_test_util.h"
#include "support/process/ec_layout.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kBs = 4096;

std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

std::string FileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<missing>";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

PathInfo Pi() {
  PathInfo pi;
  pi.ownerId = 0x31;
  pi.parentEntryId = "M";
  return pi;
}

std::unique_ptr<StandardSocket> Connect(uint16_t port, const std::string& from, const std::string& to) {
  auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  IpAddr src, dst;
  SocketTk::IpstrToAddr(from.c_str(), &src);
  s->Bind(src, 0);
  SocketTk::IpstrToAddr(to.c_str(), &dst);
  s->Connect(dst, port);
  return s;
}

// The i64 of a 48-byte answer with opcode `op`; INT64_MIN otherwise.
int64_t Int64Answer(Socket& s, uint16_t op) {
  std::string wire;
  try {
    wire = RecvMessage(s);
  } catch (const SocketException&) {
    return INT64_MIN;
  }
  NetMessageHeader h;
  if (wire.size() != 48 || !NetMessageHeader::Parse(wire.data(), wire.size(), &h) || h.opcode != op)
    return INT64_MIN;
  int64_t v = 0;
  std::memcpy(&v, wire.data() + 40, 8);
  return v;
}

class Cluster {
 public:
  // Group 2's master stops a migrate write of chunk "k1" after sending
  // DoCommit, so that the test can kill it there.
  Cluster() : layout(Layout()), cluster(layout.daemons) {}
  static ECLayout Layout() {
    ECLayout l = ECLayoutThreeByTwo("mig");
    l.daemons[1].env.push_back("ZARN_TEST_EC_PAUSE=master_commit@k1");
    return l;
  }
  bool Start() {
    if (!layout.own_addrs) std::cout << "[ INFO ] " << layout.why_shared << "\n";
    for (size_t i = 0; i < layout.daemons.size(); ++i)
      for (int n = 1; n <= layout.daemons[i].nr_osds; ++n) {
        std::filesystem::create_directories(cluster.daemon(i).osd(n));
        std::ofstream(cluster.daemon(i).osd(n) + "/sessions");
      }
    return cluster.StartStandIn(layout.Scenario()) && cluster.StartAll(60s) && cluster.WaitMeshed(30s);
  }
  size_t MasterDaemon(uint16_t group) {
    return static_cast<size_t>(layout.Where(layout.Group(group)->master()).first);
  }
  std::string FileOf(uint16_t osd, const std::string& chunk) {
    auto [d, n] = layout.Where(osd);
    PathInfo pi = Pi();
    return cluster.daemon(d).osd(n) + "/ec/" + StorageTk::GetFileChunkPath(&pi, chunk);
  }
  std::string Check(uint16_t group, const std::string& chunk, const ECShadowChunk& shadow) {
    const ECLayoutGroup* g = layout.Group(group);
    std::string out;
    for (int col = 0; col < g->k + g->m; ++col) {
      const uint16_t osd = g->osds[shadow.PositionOf(col)];
      const std::string path = FileOf(osd, chunk);
      std::string diff = CompareColumnFile(FileText(path), shadow.ColumnFile(col));
      int64_t eof = -1;
      getxattr(path.c_str(), "user.zarn.eof", &eof, sizeof(eof));
      if (eof != shadow.eof()) diff += " eof=" + std::to_string(eof) + " want " + std::to_string(shadow.eof());
      if (!diff.empty())
        out += "osd " + std::to_string(osd) + " column " + std::to_string(col) + ": " + diff + "\n";
    }
    return out;
  }
  // The client's EC write of `data` at 0 into `group`; its answer.
  int64_t Write(uint16_t group, const std::string& chunk, uint32_t start, const std::string& data) {
    const size_t d = MasterDaemon(group);
    auto s = ConnectLoopback(cluster.daemon(d).port());
    ECWriteChunkMsg m;
    m.session_id = 71;
    m.fh = "0#" + chunk;
    m.osd = group;
    m.start_index = start;
    m.path_info = Pi();
    m.access_flags = ECWriteChunkMsg::kReadWriteIntent;
    m.block_size = kBs;
    m.off = 0;
    m.cnt = static_cast<int64_t>(data.size());
    SendMessage(*s, m);
    s->Send(data.data(), data.size(), 0);
    return Int64Answer(*s, ECWriteChunkRespMsg::kOpcode);
  }
  // The mgr's order to the daemon of group `from`'s master.
  // (An unknown source group's order goes to group 1's daemon.)
  int32_t Order(uint16_t from, uint16_t to, const std::string& chunk, uint32_t start, int64_t bs = kBs) {
    const size_t at = MasterDaemon(layout.Group(from) != nullptr ? from : 1);
    DaemonInstance& d = cluster.daemon(at);
    auto s = Connect(d.port(), "127.0.0.1", layout.Addr(at));
    MigrateChunkFileMsg m;
    m.header.featureFlags = MigrateChunkFileMsg::kEC;
    m.eid = chunk;
    m.from_id = from;
    m.to_id = to;
    m.path_info = Pi();
    m.ec_block_size = bs;
    m.ec_start_index = static_cast<int32_t>(start);
    SendMessage(*s, m);
    const std::string wire = RecvMessage(*s);
    int32_t v = -1;
    if (wire.size() == 44) std::memcpy(&v, wire.data() + 40, 4);
    return v;
  }

  ECLayout layout;
  DaemonCluster cluster;
};

TEST(MigrateECDaemons, ChunksMoveBetweenGroupsAndBadWritesAreDrained) {
  Cluster c;
  ASSERT_TRUE(c.Start()) << c.cluster.why() << c.cluster.Tails();

  // Unaligned sizes, an all-zero stretch of whole blocks, and start indexes
  // that rotate both stripes.
  const struct {
    const char* chunk;
    size_t size;
    uint32_t start;
  } rows[] = {{"m1", 100000, 0}, {"m2", 12345, 1}, {"m3", 3 * 2 * kBs + 5, 2}, {"m4", 2 * kBs, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.chunk);
    std::string data = Bytes(r.size, static_cast<uint32_t>(r.size));
    if (data.size() > 6 * kBs) std::memset(data.data() + 2 * kBs, 0, 3 * kBs);
    ASSERT_EQ(c.Write(1, r.chunk, r.start, data), static_cast<int64_t>(data.size())) << c.cluster.Tails();
    ECShadowChunk source(2, 1, kBs, r.start);
    source.Write(0, data);
    ASSERT_EQ(c.Check(1, r.chunk, source), "");
    EXPECT_EQ(c.Order(1, 2, r.chunk, r.start), ZarnErr_OK) << c.cluster.Tails();
    ECShadowChunk target(2, 1, kBs, r.start);
    target.Write(0, data);
    EXPECT_EQ(c.Check(2, r.chunk, target), "");
    // The source is untouched, and an order sent again gives the same copy.
    EXPECT_EQ(c.Check(1, r.chunk, source), "");
  }
  EXPECT_EQ(c.Order(1, 2, "m2", 1), ZarnErr_OK);
  {
    ECShadowChunk target(2, 1, kBs, 1);
    target.Write(0, Bytes(12345, 12345));
    EXPECT_EQ(c.Check(2, "m2", target), "");
  }
  // Orders the push refuses before reading: block sizes out of range, an
  // unknown source group.
  EXPECT_EQ(c.Order(1, 2, "m1", 0, 0), ZarnErr_InvalidArgument);
  EXPECT_EQ(c.Order(1, 2, "m1", 0, int64_t{1} << 40), ZarnErr_InvalidArgument);
  EXPECT_EQ(c.Order(9, 2, "m1", 0), ZarnErr_UknownNode);

  // Bad migrate writes to group 2's master from a storage server's address,
  // pipelined on one connection; each drains what follows it.
  const size_t target = c.MasterDaemon(2);
  auto s = Connect(c.cluster.daemon(target).port(), c.layout.Addr(0), c.layout.Addr(target));
  auto write = [&](uint32_t bs, uint16_t flags, uint64_t gds_count, const std::string& data, bool truncate) {
    ECMigrateWriteMsg m;
    m.header.featureFlags = ECMigrateWriteMsg::kInternal | flags;
    m.fh = "ecfakefh#bad";
    m.osd = 2;
    m.path_info = Pi();
    m.access_flags = ECMigrateWriteMsg::kReadWriteIntent;
    m.block_size = bs;
    m.cnt = static_cast<int64_t>(data.size());
    m.gds.dma_count = gds_count;
    m.truncate = truncate;
    SendMessage(*s, m);
    if ((flags & ECMigrateWriteMsg::kGds) == 0) s->Send(data.data(), data.size(), 0);
    return Int64Answer(*s, ECMigrateWriteRespMsg::kOpcode);
  };
  const std::string good = Bytes(3 * kBs, 99);
  EXPECT_EQ(write(0, 0, 0, good, true), -ZarnErr_InvalidArgument);
  EXPECT_EQ(write(kBs, ECMigrateWriteMsg::kGds, 258, good, true), -ZarnErr_InvalidArgument);
  EXPECT_EQ(write(kBs, ECMigrateWriteMsg::kGds, 1, good, true), -ZarnErr_InvalidArgument);
  EXPECT_EQ(write(kBs, 0, 0, good, true), static_cast<int64_t>(good.size())) << c.cluster.Tails();
  ECShadowChunk want(2, 1, kBs, 0);
  want.Write(0, good);
  EXPECT_EQ(c.Check(2, "bad", want), "");

  // From an address of no storage server (the mgr's): refused, drained.
  if (c.layout.own_addrs) {
    auto m = Connect(c.cluster.daemon(target).port(), "127.0.0.1", c.layout.Addr(target));
    ECMigrateWriteMsg w;
    w.header.featureFlags = ECMigrateWriteMsg::kInternal;
    w.fh = "ecfakefh#stranger";
    w.osd = 2;
    w.path_info = Pi();
    w.block_size = kBs;
    w.cnt = 100;
    SendMessage(*m, w);
    m->Send(good.data(), 100, 0);
    EXPECT_EQ(Int64Answer(*m, ECMigrateWriteRespMsg::kOpcode), -ZarnErr_PermissionDenied);
    EXPECT_FALSE(std::filesystem::exists(c.FileOf(4, "stranger")));
  }

  // The target master killed after DoCommit, mid-push: the order fails,
  // the source reads as before; after its restart the order sent again
  // completes (the redo settles the cut write first) and the target holds
  // the source's bytes.
  {
    const std::string data = Bytes(2 * 1024 * 1024 + 3000, 77);
    ASSERT_EQ(c.Write(1, "k1", 0, data), static_cast<int64_t>(data.size()));
    ECShadowChunk source(2, 1, kBs, 0);
    source.Write(0, data);
    DaemonInstance& tm = c.cluster.daemon(target);
    const size_t mark = tm.LogMark();
    int32_t first = -2;
    std::thread order([&] { first = c.Order(1, 2, "k1", 0); });
    const bool paused = tm.WaitLog("EC test pause point=master_commit eid=k1", 60s, mark);
    tm.Kill();
    order.join();
    ASSERT_TRUE(paused) << tm.Tail(30);
    EXPECT_NE(first, ZarnErr_OK);
    EXPECT_EQ(c.Check(1, "k1", source), "");
    tm.mutable_options().env.clear();
    // The osds come back as after an orderly stop: an osd that needs an EC
    // resync takes no writes, and the resync is not what is checked here.
    for (int n = 1; n <= tm.options().nr_osds; ++n) std::ofstream(tm.osd(n) + "/sessions");
    ASSERT_TRUE(tm.StartReady(60s)) << tm.why();
    ASSERT_TRUE(c.cluster.WaitMeshed(30s)) << c.cluster.why();
    int32_t again = -1;
    for (int i = 0; i < 60 && again != ZarnErr_OK; ++i) {
      again = c.Order(1, 2, "k1", 0);
      if (again != ZarnErr_OK) std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(again, ZarnErr_OK) << c.cluster.Tails();
    ECShadowChunk want_k1(2, 1, kBs, 0);
    want_k1.Write(0, data);
    EXPECT_EQ(c.Check(2, "k1", want_k1), "");
  }

  // Every write settled: no prepared record is left on any osd of the
  // target group once its daemons have stopped.
  for (size_t d = 1; d < c.cluster.size(); ++d) ASSERT_EQ(c.cluster.daemon(d).Stop(30s), 0);
  for (uint16_t osd : c.layout.Group(2)->osds) {
    auto [d, n] = c.layout.Where(osd);
    LocalKV kv;
    ConfigureTestKV(kv, c.cluster.daemon(d).osd(n) + "/kv");
    ASSERT_EQ(kv.OpenDB(), ZarnErr_OK) << osd;
    std::vector<LocalKV::KVPair> left;
    std::string from;
    bool more = false;
    EXPECT_EQ(kv.GetBatch(kv::kEcPrepareData, 100, from, more, left, ""), ZarnErr_OK);
    EXPECT_TRUE(left.empty()) << "osd " << osd << " keeps " << left.size() << " records";
  }
}

}  // namespace
