// Erasure-coded writes whose data reach the group master over an RDMA
// connection, through real daemons on the socket-backed verbs stand-in. The
// client (this process) writes by zero copy into the connection's registered
// receive buffers, by the copying loop when the write does not fit them or
// lies inside one stripe, and by one-sided reads the master makes of buffers
// the client registered and listed (0x20); a storage server's migrate write
// is pulled the same way, and refused over TCP. Every member's block file
// must equal the test's own placement and encode (ec_shadow.h). Three
// daemons, each with an address a stand-in device owns; the writes go to
// group 2 of ECLayoutThreeByTwo (master osd 4 on daemon 1, both slaves on
// daemon 2). The master reaches its slaves over TCP in one suite and over
// RDMA in the other (the stand-in lists every daemon with an RDMA twin),
// where the slaves receive their shares by zero copy too. One cluster start
// per suite.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/local_fs.h"
#include "common/socket_tk.h"
#include "ec/ec_write_chunk_msg.h"
#include "migrate/ec_migrate_write_msg.h"
#include "net/message/net_message_header.h"
#include "net/message/request_msgs.h"
#include "net/sock/ibvsock.h"
#include "net/sock/rdma_socket.h"
#include "net/sock/sock_settings.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"
#include "net/sock/verbs_api.h"
#include "net/sock/verbs_loopback.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/ec_group_rig.h"
#include "support/daemon/ec_shadow.h"
#include "support/process/ec_layout.h"
#include "support/random_bytes.h"
#include "support/test_dir.h"
#include "tools/common/ec_write_client.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kBs = 4096;
constexpr int64_t kWidth = 2 * kBs;  // a stripe's data of a 2+1 group
constexpr uint16_t kGroup = 2;
constexpr size_t kMasterDaemon = 1;  // holds osd 4, group 2's master
// The client's receive geometry, which the daemon's accepted socket takes
// over: 38 usable buffers of 32 KiB (two are kept back) hold 1245184 bytes.
constexpr uint32_t kBufNum = 40;
constexpr uint32_t kBufSize = 32768;
constexpr int64_t kZcopyCapacity = int64_t{kBufNum - 2} * kBufSize;

PathInfo Pi() {
  PathInfo p;
  p.ownerId = 0x44;
  p.parentEntryId = "ecrdma";
  return p;
}

// Bytes of the client's memory, registered on one RDMA connection for the
// daemon's reads; entries of the given sizes lie in it `gap` guard bytes
// apart, holding `data` in list order.
class ClientBuffers {
 public:
  ClientBuffers(RDMASocketImpl& s, const std::string& data, const std::vector<int64_t>& sizes, uint64_t gap) {
    uint64_t at = gap;
    for (int64_t n : sizes) at += static_cast<uint64_t>(n) + gap;
    mem_.assign(at + 64, '\xA5');
    at = gap;
    size_t from = 0;
    for (int64_t n : sizes) {
      const size_t put = std::min(static_cast<size_t>(n), data.size() - std::min(from, data.size()));
      if (put > 0) std::memcpy(mem_.data() + at, data.data() + from, put);
      from += put;
      entries_.push_back({at, at + static_cast<uint64_t>(n)});
      at += static_cast<uint64_t>(n) + gap;
    }
    ibv_pd* pd = s.ibv() != nullptr && s.ibv()->comm_ctx != nullptr ? s.ibv()->comm_ctx->pd : nullptr;
    if (pd != nullptr)
      mr_ = (Verbs().ibv_reg_mr)(pd, mem_.data(), mem_.size(),
                                 IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
  }
  ~ClientBuffers() {
    if (mr_ != nullptr) Verbs().ibv_dereg_mr(mr_);
  }
  ClientBuffers(const ClientBuffers&) = delete;
  ClientBuffers& operator=(const ClientBuffers&) = delete;

  bool ok() const { return mr_ != nullptr; }
  // The list as a request carries it: [base + start, base + end) per entry.
  GdsInfo List() const {
    GdsInfo g;
    g.dma_count = entries_.size();
    g.key = mr_ != nullptr ? mr_->rkey : 0;
    g.tag = 0x5EED;  // never a key the daemon may use
    for (size_t i = 0; i < entries_.size(); ++i) {
      g.gds_first[i] = reinterpret_cast<uint64_t>(mem_.data());
      g.gds_third[i] = entries_[i].first;
      g.gds_second[i] = entries_[i].second;
    }
    return g;
  }

 private:
  std::vector<char> mem_;
  std::vector<std::pair<uint64_t, uint64_t>> entries_;
  ibv_mr* mr_ = nullptr;
};

class ECRdmaDaemons : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSuite({}); }
  // `scenario`: more stand-in keys.
  static void StartSuite(const std::vector<std::string>& scenario) {
    // Before this process makes its first verbs call, which fixes its
    // rendezvous directory: one for every suite of the process.
    static TestDir rendezvous;
    rendezvous_ = &rendezvous;
    yaml_dir_ = new TestDir();
    setenv("ZARN_RDMA_LOOPBACK", rendezvous_->path().c_str(), 1);
    // This process's connects: a daemon busy on a loaded machine may take
    // more than the default second to accept.
    SockSettings::Get().rdma_conn_timeout_ms = 10000;
    ECLayout l = ECLayoutThreeByTwo("ecr");
    if (!l.own_addrs) {
      skip_ = "the daemons cannot have addresses of their own here: " + l.why_shared;
      return;
    }
    for (size_t i = 0; i < l.daemons.size(); ++i) {
      verbs_loopback::DeviceConfig dev;
      dev.address = l.Addr(i);
      dev.name = "lbdev" + std::to_string(i);
      verbs_loopback::SetDevice(dev);
      const std::string yaml = *yaml_dir_ / ("rdma" + std::to_string(i) + ".yaml");
      WriteFile(yaml, "network:\n  enable_rdma_ips:\n    - " + l.Addr(i) + "\n");
      l.daemons[i].env.push_back("ZARN_RDMA_LOOPBACK=" + rendezvous_->path());
      l.daemons[i].args.push_back("yaml_cfg_file=" + yaml);
    }
    // The master's fault layer, armed with no rules until a test writes
    // them: a send to a slave can be made to fail.
    l.daemons[kMasterDaemon].env.push_back("ZARN_FAULT_FILE=" + FaultRules());
    // Context-level lines tell which receive road a write took; 2 MiB
    // worker buffers hold every zero-copy write in one loop.
    rig_ = new ECGroupRig(l, Pi(), {"log_level=5", "worker_bufsize=2m"});
    ok_ = rig_->Start(&why_, scenario);
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
    verbs_loopback::ClearDevices();
    delete yaml_dir_;
    yaml_dir_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(ok_) << why_;
    for (size_t i = 0; i < rig_->cluster().size(); ++i)
      ASSERT_TRUE(rig_->cluster().daemon(i).LogHasAfter(0, "Listening for RDMA connections."))
          << "daemon " << i << " serves no RDMA listener\n"
          << rig_->cluster().daemon(i).Tail(40);
  }

  static DaemonInstance& Master() { return rig_->cluster().daemon(kMasterDaemon); }
  static std::string FaultRules() { return *yaml_dir_ / "faults"; }
  static const ECLayoutGroup& Group() { return *rig_->layout().Group(kGroup); }

  // An RDMA connection to group 2's master, from `from` when given.
  static std::unique_ptr<RDMASocketImpl> RdmaToMaster(const std::string& from = "") {
    auto s = std::make_unique<RDMASocketImpl>(std::list<NicAddress>{});
    s->SetBuffers(kBufNum, kBufSize);
    if (!from.empty()) {
      in_addr a{};
      inet_pton(AF_INET, from.c_str(), &a);
      s->BindToAddr(a.s_addr, 0);
    }
    IpAddr ip;
    SocketTk::IpstrToAddr(rig_->layout().Addr(kMasterDaemon).c_str(), &ip);
    static_cast<Socket&>(*s).Connect(ip, Master().port());
    return s;
  }

  static ECWriteTarget Target() {
    ECWriteTarget t;
    t.group = kGroup;
    t.block_size = kBs;
    t.path_info = Pi();
    return t;
  }

  // Every member's block file of `chunk` against `want`, with its end of
  // file; a chunk refused before it was opened has no file anywhere, and
  // with `opened` one that failed once its members were told of it holds
  // no bytes on any of them (a member may or may not have made its file).
  static void ExpectFiles(const std::string& chunk, const ECShadowChunk* want, bool opened = false) {
    const ECLayoutGroup& g = Group();
    for (int col = 0; col < g.k + g.m; ++col) {
      const int pos = want != nullptr ? want->PositionOf(col) : col;
      const uint16_t osd = g.osds[static_cast<size_t>(pos)];
      SCOPED_TRACE(chunk + " column " + std::to_string(col) + " osd " + std::to_string(osd));
      const std::string actual = rig_->BlockFile(osd, chunk);
      if (want == nullptr) {
        if (opened && actual.empty()) continue;
        EXPECT_EQ(actual, "<missing>");
        continue;
      }
      EXPECT_EQ(CompareColumnFile(actual, want->ColumnFile(col)), "");
      int64_t eof = -1;
      const std::string path = rig_->BlockPath(osd, chunk);
      EXPECT_EQ(::getxattr(path.c_str(), LocalFS::kEcEofAttr, &eof, sizeof(eof)), ssize_t{sizeof(eof)});
      EXPECT_EQ(eof, want->eof());
    }
  }

  void ZeroCopyOrCopying();
  void Pulled();
  void SlaveSendFault();
  void MigrateWrites();

  static inline TestDir* rendezvous_ = nullptr;
  static inline TestDir* yaml_dir_ = nullptr;
  static inline ECGroupRig* rig_ = nullptr;
  static inline bool ok_ = false;
  static inline std::string why_;
  static inline std::string skip_;
};

void ECRdmaDaemons::ZeroCopyOrCopying() {
  constexpr char kZcopy[] = "using_zcopy_=true";
  constexpr char kCopying[] = "using_zcopy_=false";
  struct Case {
    const char* name;
    const char* chunk;
    int64_t off, cnt;
    int64_t piece;  // the client's sends of the data (0: one send, -1: one send with the request)
    const char* road;  // a line of the master's log that shows the road
    const char* not_road;
    // The count of a second write (chunk name + "n", offset 0) whose request
    // and data go right behind the data, in the same send: its header shares
    // the message that carries the first write's last bytes.
    int64_t next = 0;
  };
  const Case cases[] = {
      {"three stripes between two part stripes", "z1", 1000, 3 * kWidth + 5000, 0, kZcopy, kCopying},
      {"the whole capacity from a stripe boundary", "z2", 0, kZcopyCapacity, 0, kZcopy, kCopying},
      {"a part stripe into a block's middle, then whole stripes", "z3", kWidth - 100, 2 * kWidth + 100, 0, kZcopy,
       kCopying},
      {"one byte over the capacity, copied", "z4", 0, kZcopyCapacity + 1, 0, kCopying, kZcopy},
      {"inside one stripe, copied", "z5", 100, 3000, 0, kCopying, kZcopy},
      // Messages shorter than the buffers give regions the block map
      // cannot take: their bytes are copied out instead.
      {"sent in pieces other than the buffer size", "z6", 1000, 3 * kWidth + 5000, 10000,
       "Zero copy regions are not of buffer size", "Unexpected zero copy"},
      // The header's message carries the first bytes: a plain receive has
      // begun it, and the zero-copy receive must start where it stopped.
      {"sent with the request, all in its message", "z7", 1000, 3 * kWidth + 5000, -1, kZcopy,
       "Zero copy regions are not of buffer size"},
      {"sent with the request, over several messages", "z8", 1000, 12 * kWidth + 5000, -1,
       "Zero copy regions are not of buffer size", "Unexpected zero copy"},
      // The last data bytes share a message with the next request: the
      // receive takes only the write's bytes and leaves the rest to the next.
      {"sent with the request and the next write, all in one message", "z9", 1000, kWidth + 2000, -1, kZcopy,
       "Unexpected zero copy", kWidth + 3000},
      {"the next write's request behind the last of whole buffers", "z10", 1000, 12 * kWidth + 5000, 0, kZcopy,
       "Unexpected zero copy", 3000},
      {"the next write's data across the message boundary", "z11", 1000, 3 * kWidth + 5000, -1, kZcopy,
       "Unexpected zero copy", 3 * kWidth + 5000},
  };
  uint32_t seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = RandomBytes(static_cast<size_t>(c.cnt), seed++);
    const size_t mark = Master().LogMark();
    auto s = RdmaToMaster();
    int64_t answer = 0;
    const std::string next_chunk = std::string(c.chunk) + "n";
    const std::string next_data = RandomBytes(static_cast<size_t>(c.next), seed + 1000);
    const std::string behind =
        c.next > 0 ? ECWriteClient::Encode(Target(), next_chunk, 0, c.next) + next_data : std::string();
    int64_t next_answer = 0;
    try {
      ECWriteClient client(s.get());
      if (c.piece < 0) {
        const std::string wire = ECWriteClient::Encode(Target(), c.chunk, c.off, c.cnt) + data + behind;
        s->Send(wire.data(), wire.size(), 0);
      } else {
        client.SendRequest(Target(), c.chunk, c.off, c.cnt);
        const int64_t piece = c.piece > 0 ? c.piece : c.cnt;
        for (int64_t at = 0; at < c.cnt; at += piece) {
          const int64_t n = std::min(piece, c.cnt - at);
          const std::string part = data.substr(static_cast<size_t>(at), static_cast<size_t>(n)) +
                                   (at + n == c.cnt ? behind : std::string());
          s->Send(part.data(), part.size(), 0);
        }
      }
      answer = client.RecvAnswer();
      if (c.next > 0) next_answer = client.RecvAnswer();
    } catch (const SocketException& e) {
      ADD_FAILURE() << e.what() << "\n" << Master().Tail(40);
    }
    ASSERT_EQ(answer, c.cnt) << Master().Tail(40);
    if (c.next > 0) {
      EXPECT_EQ(next_answer, c.next) << Master().Tail(40);
      ECShadowChunk next(Group().k, Group().m, kBs, 0);
      next.Write(0, next_data);
      ExpectFiles(next_chunk, &next);
    }
    EXPECT_TRUE(Master().WaitLog(c.road, 10s, mark)) << Master().Tail(40);
    EXPECT_FALSE(Master().LogHasAfter(mark, c.not_road));
    ECShadowChunk want(Group().k, Group().m, kBs, 0);
    want.Write(c.off, data);
    ExpectFiles(c.chunk, &want);
  }
}

void ECRdmaDaemons::Pulled() {
  struct Case {
    const char* name;
    const char* chunk;
    int64_t off;
    std::vector<int64_t> sizes;
    int64_t cnt_delta;  // the request's count minus the list's total
    uint32_t key_delta;  // added to the buffers' key
    int64_t answer;  // 0: the count; kClosed: the connection ends
  };
  // A failed one-sided read puts the connection's queue pair in error, as
  // on hardware: the answer cannot arrive, the write must leave nothing.
  constexpr int64_t kClosed = INT64_MIN;
  const Case cases[] = {
      {"a key that is not the buffers'", "g8", 0, {3 * kWidth}, 0, 1, kClosed},
      {"three entries in one pull", "g1", 3000, {5000, 12000, 7000}, 0, 0, 0},
      {"one entry, whole stripes", "g2", kWidth, {2 * kWidth}, 0, 0, 0},
      // 2 MiB worker buffers: the second entry is cut across two pulls.
      {"entries over three worker buffers", "g3", 500, {1500000, 1700000, 900000, 4097}, 0, 0, 0},
      {"many small entries", "g4", 7, std::vector<int64_t>(200, 333), 0, 0, 0},
      {"a list one byte short of the count", "g5", 0, {4096, 4095}, 1, 0, -ZarnErr_InvalidArgument},
      {"a list one byte over the count", "g6", 0, {4096, 4097}, -1, 0, -ZarnErr_InvalidArgument},
      {"an empty list", "g7", 0, {}, 100, 0, -ZarnErr_InternalError},
  };
  uint32_t seed = 31;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t total = 0;
    for (int64_t n : c.sizes) total += n;
    const int64_t cnt = total + c.cnt_delta;
    const std::string data = RandomBytes(static_cast<size_t>(total), seed++);
    auto s = RdmaToMaster();
    ClientBuffers bufs(*s, data, c.sizes, 64);
    ASSERT_TRUE(bufs.ok());
    GdsInfo list = bufs.List();
    list.key += c.key_delta;
    ECWriteTarget t = Target();
    t.features = ECWriteChunkMsg::kGds;
    t.gds = &list;
    const size_t mark = Master().LogMark();
    int64_t answer = kClosed;
    try {
      answer = ECWriteClient(s.get()).Write(t, c.chunk, c.off, nullptr, cnt);
    } catch (const SocketException& e) {
      if (c.answer != kClosed) ADD_FAILURE() << e.what() << "\n" << Master().Tail(40);
    }
    ASSERT_EQ(answer, c.answer == 0 ? cnt : c.answer) << Master().Tail(40);
    if (c.answer == kClosed) {
      EXPECT_TRUE(Master().WaitLog("Failed to readv", 10s, mark)) << Master().Tail(40);
    }
    if (c.answer != 0) {
      ExpectFiles(c.chunk, nullptr, c.answer == kClosed);
      continue;
    }
    ECShadowChunk want(Group().k, Group().m, kBs, 0);
    want.Write(c.off, data);
    ExpectFiles(c.chunk, &want);
  }

  // The same list offered on a kernel connection, which cannot pull it: a
  // failure answer, no data on any member, the connection still in step.
  SCOPED_TRACE("a list offered over TCP");
  const std::string data = RandomBytes(3 * kWidth, 77);
  auto rdma = RdmaToMaster();
  ClientBuffers bufs(*rdma, data, {3 * kWidth}, 64);
  ASSERT_TRUE(bufs.ok());
  const GdsInfo list = bufs.List();
  StandardSocket tcp(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  IpAddr ip;
  SocketTk::IpstrToAddr(rig_->layout().Addr(kMasterDaemon).c_str(), &ip);
  tcp.Connect(ip, Master().port());
  ECWriteTarget t = Target();
  t.features = ECWriteChunkMsg::kGds;
  t.gds = &list;
  const size_t mark = Master().LogMark();
  EXPECT_EQ(ECWriteClient(&tcp).Write(t, "gtcp", 0, nullptr, 3 * kWidth), -ZarnErr_RpcSendFailed);
  EXPECT_TRUE(Master().WaitLog("tcp doesn't support gds", 10s, mark)) << Master().Tail(40);
  ExpectFiles("gtcp", nullptr, true);
  // A plain write on the same connection lands.
  ECShadowChunk want(Group().k, Group().m, kBs, 0);
  want.Write(0, data);
  EXPECT_EQ(ECWriteClient(&tcp).Write(Target(), "gtcp", 0, data.data(), 3 * kWidth), 3 * kWidth);
  ExpectFiles("gtcp", &want);
}

// A send to a slave fails in the first pass of a write that takes several:
// the master drains what the client still has for it (from the connection,
// or by reading the rest of the buffer list), answers RpcSendFailed, leaves
// no share on any member, and the next write on the same connection lands.
// Both slaves of group 2 live on daemon 2; the rule fails the first send of
// at least a block to it, which is a share of the first pass (heads and
// words are shorter).
void ECRdmaDaemons::SlaveSendFault() {
  struct Case {
    const char* name;
    const char* chunk;
    bool tcp;  // the client on a kernel connection
    std::vector<int64_t> list;  // a buffer list of these sizes; empty: the data follow the request
    int64_t cnt;  // for data on the connection
  };
  // 2 MiB worker buffers: each write below takes two or three passes, and
  // those on the connection are longer than the zero-copy capacity.
  const Case cases[] = {
      {"the copying loop, client over TCP", "f1", true, {}, 3 * 1024 * 1024 + 77},
      {"the copying loop, client over RDMA", "f2", false, {}, 3 * 1024 * 1024 + 77},
      {"the buffer-list loop", "f3", false, {1500000, 1700000, 900000, 4097}, 0},
  };
  const std::string slaves = rig_->layout().Addr(2) + ":";
  uint32_t seed = 71;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t cnt = c.cnt;
    if (!c.list.empty()) {
      cnt = 0;
      for (int64_t n : c.list) cnt += n;
    }
    const std::string data = RandomBytes(static_cast<size_t>(cnt), seed++);
    const std::string next = RandomBytes(3 * kWidth + 5, seed++);
    std::unique_ptr<RDMASocketImpl> rdma;
    std::unique_ptr<StandardSocket> tcp;
    Socket* s = nullptr;
    if (c.tcp) {
      tcp = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
      IpAddr ip;
      SocketTk::IpstrToAddr(rig_->layout().Addr(kMasterDaemon).c_str(), &ip);
      tcp->Connect(ip, Master().port());
      s = tcp.get();
    } else {
      rdma = RdmaToMaster();
      s = rdma.get();
    }
    std::unique_ptr<ClientBuffers> bufs;
    GdsInfo list;
    ECWriteTarget t = Target();
    if (!c.list.empty()) {
      bufs = std::make_unique<ClientBuffers>(*rdma, data, c.list, 64);
      ASSERT_TRUE(bufs->ok());
      list = bufs->List();
      t.features = ECWriteChunkMsg::kGds;
      t.gds = &list;
    }
    // The row's name makes each file new to the layer, whose counts then
    // start again; renamed into place, so the daemon never reads half a rule.
    WriteFile(FaultRules() + ".tmp", "# " + std::string(c.name) + "\nop=send peer=" + slaves +
                                         " min=" + std::to_string(kBs) + " count=1 err=EPIPE\n");
    ASSERT_EQ(::rename((FaultRules() + ".tmp").c_str(), FaultRules().c_str()), 0);
    const size_t mark = Master().LogMark();
    int64_t answer = 0;
    try {
      answer = ECWriteClient(s).Write(t, c.chunk, 0, c.list.empty() ? data.data() : nullptr, cnt);
    } catch (const SocketException& e) {
      ADD_FAILURE() << e.what() << "\n" << Master().Tail(40);
    }
    EXPECT_EQ(answer, -ZarnErr_RpcSendFailed) << Master().Tail(40);
    EXPECT_TRUE(Master().LogHasAfter(mark, "Fault injected op=")) << Master().Tail(40);
    EXPECT_TRUE(Master().LogHasAfter(mark, "Failed to send msg=")) << Master().Tail(40);
    if (!c.list.empty()) {
      // The drain read the list to its last entry.
      EXPECT_TRUE(Master().LogHasAfter(mark, "/" + std::to_string(c.list.size()) + ", num_sgl="))
          << Master().Tail(40);
    }
    ExpectFiles(c.chunk, nullptr, true);
    ASSERT_EQ(::unlink(FaultRules().c_str()), 0);

    // The connection is in step: the next write on it lands everywhere.
    ECShadowChunk want(Group().k, Group().m, kBs, 0);
    want.Write(kWidth, next);
    int64_t again = 0;
    try {
      again = ECWriteClient(s).Write(Target(), std::string(c.chunk) + "n", kWidth, next.data(),
                                     static_cast<int64_t>(next.size()));
    } catch (const SocketException& e) {
      ADD_FAILURE() << e.what() << "\n" << Master().Tail(40);
    }
    ASSERT_EQ(again, static_cast<int64_t>(next.size())) << Master().Tail(40);
    ExpectFiles(std::string(c.chunk) + "n", &want);
  }
}

// A storage server's migrate writes (the sender bound to daemon 0's
// address): pieces the master pulls from the sender's registered buffers,
// pulls it refuses, and a piece sent on the connection.
void ECRdmaDaemons::MigrateWrites() {
  const std::string source = rig_->layout().Addr(0);
  struct Case {
    const char* name;
    int64_t off;
    std::vector<int64_t> sizes;
    int64_t cnt_delta;
    bool truncate;
    bool tcp;
    int64_t answer;  // 0: the count
  };
  // One chunk: a first piece that starts the copy afresh, then a piece
  // appended to it, then refusals that must leave it as it is.
  const Case cases[] = {
      {"a first piece in three entries", 0, {9000, 4000, 3 * kWidth}, 0, true, false, 0},
      {"the next piece, unaligned, across worker buffers",
       9000 + 4000 + 3 * kWidth,
       {2500000, 3},
       0,
       false,
       false,
       0},
      {"a list one byte short of the count", 0, {kWidth, kWidth - 1}, 1, true, false, -ZarnErr_InvalidArgument},
      {"an empty list", 0, {}, 100, true, false, -ZarnErr_InternalError},
      {"a valid list over TCP", 0, {kWidth}, 0, true, true, -ZarnErr_NotSupported},
  };
  ECShadowChunk want(Group().k, Group().m, kBs, 0);
  uint32_t seed = 51;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t total = 0;
    for (int64_t n : c.sizes) total += n;
    const std::string data = RandomBytes(static_cast<size_t>(total), seed++);
    // The buffers live on an RDMA connection either way; the TCP case
    // offers them on a kernel connection, which cannot pull them.
    auto rdma = RdmaToMaster(source);
    ClientBuffers bufs(*rdma, data, c.sizes, 128);
    ASSERT_TRUE(bufs.ok());
    std::unique_ptr<StandardSocket> tcp;
    Socket* s = rdma.get();
    if (c.tcp) {
      tcp = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
      IpAddr src, dst;
      SocketTk::IpstrToAddr(source.c_str(), &src);
      tcp->Bind(src, 0);
      SocketTk::IpstrToAddr(rig_->layout().Addr(kMasterDaemon).c_str(), &dst);
      tcp->Connect(dst, Master().port());
      s = tcp.get();
    }
    ECMigrateWriteMsg m;
    m.header.featureFlags = ECMigrateWriteMsg::kInternal | ECMigrateWriteMsg::kGds;
    m.fh = "ecfakefh#mig";
    m.osd = kGroup;
    m.path_info = Pi();
    m.access_flags = ECMigrateWriteMsg::kReadWriteIntent;
    m.block_size = kBs;
    m.off = c.off;
    m.cnt = total + c.cnt_delta;
    m.gds = bufs.List();
    m.truncate = c.truncate;
    int64_t answer = INT64_MIN;
    try {
      SendMessage(*s, m);
      const std::string wire = RecvMessage(*s);
      NetMessageHeader h;
      ASSERT_EQ(wire.size(), 48u);
      ASSERT_TRUE(NetMessageHeader::Parse(wire.data(), wire.size(), &h));
      ASSERT_EQ(h.opcode, ECMigrateWriteRespMsg::kOpcode);
      std::memcpy(&answer, wire.data() + 40, 8);
    } catch (const SocketException& e) {
      ADD_FAILURE() << e.what() << "\n" << Master().Tail(40);
    }
    ASSERT_EQ(answer, c.answer == 0 ? m.cnt : c.answer) << Master().Tail(40);
    if (c.answer == 0) want.Write(c.off, data);
    ExpectFiles("mig", &want);
  }

  // A piece whose data follow the request on the RDMA connection: the
  // master receives it by zero copy.
  SCOPED_TRACE("a piece sent on the connection");
  const int64_t off = want.eof();
  const std::string data = RandomBytes(3 * kWidth + 77, 99);
  auto s = RdmaToMaster(source);
  ECMigrateWriteMsg m;
  m.header.featureFlags = ECMigrateWriteMsg::kInternal;
  m.fh = "ecfakefh#mig";
  m.osd = kGroup;
  m.path_info = Pi();
  m.access_flags = ECMigrateWriteMsg::kReadWriteIntent;
  m.block_size = kBs;
  m.off = off;
  m.cnt = static_cast<int64_t>(data.size());
  const size_t mark = Master().LogMark();
  SendMessage(*s, m);
  s->Send(data.data(), data.size(), 0);
  const std::string wire = RecvMessage(*s);
  int64_t answer = INT64_MIN;
  if (wire.size() == 48) std::memcpy(&answer, wire.data() + 40, 8);
  ASSERT_EQ(answer, m.cnt) << Master().Tail(40);
  EXPECT_TRUE(Master().WaitLog("using_zcopy_=true", 10s, mark)) << Master().Tail(40);
  want.Write(off, data);
  ExpectFiles("mig", &want);
}

TEST_F(ECRdmaDaemons, WritesReceivedByZeroCopyOrCopyingLandOnEveryMember) { ZeroCopyOrCopying(); }
TEST_F(ECRdmaDaemons, WritesPulledFromTheClientsBuffersLandOnEveryMember) { Pulled(); }
TEST_F(ECRdmaDaemons, MigrateWritesPulledOrReceivedOverRdma) { MigrateWrites(); }
TEST_F(ECRdmaDaemons, ASlaveSendFaultDrainsTheWriteAndTheConnectionGoesOn) { SlaveSendFault(); }

// The same with every daemon listed with an RDMA twin of its address: the
// master reaches its slaves over RDMA too, and the slaves receive their
// shares by zero copy when they fit.
class ECRdmaLinkDaemons : public ECRdmaDaemons {
 protected:
  static void SetUpTestSuite() { StartSuite({"rdma_oss=1"}); }
};

TEST_F(ECRdmaLinkDaemons, WritesReceivedByZeroCopyOrCopyingLandOnEveryMember) { ZeroCopyOrCopying(); }
TEST_F(ECRdmaLinkDaemons, WritesPulledFromTheClientsBuffersLandOnEveryMember) { Pulled(); }
TEST_F(ECRdmaLinkDaemons, MigrateWritesPulledOrReceivedOverRdma) { MigrateWrites(); }
TEST_F(ECRdmaLinkDaemons, ASlaveSendFaultDrainsTheWriteAndTheConnectionGoesOn) { SlaveSendFault(); }

}  // namespace
