// Mirrored writes across two real daemons: group 1 is osd 1 on the first
// (the master) and osd 2 on the second (the slave), served by one mgr
// stand-in. The slave's copy stays byte-identical under overlapping writes
// from several connections; a forwarded copy from an address no node has is
// refused; a slave killed in the middle of a request costs the client one
// failed write, and the group works again once it is back. One start per
// suite, and a fresh one after a test that stopped or killed a daemon.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/sock/standard_socket.h"
#include "storage/osd/preallocated_file.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_suite.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"
#include "support/test_seed.h"

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kGroup = 1;
constexpr int64_t kMiB = 1 << 20;

ChunkTarget Mirrored(uint32_t session) {
  ChunkTarget t;
  t.osd = kGroup;
  t.session = session;
  t.path_info.ownerId = 7;
  t.path_info.parentEntryId = "mirror";
  t.write_flags = WriteChunkMsg::kReadWriteIntent;
  t.write_features = WriteChunkMsg::kMirror | WriteChunkMsg::kMirrorData;
  t.read_flags = ReadChunkMsg::kReadWriteIntent;
  t.read_features = ReadChunkMsg::kMirror;
  return t;
}

std::string Bytes(size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class MirrorDaemonsTest : public MirrorPairSuite {
 protected:
  static void SetUpTestSuite() {
    restarted_ = false;
    StartSuitePair();
  }
  // A test that stops or kills a daemon leaves in the osd directories what
  // the daemons wrote meanwhile (last-ping records and their overrides,
  // resync marks), and no later restart takes that back: a master that
  // comes back without a last-ping record of its own while its slave holds
  // one for it marks itself for a full resync and refuses writes. So the
  // test after such a test runs on a pair started afresh, as it would in a
  // process of its own.
  void SetUp() override {
    if (restarted_) {
      restarted_ = false;
      StartSuitePair();
    }
    MirrorPairSuite::SetUp();
  }
  // For a test before it stops or kills a daemon.
  static void WillRestart() { restarted_ = true; }

  static void StartSuitePair() { StartMirrorPair(NodeOptions("oss-m", 41, {1}), NodeOptions("oss-s", 42, {2})); }

  static std::string CopyOf(DaemonInstance& d, const std::string& chunk) {
    PathInfo pi;
    pi.ownerId = 7;
    pi.parentEntryId = "mirror";
    return ReadFileText(d.osd(1) + "/replica/" + StorageTk::GetFileChunkPath(&pi, chunk), "<missing>");
  }
  static int64_t Read(uint16_t port, const ChunkTarget& t, const std::string& chunk, int64_t len,
                      std::string* out) {
    auto s = ConnectClient(port);
    out->assign(static_cast<size_t>(len), '\0');
    int64_t got = 0;
    int64_t r = ChunkClient(s.get()).Read(t, chunk, 0, len, out->data(), &got);
    out->resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    return r;
  }
  // Mirrored writes until one is answered `want` (a state change reaches
  // the master with its next exchange); the last answer.
  static int64_t WriteUntil(ChunkClient& cl, const ChunkTarget& t, const std::string& chunk,
                            const std::string& data, int64_t want) {
    int64_t r = 0;
    WaitFor(
        [&] {
          r = cl.Write(t, chunk, 0, data.data(), static_cast<int64_t>(data.size()));
          return r == want;
        },
        20s);
    return r;
  }

 private:
  inline static bool restarted_ = false;
};

// Several connections write random, overlapping ranges of a few chunks, in
// 1 MiB pieces and small unaligned ones: every answer is the count, the
// master's and the slave's files are equal byte for byte, and a read of the
// master's copy (0x4) and of the second copy (0x4 | 0x8) give those bytes.
TEST_F(MirrorDaemonsTest, OverlappingMirroredWritesLeaveEqualCopies) {
  TestSeed test_seed;
  const uint64_t seed = test_seed.value();
  constexpr int kConns = 4, kWrites = 16, kChunks = 3;
  constexpr int64_t kSpan = 3 * kMiB;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int c = 0; c < kConns; ++c)
    threads.emplace_back([&, c] {
      std::mt19937_64 rng(seed * 31 + static_cast<uint64_t>(c));
      auto sock = ConnectClient(master().port());
      ChunkClient cl(sock.get());
      ChunkTarget t = Mirrored(200 + static_cast<uint32_t>(c));
      for (int i = 0; i < kWrites; ++i) {
        const bool big = rng() % 3 == 0;
        const int64_t len = big ? kMiB : 1 + static_cast<int64_t>(rng() % 20000);
        const int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(kSpan - len));
        const std::string chunk = "ov" + std::to_string(rng() % kChunks);
        const std::string data = Bytes(static_cast<size_t>(len), rng);
        int64_t r = cl.Write(t, chunk, off, data.data(), len);
        if (r != len) {
          ADD_FAILURE() << "write of " << len << " at " << off << " to " << chunk << " answered " << r;
          bad++;
        }
      }
    });
  for (std::thread& th : threads) th.join();
  ASSERT_EQ(bad.load(), 0) << master().Tail(40) << slave().Tail(40);

  ChunkTarget master_copy = Mirrored(300);
  ChunkTarget second_copy = Mirrored(301);
  second_copy.read_features = ReadChunkMsg::kMirror | ReadChunkMsg::kSecondCopy;
  for (int k = 0; k < kChunks; ++k) {
    const std::string chunk = "ov" + std::to_string(k);
    SCOPED_TRACE(chunk);
    const std::string m = CopyOf(master(), chunk);
    const std::string s = CopyOf(slave(), chunk);
    ASSERT_NE(m, "<missing>");
    EXPECT_TRUE(m == s) << "sizes " << m.size() << " and " << s.size();
    std::string a, b;
    EXPECT_EQ(Read(master().port(), master_copy, chunk, static_cast<int64_t>(m.size()), &a), 0);
    EXPECT_EQ(Read(slave().port(), second_copy, chunk, static_cast<int64_t>(m.size()), &b), 0);
    EXPECT_TRUE(a == m);
    EXPECT_TRUE(b == m);
  }
}

// A connection one daemon opens to another starts by naming the node it
// comes from: the slave's accepted connection that carried the master's
// forwarded copy holds the master's type and id (oss 41).
TEST_F(MirrorDaemonsTest, ConnectionsNameTheNodeTheyComeFrom) {
  auto sock = ConnectClient(master().port());
  ChunkClient cl(sock.get());
  const std::string data(4096, 'n');
  ASSERT_EQ(cl.Write(Mirrored(600), "named", 0, data.data(), 4096), 4096) << master().Tail(20);
  ASSERT_EQ(CopyOf(slave(), "named"), data) << slave().Tail(20);
  // The handler's line shows the peer text after the message took effect.
  auto announced = [](const std::string& log, const std::string& from, const std::string& fields) {
    for (size_t at = log.find(from); at != std::string::npos; at = log.find(from, at + 1)) {
      const size_t eol = log.find('\n', at);
      if (log.substr(at, eol - at).find(fields) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(announced(slave().Log(), "Received PeerInfoMsg peer=oss.41.", " node_type=oss node_id=41"))
      << slave().Tail(40);
}

// A forwarded copy skips the master's checks: from an address that no node
// has it is drained and refused, and the connection stays in step.
TEST_F(MirrorDaemonsTest, ForwardedCopyFromAnUnknownAddressIsRefused) {
  std::unique_ptr<StandardSocket> sock;
  try {
    sock = ConnectClient(slave().port(), "127.0.0.2");
  } catch (const SocketException& e) {
    GTEST_SKIP() << "cannot send from 127.0.0.2 here: " << e.what();
  }
  ChunkClient cl(sock.get());
  ChunkTarget t = Mirrored(400);
  t.write_features = WriteChunkMsg::kMirror | WriteChunkMsg::kForwarded;
  size_t mark = slave().LogMark();
  std::string data(4096, 'f');
  EXPECT_EQ(cl.Write(t, "fw", 0, data.data(), 4096), -24);
  EXPECT_TRUE(
      slave().WaitLog("Refused forwarded write copy from a sender that is not a storage server", 5s, mark));
  EXPECT_EQ(CopyOf(slave(), "fw"), "<missing>");
  // In step: a plain write of the slave's own osd on the same connection.
  ChunkTarget plain = t;
  plain.osd = 2;
  plain.write_features = 0;
  EXPECT_EQ(cl.Write(plain, "fw-plain", 0, data.data(), 4096), 4096);
}

// The consistency state of the slave's osd as its own daemon answers it
// (-1 for no answer).
int SlaveOsdState(uint16_t port) {
  auto s = ConnectLoopback(port);
  SendMessage(*s, GetOsdConsistencyStatesMsg({2}));
  const std::string wire = RecvMessage(*s);
  GetOsdConsistencyStatesRespMsg r;
  if (!DecodeAnswer(wire, &r) || r.consistencyStates.size() != 1) return -1;
  return static_cast<int>(r.consistencyStates.front());
}

// The master comes back with a mark of its slave that the mgr has not taken
// yet (".resyncstat" 3): its check announces the slave dirty to the mgr,
// the flag ends at 2, and the slave's own daemon, told directly, turns its
// osd dirty. Afterwards both start again in the suite's order, which
// decides the slave's osd clean again. Runs while the slave still has the
// clean state of the suite's start (before the test that kills it).
TEST_F(MirrorDaemonsTest, AMarkOfTheSlaveReachesItsOwnDaemon) {
  const std::string flags = master().osd(1) + "/.resyncstat";
  auto write_flag = [&](uint8_t v) {
    PreallocatedByteFile f(flags);
    return f.write(v);
  };
  // The slave's new-osd check may still wait for the master's answer,
  // during which its osd shows the warning state.
  ASSERT_TRUE(WaitFor([&] { return SlaveOsdState(slave().port()) == OsdConsistencyState_Clean; }, 60s))
      << "runs before the slave is killed";
  WillRestart();
  ASSERT_EQ(master().Stop(30s), 0);
  ASSERT_TRUE(write_flag(3));
  const size_t mgr_mark = cluster_->mgr().LogMark();
  const size_t slave_mark = slave().LogMark();
  const size_t master_mark = master().LogMark();
  ASSERT_TRUE(master().StartReady(60s)) << master().why() << master().Tail(60);
  EXPECT_TRUE(master().WaitLog("Marked slave as needresync master=1", 30s, master_mark)) << master().Tail(60);
  EXPECT_TRUE(WaitFor([&] { return ReadFileText(flags, "<missing>") == std::string("\x01\x02", 2); }, 10s));
  const std::string mgr_log = cluster_->mgr().Log().substr(mgr_mark);
  EXPECT_NE(mgr_log.find("osds=2:1 features=0x0 publish=0 force=0 master=0"), std::string::npos) << mgr_log;
  EXPECT_TRUE(slave().WaitLog("Received a set osd states msg from=", 10s, slave_mark)) << slave().Tail(40);
  // Set by the notice itself (the exchange's decisions log otherwise).
  EXPECT_TRUE(slave().WaitLog("Changing osd=2 old_state=clean new_state=dirty", 10s, slave_mark))
      << slave().Tail(40);
  EXPECT_TRUE(WaitFor([&] { return SlaveOsdState(slave().port()) == OsdConsistencyState_Dirty; }, 10s))
      << slave().Tail(40);
  EXPECT_FALSE(slave().LogHasAfter(slave_mark, "Refused set osd states")) << slave().Tail(40);

  // Back to the suite's start: a clear flag, and an orderly restart of
  // both in the suite's order, which decides the slave's osd clean again.
  ASSERT_EQ(master().Stop(30s), 0);
  ASSERT_TRUE(write_flag(0));
  ASSERT_EQ(slave().Stop(30s), 0);
  ASSERT_TRUE(cluster_->Control("osd_states=1:0:0,2:0:0"));
  ASSERT_TRUE(slave().StartReady(60s)) << slave().why() << slave().Tail(60);
  ASSERT_TRUE(master().StartReady(60s)) << master().why() << master().Tail(60);
  // Started first, the slave asks the master again once it serves.
  EXPECT_TRUE(WaitFor([&] { return SlaveOsdState(slave().port()) == OsdConsistencyState_Clean; }, 60s))
      << slave().Tail(40);
}

// The slave dies with kill -9 while a mirrored write is half sent: the
// client gets -3 and no hang, and the master keeps no connection to the
// dead port. With the slave back and reported up and dirty, the next
// mirrored write goes through on the first try and both copies match.
TEST_F(MirrorDaemonsTest, SlaveKilledMidRequest) {
  auto sock = ConnectClient(master().port());
  ChunkClient cl(sock.get());
  ChunkTarget t = Mirrored(500);
  TestSeed seed;
  std::mt19937_64 rng(seed.value());
  const std::string first = Bytes(static_cast<size_t>(kMiB), rng);
  ASSERT_EQ(cl.Write(t, "kill", 0, first.data(), kMiB), kMiB) << master().Tail(40);

  // Header and half the data by hand, then the kill, then the rest.
  const int64_t len = 8 * kMiB;
  const std::string data = Bytes(static_cast<size_t>(len), rng);
  WriteChunkMsg req;
  req.header.featureFlags = t.write_features;
  req.off = 0;
  req.count = len;
  req.flags = t.write_flags;
  const std::string fh = "0#kill";
  req.SetFh(fh);
  req.client = t.session;
  req.osd = kGroup;
  req.path_info = t.path_info;
  std::string head(req.MeasureMessage(), '\0');
  req.EncodeMessage(head.data(), static_cast<uint32_t>(head.size()));
  sock->Send(head.data(), head.size(), 0);
  sock->Send(data.data(), static_cast<size_t>(len / 2), 0);
  const uint16_t slave_port = slave().port();
  WillRestart();
  slave().Kill();
  sock->Send(data.data() + len / 2, static_cast<size_t>(len - len / 2), 0);
  char answer[48];
  sock->RecvExactT(answer, sizeof(answer), 0, 60000);
  int64_t v;
  memcpy(&v, answer + 40, 8);
  EXPECT_EQ(v, -3);

  // No socket of this host is still connected to the dead port (only
  // closed ones waiting out their time may remain). An idle pooled
  // connection of the peer state job stays half-closed (close-wait) until
  // its next use; a mirror connection handed back after the failure would
  // too, and the retry-free write after the restart below catches that.
  auto held = [slave_port] {
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string slot, local, remote, state;
        ls >> slot >> local >> remote >> state;
        unsigned port = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
        if (port == slave_port && state != "06" && state != "08") n++;
      }
    }
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return held() == 0; }, 10s)) << held();

  // Reported down: the next mirrored write marks the master for a resync
  // of its slave (".resyncstat", and the 1055 that names the slave dirty at
  // the stand-in) and lands on the master: the mgr holds the mark, so the
  // slave's own server, which cannot be told, does not fail it; the writes
  // after it go on on the master alone too.
  const std::string flags = master().osd(1) + "/.resyncstat";
  const std::string flags_before = ReadFileText(flags, "<missing>");
  size_t mark = master().LogMark();
  size_t mgr_mark = cluster_->mgr().LogMark();
  ASSERT_TRUE(cluster_->Control("osd_state=2:2:0"));
  ASSERT_TRUE(WaitForSlaveState(mark, "down/clean")) << master().Tail(40);
  EXPECT_EQ(cl.Write(t, "kill", 0, first.data(), kMiB), kMiB) << master().Tail(40);
  EXPECT_TRUE(cluster_->mgr().WaitLog("osds=2:1", 10s, mgr_mark)) << cluster_->mgr().Log().substr(mgr_mark);
  EXPECT_NE(ReadFileText(flags, "<missing>"), flags_before);
  const std::string alone = Bytes(static_cast<size_t>(kMiB), rng);
  EXPECT_EQ(cl.Write(t, "alone", 0, alone.data(), kMiB), kMiB) << master().Tail(40);
  EXPECT_TRUE(CopyOf(master(), "alone") == alone);

  // Back, up and dirty: forwarded to again.
  ASSERT_TRUE(slave().StartReady(60s)) << slave().why() << slave().Tail(40);
  mark = master().LogMark();
  ASSERT_TRUE(cluster_->Control("osd_state=2:0:1"));
  ASSERT_TRUE(WaitForSlaveState(mark, "up/dirty")) << master().Tail(40);
  const std::string after = Bytes(static_cast<size_t>(kMiB), rng);
  ChunkTarget fresh = Mirrored(501);
  size_t before = master().LogMark();
  ASSERT_EQ(WriteUntil(cl, fresh, "back", after, kMiB), kMiB) << master().Tail(40);
  // None of the writes since the slave came back needed a new connection
  // after a failed one: the master held nothing stale towards the old port.
  std::string log = master().Log().substr(before);
  EXPECT_EQ(log.find("Retrying rpc with node"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to send"), std::string::npos) << log;
  EXPECT_TRUE(CopyOf(master(), "back") == after);
  // The slave came back dirty, so a resync of the master's tree may be
  // pushing this chunk too; the copies meet once it has passed.
  EXPECT_TRUE(WaitFor([&] { return CopyOf(slave(), "back") == after; }, 20s)) << slave().Tail(40);
  ASSERT_TRUE(cluster_->Control("osd_state=2:0:0"));
}

}  // namespace
