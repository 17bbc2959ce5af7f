// The chunk maintenance handlers across two real daemons: group 1 is osd 1
// on the first (the master) and osd 2 on the second (the slave). Unlink on
// the group removes both copies and the directories they emptied; the
// frame's rules, driven through unlink, show in the answers, the files of
// both sides and the needs-resync record; remove-paths takes only chunk
// paths and only from storage servers; close and fsync answer InUse, the
// crash verdict and UnknownOsd; a local disk error on the master side marks
// its osd and forces a map download. A second suite puts a scripted slave
// behind the master for the slave's outcomes and states. One start per
// suite.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/close_chunk_msg.h"
#include "handlers/chunk/fsync_local_file_msg.h"
#include "handlers/chunk/get_chunk_file_attribs_msg.h"
#include "handlers/chunk/rm_chunk_paths_msg.h"
#include "handlers/chunk/set_local_project_id_msg.h"
#include "handlers/chunk/unlink_local_file_msg.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/special_resp_msg.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_suite.h"
#include "support/daemon/daemon_wire.h"
#include "support/process/fake_peer_process.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kGroup = 1;

PathInfo Info() {
  PathInfo pi;
  pi.ownerId = 7;
  pi.parentEntryId = "maint";
  return pi;
}

ChunkTarget Mirrored(uint32_t session) {
  ChunkTarget t;
  t.osd = kGroup;
  t.session = session;
  t.path_info = Info();
  t.write_flags = WriteChunkMsg::kReadWriteIntent;
  t.write_features = WriteChunkMsg::kMirror | WriteChunkMsg::kMirrorData;
  return t;
}

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

std::string Dir(const std::string& p) { return p.substr(0, p.rfind('/')); }

std::unique_ptr<UnlinkLocalFileMsg> Unlink(const std::string& chunk, uint16_t features, uint16_t target) {
  auto m = std::make_unique<UnlinkLocalFileMsg>();
  m->eid = chunk;
  m->path_info = Info();
  m->osd = target;
  m->header.featureFlags = features;
  return m;
}

class MaintDaemonsTest : public MirrorPairSuite {
 protected:
  static void SetUpTestSuite() {
    // The master's disk fault layer is armed with rules that start empty;
    // the disk-error case writes its rule.
    faults_dir_ = new TestDir;
    fault_file_ = *faults_dir_ / "faults";
    WriteFile(fault_file_, "");
    DaemonOptions m = NodeOptions("oss-m", 51, {1});
    m.env = {"ZARN_FAULT_FILE=" + fault_file_};
    StartMirrorPair(m, NodeOptions("oss-s", 52, {2}));
  }
  static void TearDownTestSuite() {
    MirrorPairSuite::TearDownTestSuite();
    delete faults_dir_;
    faults_dir_ = nullptr;
  }
  // Each daemon has one osd directory, whatever the osd's id.
  static std::string CopyOf(DaemonInstance& d, uint16_t, const std::string& chunk) {
    PathInfo pi = Info();
    return d.osd(1) + "/replica/" + StorageTk::GetFileChunkPath(&pi, chunk);
  }
  // A mirrored write of `chunk`, retried while the group settles.
  static bool WriteMirrored(const std::string& chunk) {
    auto s = ConnectClient(master().port());
    ChunkClient cl(s.get());
    std::string data(4096, 'm');
    int64_t r = 0;
    WaitFor(
        [&] {
          r = cl.Write(Mirrored(600), chunk, 0, data.data(), 4096);
          return r == 4096;
        },
        20s);
    return r == 4096 && Exists(CopyOf(master(), 1, chunk)) && Exists(CopyOf(slave(), 2, chunk));
  }
  template <class Req, class Resp>
  static ChunkAnswer Call(uint16_t port, const Req& req, Resp& resp, const std::string& from = {}) {
    auto s = ConnectClient(port, from);
    return ChunkClient(s.get()).Call(req, resp);
  }
  static std::string StateLines() {
    std::istringstream in(master().Log());
    std::string line, out;
    while (std::getline(in, line))
      if (line.find("oss:2") != std::string::npos) out += line + "\n";
    return out;
  }
  // The attributes of the chunk on `d`, the slave side when `forwarded`.
  static DynamicFileAttribs Stat(DaemonInstance& d, const std::string& chunk, bool forwarded) {
    GetChunkFileAttribsMsg m;
    m.eid = chunk;
    m.path_info = Info();
    m.osd = kGroup;
    m.header.featureFlags =
        static_cast<uint16_t>(GetChunkFileAttribsMsg::kMirror | GetChunkFileAttribsMsg::kNanoseconds |
                              (forwarded ? GetChunkFileAttribsMsg::kForwarded : 0));
    GetChunkFileAttribsRespMsg r;
    ChunkAnswer a = Call(d.port(), m, r);
    EXPECT_TRUE(a.ok) << a.opcode << " " << a.text;
    EXPECT_EQ(r.result, 0u);
    return r.attribs;
  }

  static TestDir* faults_dir_;
  static std::string fault_file_;
};

TestDir* MaintDaemonsTest::faults_dir_ = nullptr;
std::string MaintDaemonsTest::fault_file_;

// Unlink of a mirror group: both copies go, and after the answers the
// directories they emptied; a directory another chunk still uses stays. A
// stat of each side then answers zeros with a storage version above any
// earlier answer.
TEST_F(MaintDaemonsTest, UnlinkOnTheGroupRemovesBothCopiesAndTheirEmptiedDirectories) {
  ASSERT_TRUE(WriteMirrored("rm1")) << master().Tail(40) << slave().Tail(40);
  ASSERT_TRUE(WriteMirrored("rm2"));
  DynamicFileAttribs before_m = Stat(master(), "rm1", false);
  DynamicFileAttribs before_s = Stat(slave(), "rm1", true);
  EXPECT_EQ(before_m.size, 4096);
  EXPECT_EQ(before_s.size, 4096);

  UnlinkLocalFileRespMsg u;
  ASSERT_TRUE(Call(master().port(), *Unlink("rm1", UnlinkLocalFileMsg::kMirror, kGroup), u).ok);
  EXPECT_EQ(u.value, 0) << master().Tail(30);
  EXPECT_FALSE(Exists(CopyOf(master(), 1, "rm1")));
  EXPECT_FALSE(Exists(CopyOf(slave(), 2, "rm1")));
  EXPECT_TRUE(Exists(Dir(CopyOf(master(), 1, "rm1"))));
  EXPECT_TRUE(Exists(Dir(CopyOf(slave(), 2, "rm1"))));

  ASSERT_TRUE(Call(master().port(), *Unlink("rm2", UnlinkLocalFileMsg::kMirror, kGroup), u).ok);
  EXPECT_EQ(u.value, 0);
  EXPECT_TRUE(WaitFor([] { return !Exists(master().osd(1) + "/replica/7"); }, 10s));
  EXPECT_TRUE(WaitFor([] { return !Exists(slave().osd(1) + "/replica/7"); }, 10s));

  DynamicFileAttribs after_m = Stat(master(), "rm1", false);
  DynamicFileAttribs after_s = Stat(slave(), "rm1", true);
  for (const DynamicFileAttribs* a : {&after_m, &after_s}) {
    EXPECT_EQ(a->size, 0);
    EXPECT_EQ(a->blocks, 0);
    EXPECT_EQ(a->mtime_sec, 0);
    EXPECT_EQ(a->atime_sec, 0);
  }
  EXPECT_GT(after_m.storage_version, before_m.storage_version);
  EXPECT_GT(after_s.storage_version, before_s.storage_version);
}

// The frame's rules, one row each, driven through unlink. The slave's state
// row runs last. (A slave in warning is a row of the scripted slave's suite:
// a real slave told so decides its osd dirty and publishes that at once.)
TEST_F(MaintDaemonsTest, FrameRulesThroughUnlink) {
  struct Row {
    const char* name;
    // The slave's state at the stand-in before the request ("" unchanged).
    const char* slave_row;
    const char* slave_state;
    uint16_t features;
    uint16_t target;
    bool to_slave;
    const char* from;
    int32_t answer;
    bool master_removed, slave_removed;
    bool needs_resync;
  } rows[] = {
      {"unknown mirror group", "", "", UnlinkLocalFileMsg::kMirror, 9, false, nullptr, ZarnErr_UnknownOsd, false,
       false, false},
      {"forwarded from an address no node has", "", "",
       UnlinkLocalFileMsg::kMirror | UnlinkLocalFileMsg::kForwarded, kGroup, true, "127.0.0.2",
       ZarnErr_PermissionDenied, false, false, false},
      {"slave reported down while it runs", "2:0", "down/clean", UnlinkLocalFileMsg::kMirror, kGroup, false,
       nullptr, 0, true, false, true},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string chunk = "fr" + std::to_string(n++);
    ASSERT_TRUE(WriteMirrored(chunk)) << master().Tail(40);
    if (*r.slave_row != '\0') {
      ASSERT_TRUE(SetSlaveState(r.slave_row, r.slave_state)) << StateLines();
    }
    const std::string flags = master().osd(1) + "/.resyncstat";
    std::ifstream fin(flags);
    std::stringstream before;
    before << fin.rdbuf();
    size_t mgr_mark = cluster_->mgr().LogMark();
    std::unique_ptr<StandardSocket> sock;
    try {
      sock = ConnectClient(r.to_slave ? slave().port() : master().port(), r.from ? r.from : "");
    } catch (const SocketException& e) {
      GTEST_SKIP() << "cannot send from " << r.from << " here: " << e.what();
    }
    UnlinkLocalFileRespMsg u;
    ChunkAnswer a = ChunkClient(sock.get()).Call(*Unlink(chunk, r.features, r.target), u);
    ASSERT_TRUE(a.ok) << a.opcode << " " << a.text << master().Tail(30);
    EXPECT_EQ(u.value, r.answer);
    EXPECT_EQ(Exists(CopyOf(master(), 1, chunk)), !r.master_removed);
    EXPECT_EQ(Exists(CopyOf(slave(), 2, chunk)), !r.slave_removed);
    if (r.needs_resync) {
      EXPECT_TRUE(cluster_->mgr().WaitLog("osds=2:1", 10s, mgr_mark)) << cluster_->mgr().Log().substr(mgr_mark);
      std::ifstream fin2(flags);
      std::stringstream after;
      after << fin2.rdbuf();
      EXPECT_NE(after.str(), before.str());
    } else {
      EXPECT_EQ(cluster_->mgr().CountLog("needs-resync from=", mgr_mark), 0u) << cluster_->mgr().Log();
    }
    if (*r.slave_row != '\0') {
      // The slave publishes its own state too: up is enough here.
      ASSERT_TRUE(SetSlaveState("0:0", "up/")) << StateLines();
    }
  }
}

// Remove-paths as the resync of a peer sends it: from a storage server's
// address, each chunk path is removed or comes back; from an address no
// node has, everything comes back and nothing is removed.
TEST_F(MaintDaemonsTest, RemovePathsTable) {
  const std::string osd_dir = slave().osd(1);
  const std::string canary = osd_dir + "/canary";
  std::ofstream(canary) << "stay";
  // An owner of its own, so the emptied directories are this test's only.
  PathInfo pi;
  pi.ownerId = 0x99;
  pi.parentEntryId = "rmp";
  // The slave's copy, made in place: the rows only need a file there.
  std::string copy = osd_dir + "/replica/" + StorageTk::GetFileChunkPath(&pi, "rp1");
  std::string rel = copy.substr(osd_dir.size() + 1);
  for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
    mkdir((osd_dir + "/" + rel.substr(0, at)).c_str(), 0755);
  std::ofstream(copy) << "copy";
  ASSERT_TRUE(Exists(copy));
  const std::string good = StorageTk::GetFileChunkPath(&pi, "rp1");
  const std::vector<std::string> paths = {good,         Dir(good) + "/absent", Dir(good), "../canary", "/" + good,
                                          "99/A/B/rmp", "099" + good.substr(2)};
  const std::vector<std::string> refused = {Dir(good), "../canary", "/" + good, "99/A/B/rmp",
                                            "099" + good.substr(2)};
  RmChunkPathsMsg m;
  m.osd = 2;
  m.header.featureFlags = RmChunkPathsMsg::kMirror;
  m.paths = paths;
  RmChunkPathsRespMsg r;
  try {
    ASSERT_TRUE(Call(slave().port(), m, r, "127.0.0.2").ok);
    EXPECT_EQ(r.paths, paths);
    EXPECT_TRUE(Exists(copy));
  } catch (const SocketException& e) {
    std::cerr << "no row from 127.0.0.2 here: " << e.what() << "\n";
  }
  ASSERT_TRUE(Call(slave().port(), m, r).ok);
  EXPECT_EQ(r.paths, refused);
  EXPECT_FALSE(Exists(copy));
  EXPECT_FALSE(Exists(osd_dir + "/replica/99"));
  EXPECT_TRUE(Exists(canary));
}

// A close while a write of the session holds the file answers InUse; the
// write then ends normally. Fsync of a file not in the session with the
// crash check, and of an osd the daemon does not serve.
TEST_F(MaintDaemonsTest, CloseAndFsyncRows) {
  auto wsock = ConnectClient(master().port());
  WriteChunkMsg w;
  w.header.featureFlags = 0;
  w.off = 0;
  w.count = 8192;
  w.flags = WriteChunkMsg::kReadWriteIntent;
  const std::string fh = "0#held";
  w.SetFh(fh);
  w.client = 700;
  w.osd = 1;
  w.path_info = Info();
  std::string head(w.MeasureMessage(), '\0');
  w.EncodeMessage(head.data(), static_cast<uint32_t>(head.size()));
  wsock->Send(head.data(), head.size(), 0);
  std::string data(8192, 'h');
  wsock->Send(data.data(), 4096, 0);
  // The write holds the file while it waits for the rest of its data.
  PathInfo pi = Info();
  const std::string file = master().osd(1) + "/chunks/" + StorageTk::GetFileChunkPath(&pi, "held");
  ASSERT_TRUE(WaitFor([&] { return Exists(file); }, 10s));

  CloseChunkMsg c;
  c.sfid = 700;
  c.fh = fh;
  c.path_info = Info();
  c.osd = 1;
  CloseChunkRespMsg cr;
  ASSERT_TRUE(Call(master().port(), c, cr).ok);
  EXPECT_EQ(cr.result, static_cast<uint32_t>(ZarnErr_InUse));

  wsock->Send(data.data() + 4096, 4096, 0);
  char ans[48];
  wsock->RecvExactT(ans, sizeof(ans), 0, 20000);
  int64_t v;
  memcpy(&v, ans + 40, 8);
  EXPECT_EQ(v, 8192);
  ASSERT_TRUE(Call(master().port(), c, cr).ok);
  EXPECT_EQ(cr.result, 0u);
  EXPECT_EQ(cr.attribs.size, 8192);

  struct Row {
    const char* name;
    uint16_t osd;
    uint16_t features;
    int64_t answer;
  } rows[] = {
      {"crash check, file not in the session", 1, FSyncLocalFileMsg::kCrashCheck, ZarnErr_PossibleServerCrashed},
      {"no crash check", 1, 0, 0},
      {"osd this daemon does not serve", 2, 0, ZarnErr_UnknownOsd},
      {"osd 0", 0, 0, ZarnErr_UnknownOsd},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FSyncLocalFileMsg f;
    f.sid = 700;
    f.fh = "0#nothing";
    f.osd = r.osd;
    f.header.featureFlags = r.features;
    FSyncLocalFileRespMsg fr;
    ASSERT_TRUE(Call(master().port(), f, fr).ok);
    EXPECT_EQ(fr.value, r.answer);
  }
}

// zarn-chunk's maintenance commands print the result and the attributes on
// one line and exit 0 only for result 0.
TEST_F(MaintDaemonsTest, ToolCommandsPrintTheResultAndTheAttributes) {
  ASSERT_TRUE(WriteMirrored("tool1"));
  const std::vector<std::string> chunk_args = {"--owner", "7", "--parent", "maint"};
  struct Row {
    const char* name;
    DaemonInstance* d;
    std::vector<std::string> args;
    int exit_code;
    const char* text;
  } rows[] = {
      {"stat of the master's copy", &master(), {"--mirror", "1", "stat", "tool1", "--nsec"}, 0, "size=4096"},
      {"stat of the slave's copy", &slave(), {"--mirror", "1", "--forwarded", "stat", "tool1"}, 0, "size=4096"},
      {"close", &master(), {"--mirror", "1", "close", "tool1"}, 0, "size=4096"},
      {"fsync with the crash check", &master(), {"--osd", "1", "fsync", "tool1", "--crash-check"}, 1, "(23)"},
      {"unlink", &master(), {"--mirror", "1", "unlink", "tool1"}, 0, "(0)"},
      {"stat after the unlink", &slave(), {"--mirror", "1", "--forwarded", "stat", "tool1"}, 0, "size=0"},
      {"two roles", &master(), {"--mirror", "1", "--ec", "1", "stat", "tool1"}, 2, "--mirror excludes --ec"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = {"--port", std::to_string(r.d->port())};
    args.insert(args.end(), chunk_args.begin(), chunk_args.end());
    args.insert(args.end(), r.args.begin(), r.args.end());
    const std::string out = r.d->dir() + "/tool.txt";
    Child tool(ZARN_CHUNK_BIN, args, {}, out);
    EXPECT_EQ(tool.Wait(30s), r.exit_code) << ReadFileText(out);
    EXPECT_NE(ReadFileText(out).find(r.text), std::string::npos) << ReadFileText(out);
  }
}

// A local disk error on the master side, through a mirrored project id
// (0, which every file system takes) whose open of the master's copy fails
// with EIO after the slave's copy took it: the answer names the master's
// disk error, the osd leaves clean once and a map download follows at once
// (the periodic one is minutes away); a later master-side request is refused
// as the osd is no longer good. Runs last: the master's osd stays dirty.
TEST_F(MaintDaemonsTest, LocalDiskErrorOnTheMasterSide) {
  ASSERT_TRUE(WriteMirrored("de1")) << master().Tail(40);
  ASSERT_TRUE(WriteMirrored("de2"));
  const std::string copy = CopyOf(master(), 1, "de1");
  // The stand-in takes no state publication from here, so the master's new
  // state does not come back as a state-table push with downloads of its
  // own. The slave is up and clean in the table (its own dirty state, left
  // by the recorded needs-resync, is not taken either): a dirty master whose
  // slave is not clean would be decided clean again at the next round.
  ASSERT_TRUE(cluster_->Control("publish_result=1"));
  size_t ctl_mark = cluster_->mgr().LogMark();
  ASSERT_TRUE(cluster_->Control("osd_state=2:0:0"));
  ASSERT_TRUE(WaitFor(
      [] {
        const std::string log = master().Log();
        size_t at = log.rfind("oss:2 from=");
        return at != std::string::npos &&
               log.substr(at, log.find('\n', at) - at).find("to=up/clean") != std::string::npos;
      },
      20s))
      << StateLines();
  // The push of that change brings one download per daemon.
  (void)WaitFor([&] { return cluster_->mgr().CountLog("sent osd map", ctl_mark) >= 2; }, 10s);
  WriteFile(fault_file_, "op=open path=" + copy + " err=EIO\n");
  size_t mgr_mark = cluster_->mgr().LogMark();
  size_t log_mark = master().LogMark();

  SetLocalProjectIDMsg p;
  p.header.featureFlags = SetLocalProjectIDMsg::kMirror;
  p.eid = "de1";
  p.path_info = Info();
  p.osd = kGroup;
  p.proj = 0;
  SetLocalProjectIDRespMsg pr;
  ChunkAnswer a = Call(master().port(), p, pr);
  WriteFile(fault_file_, "");
  EXPECT_EQ(a.opcode, SpecialRespMsg::kOpcode);
  EXPECT_EQ(a.text, "Primer handling disk error.") << master().Tail(30);
  EXPECT_TRUE(Exists(copy));
  EXPECT_TRUE(Exists(CopyOf(slave(), 2, "de1")));

  EXPECT_TRUE(cluster_->mgr().WaitLog("sent osd map", 10s, mgr_mark)) << cluster_->mgr().Log().substr(mgr_mark);
  const std::string changed = "Changing osd=1 old_state=clean new_state=dirty";
  EXPECT_TRUE(master().WaitLog(changed, 10s, log_mark)) << master().Tail(30);

  UnlinkLocalFileRespMsg u;
  a = Call(master().port(), *Unlink("de2", UnlinkLocalFileMsg::kMirror, kGroup), u);
  EXPECT_EQ(a.opcode, SpecialRespMsg::kOpcode);
  EXPECT_EQ(a.text.rfind("Refuse req as in non-good", 0), 0u) << a.text << master().Log().substr(log_mark);
  EXPECT_TRUE(Exists(CopyOf(master(), 1, "de2")));
  EXPECT_TRUE(Exists(CopyOf(slave(), 2, "de2")));
  // Marked once: the refused request changed nothing.
  const std::string log = master().Log().substr(log_mark);
  size_t marks = 0;
  for (size_t at = log.find(changed); at != std::string::npos; at = log.find(changed, at + 1)) ++marks;
  EXPECT_EQ(marks, 1u) << log;
}

}  // namespace

namespace {

// A master whose slaves (osds 2, 4 and 6 of node 9) are a scripted peer:
// each row starts the peer again on the same port with the answer it gives
// to the forwarded unlink, and the master's answer, its own copy and the
// needs-resync record at the stand-in show the fold of that outcome. The
// needs-resync mark of a master osd is made once for good, so each case that
// needs a fresh one has a group of its own: group 1 (osds 1:2) the fold
// table, group 2 (3:4) a refused record, group 3 (5:6) the tenth failure. The
// master has two client networks, as the tenth-failure rule wants.
class MaintFakeSlaveTest : public ::testing::Test {
 protected:
  static constexpr const char* kStates = "osd_states=1:0:0,2:0:0,3:0:0,4:0:0,5:0:0,6:0:0";
  static void SetUpTestSuite() {
    DaemonOptions m = NodeOptions("oss-fm", 61, {1, 3, 5});
    m.plane = DaemonPlane::kTwoClientNets;
    cluster_ = new DaemonCluster({m});
    port_ = FreePort();
    const std::string p = std::to_string(port_);
    ok_ = cluster_->StartStandIn({"peer_oss_id=0", kStates, "mirror_groups=1:1:2,2:3:4,3:5:6",
                                  "extra_oss=9:" + p + ":2,9:" + p + ":4,9:" + p + ":6"});
    // One orderly restart: the master's osds start clean.
    ok_ = ok_ && master().StartReady(60s);
    int stopped = ok_ ? master().Stop(30s) : -2;
    bool reset = stopped == 0 && cluster_->Control(kStates);
    ok_ = ok_ && reset && master().StartReady(60s);
    if (!ok_)
      why_ = "stop=" + std::to_string(stopped) + " reset=" + std::to_string(reset) + "\n" + cluster_->why() +
             master().why() + cluster_->Tails();
  }
  // A copy of `chunk` in the master's directory `dir` (1 to 3), made in place.
  static std::string MasterCopy(int dir, const std::string& chunk) {
    PathInfo pi = Info();
    const std::string copy = master().osd(dir) + "/replica/" + StorageTk::GetFileChunkPath(&pi, chunk);
    // An earlier unlink removes its empty chunk directories after its
    // answer, so a directory made here can vanish before the file is in it:
    // made again until the file stands.
    for (int tries = 0; tries < 50 && !Exists(copy); ++tries) {
      std::error_code ec;
      std::filesystem::create_directories(Dir(copy), ec);
      std::ofstream(copy) << "copy";
    }
    return copy;
  }
  static ChunkAnswer UnlinkOn(uint16_t group, const std::string& chunk, UnlinkLocalFileRespMsg& u) {
    auto sock = ConnectClient(master().port());
    return ChunkClient(sock.get()).Call(*Unlink(chunk, UnlinkLocalFileMsg::kMirror, group), u);
  }
  // Starts the scripted slave; the slave's own node takes the needs-resync
  // notice too.
  static std::unique_ptr<FakePeerProcess> Peer(std::vector<std::string> script) {
    const std::string peer_dir = master().dir() + "/peer";
    std::filesystem::create_directories(peer_dir);
    script.insert(script.end(), {"--reply32", "1055=1056:0"});
    return std::make_unique<FakePeerProcess>(ZARN_FAKE_PEER_BIN, peer_dir, script, port_);
  }
  static size_t Sent(FakePeerProcess& peer, uint16_t op) {
    size_t n = 0;
    for (const auto& l : peer.Lines("req"))
      if (l.f.at("op") == op) ++n;
    return n;
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << why_; }
  static DaemonInstance& master() { return cluster_->daemon(0); }

  static DaemonCluster* cluster_;
  static uint16_t port_;
  static bool ok_;
  static std::string why_;
};

DaemonCluster* MaintFakeSlaveTest::cluster_ = nullptr;
uint16_t MaintFakeSlaveTest::port_ = 0;
bool MaintFakeSlaveTest::ok_ = false;
std::string MaintFakeSlaveTest::why_;

TEST_F(MaintFakeSlaveTest, SlaveOutcomesFoldIntoTheMastersAnswer) {
  struct Row {
    const char* name;
    std::vector<std::string> script;
    int32_t answer;  // -1: the control answer with `text`
    const char* text;
    bool master_removed;
    bool recorded;
  } rows[] = {
      {"slave answers 0", {"--reply32", "2011=2012:0"}, 0, "", true, false},
      {"slave reports another error", {"--reply32", "2011=2012:5"}, 5, "", false, false},
      {"slave unreachable",
       {"--drop", "2011"},
       -1,
       "Communication with slave failed. mirror group ID: 1",
       false,
       false},
      {"slave reports unknown osd", {"--reply32", "2011=2012:15"}, 0, "", true, true},
      // The record is made once: the master's flag file holds it from here.
      {"slave reports a disk error, already recorded", {"--reply32", "2011=2012:31"}, 0, "", true, false},
  };

  const std::string peer_dir = master().dir() + "/peer";
  std::filesystem::create_directories(peer_dir);
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The slave's own node takes the needs-resync notice too.
    std::vector<std::string> script = r.script;
    script.insert(script.end(), {"--reply32", "1055=1056:0"});
    auto peer = std::make_unique<FakePeerProcess>(ZARN_FAKE_PEER_BIN, peer_dir, script, port_);
    ASSERT_TRUE(peer->ready());
    const std::string chunk = "fs" + std::to_string(n++);
    const std::string copy = MasterCopy(1, chunk);
    ASSERT_TRUE(Exists(copy));
    size_t mgr_mark = cluster_->mgr().LogMark();

    UnlinkLocalFileRespMsg u;
    auto sock = ConnectClient(master().port());
    ChunkAnswer a = ChunkClient(sock.get()).Call(*Unlink(chunk, UnlinkLocalFileMsg::kMirror, kGroup), u);
    if (r.answer < 0) {
      EXPECT_EQ(a.opcode, SpecialRespMsg::kOpcode);
      EXPECT_EQ(a.text, r.text) << master().Tail(30);
    } else {
      ASSERT_TRUE(a.ok) << a.opcode << " " << a.text << master().Tail(30);
      EXPECT_EQ(u.value, r.answer) << master().Tail(30);
    }
    EXPECT_EQ(Exists(copy), !r.master_removed);
    // The forwarded copy names the slave osd and carries the forwarded bit.
    auto reqs = peer->Lines("req");
    bool forwarded = false;
    for (const auto& l : reqs)
      if (l.f.at("op") == OpCodes::kUnlinkLocalFile) {
        EXPECT_EQ(l.f.at("aux16"), 2);
        forwarded = true;
      }
    EXPECT_TRUE(forwarded);
    if (r.recorded) {
      EXPECT_TRUE(cluster_->mgr().WaitLog("osds=2:1", 10s, mgr_mark)) << cluster_->mgr().Log().substr(mgr_mark);
    }
    unlink(copy.c_str());
  }
}

// Slave states that send nothing (group 2). A slave in warning awaits a full
// resync: the master goes on alone, its copy goes, and nothing is recorded.
// A slave reported down is to be recorded as needing a resync; the stand-in
// refuses the record, so the master answers that it could not tell the mgr
// and keeps its copy. The mark stays pending, and the periodic check repeats
// it until the mgr takes it.
TEST_F(MaintFakeSlaveTest, SlaveInWarningOrDownGetsNothing) {
  auto peer = Peer({"--reply32", "2011=2012:0"});
  ASSERT_TRUE(peer->ready());
  // The master's exchange has taken the slave's state in.
  auto slave_state = [](const std::string& row, const std::string& state) {
    size_t log_mark = master().LogMark();
    return cluster_->Control("osd_state=4:" + row) &&
           WaitFor(
               [&] {
                 const std::string log = master().Log().substr(log_mark);
                 size_t at = log.rfind("oss:4 from=");
                 return at != std::string::npos &&
                        log.substr(at, log.find('\n', at) - at).find("to=" + state) != std::string::npos;
               },
               20s);
  };
  ASSERT_TRUE(slave_state("0:2", "up/warning")) << master().Tail(40);
  std::string copy = MasterCopy(2, "nr0");
  size_t mgr_mark = cluster_->mgr().LogMark();
  UnlinkLocalFileRespMsg u;
  ChunkAnswer a = UnlinkOn(2, "nr0", u);
  ASSERT_TRUE(a.ok) << a.opcode << " " << a.text << master().Tail(30);
  EXPECT_EQ(u.value, 0);
  EXPECT_FALSE(Exists(copy));
  EXPECT_EQ(Sent(*peer, OpCodes::kUnlinkLocalFile), 0u);
  EXPECT_EQ(cluster_->mgr().CountLog("needs-resync from=", mgr_mark), 0u) << cluster_->mgr().Log();

  ASSERT_TRUE(cluster_->Control("needs_resync_script=1"));
  ASSERT_TRUE(slave_state("2:0", "down/clean")) << master().Tail(40);
  copy = MasterCopy(2, "nr1");
  mgr_mark = cluster_->mgr().LogMark();
  a = UnlinkOn(2, "nr1", u);
  EXPECT_EQ(a.opcode, SpecialRespMsg::kOpcode);
  EXPECT_EQ(a.text, "Unable to notify mgr of slave's needs_resync state.") << master().Tail(30);
  EXPECT_TRUE(Exists(copy));
  EXPECT_EQ(Sent(*peer, OpCodes::kUnlinkLocalFile), 0u);
  const std::string mgr = cluster_->mgr().Log().substr(mgr_mark);
  EXPECT_NE(mgr.find("osds=4:1"), std::string::npos) << mgr;
  EXPECT_NE(mgr.find("result=1"), std::string::npos) << mgr;
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string l = cluster_->mgr().Log().substr(mgr_mark);
        for (size_t at = l.find("osds=4:1"); at != std::string::npos; at = l.find("osds=4:1", at + 1))
          if (l.substr(at, l.find('\n', at) - at).find("result=0") != std::string::npos) return true;
        return false;
      },
      20s))
      << cluster_->mgr().Log().substr(mgr_mark);
}

// A slave that drops every connection: each failure answers that the
// communication failed and leaves the master's copy; from the tenth on, with
// two client networks, the slave is recorded as needing a resync and the
// master goes on alone.
TEST_F(MaintFakeSlaveTest, TenthFailureMarksTheSlaveAndGoesOnAlone) {
  auto peer = Peer({"--drop", "2011"});
  ASSERT_TRUE(peer->ready());
  size_t mgr_mark = cluster_->mgr().LogMark();
  for (int i = 1; i <= 10; i++) {
    SCOPED_TRACE("failure " + std::to_string(i));
    const std::string chunk = "tf" + std::to_string(i);
    const std::string copy = MasterCopy(3, chunk);
    UnlinkLocalFileRespMsg u;
    ChunkAnswer a = UnlinkOn(3, chunk, u);
    if (i < 10) {
      EXPECT_EQ(a.opcode, SpecialRespMsg::kOpcode);
      EXPECT_EQ(a.text, "Communication with slave failed. mirror group ID: 3") << master().Tail(20);
      EXPECT_TRUE(Exists(copy));
      EXPECT_EQ(cluster_->mgr().CountLog("osds=6:1", mgr_mark), 0u);
    } else {
      ASSERT_TRUE(a.ok) << a.opcode << " " << a.text << master().Tail(30);
      EXPECT_EQ(u.value, 0);
      EXPECT_FALSE(Exists(copy));
      EXPECT_TRUE(cluster_->mgr().WaitLog("osds=6:1", 10s, mgr_mark)) << cluster_->mgr().Log().substr(mgr_mark);
    }
  }
  // Every request reached the slave (a dropped connection is tried again
  // within the request, so it may count more than once).
  EXPECT_GE(Sent(*peer, OpCodes::kUnlinkLocalFile), 10u);
}

}  // namespace
