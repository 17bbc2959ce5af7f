// The EC write handler inside one process: the chunk server of the data path
// tests holds osd 1 with real session, lock and osd directories; the other
// osds of a 2+1 group are scripted slaves on a loopback port reached
// through a real connection pool (master role), or the test drives the
// handler as the master of a slave head (slave role).
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
#include "ec_slave_peer.h"
#include "handlers/chunk/chunk_server_fixture.h"
#include "net/message/request_msgs.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "nodes/node.h"
#include "nodes/test_nics.h"
#include "support/log_capture.h"

namespace {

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

std::unique_ptr<ECWriteChunkMsg> Request(const std::string& chunk, int64_t off, int64_t cnt, uint16_t features = 0) {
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
  explicit ECRig(bool master = true, uint32_t send_buf = 1 << 20) : s(send_buf) {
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
        {kGroup}, {ECGroup{2, 1, static_cast<uint16_t>(master ? 1 : 2), master ? std::vector<uint16_t>{1, 2, 3}
                                                                               : std::vector<uint16_t>{2, 1, 3}}}));
    for (uint16_t o : {2, 3}) s.osd_states.AddIfNotExists(o, CombinedOsdState(OsdReachState_Up, OsdConsistencyState_Clean));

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
    env.osd.ec_conn_err = [this](uint16_t, uint16_t, bool failed) -> uint16_t {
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
      EXPECT_TRUE(h->data == cols[osd - 1]) << "column of osd " << osd;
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
      {"final RpcSendFailed", Script{{}, -3, false}, -3, {2}, true, 0},
      {"final IoError", Script{{}, -31, false}, n, {2, 3}, false, 1},
      {"final NoSpaceLeft", Script{{}, -14, false}, -14, {2, 3}, false, 1},
      {"final InvalidArgument", Script{{}, -20, false}, -20, {2, 3}, false, 1},
      {"final word that is no length", Script{{}, 7, false}, -3, {2}, true, 0},
      {"phase one 7", Script{7, {}, false}, -3, {4}, false, 0},
      {"phase one TryAgain", Script{-22, {}, false}, -3, {4}, false, 0},
      {"phase one IoError", Script{-31, {}, false}, -3, {4}, false, 1},
      {"phase one NoSpaceLeft", Script{-14, {}, false}, -14, {4}, false, 0},
      {"cut after the data", Script{{}, {}, true}, -3, {4}, false, 0},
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

// Refusals before any data moved, pipelined on one client connection: each
// answer comes after the request's data was drained, and a good write then
// lands byte for byte.
TEST(ECWriteMaster, RefusalsKeepTheConnectionInStep) {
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
      {"tiered chunk",
       [](ECWriteChunkMsg& m) {
         m.header.featureFlags |= ECWriteChunkMsg::kS3;
         m.s3.s3i.ons3 = 1;
       },
       none, 4096, -29},
      {"slave head from a client",
       [](ECWriteChunkMsg& m) {
         m.header.featureFlags |= ECWriteChunkMsg::kSlave;
         m.osd = kOsd;
         m.lcnt = 100;
         m.task_id = "1.A.0";
       },
       [](ECRig& r, bool on) { r.s.from_oss = !on; }, 100, -24},
      {"no-lock bit from a client", [](ECWriteChunkMsg& m) { m.header.featureFlags |= ECWriteChunkMsg::kNoLocks; },
       [](ECRig& r, bool on) { r.s.from_oss = !on; }, 4096, -24},
  };
  LogCapture log(LogWarn);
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
  ECSlaveRig() : ECRig(false) {}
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

}  // namespace
