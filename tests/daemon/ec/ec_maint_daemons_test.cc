// The chunk maintenance requests on an erasure-coded group through real
// daemons: six daemons with one osd each and the stand-in's 4+2 group. A
// chunk written with the EC write (3046) is closed (every member lets its
// open block file go), stat'ed on the master and on each member, given
// times (each block file's on disk) and a project id, and unlinked (every
// block file gone). A member without the chunk makes the project id answer
// its DontExist; a member's disk error (the fault layer) is folded to
// success with the member marked and its last ping overridden; a member
// stopped and known down is marked for EC resync while the request goes on;
// m + 1 members out of reach fail the request before the master's copy
// changes. One cluster start for the whole run. A second suite puts a
// scripted member behind a master for the fold of single outcomes, a third
// two scripted members that both pass the connection-error limit while the
// mgr refuses their needs-resync records.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/close_chunk_msg.h"
#include "handlers/chunk/get_chunk_file_attribs_msg.h"
#include "handlers/chunk/set_local_attr_msg.h"
#include "handlers/chunk/set_local_project_id_msg.h"
#include "handlers/chunk/trunc_local_file_msg.h"
#include "handlers/chunk/unlink_local_file_msg.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/message/special_resp_msg.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/ec_group_rig.h"
#include "support/process/fake_peer_process.h"
#include "support/random_bytes.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kBs = 4096;
constexpr int64_t kW = 4 * kBs;
constexpr uint32_t kSession = 21;

PathInfo Parent() {
  PathInfo pi;
  pi.ownerId = 0x2E;
  pi.parentEntryId = "ecmaint";
  return pi;
}

class Rig {
 public:
  explicit Rig(ECGroupRig& rig) : rig_(rig) {}

  // A connection to the daemon of `osd`, sent from `from` when given (the
  // master's address makes the test a storage peer of the group).
  std::unique_ptr<StandardSocket> Connect(uint16_t osd, const std::string& from = "") {
    const size_t d = static_cast<size_t>(rig_.layout().Where(osd).first);
    auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    if (!from.empty()) {
      IpAddr src;
      SocketTk::IpstrToAddr(from.c_str(), &src);
      s->Bind(src, 0);
    }
    IpAddr ip;
    SocketTk::IpstrToAddr(rig_.layout().Addr(d).c_str(), &ip);
    s->Connect(ip, rig_.cluster().daemon(d).port());
    s->SetTcpNoDelay(true);
    return s;
  }
  DaemonInstance& DaemonOf(uint16_t osd) {
    return rig_.cluster().daemon(static_cast<size_t>(rig_.layout().Where(osd).first));
  }
  DaemonInstance& master() { return DaemonOf(rig_.group().master()); }
  std::string MasterAddr() { return rig_.layout().Addr(0); }

  ChunkAnswer Call(NetMessage& req, NetMessage& resp, uint16_t osd = 0, const std::string& from = "") {
    if (osd == 0) {
      osd = rig_.group().master();
      req.header.aux16 = osd;
    }
    try {
      auto s = Connect(osd, from);
      return ChunkClient(s.get(), 60000).Call(req, resp);
    } catch (const std::exception& e) {
      ChunkAnswer a;
      a.text = e.what();
      return a;
    }
  }

  int64_t Write(const std::string& chunk, const std::string& data) {
    try {
      return rig_.Write(chunk, kBs, 0, 0, data, kSession);
    } catch (const std::exception&) {
      return -1;
    }
  }

  // The debug console's list of open files of `osd`'s daemon.
  std::string OpenFiles(uint16_t osd) {
    try {
      auto s = Connect(osd);
      SendMessage(*s, DebugMsg("listopenfiles"));
      const std::string wire = RecvMessage(*s);
      NetMessageHeader h;
      DebugRespMsg a;
      if (!NetMessageHeader::Parse(wire.data(), wire.size(), &h)) return "<no answer>";
      if (!DecodeAnswer(wire, &a)) return "<undecodable>";
      return std::string(a.Text());
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  bool Exists(uint16_t osd, const std::string& chunk) {
    struct stat st;
    return ::stat(rig_.BlockPath(osd, chunk).c_str(), &st) == 0;
  }

 private:
  ECGroupRig& rig_;
};

std::unique_ptr<UnlinkLocalFileMsg> Unlink(const std::string& chunk) {
  auto m = std::make_unique<UnlinkLocalFileMsg>();
  m->header.featureFlags = UnlinkLocalFileMsg::kEC;
  m->eid = chunk;
  m->path_info = Parent();
  m->osd = 1;
  return m;
}

std::unique_ptr<SetLocalProjectIDMsg> Project(const std::string& chunk) {
  auto m = std::make_unique<SetLocalProjectIDMsg>();
  m->header.featureFlags = SetLocalProjectIDMsg::kEC;
  m->eid = chunk;
  m->path_info = Parent();
  m->osd = 1;
  // The id every file system takes: the test's files need no project quota.
  m->proj = 0;
  return m;
}

TEST(ECMaintDaemons, RequestsReachEveryMemberAndFoldTheirOutcomes) {
  TestDir faults_dir;
  const std::string faults = faults_dir / "faults";
  WriteFile(faults, "");
  ECLayout layout = ECLayoutSixByOne("ecm");
  for (DaemonOptions& d : layout.daemons) d.env.push_back("ZARN_FAULT_FILE=" + faults);
  ECGroupRig rig(std::move(layout), Parent(), {"osd_down_timeout_sec=1", "interval_update_osd_states=1"});
  std::string why;
  ASSERT_TRUE(rig.Start(&why)) << why;
  Rig r(rig);
  const ECLayoutGroup& g = rig.group();
  ASSERT_EQ(g.k, 4);
  ASSERT_EQ(g.m, 2);
  const uint16_t master = g.master();

  const std::string data = RandomBytes(static_cast<size_t>(3 * kW + 1000), 11);
  const int64_t size = static_cast<int64_t>(data.size());
  ECReadOutcome o;
  // The first write waits for the group to settle.
  ASSERT_TRUE(ReadUntil(
      [&] {
        ECReadOutcome w;
        w.word = r.Write("0M01", data);
        return w;
      },
      [&](const ECReadOutcome& w) { return w.word == size; }, 40s, &o))
      << o.word << r.master().Tail(30);
  for (uint16_t osd : g.osds) ASSERT_TRUE(r.Exists(osd, "0M01")) << osd;

  {
    SCOPED_TRACE("close");
    const std::string open = "\n" + std::to_string(kSession) + ": 1\n";
    for (uint16_t osd : g.osds) EXPECT_NE(r.OpenFiles(osd).find(open), std::string::npos) << osd;
    CloseChunkMsg c;
    c.header.featureFlags = CloseChunkMsg::kEC | CloseChunkMsg::kNanoseconds;
    c.sfid = kSession;
    c.fh = "0#0M01";
    c.path_info = Parent();
    c.osd = g.id;
    CloseChunkRespMsg cr;
    ChunkAnswer a = r.Call(c, cr);
    ASSERT_TRUE(a.ok) << a.text << r.master().Tail(30);
    EXPECT_EQ(cr.result, 0u);
    EXPECT_EQ(cr.attribs.size, size) << "the chunk's end of file";
    EXPECT_GT(cr.attribs.storage_version, 0);
    const std::string any = "\n" + std::to_string(kSession) + ": ";
    for (uint16_t osd : g.osds) EXPECT_EQ(r.OpenFiles(osd).find(any), std::string::npos) << osd;
  }

  {
    SCOPED_TRACE("stat");
    // The master's own copy, then each member's as its master asks for it.
    for (uint16_t osd : g.osds) {
      SCOPED_TRACE(osd);
      GetChunkFileAttribsMsg q;
      q.header.featureFlags = GetChunkFileAttribsMsg::kEC | GetChunkFileAttribsMsg::kNanoseconds;
      if (osd != master) q.header.featureFlags |= GetChunkFileAttribsMsg::kForwarded;
      q.header.aux16 = osd;
      q.eid = "0M01";
      q.path_info = Parent();
      q.osd = g.id;
      GetChunkFileAttribsRespMsg qr;
      ChunkAnswer a = r.Call(q, qr, osd, r.MasterAddr());
      ASSERT_TRUE(a.ok) << a.text;
      EXPECT_EQ(qr.result, 0u);
      EXPECT_EQ(qr.attribs.size, size);
      EXPECT_EQ(qr.attribs.blocks, size / 512);
      struct stat st;
      ASSERT_EQ(::stat(rig.BlockPath(osd, "0M01").c_str(), &st), 0);
      EXPECT_EQ(qr.attribs.mtime_sec, st.st_mtim.tv_sec);
      EXPECT_EQ(qr.attribs.mtime_nsec, st.st_mtim.tv_nsec);
    }
  }

  {
    SCOPED_TRACE("set attributes");
    SetLocalAttrMsg s;
    s.header.featureFlags = SetLocalAttrMsg::kEC | SetLocalAttrMsg::kNsecs;
    s.valid_attrs = SetLocalAttrMsg::kSetMtime | SetLocalAttrMsg::kSetAtime;
    s.mtime_secs = 1600000000;
    s.mtime_nsecs = 123456789;
    s.atime_secs = 1600000100;
    s.atime_nsecs = 5;
    s.eid = "0M01";
    s.path_info = Parent();
    s.osd = g.id;
    SetLocalAttrRespMsg sr;
    ChunkAnswer a = r.Call(s, sr);
    ASSERT_TRUE(a.ok) << a.text << r.master().Tail(30);
    EXPECT_EQ(sr.result, 0u);
    EXPECT_EQ(sr.attribs.mtime_sec, 1600000000);
    EXPECT_EQ(sr.attribs.size, size);
    for (uint16_t osd : g.osds) {
      struct stat st;
      ASSERT_EQ(::stat(rig.BlockPath(osd, "0M01").c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << osd;
      EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << osd;
      EXPECT_EQ(st.st_atim.tv_sec, 1600000100) << osd;
    }
  }

  {
    SCOPED_TRACE("project id");
    SetLocalProjectIDRespMsg pr;
    ChunkAnswer a = r.Call(*Project("0M01"), pr);
    ASSERT_TRUE(a.ok) << a.text << r.master().Tail(30);
    EXPECT_EQ(pr.value, 0);
    // A member without the chunk: its DontExist is the answer.
    ASSERT_EQ(r.Write("0M02", data), size);
    ASSERT_EQ(::unlink(rig.BlockPath(g.osds[3], "0M02").c_str()), 0);
    a = r.Call(*Project("0M02"), pr);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(pr.value, ZarnErr_DontExist);
  }

  {
    SCOPED_TRACE("unlink");
    UnlinkLocalFileRespMsg u;
    ChunkAnswer a = r.Call(*Unlink("0M01"), u);
    ASSERT_TRUE(a.ok) << a.text << r.master().Tail(30);
    EXPECT_EQ(u.value, 0);
    for (uint16_t osd : g.osds) EXPECT_FALSE(r.Exists(osd, "0M01")) << osd;
  }

  // A member stopped and known down: the unlink goes on without it, which
  // the master records at the mgr as the member's need for EC resync.
  const uint16_t stopped = g.osds[5];
  {
    SCOPED_TRACE("a member down");
    ASSERT_EQ(r.Write("0M03", data), size);
    ASSERT_EQ(r.DaemonOf(stopped).Stop(30s), 0);
    const size_t mark = r.master().LogMark();
    ASSERT_TRUE(rig.SetDown({stopped}));
    // The master's reads tell when it knows.
    const std::string known = "State of osd=" + std::to_string(stopped) + " is down";
    ASSERT_TRUE(ReadUntil([&] { return rig.Read("0M03", 0, 0, size, static_cast<int32_t>(kBs)); },
                          [&](const ECReadOutcome& x) {
                            return x.word == 0 && r.master().Log().find(known, mark) != std::string::npos;
                          },
                          15s, &o))
        << o.word << r.master().Tail(30);
    // The master's record of its members' need for EC resync.
    const std::string flags = r.master().osd(1) + "/.ecresyncstat";
    const std::string marked = std::to_string(stopped) + "=2";
    EXPECT_EQ(ReadFileText(flags).find(marked), std::string::npos);
    UnlinkLocalFileRespMsg u;
    ChunkAnswer a = r.Call(*Unlink("0M03"), u);
    ASSERT_TRUE(a.ok) << a.text << r.master().Tail(30);
    EXPECT_EQ(u.value, 0);
    for (uint16_t osd : g.osds) EXPECT_EQ(r.Exists(osd, "0M03"), osd == stopped) << osd;
    EXPECT_NE(ReadFileText(flags).find(marked), std::string::npos) << ReadFileText(flags) << r.master().Tail(30);
  }

  // A member's disk error: the master marks it and has its last ping
  // overridden (so that it is resynced in full), and answers success.
  {
    SCOPED_TRACE("a member's disk error");
    const uint16_t bad = g.osds[1];
    ASSERT_EQ(r.Write("0M04", data), size);
    // The chunk of the last case, while the member is still good.
    ASSERT_EQ(r.Write("0M05", data), size);
    const auto [d, n] = rig.layout().Where(bad);
    WriteFile(faults, "op=open path=" + rig.cluster().daemon(static_cast<size_t>(d)).osd(n) + "/ec err=EIO\n");
    const size_t mark = r.master().LogMark();
    SetLocalProjectIDRespMsg pr;
    ChunkAnswer a = r.Call(*Project("0M04"), pr);
    WriteFile(faults, "");
    ASSERT_TRUE(a.ok) << a.text << r.master().Tail(30);
    EXPECT_EQ(pr.value, 0);
    const std::string pair = "master_osd=" + std::to_string(master) + " slave_osd=" + std::to_string(bad);
    EXPECT_TRUE(r.master().LogHasAfter(mark,
                                       "Slave reports disk error and will need resync. mirror_group_id=1 "
                                       "slave_osd_id=" +
                                           std::to_string(bad)))
        << r.master().Tail(30);
    EXPECT_TRUE(r.master().WaitLog("Mark slave full resync " + pair, 10s, mark)) << r.master().Tail(30);
    EXPECT_FALSE(r.master().LogHasAfter(mark, "Failed to override ec ping osd=" + std::to_string(bad)));
  }

  // m + 1 members out of reach (two more stopped while the maps still have
  // them up): the unlink fails before the master touches its copy.
  {
    SCOPED_TRACE("m + 1 members down");
    for (uint16_t osd : {g.osds[2], g.osds[3]}) ASSERT_EQ(r.DaemonOf(osd).Stop(30s), 0);
    UnlinkLocalFileRespMsg u;
    ChunkAnswer a = r.Call(*Unlink("0M05"), u);
    EXPECT_EQ(a.opcode, SpecialRespMsg::kOpcode) << a.text;
    EXPECT_EQ(a.text, "Failed to rpc group=1 err=RpcSendFailed");
    EXPECT_TRUE(r.Exists(master, "0M05"));
  }
}

// The fold of single member outcomes, with a scripted member: one daemon
// masters EC groups 1 (1+1, osds 1 and 2), 2 (3 and 4) and 3 (5 and 6); the
// members 2, 4 and 6 are a scripted peer at the test's address, started
// again for each row with the answer it gives to the forwarded unlink. A
// member's need for resync is recorded once for good, so the rows that
// record one take groups of their own.
TEST(ECMaintDaemons, ScriptedMemberOutcomesFoldIntoTheMastersAnswer) {
  DaemonOptions o;
  o.node_name = "ecm-fm";
  o.node_id = 62;
  o.nr_osds = 3;
  o.osd_ids = {1, 3, 5};
  DaemonCluster cluster({o});
  const uint16_t port = FreePort();
  const std::string p = std::to_string(port);
  ASSERT_TRUE(cluster.StartStandIn({"peer_oss_id=0", "osd_states=1:0:0,2:0:0,3:0:0,4:0:0,5:0:0,6:0:0",
                                    "ec_groups=1:1:1:1:1/2,2:1:1:3:3/4,3:1:1:5:5/6",
                                    "extra_oss=9:" + p + ":2,9:" + p + ":4,9:" + p + ":6"}))
      << cluster.why();
  ASSERT_TRUE(cluster.StartAll(60s)) << cluster.why();
  DaemonInstance& d = cluster.daemon(0);
  // One orderly restart: the master's osds start clean.
  ASSERT_EQ(d.Stop(30s), 0);
  ASSERT_TRUE(cluster.Control("osd_states=1:0:0,2:0:0,3:0:0,4:0:0,5:0:0,6:0:0"));
  ASSERT_TRUE(d.StartReady(60s)) << d.why();
  const std::string peer_dir = d.dir() + "/peer";
  std::filesystem::create_directories(peer_dir);

  struct Row {
    const char* name;
    uint16_t group;  // its master is osd 2 * group - 1, in the daemon's dir `group`
    std::vector<std::string> script;
    int32_t answer;  // -1: the control answer with `text`
    const char* text;
    bool master_removed;
    const char* master_log;  // a line the fold writes, or null
  } rows[] = {
      {"member answers 0", 1, {"--reply32", "2011=2012:0"}, 0, "", true, nullptr},
      {"member reports another error",
       1,
       {"--reply32", "2011=2012:5"},
       5,
       "",
       false,
       "Slave reported error. mirror_group_id=1 slave_osd_id=2 err="},
      {"member unreachable",
       1,
       {"--drop", "2011"},
       -1,
       "Failed to rpc group=1 err=RpcSendFailed",
       false,
       nullptr},
      {"member reports an unknown osd",
       2,
       {"--reply32", "2011=2012:15"},
       0,
       "",
       true,
       "Will set ec need-resync. osd_id=3 peer_osd_id=4"},
      {"member reports a disk error",
       3,
       {"--reply32", "2011=2012:31"},
       0,
       "",
       true,
       "Mark slave full resync master_osd=5 slave_osd=6"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> script = r.script;
    // The member's node takes the needs-resync notice and the resync
    // settings of a full resync too.
    script.insert(script.end(), {"--reply32", "1055=1056:0", "--reply32", "9103=9104:0"});
    FakePeerProcess peer(ZARN_FAKE_PEER_BIN, peer_dir, script, port);
    ASSERT_TRUE(peer.ready());
    const uint16_t master = static_cast<uint16_t>(2 * r.group - 1);
    const uint16_t member = static_cast<uint16_t>(2 * r.group);
    const std::string chunk = "0F0" + std::to_string(n++);
    PathInfo pi = Parent();
    const std::string copy = d.osd(r.group) + "/ec/" + StorageTk::GetFileChunkPath(&pi, chunk);
    std::filesystem::create_directories(copy.substr(0, copy.rfind('/')));
    WriteFile(copy, "copy");
    const size_t mark = d.LogMark();

    auto m = Unlink(chunk);
    m->osd = r.group;
    m->header.aux16 = master;
    UnlinkLocalFileRespMsg u;
    auto sock = ConnectLoopback(d.port());
    ChunkAnswer a = ChunkClient(sock.get(), 60000).Call(*m, u);
    if (r.answer < 0) {
      EXPECT_EQ(a.opcode, SpecialRespMsg::kOpcode);
      EXPECT_EQ(a.text, r.text) << d.Tail(30);
    } else {
      ASSERT_TRUE(a.ok) << a.opcode << " " << a.text << d.Tail(30);
      EXPECT_EQ(u.value, r.answer) << d.Tail(30);
    }
    struct stat st;
    EXPECT_EQ(::stat(copy.c_str(), &st) == 0, !r.master_removed);
    if (r.master_log != nullptr) {
      EXPECT_TRUE(d.WaitLog(r.master_log, 10s, mark)) << d.Tail(30);
    }
    // The forwarded copy names the member osd and carries the forwarded bit.
    bool forwarded = false;
    for (const auto& l : peer.Lines("req"))
      if (l.f.at("op") == OpCodes::kUnlinkLocalFile) {
        EXPECT_EQ(l.f.at("aux16"), member);
        forwarded = true;
      }
    EXPECT_TRUE(forwarded);
    ::unlink(copy.c_str());
  }
}

// Every request is answered once, whatever its members do. One daemon
// masters the 2+1 group 1 (osds 1, 2, 3) on a host with two client
// networks; both members are a scripted peer that drops every close,
// truncate and unlink, and the stand-in refuses every needs-resync record.
// The first nine failures of each member fail the request with the final
// text; from the tenth on each member's record is asked for and refused,
// and the request gets the refused record's text once. Each request is
// followed on its connection by a local stat, which must get its own answer
// (a second answer to the first request would be read in its place).
TEST(ECMaintDaemons, MembersPastTheLimitWithTheirRecordsRefusedAnswerEachRequestOnce) {
  DaemonOptions o;
  o.node_name = "ecm-once";
  o.node_id = 63;
  o.nr_osds = 1;
  o.osd_ids = {1};
  o.plane = DaemonPlane::kTwoClientNets;
  DaemonCluster cluster({o});
  const uint16_t port = FreePort();
  const std::string p = std::to_string(port);
  const std::string states = "osd_states=1:0:0,2:0:0,3:0:0";
  ASSERT_TRUE(cluster.StartStandIn(
      {"peer_oss_id=0", states, "ec_groups=1:2:1:1:1/2/3", "extra_oss=9:" + p + ":2,9:" + p + ":3"}))
      << cluster.why();
  ASSERT_TRUE(cluster.StartAll(60s)) << cluster.why();
  DaemonInstance& d = cluster.daemon(0);
  // One orderly restart: the master's osd starts clean.
  ASSERT_EQ(d.Stop(30s), 0);
  ASSERT_TRUE(cluster.Control(states));
  ASSERT_TRUE(d.StartReady(60s)) << d.why();
  ASSERT_TRUE(d.WaitLog("Add new node name=extra9 id=9 ", 10s)) << d.Tail(30);
  ASSERT_TRUE(cluster.Control("needs_resync_result=1"));
  const std::string peer_dir = d.dir() + "/peer";
  std::filesystem::create_directories(peer_dir);
  FakePeerProcess peer(
      ZARN_FAKE_PEER_BIN, peer_dir,
      {"--drop", std::to_string(OpCodes::kCloseChunk), "--drop", std::to_string(OpCodes::kTruncLocalFile),
       "--drop", std::to_string(OpCodes::kUnlinkLocalFile)},
      port);
  ASSERT_TRUE(peer.ready());

  auto close = [](const std::string& chunk) -> std::unique_ptr<NetMessage> {
    auto m = std::make_unique<CloseChunkMsg>();
    m->header.featureFlags = CloseChunkMsg::kEC;
    m->sfid = kSession;
    m->fh = "0#" + chunk;
    m->path_info = Parent();
    m->osd = 1;
    return m;
  };
  auto truncate = [](const std::string& chunk) -> std::unique_ptr<NetMessage> {
    auto m = std::make_unique<TruncLocalFileMsg>();
    m->header.featureFlags = TruncLocalFileMsg::kEC;
    m->fsize = 2 * 2 * kBs;  // whole stripes: no parity to rewrite first
    m->eid = chunk;
    m->path_info = Parent();
    m->osd = 1;
    m->block_size = kBs;
    return m;
  };
  auto unlink = [](const std::string& chunk) -> std::unique_ptr<NetMessage> { return Unlink(chunk); };
  // The request and its answer's class, for the decode of a right answer.
  struct Kind {
    const char* name;
    std::function<std::unique_ptr<NetMessage>(const std::string&)> make;
    std::function<std::unique_ptr<NetMessage>()> answer;
  };
  const std::vector<Kind> kinds = {
      {"close", close, [] { return std::make_unique<CloseChunkRespMsg>(); }},
      {"truncate", truncate, [] { return std::make_unique<TruncLocalFileRespMsg>(); }},
      {"unlink", unlink, [] { return std::make_unique<UnlinkLocalFileRespMsg>(); }},
  };
  const std::string refused = "Unable to notify mgr of slave's needs_resync state.";
  const std::string failed = "Failed to rpc group=1 err=RpcSendFailed";
  const size_t mgr_mark = cluster.mgr().LogMark();
  int n = 0;
  // One request of kind `k` on a connection of its own, whose answer must
  // be `want`, then the stat on the same connection.
  auto one = [&](const Kind& k, const std::string& want) {
    SCOPED_TRACE(std::string(k.name) + " #" + std::to_string(n));
    const std::string chunk = "0A" + std::to_string(n++);
    auto sock = ConnectLoopback(d.port());
    ChunkClient client(sock.get(), 60000);
    auto req = k.make(chunk);
    req->header.aux16 = 1;
    auto resp = k.answer();
    ChunkAnswer a = client.Call(*req, *resp);
    EXPECT_EQ(a.opcode, SpecialRespMsg::kOpcode) << a.text;
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(a.text, want) << d.Tail(30);
    // The next request on the connection, answered by the master alone.
    GetChunkFileAttribsMsg stat;
    stat.eid = chunk;
    stat.path_info = Parent();
    stat.osd = 1;
    GetChunkFileAttribsRespMsg sr;
    a = client.Call(stat, sr);
    EXPECT_TRUE(a.ok) << a.opcode << " " << a.text;
    EXPECT_EQ(sr.result, 0u);
  };
  // Nine requests below the limit, then each kind at the limit (the tenth
  // failure of both members) and past it.
  for (int i = 0; i < 9; ++i) one(kinds[static_cast<size_t>(i) % kinds.size()], failed);
  for (int round = 0; round < 2; ++round)
    for (const Kind& k : kinds) one(k, refused);
  // Both members' records were asked for, and every one was refused.
  for (const char* osds : {" osds=2:", " osds=3:"}) {
    EXPECT_TRUE(cluster.mgr().WaitLog(osds, 10s, mgr_mark)) << cluster.mgr().Log().substr(mgr_mark);
  }
  const std::string mgr_log = cluster.mgr().Log().substr(mgr_mark);
  size_t asked[2] = {0, 0};
  for (size_t at = mgr_log.find("needs-resync from="); at != std::string::npos;
       at = mgr_log.find("needs-resync from=", at + 1)) {
    const std::string line = mgr_log.substr(at, mgr_log.find('\n', at) - at);
    EXPECT_NE(line.find(" result=1"), std::string::npos) << line;
    if (line.find(" osds=2:") != std::string::npos) ++asked[0];
    if (line.find(" osds=3:") != std::string::npos) ++asked[1];
  }
  EXPECT_GE(asked[0], 1u) << mgr_log;
  EXPECT_GE(asked[1], 1u) << mgr_log;
}

}  // namespace
