// The master's side of a mirrored write inside one process: the chunk server
// of the data path tests holds the master osd, a scripted slave on a
// loopback port stands in for the slave's node, reached through a real
// connection pool.
#include <fcntl.h>
#include <poll.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "chunk_server_fixture.h"
#include "mirror_slave.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"
#include "nodes/test_nics.h"
#include "support/chunk/one_sided_socket.h"
#include "support/log_capture.h"
#include "support/loop_fs.h"
#include "support/process/child_process.h"
#include "support/real_parts.h"

namespace {

constexpr uint16_t kGroup = 1;
constexpr uint16_t kSlave = 2;

// A pool whose next connections can be refused, as a slave node that does
// not listen refuses them.
class FlakyPool : public NodeConnPool {
 public:
  using NodeConnPool::NodeConnPool;
  Socket* AcquireSocket(const ConnPoolOwner* local, const std::list<NicAddress>& nics, bool wait) override {
    if (refuse.load() > 0) {
      refuse--;
      throw SocketConnectException("Connection refused");
    }
    Socket* s = NodeConnPool::AcquireSocket(local, nics, wait);
    last = s;
    return s;
  }
  // Waits until the connection handed out last has taken in the slave's
  // reset: on a loaded machine loopback packets may wait for the kernel's
  // soft-interrupt thread, so the slave's close alone does not tell that
  // the master's next send will fail.
  bool WaitForReset() const {
    Socket* s = last.load();
    if (s == nullptr) return false;
    pollfd p{s->GetFD(), POLLIN, 0};
    for (int i = 0; i < 1000; ++i)
      if (::poll(&p, 1, 10) > 0) return true;
    return false;
  }
  std::atomic<int> refuse{0};
  std::atomic<Socket*> last{nullptr};
};

std::string Encoded(const NetMessage& m) {
  std::string out(m.MeasureMessage(), '\0');
  m.EncodeMessage(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

// The master: osd 1 of group 1, whose slave is osd 2 on the scripted node.
class MirrorMaster {
 public:
  // `osd_root` puts the master osd's directories on another file system.
  // `wrap` replaces the client connection's server end (as ChunkServer's).
  explicit MirrorMaster(const std::string& osd_root = {},
                        const std::function<StandardSocket*(StandardSocket*)>& wrap = {})
      : s(1 << 20, 64 * 1024, osd_root, wrap) {
    NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
    pools.local_nics = std::make_shared<std::list<NicAddress>>(
        std::list<NicAddress>{TestNic("127.0.0.1", NICADDRTYPE_STANDARD, 0, "lo")});
    pools.sync_nics.reset();
    pools.settings.conn_auth_value = 0;
    std::list<NicAddress> nics{TestNic("127.0.0.1")};
    node = std::make_shared<Node>("slave", 9, 0, slave.port(), nics, nullptr);
    node->type = NODETYPE_Oss;
    pool = new FlakyPool(*node, slave.port(), nics, pools.local_nics);
    node->sync_pool.reset(pool);
    Group(kOsd, kSlave);
    SlaveState(OsdReachState_Up, OsdConsistencyState_Clean);

    ChunkHandlerEnv& env = s.env;
    env.is_from_oss = [](const NetMessage::RespCtx&) { return true; };
    env.node_of_osd = [this](uint16_t osd, ZarnErr* err) -> std::shared_ptr<Node> {
      if (osd != kSlave || !node_known) {
        *err = ZarnErr_UknownNode;
        return nullptr;
      }
      *err = ZarnErr_OK;
      return node;
    };
    env.osd.set_mirror_needs_resync = [this](uint16_t master) {
      EXPECT_EQ(master, kOsd);
      marks++;
      return mark_ok.load();
    };
    env.osd.mirror_conn_err = [this](uint16_t master, bool failed) -> uint16_t {
      EXPECT_EQ(master, kOsd);
      conn_errs = failed ? conn_errs + 1 : 0;
      return static_cast<uint16_t>(conn_errs.load());
    };
    env.osd.set_state = [this](uint16_t osd, uint32_t state) {
      if (osd == kOsd) {
        s.consistency = state;
        return;
      }
      std::lock_guard<std::mutex> lk(mu);
      peer_states[osd] = state;
    };
    env.cidr_count = [this] { return cidrs.load(); };
    env.settings.mirror_resp_timeout_ms = 500;
  }

  void Group(uint16_t master, uint16_t slave_osd) {
    std::list<uint16_t> promoted;
    ASSERT_TRUE(s.mirror_map.SyncGroupsFromLists({kGroup}, {OsdGroup{master, slave_osd}}, 0, nullptr, promoted));
  }
  void SlaveState(OsdReachState reach, OsdConsistencyState consistency) {
    s.osd_states.RmOsd(kSlave);
    s.osd_states.AddIfNotExists(kSlave, CombinedOsdState(reach, consistency));
  }
  static std::unique_ptr<WriteReq> Req(const std::string& chunk, int64_t off, int64_t count) {
    auto r = std::make_unique<WriteReq>(chunk, off, count, WriteChunkMsg::kMirror | WriteChunkMsg::kMirrorData);
    r->msg->osd = kGroup;
    return r;
  }
  int64_t Write(const std::string& chunk, const std::string& data) {
    auto r = Req(chunk, 0, static_cast<int64_t>(data.size()));
    s.Send(*r->msg);
    s.SendRaw(data);
    return s.RecvWriteAnswer();
  }
  // Sockets the master still holds (taken and not given back).
  size_t HeldSockets() const { return pool->num_socks() - pool->avail_conns(); }
  uint32_t PeerState(uint16_t osd) {
    std::lock_guard<std::mutex> lk(mu);
    return peer_states.count(osd) ? peer_states[osd] : 99;
  }

  MirrorSlave slave;
  std::shared_ptr<Node> node;
  FlakyPool* pool = nullptr;
  std::atomic<bool> node_known{true}, mark_ok{true};
  std::atomic<int> marks{0}, conn_errs{0};
  std::atomic<uint32_t> cidrs{1};
  std::mutex mu;
  std::map<uint16_t, uint32_t> peer_states;
  ChunkServer s;  // last: its serving thread stops before the rest goes
};

}  // namespace

// Every row of the master's failure handling, each followed by a good
// mirrored write on the same client connection.
TEST(MirrorWrite, FailureTable) {
  constexpr int64_t kMiB = 1 << 20;
  constexpr int64_t kAll = -1;  // the master's file holds all the data
  constexpr int64_t kNoFile = -2;  // the master created no chunk file
  constexpr int64_t kAny = -3;  // the local side is not checked
  struct Row {
    const char* name;
    std::function<void(MirrorMaster&)> setup;
    int64_t size;
    // >= 0: send the request and this many data bytes, wait until the
    // slave reset its connection (then `after_reset` runs), then the rest.
    int64_t pause_at;
    std::function<void(MirrorMaster&)> after_reset;
    int64_t answer;  // kAll: the request's count
    size_t copies;  // forwarded copies that reached the slave
    int64_t local;  // bytes of the master's file, or kAll / kNoFile / kAny
    int marks;
  };
  using S = MirrorSlave::Step;
  auto answer_with = [](S step) { return [step](MirrorMaster& m) { m.slave.Push(step); }; };
  auto none = [](MirrorMaster&) {};
  auto raw = [&](std::string b) { return answer_with(S::Raw(std::move(b))); };
  WriteChunkRespMsg wrong_op(4096);
  wrong_op.header.opcode = OpCodes::kFsyncLocalFileResp;
  const std::string good_answer = Encoded(WriteChunkRespMsg(4096));
  std::string too_big = good_answer;
  uint32_t big = 1 << 20;
  memcpy(too_big.data(), &big, 4);

  const Row rows[] = {
      {"group without slave", [](MirrorMaster& m) { m.Group(kOsd, 0); }, 4096, -1, none, -15, 0, 0, 0},
      {"slave node unknown", [](MirrorMaster& m) { m.node_known = false; }, 4096, -1, none, -5, 0, 0, 0},
      {"slave unknown to the states", [](MirrorMaster& m) { m.s.osd_states.RmOsd(kSlave); }, 4096, -1, none, -3,
       0, 0, 0},
      {"slave down, master marked",
       [](MirrorMaster& m) { m.SlaveState(OsdReachState_Down, OsdConsistencyState_Clean); }, 4096, -1, none, kAll,
       0, kAll, 1},
      {"slave down, master not marked",
       [](MirrorMaster& m) {
         m.SlaveState(OsdReachState_Down, OsdConsistencyState_Clean);
         m.mark_ok = false;
       },
       4096, -1, none, -3, 0, 0, 1},
      {"slave in warning, no resync",
       [](MirrorMaster& m) { m.SlaveState(OsdReachState_Up, OsdConsistencyState_Warning); }, 4096, -1, none, kAll,
       0, kAll, 0},
      {"slave up and dirty", [](MirrorMaster& m) { m.SlaveState(OsdReachState_Up, OsdConsistencyState_Dirty); },
       4096, -1, none, kAll, 1, kAll, 0},
      {"connection refused once", [](MirrorMaster& m) { m.pool->refuse = 1; }, 4096, -1, none, kAll, 1, kAll, 0},
      {"connection refused twice", [](MirrorMaster& m) { m.pool->refuse = 2; }, 4096, -1, none, -3, 0, 0, 0},
      {"send fails on the first piece, reconnected", answer_with(S::Reset(0)), 4096, 0, none, kAll, 2, kAll, 0},
      {"send fails on the first piece, reconnection refused", answer_with(S::Reset(0)), 4096, 0,
       [](MirrorMaster& m) { m.pool->refuse = 1; }, -3, 1, 0, 0},
      {"send fails on a later piece", answer_with(S::Reset(kMiB)), 2 * kMiB + 5, kMiB, none, -3, 1, kMiB, 0},
      {"slave closes in the middle of the data", answer_with(S::Reset(1000)), 4096, -1, none, -3, 1, kAny, 0},
      {"no answer", answer_with(S::Silent()), 4096, -1, none, -3, 1, kAll, 0},
      {"wrong opcode", raw(Encoded(wrong_op)), 4096, -1, none, -3, 1, kAll, 0},
      {"answer too big", raw(too_big), 4096, -1, none, -3, 1, kAll, 0},
      {"answer cut short", raw(good_answer.substr(0, 20)), 4096, -1, none, -3, 1, kAll, 0},
      {"short count", answer_with(S::Answer(4000)), 4096, -1, none, -14, 1, kAll, 0},
      {"unknown osd, marked", answer_with(S::Answer(-15)), 4096, -1, none, kAll, 1, kAll, 1},
      {"unknown osd, not marked",
       [](MirrorMaster& m) {
         m.slave.Push(S::Answer(-15));
         m.mark_ok = false;
       },
       4096, -1, none, -3, 1, kAll, 1},
      {"disk error, marked", answer_with(S::Answer(-31)), 4096, -1, none, kAll, 1, kAll, 1},
      {"read-only file system, not marked",
       [](MirrorMaster& m) {
         m.slave.Push(S::Answer(-32));
         m.mark_ok = false;
       },
       4096, -1, none, -3, 1, kAll, 1},
      {"crash detected", answer_with(S::Answer(-23)), 4096, -1, none, -23, 1, kAll, 0},
      {"another error", answer_with(S::Answer(-25)), 4096, -1, none, -25, 1, kAll, 0},
  };

  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MirrorMaster m;
    row.setup(m);
    const std::string chunk = "t" + std::to_string(n++);
    const std::string data = Pattern(static_cast<size_t>(row.size), static_cast<uint32_t>(n));
    auto r = MirrorMaster::Req(chunk, 0, row.size);
    m.s.Send(*r->msg);
    if (row.pause_at >= 0) {
      m.s.SendRaw(data.substr(0, static_cast<size_t>(row.pause_at)));
      ASSERT_TRUE(m.slave.WaitForResets(1));
      ASSERT_TRUE(m.pool->WaitForReset());
      row.after_reset(m);
      m.s.SendRaw(data.substr(static_cast<size_t>(row.pause_at)));
    } else {
      m.s.SendRaw(data);
    }
    EXPECT_EQ(m.s.RecvWriteAnswer(), row.answer == kAll ? row.size : row.answer);
    ASSERT_TRUE(m.slave.WaitForCopies(row.copies));
    std::vector<MirrorSlave::Copy> copies = m.slave.copies();
    EXPECT_EQ(copies.size(), row.copies);
    if (!copies.empty()) {
      // The first copy names the slave osd; a copy resent on a new
      // connection does not, and carries the whole data.
      EXPECT_EQ(copies[0].target, kSlave);
      EXPECT_EQ(copies[0].features, WriteChunkMsg::kMirror | WriteChunkMsg::kForwarded | WriteChunkMsg::kProject);
      EXPECT_EQ(copies[0].osd, kGroup);
      EXPECT_EQ(copies[0].fh, r->fh);
      EXPECT_EQ(copies[0].aux32, 0xFFFFFFFFu);
      EXPECT_EQ(copies.back().data, data.substr(0, copies.back().data.size()));
      if (row.copies == 2) {
        EXPECT_EQ(copies[1].target, 0);
        EXPECT_EQ(copies[1].count, row.size);
        EXPECT_EQ(copies[1].data, data);
      }
    }
    const std::string file = FileBytes(m.s.ChunkFile(chunk, "replica"));
    if (row.local == kAll) {
      EXPECT_EQ(file, data);
    } else if (row.local == kNoFile) {
      EXPECT_EQ(file, "<missing>");
    } else if (row.local >= 0) {
      EXPECT_EQ(file, data.substr(0, static_cast<size_t>(row.local)));
    }
    EXPECT_EQ(m.marks.load(), row.marks);
    EXPECT_EQ(m.HeldSockets(), 0u);

    // The connection to the client is in step, and the group works again.
    m.Group(kOsd, kSlave);
    m.SlaveState(OsdReachState_Up, OsdConsistencyState_Clean);
    m.node_known = true;
    m.pool->refuse = 0;
    m.slave.ClearCopies();
    const std::string after = Pattern(4096, 1000 + static_cast<uint32_t>(n));
    EXPECT_EQ(m.Write("g" + chunk, after), 4096);
    ASSERT_TRUE(m.slave.WaitForCopies(1));
    EXPECT_EQ(m.slave.copies().back().data, after);
    EXPECT_EQ(FileBytes(m.s.ChunkFile("g" + chunk, "replica")), after);
    EXPECT_EQ(m.conn_errs.load(), 0);
    EXPECT_EQ(m.HeldSockets(), 0u);
    EXPECT_FALSE(m.s.dropped.load());
  }
}

// A slave in warning is forwarded to only while the master resyncs it, and
// is then saved as dirty first.
TEST(MirrorWrite, WarningSlaveDuringResyncTurnsDirty) {
  // Made before the servers and dropped after them: their threads may still
  // be logging after an answer, into whatever logger is current.
  LogCapture log;
  MirrorMaster m;
  m.SlaveState(OsdReachState_Up, OsdConsistencyState_Warning);
  m.s.resyncing = true;
  const std::string data = Pattern(4096, 3);
  EXPECT_EQ(m.Write("w1", data), 4096);
  ASSERT_TRUE(m.slave.WaitForCopies(1));
  EXPECT_EQ(m.slave.copies()[0].data, data);
  EXPECT_EQ(m.PeerState(kSlave), OsdConsistencyState_Dirty);
  EXPECT_TRUE(log.Contains("Write set state of peer=2 saved in local from warning to dirty"));
}

// The slave's node stays unreachable: every write fails, and from the tenth
// failure in a row a node with two client networks marks the master.
TEST(MirrorWrite, TenthConnectionFailureMarksTheMaster) {
  for (uint32_t cidrs : {1u, 2u}) {
    SCOPED_TRACE(cidrs);
    MirrorMaster m;
    m.cidrs = cidrs;
    m.mark_ok = false;
    m.pool->refuse = 1000;
    for (int i = 1; i <= 11; ++i) {
      EXPECT_EQ(m.Write("u" + std::to_string(i), Pattern(512, i)), -3);
      EXPECT_EQ(m.conn_errs.load(), i);
      EXPECT_EQ(m.marks.load(), cidrs > 1 && i >= 10 ? i - 9 : 0);
    }
    EXPECT_TRUE(m.slave.copies().empty());
    // A connection made again resets the count.
    m.pool->refuse = 0;
    EXPECT_EQ(m.Write("u-ok", Pattern(512, 99)), 512);
    EXPECT_EQ(m.conn_errs.load(), 0);
  }
}

// A forwarded copy skips the range lock and the consistency check, so only
// a storage server may send one: from anyone else it is drained and
// refused, and the connection stays in step.
TEST(MirrorWrite, ForwardedCopyFromAnUnknownSenderIsRefused) {
  LogCapture log;  // before the server, as above
  ChunkServer s;
  std::list<uint16_t> promoted;
  ASSERT_TRUE(s.mirror_map.SyncGroupsFromLists({3}, {OsdGroup{2, kOsd}}, 0, nullptr, promoted));
  s.from_oss = false;
  WriteReq w("f1", 0, 4096, WriteChunkMsg::kMirror | WriteChunkMsg::kForwarded);
  w.msg->osd = 3;
  s.Send(*w.msg);
  s.SendRaw(Pattern(4096, 1));
  EXPECT_EQ(s.RecvWriteAnswer(), -24);
  EXPECT_EQ(FileBytes(s.ChunkFile("f1", "replica")), "<missing>");
  EXPECT_TRUE(log.Contains("Refused forwarded write copy from a sender that is not a storage server"));
  WriteReq next("f2", 0, 4096);
  s.Send(*next.msg);
  s.SendRaw(Pattern(4096, 2));
  EXPECT_EQ(s.RecvWriteAnswer(), 4096);
  EXPECT_FALSE(s.dropped.load());
}

// The master's disk fills up in the middle of a mirrored write: the client
// gets the local failure, and the slave still receives all the data.
TEST(MirrorWrite, LocalWriteFailingPartWayStillFeedsTheSlave) {
  constexpr int64_t kMiB = 1 << 20;
  LoopFs fs(32 * kMiB, {"-b", "4096", "-m", "0", "-O", "^has_journal", "-N", "256", "-E", "nodiscard"});
  if (!fs.ok()) ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no loop-mounted file system here: " + fs.why_not());
  MirrorMaster m(fs.root());
  // The chunk's directories and file are made while there is room.
  ASSERT_EQ(m.Write("e1", Pattern(4096, 1)), 4096);
  ASSERT_TRUE(m.slave.WaitForCopies(1));
  // Takes all but about 256 KiB.
  struct statfs st {};
  ASSERT_EQ(statfs(fs.root().c_str(), &st), 0);
  const std::string filler = fs.root() + "/filler";
  int fd = open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  int64_t size = static_cast<int64_t>(st.f_bavail) * st.f_bsize - 256 * 1024;
  while (size > 0 && fallocate(fd, 0, 0, size) != 0) size -= 64 * 1024;
  close(fd);
  ASSERT_GT(size, 0);

  const std::string data = Pattern(3 * kMiB, 2);
  auto r = MirrorMaster::Req("e1", 0, 3 * kMiB);
  std::thread sender([&] {
    m.s.Send(*r->msg);
    m.s.SendRaw(data);
  });
  EXPECT_EQ(m.s.RecvWriteAnswer(), -static_cast<int64_t>(ZarnErr_NoSpaceLeft));
  sender.join();
  ASSERT_TRUE(m.slave.WaitForCopies(2));
  EXPECT_EQ(m.slave.copies()[1].data, data);
  EXPECT_EQ(m.HeldSockets(), 0u);

  ASSERT_EQ(unlink(filler.c_str()), 0);
  std::thread again([&] {
    m.s.Send(*r->msg);
    m.s.SendRaw(data);
  });
  EXPECT_EQ(m.s.RecvWriteAnswer(), 3 * kMiB);
  again.join();
  EXPECT_EQ(FileBytes(m.s.ChunkFile("e1", "replica")), data);
  ASSERT_TRUE(m.slave.WaitForCopies(3));
  EXPECT_EQ(m.slave.copies()[2].data, data);
}

// The client goes away in the middle of a mirrored write: the master drops
// its connection to the slave (so the slave's request ends too), answers
// nothing and keeps no reference to the file.
TEST(MirrorWrite, ClientLostMidDataDropsTheSlaveConnection) {
  MirrorMaster m;
  auto r = MirrorMaster::Req("x1", 0, 64 * 1024);
  m.s.Send(*r->msg);
  m.s.SendRaw(Pattern(1000, 1));
  m.s.client->Shutdown();
  ASSERT_TRUE(m.slave.WaitForCopies(1));
  EXPECT_LT(m.slave.copies()[0].data.size(), 64u * 1024);
  EXPECT_TRUE(WaitFor([&] { return m.s.dropped.load(); }, std::chrono::seconds(20)));
  EXPECT_EQ(m.pool->num_socks(), 0u);
  Session* session = m.s.sessions->RefSession(5, false);
  ASSERT_NE(session, nullptr);
  // Closed and gone (-1), or at least unreferenced.
  EXPECT_LE(
      session->files.GetRefCount(SessionLocalFileStore::GenMapKey(r->fh, kOsd, SessionLocalFileType_Mirror)), 0);
  m.s.sessions->UnrefSession(session);
}

// Reads of a mirror group: 0x4 serves the master's copy, 0x4 | 0x8 the
// slave's; each only on the node that holds that osd.
TEST(MirrorWrite, ReadsServeTheCopyTheyName) {
  struct Case {
    const char* name;
    uint16_t master, slave;
    bool second;
    bool served;
  };
  const Case cases[] = {
      {"master's copy here", kOsd, kSlave, false, true},
      {"second copy elsewhere", kOsd, kSlave, true, false},
      {"master's copy elsewhere", kSlave, kOsd, false, false},
      {"second copy here", kSlave, kOsd, true, true},
  };
  const std::string data = Pattern(5000, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkServer s;
    std::list<uint16_t> promoted;
    ASSERT_TRUE(s.mirror_map.SyncGroupsFromLists({kGroup}, {OsdGroup{c.master, c.slave}}, 0, nullptr, promoted));
    // The copy is written as the forwarded one when this osd is the slave.
    WriteReq w("rd", 0, 5000, WriteChunkMsg::kMirror | (c.master == kOsd ? 0 : WriteChunkMsg::kForwarded));
    w.msg->osd = kGroup;
    s.Send(*w.msg);
    s.SendRaw(data);
    ASSERT_EQ(s.RecvWriteAnswer(), 5000);
    ReadReq r("rd", 0, 5000, ReadChunkMsg::kMirror | (c.second ? ReadChunkMsg::kSecondCopy : 0));
    r.msg->osd = kGroup;
    s.Send(*r.msg);
    std::string got;
    int64_t w0 = s.RecvWord();
    while (w0 > 0) {
      got += s.RecvBytes(static_cast<size_t>(w0));
      w0 = s.RecvWord();
    }
    if (c.served) {
      EXPECT_EQ(w0, 0);
      EXPECT_EQ(got, data);
    } else {
      EXPECT_EQ(w0, -3);
      EXPECT_TRUE(got.empty());
    }
  }
}

// A write whose data the master pulls out of the client's registered
// buffers forwards every piece to the slave as it comes. When the buffers
// hold less than the count, the master answers what it wrote and cuts the
// slave's connection, which was promised the whole count: both copies end
// with the same bytes and the master is not left waiting for an answer.
TEST(MirrorWrite, OneSidedWriteForwardsEachPiece) {
  ClientMemory mem;
  MirrorMaster m({}, [&mem](StandardSocket* end) { return new OneSidedSocket(end, &mem); });
  std::vector<char> client(4096, 0);
  const std::string data = Pattern(10, 4);
  memcpy(client.data(), data.data(), 4);
  memcpy(client.data() + 100, data.data() + 4, 6);
  mem.regions.push_back({client.data(), client.size(), 0x31});
  struct Row {
    const char* name;
    uint64_t entries;
    int64_t answer;
  };
  for (Row r : {Row{"both entries", 2, 10}, Row{"the first entry only", 1, 4}}) {
    SCOPED_TRACE(r.name);
    m.slave.ClearCopies();
    auto w = MirrorMaster::Req(std::string("g") + r.name[0], 0, 10);
    w->msg->header.featureFlags |= WriteChunkMsg::kGds;
    GdsInfo& g = w->msg->gds;
    g.key = 0x31;
    g.dma_count = r.entries;
    g.gds_first[0] = g.gds_first[1] = reinterpret_cast<uint64_t>(client.data());
    g.gds_third[0] = 0;
    g.gds_second[0] = 4;
    g.gds_third[1] = 100;
    g.gds_second[1] = 106;
    m.s.Send(*w->msg);
    EXPECT_EQ(m.s.RecvWriteAnswer(), r.answer);
    EXPECT_EQ(FileBytes(m.s.ChunkFile(w->fh.substr(2), "replica")), data.substr(0, r.answer));
    // A cut copy is recorded with what reached the slave before the end.
    ASSERT_TRUE(m.slave.WaitForCopies(1));
    EXPECT_EQ(m.slave.copies()[0].data, data.substr(0, r.answer));
    EXPECT_EQ(m.slave.copies()[0].count, 10);
    EXPECT_EQ(m.HeldSockets(), 0u);
  }
}
