// The EC write handler inside one process: the chunk server of the data path
// tests holds osd 1 with real session, lock and osd directories; the other
// osds of a 2+1 group are scripted slaves on a loopback port reached
// through a real connection pool (master role), or the test drives the
// handler as the master of a slave head (slave role).
#include <fcntl.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "ec/ec_prep_status_store.h"
#include "ec/reed_solomon.h"
#include "ec/write/ec_write_chunk_msg_ex.h"
#include "handlers/chunk/chunk_server_fixture.h"
#include "net/message/request_msgs.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/standard_socket.h"
#include "nodes/node.h"
#include "nodes/test_nics.h"
#include "support/log_capture.h"
#include "support/peers/ec_slave_peer.h"
#include "support/process/child_process.h"
#include "tiering/local_chunk_cache.h"

namespace {

// A chunk cache with nothing behind it (no osd path, no store, no bucket):
// a tiered request gets as far as binding its placement. It outlives every
// session of every test, whose files may still hold its chunks.
std::shared_ptr<tiering::LocalChunk> BareLocalChunk(uint16_t osd, const std::string& id) {
  static auto* cache = new tiering::LocalChunkCache(tiering::TieringEnv{});
  return cache->Get(osd, id);
}

constexpr uint16_t kGroup = 7;
constexpr uint32_t kBs = 4096;
constexpr int64_t kStripe = 2 * kBs;  // k = 2

// What the handler asked of the osd store and the EC master's hooks.
struct Marks {
  std::mutex mu;
  std::vector<std::pair<uint16_t, uint16_t>> resync;  // (master, peer)
  std::vector<uint16_t> overrides;
  void Resync(uint16_t master, uint16_t peer) {
    std::lock_guard<std::mutex> lk(mu);
    resync.emplace_back(master, peer);
  }
  size_t ResyncOf(uint16_t peer) {
    std::lock_guard<std::mutex> lk(mu);
    size_t n = 0;
    for (auto& r : resync) n += r.second == peer;
    return n;
  }
};

std::unique_ptr<ECWriteChunkMsg> Request(const std::string& chunk, int64_t off, int64_t cnt,
                                         uint16_t features = 0) {
  auto m = std::make_unique<ECWriteChunkMsg>();
  m->header.featureFlags = features;
  m->session_id = 5;
  m->fh = "0#" + chunk;
  m->osd = kGroup;
  m->access_flags = ECWriteChunkMsg::kReadWriteIntent;
  m->block_size = kBs;
  m->off = off;
  m->cnt = cnt;
  m->path_info.ownerId = 0x10;
  m->path_info.parentEntryId = "P";
  return m;
}

// osd 1 of group 7 = {1, 2, 3} (2+1); `master` says whether osd 1 is the
// group's master (the others on the scripted peer) or a slave of osd 2.
class ECRig {
 public:
  explicit ECRig(bool master = true, uint32_t send_buf = 1 << 20,
                 const std::function<StandardSocket*(StandardSocket*)>& wrap = {})
      : s(send_buf, 64 * 1024, {}, wrap) {
    s.factory.RegisterRequest(ECWriteChunkMsg::kOpcode, &MakeNetMessage<ECWriteChunkMsgEx>);
    NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
    pools.local_nics = std::make_shared<std::list<NicAddress>>(
        std::list<NicAddress>{TestNic("127.0.0.1", NICADDRTYPE_STANDARD, 0, "lo")});
    pools.sync_nics.reset();
    pools.settings.conn_auth_value = 0;
    std::list<NicAddress> nics{TestNic("127.0.0.1")};
    node = std::make_shared<Node>("slaves", 9, 0, peer.port(), nics, nullptr);
    node->type = NODETYPE_Oss;
    node->sync_pool.reset(new NodeConnPool(*node, peer.port(), nics, pools.local_nics));
    EXPECT_TRUE(ec_map.SyncECGroupMapFromLists(
        {kGroup}, {ECGroup{2, 1, static_cast<uint16_t>(master ? 1 : 2),
                           master ? std::vector<uint16_t>{1, 2, 3} : std::vector<uint16_t>{2, 1, 3}}}));
    for (uint16_t o : {2, 3})
      s.osd_states.AddIfNotExists(o, CombinedOsdState(OsdReachState_Up, OsdConsistencyState_Clean));

    ChunkHandlerEnv& env = s.env;
    env.ec_map = &ec_map;
    env.ec_prep = &prep;
    env.settings.ec_word_wait_ms = 5000;
    env.node_of_osd = [this](uint16_t osd, ZarnErr* err) -> std::shared_ptr<Node> {
      *err = osd == 2 || osd == 3 ? ZarnErr_OK : ZarnErr_UknownNode;
      return *err == ZarnErr_OK ? node : nullptr;
    };
    env.osd.set_ec_needs_resync = [this](uint16_t master_osd, uint16_t peer_osd) {
      marks.Resync(master_osd, peer_osd);
      return true;
    };
    env.override_ec_last_ping = [this](uint16_t osd) {
      std::lock_guard<std::mutex> lk(marks.mu);
      marks.overrides.push_back(osd);
      return true;
    };
    // The count of osd 3, the only peer a test makes unreachable.
    env.osd.ec_conn_err = [this](uint16_t, uint16_t member, bool failed) -> uint16_t {
      if (member != 3) return 0;
      conn_errs = failed ? conn_errs + 1 : 0;
      return static_cast<uint16_t>(conn_errs.load());
    };
    env.osd.ec_switch_in_progress = [this](uint16_t) { return switching.load(); };
  }

  void Send(const NetMessage& m, const std::string& data) {
    s.Send(m);
    s.SendRaw(data);
  }
  // One 3047 answer.
  int64_t Answer() {
    char buf[48];
    s.client->RecvExactT(buf, sizeof(buf), 0, 20000);
    NetMessageHeader h;
    NetMessageHeader::Parse(buf, 40, &h);
    EXPECT_EQ(h.opcode, ECWriteChunkRespMsg::kOpcode);
    int64_t v;
    memcpy(&v, buf + 40, 8);
    return v;
  }
  int64_t Write(const std::string& chunk, int64_t off, const std::string& data) {
    Send(*Request(chunk, off, static_cast<int64_t>(data.size())), data);
    return Answer();
  }
  // Whether the handler gave the connection up.
  bool Dropped() {
    char c;
    try {
      return s.client->RecvT(&c, 1, 0, 5000) <= 0;
    } catch (const SocketException&) {
      return true;
    }
  }
  std::string EcFile(const std::string& chunk) { return FileBytes(s.ChunkFile(chunk, "ec")); }

  ECSlavePeer peer;
  std::shared_ptr<Node> node;
  ECMapper ec_map;
  ECPrepStatusStore prep{[](uint16_t) { return true; }};
  Marks marks;
  std::atomic<int> conn_errs{0};
  std::atomic<bool> switching{false};
  ChunkServer s;  // last: its serving thread stops before the rest goes
};

// Column c's bytes of stripe-aligned `data` (start index 0: column c on
// group position c), parity of a 2+1 code by the codec.
std::vector<std::string> Columns(const std::string& data) {
  std::vector<std::string> cols(3);
  for (size_t row = 0; row * kStripe < data.size(); ++row)
    for (int c = 0; c < 2; ++c) cols[c] += data.substr(row * kStripe + c * kBs, kBs);
  cols[2].assign(cols[0].size(), '\0');
  ReedSolomon rs(2, 1);
  for (size_t row = 0; row * kBs < cols[0].size(); ++row) {
    uint8_t* d[2] = {reinterpret_cast<uint8_t*>(cols[0].data() + row * kBs),
                     reinterpret_cast<uint8_t*>(cols[1].data() + row * kBs)};
    uint8_t* p[1] = {reinterpret_cast<uint8_t*>(cols[2].data() + row * kBs)};
    rs.Encode(d, p, kBs, 0);
  }
  return cols;
}

const ECSlavePeer::Head* HeadOf(const std::vector<ECSlavePeer::Head>& heads, uint16_t osd) {
  for (const auto& h : heads)
    if (h.target == osd) return &h;
  return nullptr;
}

// What each column of a fresh chunk (zeros wherever nothing was written)
// receives of a write of `data` at `off`, with the osd-local start of each:
// a data column its own bytes of the range, a parity column the parity of
// every local offset that some data column touches. k = 2, start index 0.
struct Shares {
  std::vector<std::string> bytes{3};
  std::vector<int64_t> starts{0, 0, 0};

  Shares(int64_t off, const std::string& data) {
    const int64_t end = off + static_cast<int64_t>(data.size());
    std::string image(static_cast<size_t>((end + kStripe - 1) / kStripe * kStripe), '\0');
    image.replace(static_cast<size_t>(off), data.size(), data);
    const std::vector<std::string> cols = Columns(image);
    int64_t lo = INT64_MAX, hi = 0;
    for (int c = 0; c < 2; ++c) {
      int64_t first = -1, last = -1;
      for (int64_t p = off; p < end; ++p) {
        if ((p % kStripe) / kBs != c) continue;
        const int64_t local = p / kStripe * kBs + p % kBs;
        if (first < 0) first = local;
        last = local + 1;
      }
      if (first < 0) continue;
      starts[c] = first;
      bytes[c] = cols[c].substr(static_cast<size_t>(first), static_cast<size_t>(last - first));
      lo = std::min(lo, first);
      hi = std::max(hi, last);
    }
    starts[2] = lo;
    bytes[2] = cols[2].substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo));
  }
};

int64_t EofOf(const std::string& path) {
  int64_t eof = -1;
  getxattr(path.c_str(), "user.zarn.eof", &eof, sizeof(eof));
  return eof;
}

// Stripe-aligned writes in one loop and over several loops of a small
// worker buffer: every osd gets exactly its column, the master keeps its
// own, every slave is told Commited.
TEST(ECWriteMaster, EveryOsdGetsItsColumn) {
  struct Case {
    uint32_t send_buf;
    int64_t off;
    int64_t stripes;
  } cases[] = {{1 << 20, 0, 4}, {kStripe, kStripe, 3}, {1 << 20, 2 * kStripe, 1}};
  for (const Case& c : cases) {
    ECRig rig(true, c.send_buf);
    const std::string data = Pattern(static_cast<size_t>(c.stripes * kStripe), 3);
    ASSERT_EQ(rig.Write("ch1", c.off, data), static_cast<int64_t>(data.size())) << c.send_buf;
    ASSERT_TRUE(rig.peer.WaitDone(2));
    const std::vector<std::string> cols = Columns(data);
    const auto heads = rig.peer.heads();
    for (uint16_t osd : {2, 3}) {
      const ECSlavePeer::Head* h = HeadOf(heads, osd);
      ASSERT_NE(h, nullptr) << osd;
      EXPECT_EQ(h->features & ECWriteChunkMsg::kSlave, ECWriteChunkMsg::kSlave);
      EXPECT_EQ(h->aux32, 0xFFFFFFFFu);
      EXPECT_EQ(h->loff, c.off / 2);
      EXPECT_EQ(h->lcnt, static_cast<int64_t>(cols[osd - 1].size()));
      EXPECT_TRUE(h->share == cols[osd - 1]) << "column of osd " << osd;
      EXPECT_EQ(h->words, (std::vector<int64_t>{2, 3})) << osd;
      EXPECT_FALSE(h->task_id.empty());
    }
    EXPECT_EQ(HeadOf(heads, 2)->task_id, HeadOf(heads, 3)->task_id);
    const std::string file = rig.EcFile("ch1");
    ASSERT_EQ(file.size(), static_cast<size_t>(c.off / 2) + cols[0].size());
    EXPECT_TRUE(file.substr(static_cast<size_t>(c.off / 2)) == cols[0]);
    EXPECT_EQ(EofOf(rig.s.ChunkFile("ch1", "ec")), c.off + static_cast<int64_t>(data.size()));
    EXPECT_FALSE(rig.prep.HasRecords(kOsd, "ch1"));
  }
  // An empty write moves no data but still raises the end of file on every
  // osd through the commit.
  ECRig rig;
  ASSERT_EQ(rig.Write("empty", 3 * kStripe, ""), 0);
  ASSERT_TRUE(rig.peer.WaitDone(2));
  const auto heads = rig.peer.heads();
  for (uint16_t osd : {2, 3}) {
    const ECSlavePeer::Head* h = HeadOf(heads, osd);
    ASSERT_NE(h, nullptr) << osd;
    EXPECT_EQ(h->lcnt, 0);
    EXPECT_EQ(h->words, (std::vector<int64_t>{2, 3})) << osd;
  }
  EXPECT_EQ(EofOf(rig.s.ChunkFile("empty", "ec")), 3 * kStripe);
}

// The slaves' words decide the client's answer and what is left behind;
// each row is followed by a good write on the same client connection.
TEST(ECWriteMaster, SlaveWordsTable) {
  using Script = ECSlavePeer::Script;
  const int64_t n = 2 * kStripe;
  struct Row {
    const char* name;
    Script s2;  // osd 2's script; osd 3 is a good slave
    int64_t answer;
    std::vector<int64_t> words3;  // what osd 3 was told
    bool record;  // the master kept a status-3 record
    size_t resync2;  // resync marks of osd 2
  } rows[] = {
      {"good", Script{}, n, {2, 3}, false, 0},
      {"final RpcSendFailed", Script{0, -3}, -3, {2}, true, 0},
      {"final IoError", Script{0, -31}, n, {2, 3}, false, 1},
      {"final NoSpaceLeft", Script{0, -14}, -14, {2, 3}, false, 1},
      {"final InvalidArgument", Script{0, -20}, -20, {2, 3}, false, 1},
      {"final word that is no length", Script{0, 7}, -3, {2}, true, 0},
      {"phase one 7", Script{7}, -3, {4}, false, 0},
      {"phase one TryAgain", Script{-22}, -3, {4}, false, 0},
      {"phase one IoError", Script{-31}, -3, {4}, false, 1},
      {"phase one NoSpaceLeft", Script{-14}, -14, {4}, false, 0},
      {"cut after the data", Script{0, Script::kOwnLength, true}, -3, {4}, false, 0},
  };
  for (const Row& r : rows) {
    ECRig rig;
    rig.peer.Push(2, r.s2);
    const std::string data = Pattern(static_cast<size_t>(n), 5);
    EXPECT_EQ(rig.Write("w", 0, data), r.answer) << r.name;
    ASSERT_TRUE(rig.peer.WaitDone(2)) << r.name;
    const auto heads = rig.peer.heads();
    ASSERT_NE(HeadOf(heads, 3), nullptr) << r.name;
    EXPECT_EQ(HeadOf(heads, 3)->words, r.words3) << r.name;
    EXPECT_EQ(rig.prep.HasRecords(kOsd, "w"), r.record) << r.name;
    EXPECT_EQ(rig.marks.ResyncOf(2), r.resync2) << r.name;
    // The connection stays in step: a good write to another chunk lands.
    rig.peer.Clear();
    const std::string next = Pattern(static_cast<size_t>(kStripe), 6);
    EXPECT_EQ(rig.Write("next", 0, next), kStripe) << r.name;
    ASSERT_TRUE(rig.peer.WaitDone(2)) << r.name;
    EXPECT_TRUE(rig.EcFile("next") == Columns(next)[0]) << r.name;
    // A chunk with a record refuses until its redo ran.
    if (r.record) {
      EXPECT_EQ(rig.Write("w", 0, data), -22) << r.name;
    }
  }
}

// Fast commit: a slave whose share of the write is empty gets no head
// before the data; its head comes with bit 0x40 in place of DoCommit, it
// writes at once and answers its length, then waits for Commited. A write
// that ends before DoCommit never reaches it.
TEST(ECWriteMaster, FastCommitDefersTheEmptyShare) {
  using Script = ECSlavePeer::Script;
  // Inside column 0's block of stripe 1: osd 2 (column 1) holds none of it.
  const int64_t off = kStripe + 10, n = 500;
  struct Row {
    const char* name;
    Script s3, s2;  // the parity slave's script, the deferred slave's
    int64_t answer;
    bool head2;
    std::vector<int64_t> words3, words2;
    const char* log;
    bool unreachable2;  // osd 2's node listens nowhere
  } rows[] = {
      {"good",
       Script{},
       Script{},
       n,
       true,
       {2, 3},
       {3},
       "Skip send msg header flag_fast_rpc=true osd index=1 ",
       false},
      {"phase one refused by the parity slave", Script{-14}, Script{}, -14, false, {}, {}, "", false},
      // It holds no byte of the write: k osds still hold it, and the redo
      // is asked for.
      {"the deferred slave has pending redo",
       Script{},
       Script{0, -22},
       n,
       true,
       {2, 3},
       {},
       "Chunk need redo osd=1",
       false},
      // Its head cannot go out with DoCommit: the outcome is open for it,
      // and this rig's osd keeps no key-value store, so the record that
      // would let a redo settle it is lost. That is no success.
      {"the deferred slave is unreachable and the record is lost",
       Script{},
       Script{},
       -3,
       false,
       {2},
       {},
       "Failed to save ec prepared record osd=1",
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log(LogDbg);
    ECRig rig;
    rig.s.env.settings.enable_fast_rpc = true;
    if (r.unreachable2) {
      std::list<NicAddress> nics{TestNic("127.0.0.1")};
      const uint16_t port = FreePort();
      auto gone = std::make_shared<Node>("gone", 10, 0, port, nics, nullptr);
      gone->type = NODETYPE_Oss;
      gone->sync_pool.reset(new NodeConnPool(*gone, port, nics, NodeConnPoolEnv::Get().local_nics));
      rig.s.env.node_of_osd = [&rig, gone](uint16_t osd, ZarnErr* err) -> std::shared_ptr<Node> {
        *err = osd == 2 || osd == 3 ? ZarnErr_OK : ZarnErr_UknownNode;
        return osd == 2 ? gone : osd == 3 ? rig.node : nullptr;
      };
    }
    rig.peer.Push(3, r.s3);
    rig.peer.Push(2, r.s2);
    const std::string data = Pattern(static_cast<size_t>(n), 31);
    EXPECT_EQ(rig.Write("fast", off, data), r.answer);
    ASSERT_TRUE(rig.peer.WaitDone(r.head2 ? 2 : 1));
    const auto heads = rig.peer.heads();
    const ECSlavePeer::Head* h3 = HeadOf(heads, 3);
    ASSERT_NE(h3, nullptr);
    EXPECT_EQ(h3->features & ECWriteChunkMsg::kFastCommit, 0);
    EXPECT_EQ(h3->words, r.words3);
    const ECSlavePeer::Head* h2 = HeadOf(heads, 2);
    ASSERT_EQ(h2 != nullptr, r.head2);
    if (h2 != nullptr) {
      EXPECT_EQ(h2->features & ECWriteChunkMsg::kFastCommit, ECWriteChunkMsg::kFastCommit);
      EXPECT_EQ(h2->lcnt, 0);
      EXPECT_EQ(h2->task_id, h3->task_id);
      // It is never asked for a phase-one word.
      EXPECT_EQ(h2->words, r.words2);
    }
    if (*r.log != '\0') {
      EXPECT_TRUE(log.Contains(r.log));
    }
    if (r.answer == n) {
      const Shares want(off, data);
      EXPECT_TRUE(h3->share == want.bytes[2]);
      EXPECT_TRUE(rig.EcFile("fast").substr(static_cast<size_t>(want.starts[0])) == want.bytes[0]);
      EXPECT_EQ(EofOf(rig.s.ChunkFile("fast", "ec")), off + n);
    }
  }
}

// Refusals before any data moved, pipelined on one client connection: each
// answer comes after the request's data was drained, and a good write then
// lands byte for byte.
TEST(ECWriteMaster, RefusalsKeepTheConnectionInStep) {
  // Made before the rig's servers and dropped after them: their threads may
  // still be logging after an answer, into whatever logger is current.
  LogCapture log(LogWarn);
  ECRig rig;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Row {
    const char* name;
    std::function<void(ECWriteChunkMsg&)> req;
    std::function<void(ECRig&, bool on)> state;  // on before the request, off after
    int64_t data;  // bytes sent after the request
    int64_t answer;
  };
  auto none = [](ECRig&, bool) {};
  auto same = [](ECWriteChunkMsg&) {};
  const Row rows[] = {
      {"unknown group", [](ECWriteChunkMsg& m) { m.osd = 99; }, none, 4096, -15},
      {"block size 0", [](ECWriteChunkMsg& m) { m.block_size = 0; }, none, 4096, -20},
      {"stripe width beyond 31 bits", [](ECWriteChunkMsg& m) { m.block_size = 1u << 30; }, none, 100, -20},
      {"negative offset", [](ECWriteChunkMsg& m) { m.off = -4096; }, none, 4096, -20},
      {"offset plus count overflows", [](ECWriteChunkMsg& m) { m.off = kMax - 10; }, none, 4096, -20},
      {"chunk id with a slash", [](ECWriteChunkMsg& m) { m.fh = "0#a/b"; }, none, 4096, -20},
      {"master switching", same, [](ECRig& r, bool on) { r.switching = on; }, 4096, -3},
      {"osd full", same, [](ECRig& r, bool on) { r.s.full = on; }, 4096, -14},
      {"osd not clean", same, [](ECRig& r, bool on) { r.s.consistency = on ? 1 : 0; }, 4096, -3},
      {"over the space quota",
       [](ECWriteChunkMsg& m) {
         m.header.featureFlags |= ECWriteChunkMsg::kQuotaIds;
         m.user_id = 1000;
       },
       [](ECRig& r, bool on) {
         r.s.quota_on = on;
         if (on)
           r.s.quota->users.insert(1000);
         else
           r.s.quota->users.clear();
       },
       4096, -25},
      {"tiered chunk without a default bucket",
       [](ECWriteChunkMsg& m) {
         m.header.featureFlags |= ECWriteChunkMsg::kS3;
         m.s3.s3i.ons3 = 1;
       },
       [](ECRig& r, bool on) {
         if (on) r.s.env.local_chunk = BareLocalChunk;
       },
       4096, -20},
      {"slave head from a client",
       [](ECWriteChunkMsg& m) {
         m.header.featureFlags |= ECWriteChunkMsg::kSlave;
         m.osd = kOsd;
         m.lcnt = 100;
         m.task_id = "1.A.0";
       },
       [](ECRig& r, bool on) { r.s.from_oss = !on; }, 100, -24},
      {"no-lock bit from a client",
       [](ECWriteChunkMsg& m) { m.header.featureFlags |= ECWriteChunkMsg::kNoLocks; },
       [](ECRig& r, bool on) { r.s.from_oss = !on; }, 4096, -24},
  };
  for (const Row& r : rows) {
    auto m = Request("bad", 0, 4096);
    r.req(*m);
    if (!(m->header.featureFlags & ECWriteChunkMsg::kSlave)) m->cnt = r.data;
    r.state(rig, true);
    rig.Send(*m, Pattern(static_cast<size_t>(r.data), 9));
    EXPECT_EQ(rig.Answer(), r.answer) << r.name;
    r.state(rig, false);
  }
  EXPECT_TRUE(log.Contains("Refused ec write with peer-only flags="));
  EXPECT_EQ(rig.peer.heads().size(), 0u) << "no refused write reached a slave";
  EXPECT_EQ(FileBytes(rig.s.ChunkFile("bad", "ec")), "<missing>");
  const std::string data = Pattern(static_cast<size_t>(kStripe), 4);
  EXPECT_EQ(rig.Write("good", 0, data), kStripe);
  EXPECT_TRUE(rig.EcFile("good") == Columns(data)[0]);
}

// Refusals whose request leaves the connection out of step: answered, then
// the connection is dropped.
TEST(ECWriteMaster, RefusalsThatDropTheConnection) {
  struct Row {
    const char* name;
    std::function<void(ECWriteChunkMsg&)> req;
    int64_t answer;
  } rows[] = {
      {"negative count", [](ECWriteChunkMsg& m) { m.cnt = -1; }, -20},
      {"blocked link",
       [](ECWriteChunkMsg& m) {
         m.header.featureFlags |= ECWriteChunkMsg::kS3;
         m.s3.s3i.link = 77;
       },
       -24},
  };
  for (const Row& r : rows) {
    ECRig rig;
    auto m = Request("c", 0, 4096);
    r.req(*m);
    rig.Send(*m, Pattern(4096, 1));
    EXPECT_EQ(rig.Answer(), r.answer) << r.name;
    EXPECT_TRUE(rig.Dropped()) << r.name;
  }
}

// The slave role, driven by the test as the master: the head and the
// share, then the words of the commit.
class ECSlaveRig : public ECRig {
 public:
  explicit ECSlaveRig(const std::function<StandardSocket*(StandardSocket*)>& wrap = {})
      : ECRig(false, 1 << 20, wrap) {}
  static constexpr int64_t kShare = 2 * kBs;  // osd 1's column of [0, 2 stripes)
  void Head(const std::string& data, uint16_t extra = 0, const std::string& task = "2.5A.0") {
    auto m = Request("s", 0, 2 * kStripe, ECWriteChunkMsg::kSlave | extra);
    m->header.aux16 = kOsd;
    m->osd = kOsd;
    m->loff = 0;
    m->lcnt = static_cast<int64_t>(data.size());
    m->task_id = task;
    Send(*m, data);
  }
  int64_t Word() { return s.RecvWord(); }
  void Word(int64_t w) { s.client->Send(&w, sizeof(w), 0); }
  std::string TempFile() {
    std::string f = s.ChunkFile("s", "ec");
    return f.substr(0, f.rfind('/')) + "/.s.0.16384.2.5A.0";
  }
  // Waits until the handler has finished with the request.
  bool Handled(int n) {
    for (int i = 0; i < 2000 && s.handled.load() < n; ++i) usleep(5000);
    return s.handled.load() >= n;
  }
  std::optional<ECPrepStatusRecord> Record() {
    ECPrepStatusRecordContents out;
    if (!prep.GetRecords(kOsd, "s", &out) || out.empty()) return std::nullopt;
    return out.begin()->second;
  }
};

TEST(ECWriteSlave, CommitsItsShare) {
  ECSlaveRig rig;
  const std::string share = Pattern(ECSlaveRig::kShare, 8);
  rig.Head(share);
  EXPECT_EQ(rig.Word(), 0);
  rig.Word(2);
  EXPECT_EQ(rig.Word(), ECSlaveRig::kShare);
  rig.Word(3);
  // The connection carries the next head: a fast-commit head of an empty
  // share writes at once and answers its length.
  rig.Head("", ECWriteChunkMsg::kFastCommit, "2.5A.1");
  EXPECT_EQ(rig.Word(), 0);
  rig.Word(3);
  ASSERT_TRUE(rig.Handled(2));
  EXPECT_TRUE(rig.EcFile("s") == share);
  EXPECT_EQ(EofOf(rig.s.ChunkFile("s", "ec")), 2 * kStripe);
  EXPECT_FALSE(rig.Record());
}

// What a slave keeps when its master goes away or speaks out of turn.
TEST(ECWriteSlave, WhatAnInterruptedCommitLeaves) {
  struct Row {
    const char* name;
    std::function<void(ECSlaveRig&)> master;
    int64_t record;  // 0: none
    bool temp_file;
    bool written;
  } rows[] = {
      {"abort", [](ECSlaveRig& r) { r.Word(4); }, 0, false, false},
      {"an unknown word", [](ECSlaveRig& r) { r.Word(7); }, 0, false, false},
      {"master gone before DoCommit", [](ECSlaveRig& r) { r.s.client->Shutdown(); }, 2, true, false},
      {"master gone before Commited",
       [](ECSlaveRig& r) {
         r.Word(2);
         EXPECT_EQ(r.Word(), ECSlaveRig::kShare);
         r.s.client->Shutdown();
       },
       3, false, true},
      {"Abort after the share was written",
       [](ECSlaveRig& r) {
         r.Word(2);
         EXPECT_EQ(r.Word(), ECSlaveRig::kShare);
         r.Word(4);
       },
       3, false, true},
  };
  for (const Row& r : rows) {
    ECSlaveRig rig;
    const std::string share = Pattern(ECSlaveRig::kShare, 2);
    rig.Head(share);
    ASSERT_EQ(rig.Word(), 0) << r.name;
    r.master(rig);
    ASSERT_TRUE(rig.Handled(1)) << r.name;
    EXPECT_TRUE(rig.s.dropped.load()) << r.name;
    auto rec = rig.Record();
    EXPECT_EQ(rec ? rec->status : 0, r.record) << r.name;
    if (rec) {
      EXPECT_EQ(rec->length, ECSlaveRig::kShare) << r.name;
    }
    EXPECT_EQ(FileBytes(rig.TempFile()) == share, r.temp_file) << r.name;
    EXPECT_EQ(rig.EcFile("s") == share, r.written) << r.name;
  }
}

// Heads a slave refuses: answered with the word, the share drained, the
// connection kept for the next head.
TEST(ECWriteSlave, RefusedHeadsKeepTheConnection) {
  ECSlaveRig rig;
  rig.Head(Pattern(ECSlaveRig::kShare + 1, 1));  // beyond the parity span
  EXPECT_EQ(rig.Word(), -20);
  rig.Head(Pattern(ECSlaveRig::kShare, 1), 0, "../../x");
  EXPECT_EQ(rig.Word(), -20);
  rig.s.full = true;
  rig.Head(Pattern(ECSlaveRig::kShare, 1));
  EXPECT_EQ(rig.Word(), -14);
  rig.s.full = false;
  const std::string share = Pattern(ECSlaveRig::kShare, 3);
  rig.Head(share);
  EXPECT_EQ(rig.Word(), 0);
  rig.Word(2);
  EXPECT_EQ(rig.Word(), ECSlaveRig::kShare);
  rig.Word(3);
  ASSERT_TRUE(rig.Handled(4));
  EXPECT_TRUE(rig.EcFile("s") == share);
}

// Who takes part: the osd states at the start of the write, and a slave
// whose node cannot be reached (the ten-failure rule).
TEST(ECWriteMaster, ParticipantsTable) {
  const int64_t n = kStripe;
  struct Row {
    const char* name;
    uint32_t reach3, cons3;  // osd 3's state; 99: unknown to the store
    bool mark_ok;
    bool unreachable3;  // osd 3's node refuses connections
    int conn_errs;  // failed connections so far
    int64_t answer;
    bool head3;  // osd 3 got its head
    size_t marks3;
    int conn_errs_after;
  } rows[] = {
      {"all up and clean", OsdReachState_Up, OsdConsistencyState_Clean, true, false, 3, n, true, 0, 0},
      {"warning: skipped, not marked", OsdReachState_Up, OsdConsistencyState_Warning, true, false, 0, n, false, 0,
       0},
      {"down: marked first", OsdReachState_Down, OsdConsistencyState_Clean, true, false, 0, n, false, 1, 0},
      {"unknown counts as down", 99, 0, true, false, 0, n, false, 1, 0},
      {"down and the mark refused", OsdReachState_Down, OsdConsistencyState_Clean, false, false, 0, -3, false, 1,
       0},
      {"dirty: takes part, counts nothing", OsdReachState_Up, OsdConsistencyState_Dirty, true, false, 0, n, true,
       0, 0},
      {"unreachable, first failures", OsdReachState_Up, OsdConsistencyState_Clean, true, true, 0, -3, false, 0,
       1},
      {"unreachable, ninth failure", OsdReachState_Up, OsdConsistencyState_Clean, true, true, 8, -3, false, 0, 9},
      {"unreachable, tenth failure: written around", OsdReachState_Up, OsdConsistencyState_Clean, true, true, 9,
       n, false, 1, 10},
  };
  for (const Row& r : rows) {
    ECRig rig;
    rig.s.osd_states.RmOsd(3);
    if (r.reach3 != 99)
      rig.s.osd_states.AddIfNotExists(
          3, CombinedOsdState(static_cast<OsdReachState>(r.reach3), static_cast<OsdConsistencyState>(r.cons3)));
    rig.conn_errs = r.conn_errs;
    rig.s.env.osd.set_ec_needs_resync = [&rig, ok = r.mark_ok](uint16_t master, uint16_t peer) {
      rig.marks.Resync(master, peer);
      return ok;
    };
    std::shared_ptr<Node> dead;
    if (r.unreachable3) {
      // A node on a port nobody listens on.
      std::list<NicAddress> nics{TestNic("127.0.0.1")};
      const uint16_t port = FreePort();
      dead = std::make_shared<Node>("dead", 10, 0, port, nics, nullptr);
      dead->type = NODETYPE_Oss;
      dead->sync_pool.reset(new NodeConnPool(*dead, port, nics, NodeConnPoolEnv::Get().local_nics));
      rig.s.env.node_of_osd = [&rig, dead](uint16_t osd, ZarnErr* err) -> std::shared_ptr<Node> {
        *err = ZarnErr_OK;
        return osd == 3 ? dead : rig.node;
      };
    }
    const std::string data = Pattern(static_cast<size_t>(n), 12);
    EXPECT_EQ(rig.Write("p", 0, data), r.answer) << r.name;
    if (r.answer == n) {
      ASSERT_TRUE(rig.peer.WaitDone(r.head3 ? 2 : 1)) << r.name;
    }
    const auto heads = rig.peer.heads();
    EXPECT_EQ(HeadOf(heads, 3) != nullptr, r.head3) << r.name;
    EXPECT_EQ(rig.marks.ResyncOf(3), r.marks3) << r.name;
    EXPECT_EQ(rig.conn_errs.load(), r.conn_errs_after) << r.name;
    if (r.answer == n) {
      EXPECT_TRUE(rig.EcFile("p") == Columns(data)[0]) << r.name;
    }
  }
}

}  // namespace

namespace {

// The server end of the client connection as a transport with registered
// memory offers it: `count` receive buffers of `z` bytes, each allocated on
// its own so that a cell placed across a buffer end reads foreign memory,
// and a parity buffer the handler encodes into.
class ZcopySocket : public StandardSocket {
 public:
  ZcopySocket(StandardSocket* end, uint32_t count, uint32_t z, size_t parity = SIZE_MAX)
      : StandardSocket(dup(end->GetFD()), AF_UNIX, ZeroIpv4Addr(), "zcopy", {}), count_(count), z_(z) {
    delete end;
    for (uint32_t i = 0; i < count; ++i) bufs_.push_back(std::make_unique<char[]>(z));
    parity_.assign(parity == SIZE_MAX ? static_cast<size_t>(count) * z : parity, '\0');
  }
  void ZcopyBufferInfo(uint32_t* n, uint32_t* size) override {
    *n = count_;
    *size = z_;
  }
  int64_t ZcopyRecvT(struct iovec** out, uint64_t len, int flags, int timeout_ms) override {
    iovs_.clear();
    for (uint64_t done = 0, i = 0; done < len; ++i) {
      const uint64_t n = std::min<uint64_t>(z_, len - done);
      RecvExactT(bufs_.at(i).get(), n, flags, timeout_ms);
      iovs_.push_back(iovec{bufs_[i].get(), n});
      done += n;
    }
    ++zcopy_recvs;
    *out = iovs_.data();
    // As the RDMA transport: the bytes handed out, not the regions.
    return static_cast<int64_t>(len);
  }
  void* GetMemCtx() override { return this; }
  void GetParityBufferInfo(char** buf, uint32_t* size) override {
    *buf = parity_.data();
    *size = static_cast<uint32_t>(parity_.size());
  }

  std::atomic<int> zcopy_recvs{0};

 private:
  uint32_t count_;
  uint32_t z_;
  std::vector<std::unique_ptr<char[]>> bufs_;
  std::vector<iovec> iovs_;
  std::string parity_;
};

}  // namespace

// A transport with zero-copy buffers: the write is received into them only
// when it arrives whole in one loop, spans more than one stripe and its
// blocks cut at buffer ends; every other write takes the copying loop.
// Either way every slave column and the master's own share equal the
// codec's encode of the data.
TEST(ECWriteMaster, ZeroCopyReceive) {
  struct Case {
    const char* name;
    uint32_t count;
    uint32_t z;
    uint32_t send_buf;
    int64_t off;
    int64_t stripes;
    bool zcopy;
  } cases[] = {
      {"buffers of half a block", 40, kBs / 2, 1 << 20, 0, 4, true},
      {"buffers of two blocks", 40, 4 * kBs, 1 << 20, kStripe, 3, true},
      {"buffers of one block", 40, kBs, 1 << 20, 2 * kStripe, 5, true},
      {"one stripe", 40, kBs / 2, 1 << 20, 2 * kStripe, 1, false},
      {"buffers that cut across blocks", 40, 3000, 1 << 20, 0, 4, false},
      {"more than one loop", 40, kBs / 2, kStripe, 0, 3, false},
      {"too few buffers", 4, kBs / 2, 1 << 20, 0, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZcopySocket* fake = nullptr;
    ECRig rig(true, c.send_buf, [&](StandardSocket* end) { return fake = new ZcopySocket(end, c.count, c.z); });
    const std::string data = Pattern(static_cast<size_t>(c.stripes * kStripe), 11);
    ASSERT_EQ(rig.Write("zc", c.off, data), static_cast<int64_t>(data.size()));
    ASSERT_TRUE(rig.peer.WaitDone(2));
    EXPECT_EQ(fake->zcopy_recvs.load(), c.zcopy ? 1 : 0);
    const std::vector<std::string> cols = Columns(data);
    const auto heads = rig.peer.heads();
    for (uint16_t osd : {2, 3}) {
      const ECSlavePeer::Head* h = HeadOf(heads, osd);
      ASSERT_NE(h, nullptr) << osd;
      EXPECT_EQ(h->lcnt, static_cast<int64_t>(cols[osd - 1].size()));
      EXPECT_TRUE(h->share == cols[osd - 1]) << "column of osd " << osd;
      EXPECT_EQ(h->words, (std::vector<int64_t>{2, 3})) << osd;
    }
    const std::string file = rig.EcFile("zc");
    ASSERT_EQ(file.size(), static_cast<size_t>(c.off / 2) + cols[0].size());
    EXPECT_TRUE(file.substr(static_cast<size_t>(c.off / 2)) == cols[0]);
    EXPECT_EQ(EofOf(rig.s.ChunkFile("zc", "ec")), c.off + static_cast<int64_t>(data.size()));
  }
}

// A parity buffer shorter than the loop's parity fails the write with 3;
// the connection stays for the next request.
TEST(ECWriteMaster, ZeroCopyWithTooLittleParity) {
  ZcopySocket* fake = nullptr;
  ECRig rig(true, 1 << 20, [&](StandardSocket* end) { return fake = new ZcopySocket(end, 40, kBs / 2, kBs); });
  const std::string data = Pattern(static_cast<size_t>(4 * kStripe), 12);
  EXPECT_EQ(rig.Write("zp", 0, data), -3);
  EXPECT_EQ(fake->zcopy_recvs.load(), 1);
  EXPECT_FALSE(rig.EcFile("zp") == Columns(data)[0]);
  // One stripe takes the copying loop on the same connection.
  EXPECT_EQ(rig.Write("zp2", 0, Pattern(kStripe, 13)), kStripe);
}

// A slave receives its share into the zero-copy buffers and writes the
// regions where they lie; a master gone before DoCommit leaves the share in
// the temp file all the same.
TEST(ECWriteSlave, ZeroCopyShare) {
  struct Row {
    const char* name;
    uint32_t z;
    bool commit;
  } rows[] = {{"buffers of half a block", kBs / 2, true},
              {"buffers of two blocks", 2 * kBs, true},
              {"master gone before DoCommit", kBs / 2, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ZcopySocket* fake = nullptr;
    ECSlaveRig rig([&](StandardSocket* end) { return fake = new ZcopySocket(end, 40, r.z); });
    const std::string share = Pattern(ECSlaveRig::kShare, 6);
    rig.Head(share);
    ASSERT_EQ(rig.Word(), 0);
    EXPECT_EQ(fake->zcopy_recvs.load(), 1);
    if (r.commit) {
      rig.Word(2);
      EXPECT_EQ(rig.Word(), ECSlaveRig::kShare);
      rig.Word(3);
      rig.s.client->Shutdown();
      ASSERT_TRUE(rig.Handled(1));
      EXPECT_TRUE(rig.EcFile("s") == share);
      EXPECT_EQ(EofOf(rig.s.ChunkFile("s", "ec")), 2 * kStripe);
    } else {
      rig.s.client->Shutdown();
      ASSERT_TRUE(rig.Handled(1));
      EXPECT_TRUE(FileBytes(rig.TempFile()) == share);
      EXPECT_FALSE(rig.EcFile("s") == share);
    }
  }
}

namespace {

// The server end of the client connection as an RDMA transport offers a
// buffer-list write: its readv copies from the addresses the request lists,
// which point into the test's own memory, and can be made to fail.
class GdsSocket : public StandardSocket {
 public:
  explicit GdsSocket(StandardSocket* end, int fail_at = -1)
      : StandardSocket(dup(end->GetFD()), AF_UNIX, ZeroIpv4Addr(), "gds", {}), fail_at_(fail_at) {
    delete end;
  }
  int readv(const char*, uint32_t count, const uint64_t* locals, const uint64_t* lens, uint32_t,
            const uint64_t* remotes, uint64_t) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (static_cast<int>(passes_.size()) == fail_at_) return -1;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
      memcpy(reinterpret_cast<void*>(locals[i]), reinterpret_cast<const void*>(remotes[i]), lens[i]);
      sum += lens[i];
    }
    passes_.push_back(sum);
    return 0;
  }
  std::vector<uint64_t> passes() {
    std::lock_guard<std::mutex> lk(mu_);
    return passes_;
  }

 private:
  int fail_at_;
  std::mutex mu_;
  std::vector<uint64_t> passes_;
};

// The client's buffers of a buffer-list write: `data` cut into pieces, each
// in a buffer of its own behind `lead` bytes of junk that the entry's
// offset skips.
struct ClientBuffers {
  std::vector<std::string> bufs;
  std::vector<int64_t> pieces;  // the entries' (length - offset)
  int64_t lead = 0;

  ClientBuffers(const std::string& data, const std::vector<int64_t>& cut, int64_t lead_bytes) : lead(lead_bytes) {
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      const size_t n = std::min<size_t>(static_cast<size_t>(cut[std::min(i, cut.size() - 1)]), data.size() - at);
      bufs.push_back(std::string(static_cast<size_t>(lead), '#') + data.substr(at, n));
      pieces.push_back(static_cast<int64_t>(n));
      at += n;
    }
  }
  void Fill(GdsInfo& g) const {
    g.dma_count = bufs.size();
    g.key = 0x5A;
    for (size_t i = 0; i < bufs.size(); ++i) {
      g.gds_first[i] = reinterpret_cast<uint64_t>(bufs[i].data());
      g.gds_second[i] = static_cast<uint64_t>(bufs[i].size());
      g.gds_third[i] = static_cast<uint64_t>(lead);
    }
  }
};

}  // namespace

// A buffer-list write: the master pulls the data from the client's listed
// buffers pass by pass, whatever the cut of the list, and every osd gets
// exactly its column as with a plain write. The passes fill the worker
// buffer, so an entry longer than the rest of a pass is read over two.
TEST(ECWriteMaster, BufferListWrite) {
  struct Case {
    const char* name;
    uint32_t send_buf;
    int64_t off, cnt;
    std::vector<int64_t> cut;  // piece lengths, the last repeated
    int64_t lead;  // the entries' offset
    std::vector<uint64_t> passes;
  } cases[] = {
      {"one entry, one pass", 1 << 20, 0, 4 * kStripe, {4 * kStripe}, 0, {4 * kStripe}},
      {"small entries over passes, ending inside a stripe",
       2 * kStripe,
       1000,
       40000,
       {3000},
       7,
       {2 * kStripe, 2 * kStripe, 40000 - 4 * kStripe}},
      {"an entry longer than a pass",
       2 * kStripe,
       kStripe,
       40000,
       {100, 30000},
       16,
       {2 * kStripe, 2 * kStripe, 40000 - 4 * kStripe}},
      {"inside one block", 1 << 20, kStripe + 10, 500, {200}, 3, {500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GdsSocket* fake = nullptr;
    ECRig rig(true, c.send_buf, [&](StandardSocket* end) { return fake = new GdsSocket(end); });
    const std::string data = Pattern(static_cast<size_t>(c.cnt), 21);
    ClientBuffers client(data, c.cut, c.lead);
    auto m = Request("gds", c.off, c.cnt, ECWriteChunkMsg::kGds);
    client.Fill(m->gds);
    rig.Send(*m, "");
    ASSERT_EQ(rig.Answer(), c.cnt);
    ASSERT_TRUE(rig.peer.WaitDone(2));
    EXPECT_EQ(fake->passes(), c.passes);
    const Shares want(c.off, data);
    const auto heads = rig.peer.heads();
    for (uint16_t osd : {2, 3}) {
      const ECSlavePeer::Head* h = HeadOf(heads, osd);
      ASSERT_NE(h, nullptr) << osd;
      EXPECT_EQ(h->features & ECWriteChunkMsg::kGds, 0) << "a slave's share comes as plain bytes";
      if (!want.bytes[osd - 1].empty()) {
        EXPECT_EQ(h->loff, want.starts[osd - 1]) << osd;
      }
      EXPECT_TRUE(h->share == want.bytes[osd - 1]) << "column of osd " << osd;
      EXPECT_EQ(h->words, (std::vector<int64_t>{2, 3})) << osd;
    }
    const std::string file = rig.EcFile("gds");
    ASSERT_GE(file.size(), static_cast<size_t>(want.starts[0]));
    EXPECT_TRUE(file.substr(static_cast<size_t>(want.starts[0])) == want.bytes[0]);
    EXPECT_EQ(EofOf(rig.s.ChunkFile("gds", "ec")), c.off + c.cnt);
  }
}

// Buffer lists that cannot be read as they stand are refused before any
// slave hears of the write; a read that fails midway aborts the slaves.
// Either way the answer comes at once (nothing of the data is on the
// connection) and a plain write on the same connection lands.
TEST(ECWriteMaster, BufferListRefusals) {
  const int64_t n = 4 * kStripe;
  struct Row {
    const char* name;
    uint32_t send_buf;
    int fail_at;
    std::function<void(GdsInfo&)> spoil;
    int64_t answer;
    const char* log;
    bool heads;  // the slaves got their heads (and then an abort)
  } rows[] = {
      {"entries one byte short of the count", 1 << 20, -1, [](GdsInfo& g) { g.gds_second[3] -= 1; }, -20,
       "Failed to handle rdma size=", false},
      // Its length minus offset wraps, and the first entry grows by what
      // makes the wrapped sum come out at the count.
      {"an offset past its length", 1 << 20, -1,
       [](GdsInfo& g) {
         g.gds_second[0] += g.gds_second[1] - g.gds_third[1] + 1;
         g.gds_third[1] = g.gds_second[1] + 1;
         EXPECT_EQ(g.total_size(), static_cast<uint64_t>(4 * kStripe));
       },
       -20, "Failed to handle rdma size=", false},
      {"an empty list", 1 << 20, -1, [](GdsInfo& g) { g.dma_count = 0; }, -1, "Invalid rdma io=", false},
      {"a worker buffer below one stripe", kBs, -1, [](GdsInfo&) {}, -20, "Failed to handle rdma size=", false},
      {"the second read fails", kStripe, 1, [](GdsInfo&) {}, -3, "Failed to readv num_sgl=", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log(LogDbg);
    ECRig rig(true, r.send_buf, [&](StandardSocket* end) { return new GdsSocket(end, r.fail_at); });
    const std::string data = Pattern(static_cast<size_t>(n), 22);
    ClientBuffers client(data, {kStripe}, 0);
    auto m = Request("gds", 0, n, ECWriteChunkMsg::kGds);
    client.Fill(m->gds);
    r.spoil(m->gds);
    rig.Send(*m, "");
    EXPECT_EQ(rig.Answer(), r.answer);
    EXPECT_TRUE(log.Contains(r.log));
    if (r.heads) {
      ASSERT_TRUE(rig.peer.WaitDone(2));
      for (const ECSlavePeer::Head& h : rig.peer.heads()) EXPECT_TRUE(h.words.empty()) << h.target;
    }
    EXPECT_EQ(rig.peer.heads().size(), r.heads ? 2u : 0u);
    EXPECT_FALSE(rig.EcFile("gds") == Columns(data)[0]);
    rig.peer.Clear();
    const std::string next = Pattern(static_cast<size_t>(kStripe), 23);
    EXPECT_EQ(rig.Write("next", 0, next), kStripe);
    EXPECT_TRUE(rig.EcFile("next") == Columns(next)[0]);
  }
}
