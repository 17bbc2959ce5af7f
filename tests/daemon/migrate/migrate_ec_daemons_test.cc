// Erasure-coded chunk migration through real daemons: three daemons with
// two osds each (daemon i holds osds 2i+1, 2i+2) and a fourth with osd 7;
// two 2+1 groups, 1/2/3 (master osd 1 on daemon 0) and 4/5/7 (master osd 4
// on daemon 1); one cluster start. Chunks written
// into group 1 with the EC write move to group 2 at the mgr's order; every
// osd file of group 2 must equal the test's own placement and ISA-L encode
// of the source's bytes, with the end-of-file attribute, and a stripe read
// through group 2's master must answer the bytes. Then bad migrate writes
// on one connection are refused after their data was drained, and a good
// one on the same connection lands. Last, migrations cut by kill -9 at the
// test pause points (the source between pieces, the target master after the
// Start words and after DoCommit, a target slave after Start): the source
// reads as before, the order sent again after the restart completes, and no
// prepared record is left.
#include <sys/xattr.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "ec/ec_write_chunk_msg.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "migrate/ec_migrate_write_msg.h"
#include "net/message/migrate_msgs.h"
#include "net/message/net_message_header.h"
#include "net/message/request_msgs.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"
#include "storage/kv/kv_test_util.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/ec_shadow.h"
#include "support/process/child_process.h"
#include "support/process/ec_layout.h"
#include "support/random_bytes.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kBs = 4096;

PathInfo Pi() {
  PathInfo pi;
  pi.ownerId = 0x31;
  pi.parentEntryId = "M";
  return pi;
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

// A migration cut at a pause point: the daemon that stops there for the
// chunk, and is killed. Daemon 0 holds group 1's master (the source side),
// daemon 1 group 2's master, daemon 2 one of group 2's slaves.
struct Cut {
  const char* name;
  const char* chunk;
  size_t victim;
  const char* point;
  bool slave_temp;  // the slaves keep their shares in temp files
};
const Cut kCuts[] = {
    {"source between two pieces", "k0", 0, "migrate_piece", false},
    {"target master after the slaves' Start words", "k2", 1, "master_started", true},
    {"target master after DoCommit", "k1", 1, "master_commit", false},
    {"target slave after Start", "k3", 2, "slave_commit", false},
};
constexpr const char* kPauseVar = "ZARN_TEST_EC_PAUSE=";

// The pause entries of daemon `d` for the cuts from `from` on.
void ArmCuts(DaemonOptions& o, size_t d, size_t from) {
  std::erase_if(o.env, [](const std::string& e) { return e.rfind(kPauseVar, 0) == 0; });
  std::string points;
  for (size_t i = from; i < std::size(kCuts); ++i)
    if (kCuts[i].victim == d)
      points += std::string(points.empty() ? "" : ",") + kCuts[i].point + "@" + kCuts[i].chunk;
  if (!points.empty()) o.env.push_back(kPauseVar + points);
}

class Cluster {
 public:
  Cluster() : layout(Layout()), cluster(layout.daemons) {}
  static ECLayout Layout() {
    ECLayout l = ECLayoutThreeByTwo("mig");
    // A fourth daemon with osd 7 takes the place of osd 6 in group 2, so a
    // kill of daemon 2 takes one osd of the group, which 2+1 survives.
    DaemonOptions o = l.daemons[2];
    o.node_name = "mig-d3";
    o.node_id = l.daemons[2].node_id + 1;
    o.nr_osds = 1;
    o.osd_ids = {7};
    if (!o.nic_addr.empty()) o.nic_addr = "127.0.0.14";
    l.daemons.push_back(o);
    l.groups[1].osds = {4, 5, 7};
    for (size_t d = 0; d < l.daemons.size(); ++d) ArmCuts(l.daemons[d], d, 0);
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
  // Whether `osd` keeps a temp file of a prepared share of `chunk`.
  bool HasTempFile(uint16_t osd, const std::string& chunk) {
    const std::filesystem::path dir = std::filesystem::path(FileOf(osd, chunk)).parent_path();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().filename().string().rfind("." + chunk + ".", 0) == 0) return true;
    return false;
  }
  std::string Check(uint16_t group, const std::string& chunk, const ECShadowChunk& shadow) {
    const ECLayoutGroup* g = layout.Group(group);
    std::string out;
    for (int col = 0; col < g->k + g->m; ++col) {
      const uint16_t osd = g->osds[shadow.PositionOf(col)];
      const std::string path = FileOf(osd, chunk);
      std::string diff = CompareColumnFile(ReadFileText(path, "<missing>"), shadow.ColumnFile(col));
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
  // A client's stripe read of `len` bytes at 0 through `group`'s master:
  // the final word, or -1000 when the connection broke.
  int64_t Read(uint16_t group, const std::string& chunk, uint32_t start, int64_t len, std::string* out) {
    try {
      auto s = ConnectLoopback(cluster.daemon(MasterDaemon(group)).port());
      ChunkTarget t;
      t.osd = group;
      t.session = 72;
      t.path_info = Pi();
      t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
      t.ec_block_size = static_cast<int32_t>(kBs);
      t.ec_start_index = start;
      std::string buf(static_cast<size_t>(len), '\0');
      int64_t got = 0;
      const int64_t word = ChunkClient(s.get()).Read(t, chunk, 0, len, buf.data(), &got);
      *out = buf.substr(0, static_cast<size_t>(got));
      return word;
    } catch (const SocketException&) {
      return -1000;
    }
  }
  // What a stripe read through `group`'s master misses of `data` (one more
  // byte is asked for, so a longer copy shows too); empty when it matches.
  std::string ReadCheck(uint16_t group, const std::string& chunk, uint32_t start, const std::string& data) {
    std::string got;
    const int64_t word = Read(group, chunk, start, static_cast<int64_t>(data.size()) + 1, &got);
    if (word != 0) return "read word " + std::to_string(word);
    if (got.size() != data.size()) return "read " + std::to_string(got.size()) + " bytes";
    return got == data ? "" : "read bytes differ";
  }
  // The mgr's order to the daemon of group `from`'s master, -1000 when the
  // connection broke. (An unknown source group's order goes to group 1's
  // daemon.)
  int32_t Order(uint16_t from, uint16_t to, const std::string& chunk, uint32_t start, int64_t bs = kBs) try {
    const size_t at = MasterDaemon(layout.Group(from) != nullptr ? from : 1);
    DaemonInstance& d = cluster.daemon(at);
    auto s = ConnectClient(d.port(), "127.0.0.1", layout.Addr(at));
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
  } catch (const SocketException&) {
    return -1000;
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
    std::string data = RandomBytes(r.size, static_cast<uint32_t>(r.size));
    if (data.size() > 6 * kBs) std::memset(data.data() + 2 * kBs, 0, 3 * kBs);
    ASSERT_EQ(c.Write(1, r.chunk, r.start, data), static_cast<int64_t>(data.size())) << c.cluster.Tails();
    ECShadowChunk source(2, 1, kBs, r.start);
    source.Write(0, data);
    ASSERT_EQ(c.Check(1, r.chunk, source), "");
    EXPECT_EQ(c.Order(1, 2, r.chunk, r.start), ZarnErr_OK) << c.cluster.Tails();
    ECShadowChunk target(2, 1, kBs, r.start);
    target.Write(0, data);
    EXPECT_EQ(c.Check(2, r.chunk, target), "");
    EXPECT_EQ(c.ReadCheck(2, r.chunk, r.start, data), "");
    // The source is untouched, and an order sent again gives the same copy.
    EXPECT_EQ(c.Check(1, r.chunk, source), "");
  }
  EXPECT_EQ(c.Order(1, 2, "m2", 1), ZarnErr_OK);
  {
    ECShadowChunk target(2, 1, kBs, 1);
    target.Write(0, RandomBytes(12345, 12345));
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
  auto s = ConnectClient(c.cluster.daemon(target).port(), c.layout.Addr(0), c.layout.Addr(target));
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
  const std::string good = RandomBytes(3 * kBs, 99);
  EXPECT_EQ(write(0, 0, 0, good, true), -ZarnErr_InvalidArgument);
  EXPECT_EQ(write(kBs, ECMigrateWriteMsg::kGds, 258, good, true), -ZarnErr_InvalidArgument);
  EXPECT_EQ(write(kBs, ECMigrateWriteMsg::kGds, 1, good, true), -ZarnErr_InvalidArgument);
  EXPECT_EQ(write(kBs, 0, 0, good, true), static_cast<int64_t>(good.size())) << c.cluster.Tails();
  ECShadowChunk want(2, 1, kBs, 0);
  want.Write(0, good);
  EXPECT_EQ(c.Check(2, "bad", want), "");

  // From an address of no storage server (the mgr's): refused, drained.
  if (c.layout.own_addrs) {
    auto m = ConnectClient(c.cluster.daemon(target).port(), "127.0.0.1", c.layout.Addr(target));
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

  // Cuts: the order fails, the source reads as before; after the victim's
  // restart the order sent again completes (a redo settles the cut write
  // first) and the target holds the source's bytes.
  for (size_t i = 0; i < std::size(kCuts); ++i) {
    const Cut& cut = kCuts[i];
    SCOPED_TRACE(cut.name);
    // Three pieces of 1 MiB and a tail.
    const std::string data = RandomBytes(2 * 1024 * 1024 + 3000, 77 + static_cast<uint32_t>(i));
    // After the last cut's restart the victim's osds may come back needing
    // an EC resync (a kill before their first last-ping records reads as a
    // wiped osd), and they refuse a peer's block read until the master has
    // learnt that from the mgr: a client's write answers -3 meanwhile, the
    // answer a client sends again. Only that answer is sent again.
    int64_t written = 0;
    (void)WaitFor([&] { return (written = c.Write(1, cut.chunk, 0, data)) != -ZarnErr_RpcSendFailed; }, 60s,
                  500ms);  // the last answer is checked next
    ASSERT_EQ(written, static_cast<int64_t>(data.size())) << c.cluster.Tails();
    ECShadowChunk source(2, 1, kBs, 0);
    source.Write(0, data);
    DaemonInstance& victim = c.cluster.daemon(cut.victim);
    const size_t mark = victim.LogMark();
    int32_t first = -2;
    std::thread order([&] { first = c.Order(1, 2, cut.chunk, 0); });
    const bool paused =
        victim.WaitLog(std::string("EC test pause point=") + cut.point + " eid=" + cut.chunk, 60s, mark);
    victim.Kill();
    order.join();
    ASSERT_TRUE(paused) << victim.Tail(30);
    EXPECT_NE(first, ZarnErr_OK);
    // Slaves that lose their master after Start keep their shares for the
    // redo, in temp files beside the chunk.
    const std::vector<uint16_t> slaves(c.layout.Group(2)->osds.begin() + 1, c.layout.Group(2)->osds.end());
    if (cut.slave_temp) {
      for (uint16_t osd : slaves)
        EXPECT_TRUE(WaitFor([&] { return c.HasTempFile(osd, cut.chunk); }, 10s)) << "osd " << osd;
    }
    ArmCuts(victim.mutable_options(), cut.victim, i + 1);
    // The osds come back as after an orderly stop: an osd that needs an EC
    // resync takes no writes, and the resync is not what is checked here.
    for (int n = 1; n <= victim.options().nr_osds; ++n) std::ofstream(victim.osd(n) + "/sessions");
    const size_t start = victim.LogMark();
    ASSERT_TRUE(victim.StartReady(60s)) << victim.why();
    // The others still know it; it has to learn them again (the orders
    // below are sent again until the rest has caught up).
    for (size_t d = 0; d < c.cluster.size(); ++d) {
      const DaemonOptions& o = c.cluster.daemon(d).options();
      if (d == cut.victim) continue;
      ASSERT_TRUE(victim.WaitLog("Add new node name=" + o.node_name + " id=" + std::to_string(o.node_id) + " ",
                                 30s, start))
          << victim.Tail(30);
    }
    EXPECT_EQ(c.Check(1, cut.chunk, source), "");
    int32_t again = -1;
    (void)WaitFor([&] { return (again = c.Order(1, 2, cut.chunk, 0)) == ZarnErr_OK; }, 60s,
                  500ms);  // the last answer is checked next
    EXPECT_EQ(again, ZarnErr_OK) << c.cluster.Tails();
    EXPECT_EQ(c.ReadCheck(1, cut.chunk, 0, data), "");
    EXPECT_EQ(c.Check(2, cut.chunk, source), "");
    EXPECT_EQ(c.ReadCheck(2, cut.chunk, 0, data), "");
    for (uint16_t osd : slaves) EXPECT_FALSE(c.HasTempFile(osd, cut.chunk)) << "osd " << osd;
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
