// A write with the sync flag (0x40) is on stable storage before its answer,
// whatever flags the session's file was opened with: the file keeps those of
// the session's first write, so after a plain first write its descriptor
// has no O_SYNC (as /proc/<pid>/fdinfo shows) and the daemon must flush.
// The flushes go through the disk fault layer (ZARN_FAULT_FILE), whose rule
// fails every flush of a chunk file: the sync write then answers the I/O
// error, while a plain write, and any write through a descriptor that was
// opened with O_SYNC, owes no flush and is served. Both orders, on a plain
// osd and on the slave of a mirror group (the forwarded copy).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/zarn_err.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/process/ec_layout.h"
#include "tools/common/ec_write_client.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kIoError = -static_cast<int64_t>(ZarnErr_IoError);
constexpr uint32_t kPlain = WriteChunkMsg::kReadWriteIntent;
constexpr uint32_t kSync = WriteChunkMsg::kReadWriteIntent | WriteChunkMsg::kSyncIO;

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 13 % 251));
  return s;
}

std::string RealDir(const std::string& dir) {
  char buf[PATH_MAX];
  return realpath(dir.c_str(), buf) != nullptr ? std::string(buf) + "/" : dir + "/";
}

// The open flags of the daemon's descriptor of `file` (an absolute path), as
// its fdinfo tells them; -1 when it holds none.
long DescriptorFlags(pid_t pid, const std::string& file) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fd_dir.c_str());
  if (d == nullptr) return -1;
  long flags = -1;
  while (dirent* e = readdir(d)) {
    char target[PATH_MAX];
    ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (file != target) continue;
    const std::string info = ReadFileText("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
    const size_t at = info.find("flags:");
    if (at != std::string::npos) flags = strtol(info.c_str() + at + 6, nullptr, 8);
    break;
  }
  closedir(d);
  return flags;
}

bool WritesThrough(long flags) { return flags >= 0 && (flags & O_DSYNC) != 0; }

ChunkTarget Target(uint16_t osd, uint16_t features) {
  ChunkTarget t;
  t.osd = osd;
  t.session = 21;
  t.path_info.ownerId = 0x10;
  t.path_info.parentEntryId = "S";
  t.write_features = features;
  return t;
}

std::string ChunkPath(const std::string& osd_dir, const char* role, const std::string& chunk) {
  PathInfo pi;
  pi.ownerId = 0x10;
  pi.parentEntryId = "S";
  return RealDir(osd_dir) + role + "/" + StorageTk::GetFileChunkPath(&pi, chunk);
}

int64_t Write(uint16_t port, const ChunkTarget& t, const std::string& chunk, int64_t off, const std::string& data,
              uint32_t flags) {
  auto s = ConnectLoopback(port);
  ChunkTarget req = t;
  req.write_flags = flags;
  return ChunkClient(s.get(), 30000).Write(req, chunk, off, data.data(), static_cast<int64_t>(data.size()));
}

std::string ReadBack(uint16_t port, const ChunkTarget& t, const std::string& chunk, int64_t len) {
  auto s = ConnectLoopback(port);
  std::string out(static_cast<size_t>(len), '\0');
  int64_t got = 0;
  if (ChunkClient(s.get(), 30000).Read(t, chunk, 0, len, out.data(), &got) != 0) return "<read failed>";
  out.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  return out;
}

// The rules file of a daemon's fault layer; a new file under the old name
// each time, so the layer sees the change by its inode.
void SetRules(const std::string& path, const std::string& text) {
  WriteFile(path + ".tmp", text);
  rename((path + ".tmp").c_str(), path.c_str());
}

DaemonOptions Node(const std::string& name, uint32_t id, uint16_t osd, const std::string& rules) {
  DaemonOptions o;
  o.node_name = name;
  o.node_id = id;
  o.osd_ids = {osd};
  o.clean_start = true;
  o.args = {"interval_update_osd_states=2"};
  if (!rules.empty()) o.env = {"ZARN_FAULT_FILE=" + rules};
  return o;
}

TEST(SyncWriteDaemon, ASyncWriteIsFlushedInBothOrdersOnAPlainOsd) {
  TestDir files;
  const std::string rules = files / "faults.rules";
  SetRules(rules, "");
  DaemonCluster cluster({Node("oss-sync", 51, 1, rules)});
  ASSERT_TRUE(cluster.StartStandIn({"osd_states=1:0:0"})) << cluster.why();
  DaemonInstance& d = cluster.daemon(0);
  ASSERT_TRUE(d.StartReady(60s)) << d.why() << cluster.Tails();
  SetRules(rules, "op=fsync path=" + RealDir(d.osd(1)) + "chunks/ err=EIO\n");
  const ChunkTarget t = Target(1, 0);
  const std::string a = Pattern(8192, 'a'), b = Pattern(5000, 'b');

  {
    SCOPED_TRACE("plain first, then sync");
    const std::string file = ChunkPath(d.osd(1), "chunks", "pf");
    ASSERT_EQ(Write(d.port(), t, "pf", 0, a, kPlain), 8192) << "a plain write owes no flush";
    const long flags = DescriptorFlags(d.pid(), file);
    ASSERT_GE(flags, 0) << "no descriptor of " << file;
    EXPECT_FALSE(WritesThrough(flags)) << std::oct << flags;
    const size_t mark = d.LogMark();
    EXPECT_EQ(Write(d.port(), t, "pf", 100, b, kSync), kIoError);
    EXPECT_TRUE(d.WaitLog("Failed to fdatasync file=pf fh_id=0#pf osd=1 sys_err=Input/output error", 5s, mark))
        << d.Tail(30);
    EXPECT_TRUE(d.WaitLog("IOWARN \"WriteLocalFile err=-31", 5s, mark)) << d.Tail(30);
  }
  {
    SCOPED_TRACE("sync first, then plain");
    const std::string file = ChunkPath(d.osd(1), "chunks", "sf");
    const size_t mark = d.LogMark();
    ASSERT_EQ(Write(d.port(), t, "sf", 0, a, kSync), 8192) << d.Tail(30);
    EXPECT_TRUE(WritesThrough(DescriptorFlags(d.pid(), file))) << "the descriptor writes every piece through";
    EXPECT_EQ(Write(d.port(), t, "sf", 100, b, kPlain), 5000);
    EXPECT_TRUE(WritesThrough(DescriptorFlags(d.pid(), file)));
    EXPECT_FALSE(d.LogHasAfter(mark, "Failed to fdatasync")) << d.Tail(30);
    EXPECT_TRUE(ReadBack(d.port(), t, "sf", 8192) == a.substr(0, 100) + b + a.substr(5100));
  }
  {
    SCOPED_TRACE("plain first, then sync, the flush succeeding");
    SetRules(rules, "");
    ASSERT_EQ(Write(d.port(), t, "ok", 0, a, kPlain), 8192);
    EXPECT_FALSE(WritesThrough(DescriptorFlags(d.pid(), ChunkPath(d.osd(1), "chunks", "ok"))));
    EXPECT_EQ(Write(d.port(), t, "ok", 100, b, kSync), 5000);
    EXPECT_TRUE(ReadBack(d.port(), t, "ok", 8192) == a.substr(0, 100) + b + a.substr(5100));
  }
}

// Group 1: osd 1 on the master's daemon, osd 2 on the slave's, whose flushes
// fail. The slave writes the forwarded copy with the client's flags into the
// file of its own session, kept from that session's first copy.
TEST(SyncWriteDaemon, TheSlaveFlushesAForwardedSyncCopyInBothOrders) {
  TestDir files;
  const std::string rules = files / "slave.rules";
  SetRules(rules, "");
  // The slave started first learns the master's node from a map download:
  // its first sync round does one, the next comes minutes later unless the
  // test interval repeats it. A master slower to start than that first
  // round (an instrumented build) is then found within a second.
  DaemonOptions slave = Node("oss-sslave", 53, 2, rules);
  slave.env.push_back("ZARN_TEST_INTERVALS=maps=1000");
  DaemonCluster cluster({Node("oss-smaster", 52, 1, ""), slave});
  ASSERT_TRUE(cluster.StartStandIn({"peer_oss_id=0", "osd_states=1:0:0,2:0:0", "mirror_groups=1:1:2"}))
      << cluster.why();
  DaemonInstance& m = cluster.daemon(0);
  DaemonInstance& s = cluster.daemon(1);
  // The slave first: the master then finds its node in its first download.
  ASSERT_TRUE(s.StartReady(60s)) << cluster.Tails();
  ASSERT_TRUE(m.StartReady(60s)) << cluster.Tails();
  ASSERT_TRUE(m.WaitLog("Add new node name=oss-sslave id=53", 30s)) << cluster.Tails();
  // The slave takes forwarded copies only from a node it knows, with the
  // osd map synced since.
  const std::string master_known = "Add new node name=oss-smaster id=52";
  ASSERT_TRUE(s.WaitLog(master_known, 30s)) << cluster.Tails();
  ASSERT_TRUE(s.WaitLog("Syncing osd mappings", 30s, s.Log().find(master_known))) << cluster.Tails();
  SetRules(rules, "op=fsync path=" + RealDir(s.osd(1)) + "replica/ err=EIO\n");
  const ChunkTarget t = Target(1, WriteChunkMsg::kMirror | WriteChunkMsg::kMirrorData);
  const std::string a = Pattern(8192, 'm'), b = Pattern(5000, 'n');

  // Runs first: the failed copy below marks the slave's osd.
  {
    SCOPED_TRACE("sync first, then plain");
    const std::string copy = ChunkPath(s.osd(1), "replica", "msf");
    const size_t mark = s.LogMark();
    // The groups may come with a later map download than the start-up.
    ASSERT_TRUE(WaitFor([&] { return Write(m.port(), t, "msf", 0, a, kSync) == 8192; }, 30s)) << cluster.Tails();
    EXPECT_TRUE(WritesThrough(DescriptorFlags(s.pid(), copy))) << "no synced descriptor of " << copy;
    EXPECT_TRUE(WritesThrough(DescriptorFlags(m.pid(), ChunkPath(m.osd(1), "replica", "msf"))));
    EXPECT_EQ(Write(m.port(), t, "msf", 100, b, kPlain), 5000);
    EXPECT_FALSE(s.LogHasAfter(mark, "Failed to fdatasync")) << s.Tail(30);
    EXPECT_TRUE(ReadWholeFile(copy) == a.substr(0, 100) + b + a.substr(5100));
  }
  {
    SCOPED_TRACE("plain first, then sync");
    const std::string copy = ChunkPath(s.osd(1), "replica", "mpf");
    ASSERT_EQ(Write(m.port(), t, "mpf", 0, a, kPlain), 8192) << cluster.Tails();
    const long flags = DescriptorFlags(s.pid(), copy);
    ASSERT_GE(flags, 0) << "no descriptor of " << copy;
    EXPECT_FALSE(WritesThrough(flags)) << std::oct << flags;
    const size_t slave_mark = s.LogMark();
    const size_t master_mark = m.LogMark();
    // The master's own copy is flushed; the slave's answer is the I/O error,
    // which the master takes as the slave's disk failing.
    const int64_t answer = Write(m.port(), t, "mpf", 100, b, kSync);
    EXPECT_TRUE(
        s.WaitLog("Failed to fdatasync file=mpf fh_id=0#mpf osd=2 sys_err=Input/output error", 5s, slave_mark))
        << s.Tail(30);
    EXPECT_TRUE(s.WaitLog("IOWARN \"WriteLocalFile err=-31", 5s, slave_mark)) << s.Tail(30);
    EXPECT_TRUE(m.WaitLog("Peer reports disk error. group=1", 5s, master_mark)) << m.Tail(30);
    // Acknowledged only once the master stands for the data alone: its osd
    // is marked to resync the slave.
    if (answer == 5000) {
      EXPECT_TRUE(m.WaitLog("Will set mirror need-resync osd.master=1", 5s, master_mark)) << m.Tail(30);
    } else {
      EXPECT_EQ(answer, -static_cast<int64_t>(ZarnErr_RpcSendFailed));
    }
  }
}

// An erasure-coded 2+1 group over three daemons: the sync flag of the write
// (access bit 0x40) reaches the master's own share and each slave's, whose
// files keep the flags of their session's first write too. The master's
// flushes fail first, then a slave's.
TEST(SyncWriteDaemon, EachShareOfAnErasureCodedSyncWriteIsFlushed) {
  TestDir files;
  ECLayout l = ECLayoutThreeByOne("esync");
  const std::string rules[] = {files / "d0.rules", files / "d1.rules"};
  for (size_t i = 0; i < 2; ++i) {
    SetRules(rules[i], "");
    l.daemons[i].env.push_back("ZARN_FAULT_FILE=" + rules[i]);
  }
  DaemonCluster cluster(l.daemons);
  ASSERT_TRUE(cluster.StartStandIn(l.Scenario())) << cluster.why();
  ASSERT_TRUE(cluster.StartAll(60s) && cluster.WaitMeshed(30s)) << cluster.why();
  DaemonInstance& master = cluster.daemon(0);
  const std::string data = Pattern(3 * 8192, 'e');
  auto write = [&](const std::string& chunk, uint32_t access) {
    auto sock = ConnectLoopback(master.port());
    ECWriteTarget t;
    t.group = l.groups.front().id;
    t.block_size = 4096;
    t.path_info.ownerId = 0x10;
    t.path_info.parentEntryId = "S";
    t.session = 31;
    t.access_flags = access;
    return ECWriteClient(sock.get(), 60000).Write(t, chunk, 0, data.data(), static_cast<int64_t>(data.size()));
  };
  const int64_t len = static_cast<int64_t>(data.size());
  // The slave first: a master's failed share marks its osd.
  for (size_t i : {size_t{1}, size_t{0}}) {
    DaemonInstance& d = cluster.daemon(i);
    const std::string chunk = "ec" + std::to_string(i);
    SCOPED_TRACE(chunk);
    SetRules(rules[i], "");
    ASSERT_EQ(write(chunk, 0x2), len) << cluster.Tails();
    const long flags = DescriptorFlags(d.pid(), ChunkPath(d.osd(1), "ec", chunk));
    ASSERT_GE(flags, 0) << d.Tail(30);
    EXPECT_FALSE(WritesThrough(flags)) << std::oct << flags;
    SetRules(rules[i], "op=fsync path=" + RealDir(d.osd(1)) + "ec/ err=EIO\n");
    const size_t mark = d.LogMark();
    const int64_t answer = write(chunk, 0x2 | 0x40);
    EXPECT_TRUE(d.WaitLog("Failed to fdatasync file=" + chunk, 10s, mark)) << d.Tail(40);
    // A slave's failed share marks its osd, and the group stands on the
    // other shares; the master's fails the write.
    if (i == 0) {
      EXPECT_LT(answer, 0);
    } else {
      EXPECT_EQ(answer, len);
      EXPECT_TRUE(d.WaitLog("Changing osd=2 old_state=clean new_state=dirty", 10s, mark)) << d.Tail(40);
    }
    SetRules(rules[i], "");
  }
}

}  // namespace
