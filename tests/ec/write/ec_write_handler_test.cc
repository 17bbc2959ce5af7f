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
#include <list>
#include <memory>
#include <mutex>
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

}  // namespace
