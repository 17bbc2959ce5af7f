// The osd store's timer jobs in the running daemon: a failing file system
// found by the detector reaches the mgr, a lost osd directory stays dirty at
// the mgr, and the full flag of an osd in an erasure-coded group reaches the
// write path.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/zarn_err.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/process/child_process.h"
#include "support/process/daemon_instance.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

uint16_t OsdId(const DaemonEnv& env, int i) {
  return static_cast<uint16_t>(std::stoul(ReadFileText(env.osd(i) + "/osdid")));
}

// Losing the probe file of one osd turns that osd dirty within one detector
// period (the first pass runs 30 s after the modules start), and the forced
// refresh brings the group downloads to the mgr at the next sync pass (the
// map downloads or the osd-state exchange, whichever takes the flag) instead
// of after the exchange's 60 s interval. The other osd stays clean.
TEST(OsdHealthDaemon, FailingFileSystemTurnsTheOsdDirtyAndReachesTheMgr) {
  DaemonEnv env(2);
  auto mgr = env.StartStandIn();
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  Child daemon = env.StartOss({"interval_update_osd_states=60"});
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log() << env.MgrLog();
  const uint16_t a = OsdId(env, 1);
  const uint16_t b = OsdId(env, 2);
  // The exchange's first cycle right after the start downloads the groups;
  // the next unforced one comes only 60 s later.
  ASSERT_TRUE(WaitFor([&] { return Count(env.MgrLog(), "received opcode=1053") > 0; }, 10s)) << env.MgrLog();
  const size_t downloads = Count(env.MgrLog(), "received opcode=1079");
  ASSERT_TRUE(std::filesystem::remove(env.osd(2) + "/.detector_dummy"));
  const std::string failed = "Failed to detect filesystem osd=" + std::to_string(b) + ", begin update osd state";
  ASSERT_TRUE(env.WaitLog(failed, 45s)) << env.Log();
  EXPECT_TRUE(env.WaitLog("Changing osd=" + std::to_string(b) + " old_state=clean new_state=dirty", 5s))
      << env.Log();
  EXPECT_TRUE(env.LogHas("Failed to open detect file path=" + env.osd(2) + "/.detector_dummy")) << env.Log();
  EXPECT_TRUE(env.LogHas("Success to detect filesystem osd=" + std::to_string(a))) << env.Log();
  EXPECT_FALSE(env.LogHas("Changing osd=" + std::to_string(a) + " ")) << env.Log();
  EXPECT_TRUE(WaitFor([&] { return Count(env.MgrLog(), "received opcode=1079") > downloads; }, 5s))
      << env.MgrLog();
}

// Answers of 4 KiB writes on one connection: the data of a refused write is
// drained, so the next request on the same connection is read in step.
class Writer {
 public:
  explicit Writer(uint16_t port) : s_(ConnectLoopback(port)) {}
  int64_t Write(uint16_t osd, const std::string& fh) { return Write4KiB(*s_, osd, fh); }

 private:
  std::unique_ptr<StandardSocket> s_;
};

// A zero free-space override makes the capacity job flag the osd full. The
// write path refuses plain writes to an osd of an erasure-coded group then;
// an osd of no such group writes on whatever its flag says. Removing the
// file lets writes land again at the job's next run.
TEST(OsdHealthDaemon, FullFlagOfAnErasureCodedOsdReachesTheWritePath) {
  DaemonOptions o;
  o.nr_osds = 2;
  o.osd_ids = {11, 12};
  DaemonCluster cluster({o});
  ASSERT_TRUE(cluster.StartStandIn({"osd_states=11:0:0,12:0:0", "ec_groups=7:1:1:11:11/201"}))
      << cluster.mgr().Log();
  ASSERT_TRUE(cluster.StartAll(60s)) << cluster.why();
  DaemonInstance& d = cluster.daemon(0);
  Writer w(d.port());
  ASSERT_EQ(w.Write(11, "0#5A-1-1"), 4096) << d.Tail(40);
  // Osd 12's file first: a run of the job between the two writes flags 12
  // alone, which refuses no write to 11, so the first refusal comes after a
  // run that has flagged (and logged) both.
  WriteFile(d.osd(2) + "/free_space.override", "0");
  WriteFile(d.osd(1) + "/free_space.override", "0");
  int64_t last = 0;
  int n = 0;
  ASSERT_TRUE(WaitFor([&] { return (last = w.Write(11, "0#5A-1-" + std::to_string(++n))) == -14; }, 8s))
      << "last answer " << last << "\n"
      << d.Tail(40);
  EXPECT_TRUE(d.LogHasAfter(0, "Osd is full by limit ratio. osd_id=11")) << d.Tail(40);
  EXPECT_TRUE(d.LogHasAfter(0, "Oss is full. osd=12")) << d.Tail(40);
  EXPECT_EQ(w.Write(12, "0#5A-2-1"), 4096) << d.Tail(40);
  EXPECT_EQ(w.Write(11, "0#5A-1-99"), -14);

  std::filesystem::remove(d.osd(1) + "/free_space.override");
  ASSERT_TRUE(WaitFor([&] { return (last = w.Write(11, "0#5A-1-" + std::to_string(++n))) == 4096; }, 8s))
      << "last answer " << last << "\n"
      << d.Tail(40);
}

// How many publication lines of the stand-in carry `osd` going from `from`
// to `to` (the lines list "osd:old->new" items).
size_t Published(const std::string& mgr_log, uint16_t osd, int from, int to) {
  const std::string item = std::to_string(osd) + ":" + std::to_string(from) + "->" + std::to_string(to);
  return Count(mgr_log, "osds=" + item + ",") + Count(mgr_log, "osds=" + item + " ") +
         Count(mgr_log, "," + item + ",") + Count(mgr_log, "," + item + " ");
}

// An osd directory removed under the running daemon: writes to it answer
// DontExist at once, the detector marks the osd lost and keeps it so over
// every later pass (passes every 300 ms here), and the state exchange
// publishes it dirty to the mgr again and again although it is in no group,
// where the decision would otherwise call it clean. The other osd stays
// clean and writable.
TEST(OsdHealthDaemon, LostOsdDirectoryStaysLostAndTheMgrHearsItDirty) {
  DaemonOptions o;
  o.nr_osds = 2;
  o.osd_ids = {11, 12};
  o.args = {"interval_update_osd_states=1"};
  o.env = {"ZARN_TEST_INTERVALS=fs_detect=300"};
  DaemonCluster cluster({o});
  ASSERT_TRUE(cluster.StartStandIn({"osd_states=11:0:0,12:0:0"})) << cluster.mgr().Log();
  ASSERT_TRUE(cluster.StartAll(60s)) << cluster.why();
  DaemonInstance& d = cluster.daemon(0);
  auto mgr_log = [&] { return cluster.mgr().Log(); };
  ASSERT_TRUE(d.WaitLog("Success to detect filesystem osd=12", 10s)) << d.Tail(40);
  Writer w(d.port());
  ASSERT_EQ(w.Write(12, "0#5A-2-1"), 4096) << d.Tail(40);

  const size_t mark = d.LogMark();
  // The directory goes in one step, moved away and then removed. Removed
  // file by file, a pass could meet it with only its probe file gone, which
  // is no loss by the rules: the osd would turn dirty unmarked, and the next
  // exchange could call it clean before a later pass found it lost.
  const std::string away = d.osd(2) + ".gone";
  std::filesystem::rename(d.osd(2), away);
  std::filesystem::remove_all(away);
  EXPECT_EQ(w.Write(12, "0#5A-2-2"), -static_cast<int64_t>(ZarnErr_DontExist));
  // The first pass to find the loss logs it once; one that ran while the
  // directory moved may have met it between two of its checks, so the reason
  // is any of them, and its probe may have run before the move (then it
  // logs no probe failure).
  const std::string lost = "Lost osd directory osd=12 path=" + d.osd(2) + " reason=";
  ASSERT_TRUE(d.WaitLog(lost, 10s, mark)) << d.Tail(40);
  {
    const std::string log = d.Log().substr(mark);
    const size_t at = log.find(lost) + lost.size();
    const std::string reason = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(reason == "no directory" || reason == "no format file" || reason == "osdid file names osd=0" ||
                reason == "not the directory this osd opened")
        << reason;
  }
  // Every later pass finds no directory at all.
  const std::string still = "Osd directory still lost osd=12 path=" + d.osd(2) + " reason=no directory";
  // The mgr takes the dirty state from the next exchange on.
  ASSERT_TRUE(WaitFor([&] { return Count(mgr_log(), "state table changed by publication: 12:0->1") == 1; }, 20s))
      << mgr_log();
  ASSERT_TRUE(WaitFor([&] { return Count(d.Log().substr(mark), still) >= 4; }, 20s)) << d.Tail(40);
  const size_t dirty_now = Published(mgr_log(), 12, 1, 1);
  ASSERT_TRUE(WaitFor([&] { return Published(mgr_log(), 12, 1, 1) > dirty_now; }, 20s)) << mgr_log();

  const std::string log = d.Log().substr(mark);
  EXPECT_EQ(Count(log, lost), 1u) << log;
  // Once marked, the osd is never probed as a clean one again.
  EXPECT_LE(Count(log, "Failed to detect filesystem osd=12, begin update osd state"), 1u) << log;
  EXPECT_EQ(Count(log, "Changing osd=12 "), 1u) << log;
  // An exchange before that pass may still call the clean osd good; none
  // takes it back from dirty.
  EXPECT_EQ(Count(log, "Setting osd=12 from dirty"), 0u) << log;
  EXPECT_EQ(Count(log, "Osd directory is back osd=12"), 0u) << log;
  const std::string m = mgr_log();
  EXPECT_EQ(Published(m, 12, 1, 0), 0u) << m;
  EXPECT_EQ(Count(m, "12:1->0"), 0u) << m;
  EXPECT_EQ(w.Write(12, "0#5A-2-3"), -static_cast<int64_t>(ZarnErr_DontExist));
  EXPECT_EQ(w.Write(11, "0#5A-1-1"), 4096) << d.Tail(40);
  EXPECT_EQ(Count(log, "Changing osd=11 "), 0u) << log;
  EXPECT_GE(Published(m, 11, 0, 0), 1u) << m;
  EXPECT_TRUE(d.Running());
}

// A standby read of group 5: the osd's standby gate with the result it logs.
void StandbyRead(uint16_t port) {
  auto s = ConnectLoopback(port);
  // The message keeps a pointer to the handle's bytes until it is sent.
  const std::string fh = "0#5A-3-1";
  ReadChunkMsg r;
  r.header.featureFlags = ReadChunkMsg::kStandby;
  r.SetFh(fh);
  r.off = 0;
  r.len = 4096;
  r.session_id = 31;
  r.osd = 5;
  r.path_info.ownerId = 0x10;
  r.path_info.parentEntryId = "P";
  SendMessage(*s, r);
  // A refusal at the gate answers nothing; the connection goes with `s`.
  (void)PeerClosed(s->GetFD());
}

// Served standby groups keep the gate open; once the mgr refuses them, the
// fifth tick after the last download (about 25 s later) closes it again.
TEST(OsdHealthDaemon, StandbyGateFollowsTheStandbyDownloads) {
  DaemonOptions o;
  o.nr_osds = 2;
  o.osd_ids = {11, 12};
  DaemonCluster cluster({o});
  ASSERT_TRUE(cluster.StartStandIn({"osd_states=11:0:0,12:0:0", "standby_groups=5:11:12"}))
      << cluster.mgr().Log();
  ASSERT_TRUE(cluster.StartAll(60s)) << cluster.why();
  DaemonInstance& d = cluster.daemon(0);
  const std::string gate = "Failed to check host standby state";
  StandbyRead(d.port());
  // Past the gate, the read is refused at the missing standby directory.
  ASSERT_TRUE(d.WaitLog("Refuse req fh=", 5s)) << d.Tail(40);
  EXPECT_FALSE(d.LogHasAfter(0, gate)) << d.Tail(40);

  ASSERT_TRUE(cluster.Control("refuse_opcodes=1079"));
  ASSERT_TRUE(cluster.mgr().WaitLog("refuse_opcodes=1079", 5s)) << cluster.mgr().Log();
  const auto refused = std::chrono::steady_clock::now();
  size_t mark = d.LogMark();
  ASSERT_TRUE(WaitFor(
      [&] {
        mark = d.LogMark();
        StandbyRead(d.port());
        return d.WaitLog(gate, 200ms, mark);
      },
      40s))
      << d.Tail(40);
  const auto waited = std::chrono::steady_clock::now() - refused;
  // Four more ticks of 5 s each ran the normal pass before the gate closed.
  EXPECT_GE(waited, 15s);
}

}  // namespace
