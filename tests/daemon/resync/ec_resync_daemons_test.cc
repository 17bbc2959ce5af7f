// EC resync through three real daemons (one osd each, a 2+1 group, master
// osd 1 on daemon 0; peer P = osd 3 on daemon 2). Chunks go through the
// EC write path; the expected blocks come from the test's own placement and
// ISA-L encode (ECShadowChunk). P's daemon is stopped and its ec tree
// emptied with its last-contact times; after its restart P has the master
// run in full (2199 with time 0) and the stand-in marks P dirty; the master
// rebuilds P's block files from itself and osd 2, which must then
// equal the encode and what the write path left, size and attributes
// included; the run ends DONE (2201), P is clean at the stand-in, and P's
// resync parameters are gone. Further: a wiped peer whose questions fail
// (at first, or still when the master starts), a plain peer catching up, a
// master killed mid-run, and a 4+2 group over six daemons with survivors in
// trouble (a lost block file, a member down, members that refuse the
// connection while shown up, also while the master has lost the chunks'
// layouts) and the attribute requests' path refusals; and
// a tiered chunk, rebuilt by the master's block map with the blocks skipped
// that the master or the member does not hold, one of a 3+1 group whose
// cache blocks are not whole pieces per osd, rebuilt whole, and one of such
// a group whose blocks, fetched from the object, start and end inside
// stripe rows.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/message/catalogue/ec_resync_msgs.h"
#include "net/message/net_message_header.h"
#include "net/sock/standard_socket.h"
#include "storage/kv/kv_test_util.h"
#include "storage/kv/local_kv.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/ec_shadow.h"
#include "support/daemon/stored_blocks.h"
#include "support/process/ec_layout.h"
#include "support/process/moto_server.h"
#include "support/real_parts.h"
#include "support/test_dir.h"
#include "support/test_seed.h"
#include "tiering/meta.h"
#include "tools/common/ec_write_client.h"

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kPeer = 3;
constexpr size_t kPeerDaemon = 2;

PathInfo ThePath() {
  PathInfo p;
  p.ownerId = 0;
  p.parentEntryId = "ecresync";
  return p;
}

// A block file as it lies on an osd: bytes, size and the three attributes.
struct BlockFile {
  bool exists = false;
  std::string bytes;
  int64_t size = -1;
  int64_t eof = -1, bs = -1;
  uint32_t start = 0xFFFFFFFF;
  bool operator==(const BlockFile&) const = default;
};

template <class T>
void Attr(const std::string& path, const char* name, T* out) {
  if (getxattr(path.c_str(), name, out, sizeof(T)) != static_cast<ssize_t>(sizeof(T))) *out = T(-1);
}

BlockFile ReadBlock(const std::string& path) {
  BlockFile b;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return b;
  b.exists = true;
  b.size = st.st_size;
  b.bytes = ReadWholeFile(path);
  Attr(path, "user.zarn.eof", &b.eof);
  Attr(path, "user.zarn.blocksize", &b.bs);
  Attr(path, "user.zarn.startindex", &b.start);
  return b;
}

std::string Describe(const BlockFile& b) {
  return b.exists ? "size=" + std::to_string(b.size) + " eof=" + std::to_string(b.eof) +
                        " bs=" + std::to_string(b.bs) + " start=" + std::to_string(b.start)
                  : "missing";
}

struct Chunk {
  std::string name;
  std::unique_ptr<ECShadowChunk> shadow;
};

class ECResyncRig {
 public:
  explicit ECResyncRig(ECLayout l = ECLayoutThreeByOne("ers")) : l_(std::move(l)), cluster_(l_.daemons) {}

  // `extra`: scenario lines the daemons must see from their first node
  // download on (a node's feature bits are taken when it is first listed).
  bool Start(std::string* why, const std::vector<std::string>& extra = {}) {
    if (!l_.own_addrs) std::cout << "[ INFO ] " << l_.why_shared << "\n";
    if (!cluster_.StartStandIn(l_.Scenario(extra))) return (*why = cluster_.why()), false;
    if (!cluster_.StartAll(60s, Args()) || !cluster_.WaitMeshed(30s)) return (*why = cluster_.why()), false;
    return true;
  }
  DaemonInstance& DaemonOf(uint16_t osd) { return cluster_.daemon(static_cast<size_t>(l_.Where(osd).first)); }
  std::string OsdDir(uint16_t osd) {
    auto [d, n] = l_.Where(osd);
    return cluster_.daemon(static_cast<size_t>(d)).osd(n);
  }
  static std::vector<std::string> Args() {
    return {"osd_down_timeout_sec=1", "interval_update_osd_states=1", "nr_threads_treewalk=2",
            "nr_threads_resync=4"};
  }
  DaemonCluster& cluster() { return cluster_; }
  const ECLayout& layout() const { return l_; }

  std::string PathOn(uint16_t osd, const std::string& chunk) {
    auto [d, n] = l_.Where(osd);
    PathInfo p = ThePath();
    return cluster_.daemon(static_cast<size_t>(d)).osd(n) + "/ec/" + StorageTk::GetFileChunkPath(&p, chunk);
  }
  uint16_t OsdOfColumn(const ECShadowChunk& s, int col) const {
    return l_.Group(1)->osds[static_cast<size_t>(s.PositionOf(col))];
  }
  int ColumnOfOsd(const ECShadowChunk& s, uint16_t osd) const {
    int col = 0;
    while (OsdOfColumn(s, col) != osd) ++col;
    return col;
  }

  // Writes through the master; false (with the answer) when not whole.
  bool Write(Chunk& c, int64_t off, const std::string& bytes, std::string* why) {
    try {
      if (!client_sock_) client_sock_ = ConnectClient(cluster_.daemon(0).port(), {}, l_.Addr(0));
      ECWriteClient client(client_sock_.get());
      ECWriteTarget t;
      t.group = 1;
      t.block_size = static_cast<uint32_t>(c.shadow->bs());
      t.start_index = c.shadow->start_index();
      t.path_info = ThePath();
      t.session = 21;
      const int64_t got = client.Write(t, c.name, off, bytes.data(), static_cast<int64_t>(bytes.size()));
      if (got != static_cast<int64_t>(bytes.size())) {
        *why = c.name + " write off=" + std::to_string(off) + " answered " + std::to_string(got);
        return false;
      }
    } catch (const std::exception& e) {
      client_sock_.reset();
      *why = e.what();
      return false;
    }
    c.shadow->Write(off, bytes);
    return true;
  }
  void DropClient() { client_sock_.reset(); }

  // True once every osd of `osds` keeps a last-contact time of each other
  // one (by default the master and P). An osd writes its times only from a
  // state poll (every 30 s) that finds the others up and clean, and an osd
  // whose start-up question is still being asked again in the background
  // (at a start under load) shows itself unclean and writes none. An osd
  // that goes away before then is rightly rebuilt in full when it returns:
  // its master cannot tell since when it lacks writes, and without times of
  // its own it starts as a new osd.
  bool WaitContactTimes(std::vector<uint16_t> osds = {}) {
    if (osds.empty()) osds = {l_.Group(1)->master(), kPeer};
    std::vector<std::string> files;
    for (uint16_t a : osds)
      for (uint16_t b : osds)
        if (a != b) files.push_back(OsdDir(a) + "/eclastping/lastping_" + std::to_string(b));
    return WaitFor(
        [&] {
          return std::all_of(files.begin(), files.end(),
                             [](const std::string& f) { return std::filesystem::exists(f); });
        },
        120s, 200ms);
  }

  // P's daemon stops once it and its master keep times of each other (the
  // master's answer marks P only then) and loses its ec tree and its
  // last-contact times; its next start sends to the master through the
  // fault rule `send_rule` (what follows "op=send peer=*:<master port> ").
  // Answers the path of P's fault file.
  std::string WipePeerBehindFault(const std::string& send_rule, std::string* why) {
    DaemonInstance& p = DaemonOf(kPeer);
    DaemonInstance& master = DaemonOf(l_.Group(1)->master());
    if (!WaitContactTimes()) return (*why = "no contact times" + master.Tail(40) + p.Tail(40)), "";
    if (p.Stop(30s) != 0) return (*why = "the peer did not stop"), "";
    for (const auto& e : std::filesystem::directory_iterator(OsdDir(kPeer) + "/ec"))
      std::filesystem::remove_all(e.path());
    std::filesystem::remove_all(OsdDir(kPeer) + "/eclastping");
    const std::string rules = p.dir() + "/faults";
    WriteWholeFile(rules, "op=send peer=*:" + std::to_string(master.port()) + " " + send_rule + "\n");
    p.SetStartEnv({"ZARN_FAULT_FILE=" + rules});
    return rules;
  }

  // Three 2+1 chunks named `prefix` 0..2 of `bytes` + i × 4096 bytes, written
  // through the master; `before` gets P's block file of each.
  bool WriteThreeChunks(const std::string& prefix, size_t bytes, std::mt19937& rng, std::vector<Chunk>* chunks,
                        std::map<std::string, BlockFile>* before, std::string* why);

  // The stand-in shows P dirty.
  bool MarkPeerDirty(uint16_t peer = kPeer) {
    return cluster_.Control("osd_state=" + std::to_string(peer) + ":0:1");
  }

  // P's daemon stops and loses its last-contact times (and, with `wipe`, its
  // ec tree); `between` runs while it is away. After its start P has the
  // master run in full; true once the run finished successfully.
  // With `until`, that line of the master's is waited for in place of the
  // run's successful end.
  bool FullRunOfPeer(uint16_t peer, bool wipe, const std::function<void()>& between, std::string* why,
                     const std::string& until = "") {
    DaemonInstance& p = DaemonOf(peer);
    DaemonInstance& master = DaemonOf(l_.Group(1)->master());
    // A master that keeps no time of the peer yet answers the returning
    // peer's question with 0, which says the two never met: no full run.
    if (!WaitContactTimes({l_.Group(1)->master(), peer}))
      return (*why = "the master and the peer keep no times of each other"), false;
    if (p.Stop(30s) != 0) return (*why = "the peer did not stop"), false;
    if (wipe)
      for (const auto& e : std::filesystem::directory_iterator(OsdDir(peer) + "/ec"))
        std::filesystem::remove_all(e.path());
    std::filesystem::remove_all(OsdDir(peer) + "/eclastping");
    if (between) between();
    const size_t mark = master.LogMark();
    if (!p.StartReady(60s, Args())) return (*why = p.why() + p.Tail(20)), false;
    if (!MarkPeerDirty(peer)) return (*why = "no stand-in"), false;
    const std::string done =
        "Finished ec resync job successfully local_osd=" + std::to_string(l_.Group(1)->master()) +
        " peer_osd=" + std::to_string(peer);
    if (!master.WaitLog(until.empty() ? done : until, 90s, mark))
      return (*why = master.Tail(60) + p.Tail(30)), false;
    if (!master.LogHasAfter(mark, "Full resync local_osd=")) return (*why = "not a full run"), false;
    // The peer's NIC pairs were checked before it was told of the run.
    const std::string run = master.Log().substr(mark);
    const size_t check = run.find("Check for peer nic status before sync osd_id=" + std::to_string(peer));
    if (check == std::string::npos || check > run.find("Prepare full resync local_osd="))
      return (*why = "no NIC check before the start notice"), false;
    return true;
  }

 private:
  ECLayout l_;
  DaemonCluster cluster_;
  std::unique_ptr<StandardSocket> client_sock_;
};

std::string Random(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& ch : s) ch = static_cast<char>(rng());
  return s;
}

bool ECResyncRig::WriteThreeChunks(const std::string& prefix, size_t bytes, std::mt19937& rng,
                                   std::vector<Chunk>* chunks, std::map<std::string, BlockFile>* before,
                                   std::string* why) {
  for (uint32_t i = 0; i < 3; ++i) {
    Chunk c{prefix + std::to_string(i), std::make_unique<ECShadowChunk>(2, 1, 4096, i)};
    if (!Write(c, 0, Random(rng, bytes + i * 4096), why)) return false;
    chunks->push_back(std::move(c));
  }
  DropClient();
  for (const Chunk& c : *chunks) (*before)[c.name] = ReadBlock(PathOn(kPeer, c.name));
  return true;
}

TEST(ECResyncDaemons, AWipedPeerIsRebuiltByItsMaster) {
  ECResyncRig rig;
  std::string why;
  ASSERT_TRUE(rig.Start(&why)) << why;
  DaemonCluster& cl = rig.cluster();
  TestSeed seed;
  std::mt19937 rng(seed.u32());

  // Shapes of chunk: k = 2, so the per-osd file is about half the chunk.
  // Start indexes 0, 1 and 2 put P at a data and at the parity position.
  struct Shape {
    const char* name;
    int64_t bs;
    uint32_t start;
    std::vector<std::pair<int64_t, int64_t>> writes;  // (offset, length)
  };
  const Shape shapes[] = {
      {"0B10", 4096, 0, {{0, 100 * 1024}}},
      {"0B11",
       1 << 20,
       1,
       {{0, 1 << 20},
        {1 << 20, 1 << 20},
        {2 << 20, 1 << 20},
        {3 << 20, 1 << 20},
        {4 << 20, 1 << 20},
        {5 << 20, 512 << 10}}},
      {"0B12", 4096, 2, {{0, 512 << 10}, {512 << 10, 512 << 10}}},  // per-osd 512 KiB
      {"0B13", 4096, 0, {{0, 600 << 10}, {600 << 10, 600 << 10}}},  // per-osd 600 KiB
      {"0B14", 4096, 1, {{0, 8192}, {3 << 20, 8192}}},  // all-zero stripes between
      {"0B15", 4096, 2, {{0, 300 << 10}}},
  };
  std::vector<Chunk> chunks;
  for (const Shape& s : shapes) {
    Chunk c{s.name, std::make_unique<ECShadowChunk>(2, 1, s.bs, s.start)};
    for (auto [off, len] : s.writes)
      ASSERT_TRUE(rig.Write(c, off, Random(rng, static_cast<size_t>(len)), &why)) << why << cl.Tails(40);
    chunks.push_back(std::move(c));
  }
  rig.DropClient();

  // What the write path left on P, which the rebuild must give back.
  std::map<std::string, BlockFile> before;
  for (const Chunk& c : chunks) {
    int col = 0;
    while (rig.OsdOfColumn(*c.shadow, col) != kPeer) ++col;
    const std::string path = rig.PathOn(kPeer, c.name);
    before[c.name] = ReadBlock(path);
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(before[c.name].exists) << path;
    EXPECT_EQ(CompareColumnFile(before[c.name].bytes, c.shadow->ColumnFile(col)), "");
    EXPECT_EQ(before[c.name].eof, c.shadow->eof());
  }

  // Only a member of the group may override the master's last contact
  // with P: the stand-in is refused.
  size_t mgr_mark = cl.mgr().LogMark();
  ASSERT_TRUE(cl.Control("ec_comm_override=1:3:0@" + std::to_string(cl.daemon(0).port())));
  EXPECT_TRUE(cl.mgr().WaitLog("ec comm override master=1 peer=3 time=0 result=24", 20s, mgr_mark))
      << cl.mgr().Log().substr(mgr_mark);

  // P goes away, loses its ec tree and its last-contact times, and comes
  // back: without them it asks the group (9105) and has the master's time
  // overridden with 0 (2199), so the master's run is a full one.
  ASSERT_EQ(cl.daemon(kPeerDaemon).Stop(30s), 0);
  const std::string peer_ec = cl.daemon(kPeerDaemon).osd(1) + "/ec";
  for (const auto& e : std::filesystem::directory_iterator(peer_ec)) std::filesystem::remove_all(e.path());
  std::filesystem::remove_all(cl.daemon(kPeerDaemon).osd(1) + "/eclastping");
  const size_t master_mark = cl.daemon(0).LogMark();
  ASSERT_TRUE(cl.daemon(kPeerDaemon).StartReady(60s, ECResyncRig::Args()))
      << cl.daemon(kPeerDaemon).why() << cl.daemon(kPeerDaemon).Tail(20) << cl.daemon(0).Tail(30);
  const size_t peer_mark = cl.daemon(kPeerDaemon).LogMark();
  ASSERT_TRUE(rig.MarkPeerDirty());
  ASSERT_TRUE(
      cl.daemon(0).WaitLog("Finished ec resync job successfully local_osd=1 peer_osd=3", 90s, master_mark))
      << cl.daemon(0).Tail(60) << cl.daemon(kPeerDaemon).Tail(30);
  EXPECT_TRUE(cl.daemon(0).LogHasAfter(master_mark, "Full resync local_osd=1 peer_osd=3"))
      << cl.daemon(0).Tail(60);
  EXPECT_TRUE(cl.daemon(0).LogHasAfter(master_mark, "Finished sync slaves, local_osd_id=1 peer_osd_id=3"))
      << cl.daemon(0).Tail(60);

  for (const Chunk& c : chunks) {
    SCOPED_TRACE(c.name);
    const BlockFile after = ReadBlock(rig.PathOn(kPeer, c.name));
    EXPECT_TRUE(after == before[c.name])
        << "rebuilt " << Describe(after) << " written " << Describe(before[c.name]);
  }

  // The run is DONE for the stand-in's query (133 bytes), P was told it is
  // clean, shows clean at the stand-in, and has no resync parameters left.
  // The master logs its finish before it sets the status and tells P after
  // it, so the query waits for P's notice. P may be rebuilt once more
  // (its view of the states, downloaded between the master's report to the
  // mgr and its notice to P, shows P clean at the mgr while P is still
  // dirty, and P reports itself dirty again), so a query that finds a run
  // going is asked again (a new suffix after the port) until it is DONE.
  mgr_mark = cl.mgr().LogMark();
  EXPECT_TRUE(cl.daemon(kPeerDaemon).WaitLog("Received a set osd states msg", 20s, peer_mark));
  int asked = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        const size_t m = cl.mgr().LogMark();
        const std::string q =
            "ec_resync_stats=1:3@" + std::to_string(cl.daemon(0).port()) + "/" + std::to_string(++asked);
        return cl.Control(q) && cl.mgr().WaitLog("ec resync stats master=1 peer=3 ", 20s, m) &&
               cl.mgr().CountLog("ec resync stats master=1 peer=3 len=133 status=2 ", m) > 0;
      },
      90s, 500ms))
      << cl.mgr().Log().substr(mgr_mark);
  EXPECT_TRUE(
      WaitFor([&] { return !std::filesystem::exists(cl.daemon(kPeerDaemon).osd(1) + "/.ecresyncing"); }, 20s));
  EXPECT_TRUE(cl.mgr().WaitLog("osds=3:0", 30s, mgr_mark)) << cl.mgr().Log().substr(mgr_mark);
}

// The same with the wiped peer's first question lost: its first two sends
// to the master fail (the fault layer), as a question does under load or
// while the master is starting. P asks again in the background until the
// master answers, so it is still marked for a full rebuild (dirty, full
// parameters, the master's time overridden with 0) and the master's run is
// a full one. A question given up after its first failure left P unmarked,
// and the master's run incremental: every chunk older than its last contact
// with P was skipped.
TEST(ECResyncDaemons, AWipedPeerWhoseFirstQuestionFailsIsStillRebuiltInFull) {
  ECResyncRig rig;
  std::string why;
  ASSERT_TRUE(rig.Start(&why)) << why;
  DaemonCluster& cl = rig.cluster();
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  std::vector<Chunk> chunks;
  std::map<std::string, BlockFile> before;
  ASSERT_TRUE(rig.WriteThreeChunks("0B4", 200 << 10, rng, &chunks, &before, &why)) << why << cl.Tails(40);

  DaemonInstance& p = cl.daemon(kPeerDaemon);
  DaemonInstance& master = cl.daemon(0);
  ASSERT_NE(rig.WipePeerBehindFault("err=ECONNRESET count=2", &why), "") << why;
  const size_t master_mark = master.LogMark();
  const size_t peer_mark = p.LogMark();
  ASSERT_TRUE(p.StartReady(60s, ECResyncRig::Args())) << p.why() << p.Tail(30);
  EXPECT_TRUE(p.LogHasAfter(peer_mark, "Failed to get last ping perr from slave. master_osd_id=1 slave_osd_id=3"))
      << p.Tail(60);
  ASSERT_TRUE(p.WaitLog("Mark slave full resync master_osd=1 slave_osd=3 err=OK", 60s, peer_mark))
      << p.Tail(60) << master.Tail(30);
  EXPECT_TRUE(p.LogHasAfter(peer_mark, "Set EC osd to need-resync successfully. ec_osd_id=3"));
  ASSERT_TRUE(rig.MarkPeerDirty());
  ASSERT_TRUE(master.WaitLog("Finished ec resync job successfully local_osd=1 peer_osd=3", 90s, master_mark))
      << master.Tail(60) << p.Tail(30);
  EXPECT_TRUE(master.LogHasAfter(master_mark, "Full resync local_osd=1 peer_osd=3")) << master.Tail(60);
  for (const Chunk& c : chunks) {
    SCOPED_TRACE(c.name);
    const BlockFile after = ReadBlock(rig.PathOn(kPeer, c.name));
    EXPECT_TRUE(after == before[c.name])
        << "rebuilt " << Describe(after) << " written " << Describe(before[c.name]);
  }
}

// The wiped peer's questions keep failing past its start: P is ready
// with its check still open when the master is told P is dirty. The
// master's start notice is refused then (TryAgain), the run ends neither
// successful nor given up, and once the fault is lifted and P's answer
// has marked it, the master's next run is a full one. Accepted while the
// check was open, the notice let an incremental run from the master's old
// time pass for P's rebuild, and the full one came only after it.
TEST(ECResyncDaemons, AStartNoticeWhileTheWipedPeersCheckIsOpenIsRefused) {
  ECResyncRig rig;
  std::string why;
  ASSERT_TRUE(rig.Start(&why)) << why;
  DaemonCluster& cl = rig.cluster();
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  std::vector<Chunk> chunks;
  std::map<std::string, BlockFile> before;
  ASSERT_TRUE(rig.WriteThreeChunks("0B5", 150 << 10, rng, &chunks, &before, &why)) << why << cl.Tails(40);

  DaemonInstance& p = cl.daemon(kPeerDaemon);
  DaemonInstance& master = cl.daemon(0);
  // Every send of P's to the master fails until the rule is lifted.
  const std::string rules = rig.WipePeerBehindFault("err=ECONNRESET", &why);
  ASSERT_NE(rules, "") << why;
  const size_t master_mark = master.LogMark();
  const size_t peer_mark = p.LogMark();
  ASSERT_TRUE(p.StartReady(60s, ECResyncRig::Args())) << p.why() << p.Tail(30);
  ASSERT_TRUE(p.WaitLog("Will ask the group peer again. osd_id=3, step=ask", 30s, peer_mark)) << p.Tail(60);
  ASSERT_TRUE(rig.MarkPeerDirty());

  const std::string refused = "Refuse ec resync started msg while the new osd check is open. osd_id=3";
  const std::string done = "Finished ec resync job successfully local_osd=1 peer_osd=3";
  const std::string incremental = "Incremental resync local_osd=1 peer_osd=3";
  ASSERT_TRUE(
      WaitFor([&] { return p.LogHasAfter(peer_mark, refused) || master.LogHasAfter(master_mark, done); }, 90s))
      << master.Tail(60) << p.Tail(30);
  EXPECT_FALSE(master.LogHasAfter(master_mark, incremental))
      << "a run before the check settled" << master.Tail(60);
  ASSERT_TRUE(p.LogHasAfter(peer_mark, refused)) << p.Tail(60);
  EXPECT_TRUE(master.WaitLog("Failed to start resync local=1 peer=3 err=TryAgain", 20s, master_mark))
      << master.Tail(60);
  EXPECT_FALSE(master.LogHasAfter(master_mark, done));

  // Lifted: P's next question is answered and marks it for a full rebuild.
  WriteWholeFile(rules, "# lifted\n");
  ASSERT_TRUE(p.WaitLog("Mark slave full resync master_osd=1 slave_osd=3 err=OK", 90s, peer_mark))
      << p.Tail(60) << master.Tail(30);
  ASSERT_TRUE(master.WaitLog(done, 120s, master_mark)) << master.Tail(60) << p.Tail(30);
  EXPECT_TRUE(master.LogHasAfter(master_mark, "Full resync local_osd=1 peer_osd=3")) << master.Tail(60);
  EXPECT_FALSE(master.LogHasAfter(master_mark, incremental)) << master.Tail(60);
  for (const Chunk& c : chunks) {
    SCOPED_TRACE(c.name);
    int col = 0;
    while (rig.OsdOfColumn(*c.shadow, col) != kPeer) ++col;
    const BlockFile after = ReadBlock(rig.PathOn(kPeer, c.name));
    ASSERT_TRUE(after.exists);
    EXPECT_EQ(CompareColumnFile(after.bytes, c.shadow->ColumnFile(col)), "");
    EXPECT_TRUE(after == before[c.name])
        << "rebuilt " << Describe(after) << " written " << Describe(before[c.name]);
  }
}

// P is away while chunks are written, overwritten and removed; its node
// shows no feature bit 12, so the master falls back to the plain start
// notice (2087 with 0x1) and sends no parameters. The incremental run
// leaves every changed block equal to the encode and removes the blocks of
// the chunks the group no longer holds.
TEST(ECResyncDaemons, AnAwayPlainPeerCatchesUp) {
  ECResyncRig rig;
  std::string why;
  ASSERT_TRUE(rig.Start(
      &why, {"ec_resync_feature_off=" + std::to_string(rig.cluster().daemon(kPeerDaemon).options().node_id)}))
      << why;
  DaemonCluster& cl = rig.cluster();
  TestSeed seed;
  std::mt19937 rng(seed.u32());

  std::vector<Chunk> chunks;
  for (uint32_t i = 0; i < 3; ++i) {
    Chunk c{"0B2" + std::to_string(i), std::make_unique<ECShadowChunk>(2, 1, 4096, i)};
    ASSERT_TRUE(rig.Write(c, 0, Random(rng, 200 << 10), &why)) << why << cl.Tails(40);
    chunks.push_back(std::move(c));
  }
  rig.DropClient();
  // An incremental run needs P to have been in touch with the master.
  ASSERT_TRUE(rig.WaitContactTimes()) << cl.daemon(0).Tail(40) << cl.daemon(kPeerDaemon).Tail(40);
  ASSERT_EQ(cl.daemon(kPeerDaemon).Stop(30s), 0);
  ASSERT_TRUE(cl.Control("osd_state=3:2:1"));
  // Written while P is away: a new chunk, an overwrite that grows one, and
  // one removed from the group (its blocks gone from the master and osd 2).
  Chunk fresh{"0B23", std::make_unique<ECShadowChunk>(2, 1, 4096, 2)};
  // Refused until the master learns P is down.
  ASSERT_TRUE(WaitFor([&] { return rig.Write(fresh, 0, Random(rng, 150 << 10), &why); }, 30s, 200ms))
      << why << cl.daemon(0).Tail(40);
  chunks.push_back(std::move(fresh));
  ASSERT_TRUE(rig.Write(chunks[1], 100 << 10, Random(rng, 300 << 10), &why)) << why;
  rig.DropClient();
  const std::string gone = chunks[0].name;
  std::filesystem::remove(rig.PathOn(1, gone));
  std::filesystem::remove(rig.PathOn(2, gone));
  chunks.erase(chunks.begin());

  const size_t master_mark = cl.daemon(0).LogMark();
  ASSERT_TRUE(cl.daemon(kPeerDaemon).StartReady(60s, ECResyncRig::Args()))
      << cl.daemon(kPeerDaemon).why() << cl.daemon(kPeerDaemon).Tail(20);
  ASSERT_TRUE(rig.MarkPeerDirty());
  ASSERT_TRUE(
      cl.daemon(0).WaitLog("Finished ec resync job successfully local_osd=1 peer_osd=3", 90s, master_mark))
      << cl.daemon(0).Tail(60) << cl.daemon(kPeerDaemon).Tail(30);
  EXPECT_TRUE(cl.daemon(0).LogHasAfter(master_mark, "Incremental resync local_osd=1 peer_osd=3"));
  EXPECT_FALSE(cl.daemon(0).LogHasAfter(master_mark, "Write resync param to peer osd local=1 peer=3"));
  EXPECT_TRUE(cl.daemon(kPeerDaemon).LogHasAfter(0, "Received a osd resync started msg."));
  EXPECT_FALSE(cl.daemon(kPeerDaemon).LogHasAfter(0, "Received a osd resync with resync-param started msg"));

  for (const Chunk& c : chunks) {
    SCOPED_TRACE(c.name);
    int col = 0;
    while (rig.OsdOfColumn(*c.shadow, col) != kPeer) ++col;
    const BlockFile after = ReadBlock(rig.PathOn(kPeer, c.name));
    ASSERT_TRUE(after.exists);
    EXPECT_EQ(CompareColumnFile(after.bytes, c.shadow->ColumnFile(col)), "");
    EXPECT_EQ(after.eof, c.shadow->eof());
    EXPECT_EQ(after.bs, 4096);
    EXPECT_EQ(after.start, c.shadow->start_index());
  }
  EXPECT_FALSE(std::filesystem::exists(rig.PathOn(kPeer, gone)));
}

// The master is killed (-9) in the middle of a full run held back by a low
// byte rate, and started again without the limit: the peer answers the
// next start notice with the stored full parameters, so the run is full
// again (its key-value store moved aside once more), and it converges to
// the encode with no resync parameters left on the peer.
TEST(ECResyncDaemons, AFullRunCutByAKilledMasterIsRunInFullAgain) {
  ECResyncRig rig;
  std::string why;
  ASSERT_TRUE(rig.Start(&why)) << why;
  DaemonCluster& cl = rig.cluster();
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  std::vector<Chunk> chunks;
  for (uint32_t i = 0; i < 4; ++i) {
    Chunk c{"0B3" + std::to_string(i), std::make_unique<ECShadowChunk>(2, 1, 4096, i % 3)};
    ASSERT_TRUE(rig.Write(c, 0, Random(rng, (1536 << 10) + i * 4096), &why)) << why << cl.Tails(40);
    chunks.push_back(std::move(c));
  }
  rig.DropClient();
  std::map<std::string, BlockFile> before;
  for (const Chunk& c : chunks) before[c.name] = ReadBlock(rig.PathOn(kPeer, c.name));

  DaemonInstance& master = cl.daemon(0);
  DaemonInstance& peer = cl.daemon(kPeerDaemon);
  const std::string peer_osd = peer.osd(1);
  ASSERT_EQ(peer.Stop(30s), 0);
  for (const auto& e : std::filesystem::directory_iterator(peer_osd + "/ec"))
    std::filesystem::remove_all(e.path());
  std::filesystem::remove_all(peer_osd + "/eclastping");
  // About 3 MiB for P at 1 MB/s charged three times over: some ten seconds.
  std::vector<std::string> slow = ECResyncRig::Args();
  for (const char* a : {"enable_resync_qos=true", "resync_qos_bw=1000000", "resync_qos_iops=100000"})
    slow.push_back(a);
  ASSERT_EQ(master.Stop(30s), 0);
  ASSERT_TRUE(master.StartReady(60s, slow)) << master.why() << master.Tail(30);
  size_t master_mark = master.LogMark();
  size_t peer_mark = 0;
  ASSERT_TRUE(peer.StartReady(60s, ECResyncRig::Args())) << peer.why() << peer.Tail(20);
  ASSERT_TRUE(rig.MarkPeerDirty());
  ASSERT_TRUE(master.WaitLog("Full resync local_osd=1 peer_osd=3", 60s, master_mark)) << master.Tail(60);
  auto pushed = [&] {
    for (const Chunk& c : chunks)
      if (std::filesystem::exists(rig.PathOn(kPeer, c.name))) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor(pushed, 30s)) << master.Tail(40);
  master.Kill();
  ASSERT_FALSE(master.LogHasAfter(master_mark, "Finished ec resync job")) << "the run was not cut";
  ASSERT_TRUE(std::filesystem::exists(peer_osd + "/.ecresyncing"));

  peer_mark = peer.LogMark();
  master_mark = master.LogMark();
  ASSERT_TRUE(master.StartReady(60s, ECResyncRig::Args())) << master.why() << master.Tail(30);
  ASSERT_TRUE(rig.MarkPeerDirty());
  ASSERT_TRUE(master.WaitLog("Finished ec resync job successfully local_osd=1 peer_osd=3", 90s, master_mark))
      << master.Tail(60) << peer.Tail(30);
  EXPECT_TRUE(master.LogHasAfter(master_mark, "Full resync local_osd=1 peer_osd=3")) << master.Tail(60);
  EXPECT_TRUE(peer.LogHasAfter(peer_mark, "Rebuild db check full=true last_full=true")) << peer.Tail(40);
  // The full run moved the peer's store aside; the backup goes again once
  // the peer is clean, which may already have happened: the directory can
  // be gone a moment before the line that says so is in the log.
  EXPECT_TRUE(WaitFor(
      [&] {
        return peer.LogHasAfter(peer_mark, "Rebuilt db err=OK") &&
               (std::filesystem::exists(peer_osd + "/kv.backup") ||
                peer.LogHasAfter(peer_mark, "Remoeve backup db path="));
      },
      10s))
      << peer.Tail(40);
  for (const Chunk& c : chunks) {
    SCOPED_TRACE(c.name);
    const BlockFile after = ReadBlock(rig.PathOn(kPeer, c.name));
    EXPECT_TRUE(after == before[c.name])
        << "rebuilt " << Describe(after) << " written " << Describe(before[c.name]);
  }
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(peer_osd + "/.ecresyncing"); }, 20s));
}

// 2207 and 2209 through P's listener from the master's address: paths that
// leave the tree are refused and change nothing, and the connection and a
// new one then carry a good request.
void ExpectAttrRefusals(ECResyncRig& rig, uint16_t peer, const std::string& good_chunk) {
  DaemonInstance& p = rig.DaemonOf(peer);
  const std::string osd_dir = rig.OsdDir(peer);
  const std::string above = std::filesystem::path(osd_dir).parent_path();
  PathInfo parent = ThePath();
  const std::string good = StorageTk::GetFileChunkPath(&parent, good_chunk);
  const std::string fresh = StorageTk::GetFileChunkPath(&parent, "0C99");
  const std::string master_addr = rig.layout().Addr(0);
  auto connect = [&] {
    auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    IpAddr src, dst;
    SocketTk::IpstrToAddr(master_addr.c_str(), &src);
    SocketTk::IpstrToAddr(rig.layout().Addr(static_cast<size_t>(rig.layout().Where(peer).first)).c_str(), &dst);
    s->Bind(src, 0);
    s->Connect(dst, p.port());
    return s;
  };
  auto get = [&](Socket& s, const std::string& path, ECGetChunkFileXAttrRespMsg* out) {
    ECGetChunkFileXAttrMsg m;
    m.osd_id = peer;
    m.flags =
        ECGetChunkFileXAttrMsg::kEof | ECGetChunkFileXAttrMsg::kBlockSize | ECGetChunkFileXAttrMsg::kStartIndex;
    m.path = path;
    SendMessage(s, m);
    return DecodeAnswer(RecvMessage(s), out);
  };
  auto set = [&](Socket& s, const std::string& path) {
    ECSetChunkFileXAttrMsg m;
    m.osd_id = peer;
    m.xattr_flags = 1;
    m.path = path;
    m.eof = 5;
    m.block_size = 4096;
    m.start_index = 0;
    SendMessage(s, m);
    const std::string answer = RecvMessage(s);
    NetMessageHeader h;
    int32_t v = -1;
    if (NetMessageHeader::Parse(answer.data(), answer.size(), &h) &&
        h.opcode == OpCodes::kECSetChunkFileXAttrResp && answer.size() == NetMessageHeader::kLength + 4)
      std::memcpy(&v, answer.data() + NetMessageHeader::kLength, 4);
    return v;
  };
  const BlockFile good_before = ReadBlock(osd_dir + "/ec/" + good);
  ASSERT_TRUE(good_before.exists);
  const std::string abs = above + "/abs-canary/" + good;
  for (const std::string& bad : std::vector<std::string>{"../" + good, "../../../../canary", abs, "/" + good}) {
    SCOPED_TRACE(bad);
    auto s = connect();
    ECGetChunkFileXAttrRespMsg r;
    ASSERT_TRUE(get(*s, bad, &r));
    EXPECT_EQ(r.result, ZarnErr_InvalidArgument);
    EXPECT_TRUE(r.xattrs.empty());
    EXPECT_EQ(set(*s, bad), ZarnErr_InvalidArgument);
    // In step on this connection, and a new one is served too.
    ASSERT_TRUE(get(*s, good, &r));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.xattrs[ec_xattr::kEof], std::to_string(good_before.eof));
    auto again = connect();
    EXPECT_EQ(set(*again, fresh), ZarnErr_OK);
  }
  for (const std::string& leak : std::vector<std::string>{above + "/canary", osd_dir + "/canary",
                                                          osd_dir + "/" + good, above + "/abs-canary"})
    EXPECT_FALSE(std::filesystem::exists(leak)) << leak;
  EXPECT_TRUE(ReadBlock(osd_dir + "/ec/" + good) == good_before);
  const BlockFile made = ReadBlock(osd_dir + "/ec/" + fresh);
  EXPECT_TRUE(made.exists && made.eof == 5 && made.bs == 4096 && made.start == 0) << Describe(made);
  std::filesystem::remove(osd_dir + "/ec/" + fresh);
}

// A 4+2 group over six daemons; P = osd 6 is rebuilt in full while the
// group's other members are in trouble: each row is one run, and P's
// blocks must come out equal to what the write path left.
TEST(ECResyncDaemons, FourPlusTwoRebuildsAroundTroubledSurvivors) {
  constexpr uint16_t kP = 6;
  ECResyncRig rig(ECLayoutSixByOne("ers4"));
  std::string why;
  ASSERT_TRUE(rig.Start(&why)) << why;
  DaemonCluster& cl = rig.cluster();
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  // Start indexes 0..5 put P at every position, data and parity. The
  // chunks "0B5*" are shorter than one block: three data members hold an
  // empty share of each.
  std::vector<Chunk> chunks;
  for (uint32_t i = 0; i < 6; ++i) {
    Chunk c{"0B4" + std::to_string(i), std::make_unique<ECShadowChunk>(4, 2, 4096, i)};
    ASSERT_TRUE(rig.Write(c, 0, Random(rng, (i + 1) * 70000), &why)) << why << cl.Tails(40);
    chunks.push_back(std::move(c));
  }
  for (uint32_t i = 0; i < 6; ++i) {
    Chunk c{"0B5" + std::to_string(i), std::make_unique<ECShadowChunk>(4, 2, 4096, i)};
    ASSERT_TRUE(rig.Write(c, 0, Random(rng, 1000), &why)) << why << cl.Tails(40);
    chunks.push_back(std::move(c));
  }
  rig.DropClient();
  // Every member holds a block file with its attributes, also where its
  // share is empty: a missing block file is a lost block, never a hole,
  // which is what lets a member without one answer the master's read with
  // DontExist.
  for (const Chunk& c : chunks)
    for (int col = 0; col < 6; ++col) {
      SCOPED_TRACE(c.name + " column " + std::to_string(col));
      const BlockFile b = ReadBlock(rig.PathOn(rig.OsdOfColumn(*c.shadow, col), c.name));
      ASSERT_TRUE(b.exists);
      EXPECT_EQ(CompareColumnFile(b.bytes, c.shadow->ColumnFile(col)), "");
      EXPECT_EQ(b.eof, c.shadow->eof());
      EXPECT_EQ(b.bs, c.shadow->bs());
      EXPECT_EQ(b.start, c.shadow->start_index());
    }
  std::map<std::string, BlockFile> before;
  for (const Chunk& c : chunks) before[c.name] = ReadBlock(rig.PathOn(kP, c.name));

  ExpectAttrRefusals(rig, kP, chunks[0].name);

  // The first member in stripe order that the master reads for `c` (not
  // the master, not P).
  auto first_read = [&](const Chunk& c) {
    for (int col = 0;; ++col) {
      const uint16_t o = rig.OsdOfColumn(*c.shadow, col);
      if (o != 1 && o != kP) return o;
    }
  };
  const std::string aside = cl.dir() / "aside";
  std::filesystem::create_directories(aside);
  struct Row {
    const char* name;
    bool wipe;  // P's ec tree emptied, else kept
    bool delete_first;  // the first read member's block file removed by hand
    std::vector<uint16_t> stopped;  // members whose daemons are stopped
    bool shown_down;  // and the stand-in shows them down, else still up
    bool master_without_layouts;  // the master's chunk files lose their three attributes
  };
  // A member without its block file answers DontExist: the master reads
  // that column from the next member, and P's block must come out whole,
  // not rebuilt around zeros. A member shown up whose daemon refuses the
  // connection is passed over for the next healthy one; with more than m
  // columns missing (P's and two refusing members) no piece can be read
  // and the run fails. The last row. A master that lost a chunk's layout
  // takes it from the members that answer, though one is away, and the
  // chunk is rebuilt with it. Osd 2 is the one member in trouble in every
  // row: once shown down it is due for a resync of its own, which cannot
  // end while P is being rebuilt, so the master reads no block from it;
  // a second member away would be one column too many.
  const Row rows[] = {
      {"a survivor's block file deleted", false, true, {}, false, false},
      {"one survivor stopped, P wiped", true, false, {2}, true, false},
      {"one survivor refusing while shown up, P wiped", true, false, {2}, false, false},
      {"no layouts on the master, one survivor stopped, P wiped", true, false, {2}, true, true},
      {"no layouts on the master, one survivor refusing while shown up, P wiped", true, false, {2}, false, true},
      {"two survivors refusing while shown up, P wiped", true, false, {2, 3}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<std::string, std::string>> moved;
    auto trouble = [&] {
      if (row.delete_first)
        for (const Chunk& c : chunks) {
          const std::string from = rig.PathOn(first_read(c), c.name);
          const std::string to = aside + "/" + c.name;
          std::filesystem::rename(from, to);
          moved.emplace_back(to, from);
        }
      for (uint16_t o : row.stopped) {
        ASSERT_EQ(rig.DaemonOf(o).Stop(30s), 0);
        if (row.shown_down) {
          ASSERT_TRUE(cl.Control("osd_state=" + std::to_string(o) + ":2:1"));
        }
      }
      if (row.master_without_layouts) {
        for (const Chunk& c : chunks)
          for (const char* a : {"user.zarn.eof", "user.zarn.blocksize", "user.zarn.startindex"}) {
            ASSERT_EQ(::removexattr(rig.PathOn(1, c.name).c_str(), a), 0) << c.name << " " << a;
          }
      }
    };
    if (row.stopped.size() > 1 && !row.shown_down) {
      // P's column and two more are missing from every stripe: the first
      // piece of a chunk fails it, the run is aborted and P is not taken
      // for clean.
      DaemonInstance& master = rig.DaemonOf(1);
      const std::string failed = "Failed to connect enough osds err_count=3 max_err_count=2";
      const size_t mark = master.LogMark();
      ASSERT_TRUE(rig.FullRunOfPeer(kP, row.wipe, trouble, &why, failed)) << why;
      ASSERT_TRUE(master.WaitLog("Aborting ec resync job local_osd=1 peer_osd=" + std::to_string(kP), 90s, mark))
          << master.Tail(60);
      // Only P's run: a member back from the row before may be rebuilt
      // meanwhile, and its run ends well.
      EXPECT_FALSE(master.LogHasAfter(
          mark, "Finished ec resync job successfully local_osd=1 peer_osd=" + std::to_string(kP)))
          << master.Tail(60);
      EXPECT_TRUE(master.LogHasAfter(mark, "Failed to prepare slaves chunk=0/")) << master.Tail(60);
      continue;
    }
    ASSERT_TRUE(rig.FullRunOfPeer(kP, row.wipe, trouble, &why)) << why;
    // The members come back for the next row.
    for (uint16_t o : row.stopped) {
      ASSERT_TRUE(rig.DaemonOf(o).StartReady(60s, ECResyncRig::Args())) << rig.DaemonOf(o).Tail(20);
      if (row.shown_down) {
        ASSERT_TRUE(cl.Control("osd_state=" + std::to_string(o) + ":0:0"));
      }
    }
    for (const Chunk& c : chunks) {
      SCOPED_TRACE(c.name);
      const BlockFile after = ReadBlock(rig.PathOn(kP, c.name));
      const BlockFile& want = before[c.name];
      EXPECT_EQ(CompareColumnFile(after.bytes, c.shadow->ColumnFile(rig.ColumnOfOsd(*c.shadow, kP))), "");
      EXPECT_TRUE(after == want) << "rebuilt " << Describe(after) << " written " << Describe(want) << ": "
                                 << CompareColumnFile(after.bytes, want.bytes);
      // The master keeps the layout it was given.
      const BlockFile master = ReadBlock(rig.PathOn(1, c.name));
      EXPECT_TRUE(master.eof == c.shadow->eof() && master.bs == c.shadow->bs() &&
                  master.start == c.shadow->start_index())
          << Describe(master);
    }
    for (const auto& [from, to] : moved) std::filesystem::rename(from, to);
  }
}

// Seeds an osd's tiering record of a chunk (its daemon stopped): cache
// blocks of `block_size` bytes with the given statuses.
void SeedRecord(const std::string& osd_dir, const std::string& key, int64_t block_size,
                const std::map<uint32_t, uint8_t>& blocks) {
  LocalKV kv;
  ConfigureTestKV(kv, osd_dir + "/kv");
  ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
  tiering::details::Meta m;
  m.block_size = block_size;
  for (const auto& [i, st] : blocks) {
    auto b = std::make_unique<tiering::details::Meta::BlockStatus>();
    b->i = i;
    b->flags = st;
    m.bmap[i] = std::move(b);
  }
  ASSERT_EQ(kv.Put(kv::kChunkState, key, m.Pack()), ZarnErr_OK);
  kv.CloseDB();
}

// A tiered chunk (cache blocks of 1 MiB: 512 KiB of each osd's file) is
// rebuilt on a wiped peer by the master's block map: block 0, held by the
// master and the member, reaches the peer byte for byte (the member serves
// its tier-checked read) and is marked filled in the peer's record; block
// 1, erased on the master, and block 2, which the member's cache lacks (its
// read answers RedirtyData), are skipped, so the peer holds none of their
// bytes; the last piece gives the peer its length and layout, in its block
// file and in its tiering record, and the run is DONE.
TEST(ECResyncDaemons, ATieredChunkIsRebuiltByItsBlockMap) {
  using BS = tiering::details::Meta::BlockStatus;
  constexpr int64_t kHalf = 512 * 1024;
  ECResyncRig rig;
  std::string why;
  ASSERT_TRUE(rig.Start(&why)) << why;
  DaemonCluster& cl = rig.cluster();
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  Chunk c{"0B70", std::make_unique<ECShadowChunk>(2, 1, 4096, 0)};
  for (int64_t off = 0; off < 6 * kHalf; off += 2 * kHalf)
    ASSERT_TRUE(rig.Write(c, off, Random(rng, 2 * kHalf), &why)) << why << cl.Tails(40);
  rig.DropClient();
  const BlockFile before = ReadBlock(rig.PathOn(kPeer, c.name));
  ASSERT_TRUE(before.exists);
  ASSERT_EQ(before.size, 3 * kHalf);
  // The members go away and come back as established members.
  ASSERT_TRUE(rig.WaitContactTimes(rig.layout().Group(1)->osds)) << cl.Tails(30);
  for (uint16_t osd : {uint16_t{1}, uint16_t{2}}) {
    DaemonInstance& d = rig.DaemonOf(osd);
    ASSERT_EQ(d.Stop(30s), 0);
    if (osd == 1)
      SeedRecord(rig.OsdDir(1), c.name + "_1", 2 * kHalf,
                 {{0, BS::kFilled}, {1, BS::kErased}, {2, BS::kFilledDirty}});
    else
      SeedRecord(rig.OsdDir(2), c.name + "_2", 2 * kHalf, {{0, BS::kFilled}, {1, BS::kFilled}});
    ASSERT_TRUE(d.StartReady(60s, ECResyncRig::Args())) << d.why() << d.Tail(30);
  }
  ASSERT_TRUE(cl.WaitMeshed(30s)) << cl.why();
  ASSERT_TRUE(rig.FullRunOfPeer(kPeer, true, nullptr, &why)) << why;
  DaemonInstance& peer = rig.DaemonOf(kPeer);
  ASSERT_EQ(peer.Stop(30s), 0);
  const BlockFile after = ReadBlock(rig.PathOn(kPeer, c.name));
  EXPECT_EQ(Describe(after), Describe(before));
  std::string want = before.bytes;
  want.replace(kHalf, 2 * kHalf, std::string(2 * kHalf, '\0'));
  EXPECT_TRUE(after.bytes == want) << "block 0 byte for byte, none of blocks 1 and 2";
  const std::map<uint32_t, int> blocks = StoredBlocks(rig.OsdDir(kPeer), c.name + "_3");
  EXPECT_EQ(blocks.count(0) ? blocks.at(0) : -1, BS::kFilled);
  for (uint32_t b : {1u, 2u}) EXPECT_TRUE(blocks.count(b) == 0 || (blocks.at(b) & BS::kFilled) == 0) << b;
  // A fetch of a block from S3 on the peer splits it by the record's layout.
  const StoredLayout layout = StoredRecordLayout(rig.OsdDir(kPeer), c.name + "_3");
  EXPECT_TRUE(layout.found);
  EXPECT_EQ(layout.ec_block_size, 4096);
  EXPECT_EQ(layout.ec_start_index, 0u);
  EXPECT_EQ(layout.ec_eof, c.shadow->eof());
}

// A tiered chunk of a 3+1 group whose cache blocks (1 MiB) are not whole
// pieces per osd (349,525⅓ bytes of each osd's file): the wiped peer (osd
// 4, a data column) is rebuilt with every piece read and pushed, so its
// block file comes back byte for byte; the statuses of the master's map
// reach the peer's record where the members held the block (block 0
// filled, block 2 filled and dirty) and nowhere else (block 1 erased on the
// master, block 3 missing from osd 3's cache); the record has the layout,
// and the run is DONE.
TEST(ECResyncDaemons, ATieredChunkOfPartialPiecesIsRebuiltWhole) {
  using BS = tiering::details::Meta::BlockStatus;
  constexpr uint16_t kP = 4;
  constexpr int64_t kBlock = 1 << 20;
  ECResyncRig rig(ECLayoutFourByOne("ersp"));
  std::string why;
  ASSERT_TRUE(rig.Start(&why)) << why;
  DaemonCluster& cl = rig.cluster();
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  Chunk c{"0B80", std::make_unique<ECShadowChunk>(3, 1, 4096, 1)};
  for (int64_t off = 0; off < 4 * kBlock; off += kBlock)
    ASSERT_TRUE(rig.Write(c, off, Random(rng, kBlock), &why)) << why << cl.Tails(40);
  rig.DropClient();
  const int col = rig.ColumnOfOsd(*c.shadow, kP);
  ASSERT_LT(col, 3) << "the peer holds a data column";
  const BlockFile before = ReadBlock(rig.PathOn(kP, c.name));
  ASSERT_TRUE(before.exists);
  ASSERT_EQ(CompareColumnFile(before.bytes, c.shadow->ColumnFile(col)), "");
  const std::map<uint16_t, std::map<uint32_t, uint8_t>> records = {
      {1, {{0, BS::kFilled}, {1, BS::kErased}, {2, BS::kFilledDirty}, {3, BS::kFilled}}},
      {2, {{0, BS::kFilled}, {1, BS::kFilled}, {2, BS::kFilled}, {3, BS::kFilled}}},
      {3, {{0, BS::kFilled}, {1, BS::kFilled}, {2, BS::kFilled}}},
  };
  // The members go away and come back as established members.
  ASSERT_TRUE(rig.WaitContactTimes(rig.layout().Group(1)->osds)) << cl.Tails(30);
  for (const auto& [osd, blocks] : records) {
    DaemonInstance& d = rig.DaemonOf(osd);
    ASSERT_EQ(d.Stop(30s), 0);
    SeedRecord(rig.OsdDir(osd), c.name + "_" + std::to_string(osd), kBlock, blocks);
    ASSERT_TRUE(d.StartReady(60s, ECResyncRig::Args())) << d.why() << d.Tail(30);
  }
  ASSERT_TRUE(cl.WaitMeshed(30s)) << cl.why();
  DaemonInstance& master = rig.DaemonOf(1);
  const size_t mark = master.LogMark();
  ASSERT_TRUE(rig.FullRunOfPeer(kP, true, nullptr, &why)) << why;
  EXPECT_FALSE(master.LogHasAfter(mark, "Abort at sync chunk")) << master.Tail(40);
  size_t mgr_mark = cl.mgr().LogMark();
  ASSERT_TRUE(cl.Control("ec_resync_stats=1:4@" + std::to_string(cl.daemon(0).port())));
  EXPECT_TRUE(cl.mgr().WaitLog("ec resync stats master=1 peer=4 len=133 status=2 ", 20s, mgr_mark))
      << cl.mgr().Log().substr(mgr_mark);

  DaemonInstance& peer = rig.DaemonOf(kP);
  ASSERT_EQ(peer.Stop(30s), 0);
  const BlockFile after = ReadBlock(rig.PathOn(kP, c.name));
  EXPECT_TRUE(after == before) << "rebuilt " << Describe(after) << " written " << Describe(before) << ": "
                               << CompareColumnFile(after.bytes, before.bytes);
  const std::string key = c.name + "_" + std::to_string(kP);
  std::map<uint32_t, int> filled;
  for (const auto& [b, st] : StoredBlocks(rig.OsdDir(kP), key))
    if ((st & BS::kFilled) != 0) filled[b] = st;
  EXPECT_EQ(filled, (std::map<uint32_t, int>{{0, BS::kFilled}, {2, BS::kFilledDirty}}));
  const StoredLayout layout = StoredRecordLayout(rig.OsdDir(kP), key);
  EXPECT_TRUE(layout.found);
  EXPECT_EQ(layout.ec_block_size, 4096);
  EXPECT_EQ(layout.ec_start_index, 1u);
  EXPECT_EQ(layout.ec_eof, c.shadow->eof());
}

// A tiered chunk of a 3+1 group with 1 MiB cache blocks in rows of 3 x 4096
// (blocks start and end inside rows), only in its bucket at first: stripe
// reads through the master fetch every block and answer byte-exact; the
// wiped peer (osd 3, a data column) is rebuilt by the master from the
// cache files, so its block file is its column of the whole chunk, and the
// blocks read back byte-exact afterwards.
TEST(ECResyncDaemons, AFetchedTieredChunkOfBlocksInsideRowsIsRebuilt) {
  ZARN_SKIP_WITHOUT(RealPart::kS3Store, MotoServer::Unavailable(S3Need::kStoreAndBoto3));
  constexpr uint16_t kP = 3;
  constexpr int64_t kBlock = 1 << 20;
  constexpr int64_t kSize = 3 * kBlock + kBlock / 2;
  constexpr uint32_t kBucket = 5;
  TestDir dir;
  MotoServer moto(dir.path(), {"tier"});
  ASSERT_TRUE(moto.ready()) << moto.error();
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  const std::string data = Random(rng, static_cast<size_t>(kSize));
  Chunk c{"0B90", std::make_unique<ECShadowChunk>(3, 1, 4096, 0)};
  c.shadow->Write(0, data);
  {
    std::ofstream(dir.path() + "/obj", std::ios::binary) << data;
    const PathInfo parent = ThePath();
    bool ok = false;
    moto.Python("s3.upload_file('" + dir.path() + "/obj', 'tier', 'ec/" +
                    StorageTk::GetFileChunkPath(&parent, c.name) + "')\n",
                &ok);
    ASSERT_TRUE(ok);
  }
  ECResyncRig rig(ECLayoutFourByOne("erst"));
  std::string why;
  ASSERT_TRUE(rig.Start(&why, {"tier_buckets=" + std::to_string(kBucket) + "@" + moto.endpoint() + "@tier",
                               "tier_access=" + moto.access(), "tier_secret=" + moto.secret()}))
      << why;
  DaemonCluster& cl = rig.cluster();
  // After the rebuild the master may take P for clean (its view of the
  // states is downloaded on its own tick) a moment before P's own view
  // does; P refuses its block read meanwhile and the master answers the
  // client RpcSendFailed, the word a client sends its read again on. Such
  // a read is sent again, the last answer must be whole.
  auto read_all = [&](const char* when, bool again_on_refusal) {
    for (int64_t b : {1, 3, 0, 2}) {
      SCOPED_TRACE(testing::Message() << when << " block " << b);
      const int64_t len = std::min(kBlock, kSize - b * kBlock);
      ChunkS3Info s3;
      s3.s3i.buckets.default_bucket_id = kBucket;
      s3.s3i.ons3 = 1;
      s3.s3i.strip = static_cast<int32_t>(kBlock);
      s3.s3i.s3size = kSize;
      s3.s3off = b * kBlock;
      ChunkTarget t;
      t.osd = 1;
      t.session = 23;
      t.path_info = ThePath();
      t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
      t.ec_block_size = 4096;
      t.ec_start_index = 0;
      t.s3 = &s3;
      t.stripe_width = 1;
      std::string buf(static_cast<size_t>(len), '\0');
      int64_t got = 0;
      int64_t word = 1;
      auto read = [&] {
        try {
          auto s = ConnectClient(cl.daemon(0).port(), {}, rig.layout().Addr(0));
          word = ChunkClient(s.get(), 30000).Read(t, c.name, b * kBlock, len, buf.data(), &got);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          word = 1;
        }
        return word != -static_cast<int64_t>(ZarnErr_RpcSendFailed);
      };
      if (again_on_refusal)
        (void)WaitFor(read, 30s, 200ms);
      else
        (void)read();
      EXPECT_EQ(word, 0) << cl.Tails(30);
      EXPECT_EQ(got, len);
      EXPECT_TRUE(buf == data.substr(static_cast<size_t>(b * kBlock), static_cast<size_t>(len)));
    }
  };
  read_all("fetched", false);
  const int col = rig.ColumnOfOsd(*c.shadow, kP);
  ASSERT_LT(col, 3) << "the peer holds a data column";
  const BlockFile before = ReadBlock(rig.PathOn(kP, c.name));
  ASSERT_EQ(CompareColumnFile(before.bytes, c.shadow->ColumnFile(col)), "");
  ASSERT_TRUE(rig.FullRunOfPeer(kP, true, nullptr, &why)) << why;
  read_all("rebuilt", true);
  ASSERT_EQ(rig.DaemonOf(kP).Stop(30s), 0);
  const BlockFile after = ReadBlock(rig.PathOn(kP, c.name));
  EXPECT_EQ(CompareColumnFile(after.bytes, c.shadow->ColumnFile(col)), "") << Describe(after);
  EXPECT_EQ(after.eof, kSize);
}

}  // namespace
