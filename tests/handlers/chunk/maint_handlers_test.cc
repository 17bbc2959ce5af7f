// The chunk maintenance handlers in process, over real files of one osd:
// close, unlink, fsync, the attribute query and the removal of chunk paths,
// with the frame's roads that a single daemon cannot show (standby served,
// the erasure-coded member side), its refusals and the checks of ids and
// paths from the wire.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_server_fixture.h"
#include "cluster/maps/ec_mapper.h"
#include "common/local_fs.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/close_chunk_msg.h"
#include "handlers/chunk/fsync_local_file_msg.h"
#include "handlers/chunk/get_chunk_file_attribs_msg.h"
#include "handlers/chunk/rm_chunk_paths_msg.h"
#include "handlers/chunk/rm_chunk_paths_msg_ex.h"
#include "handlers/chunk/unlink_local_file_msg.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/special_resp_msg.h"
#include "storage/chunk/session.h"

namespace {

// The inode of `path`, taken while the file is there.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether `fd` is still open on the file with inode `ino`. A closed
// descriptor's number is soon reused (the server's sockets take the lowest
// free one), so the number being valid says nothing by itself.
bool OpenOn(int fd, ino_t ino) {
  struct stat now {};
  return fstat(fd, &now) == 0 && now.st_ino == ino;
}

constexpr uint16_t kMirrorGroup = 3;
constexpr uint16_t kStandbyGroup = 4;
constexpr uint16_t kEcGroup = 5;
// An EC group whose master has no other member.
constexpr uint16_t kLoneEcGroup = 6;

PathInfo Info() {
  PathInfo pi;
  pi.ownerId = 0x10;
  pi.parentEntryId = "P";
  return pi;
}

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

std::string Dir(const std::string& p) { return p.substr(0, p.rfind('/')); }

// A chunk file of `n` bytes under the role's directory, directories made.
std::string MakeChunk(ChunkServer& s, const std::string& chunk, size_t n, const char* role = "chunks") {
  std::string path = s.ChunkFile(chunk, role);
  std::string dir = s.root + "/" + role;
  std::string rel = path.substr(dir.size() + 1);
  for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
    mkdir((dir + "/" + rel.substr(0, at)).c_str(), 0755);
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
  return path;
}

class MaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::list<uint16_t> promoted;
    ASSERT_TRUE(s.mirror_map.SyncGroupsFromLists({kMirrorGroup}, {OsdGroup{kOsd, 9}}, 0, nullptr, promoted));
    ASSERT_TRUE(s.standby_map.SyncGroupsFromLists({kStandbyGroup}, {OsdGroup{kOsd, 9}}));
    ECGroup g;
    g.k = 2;
    g.m = 1;
    g.master = kOsd;
    g.osds = {kOsd, 7, 8};
    ECGroup lone;
    lone.k = 1;
    lone.m = 0;
    lone.master = kOsd;
    lone.osds = {kOsd};
    ASSERT_TRUE(ec.SyncECGroupMapFromLists({kEcGroup, kLoneEcGroup}, {g, lone}));
    s.env.ec_map = &ec;
  }
  template <class Req, class Resp>
  ChunkAnswer Call(const Req& req, Resp& resp) {
    return ChunkClient(s.client.get()).Call(req, resp);
  }
  std::unique_ptr<UnlinkLocalFileMsg> Unlink(const std::string& chunk, uint16_t features = 0,
                                             uint16_t target = kOsd) {
    auto m = std::make_unique<UnlinkLocalFileMsg>();
    m->eid = chunk;
    m->path_info = Info();
    m->osd = target;
    m->header.featureFlags = features;
    return m;
  }
  std::unique_ptr<CloseChunkMsg> Close(const std::string& chunk, uint16_t features = 0, uint16_t target = kOsd) {
    auto m = std::make_unique<CloseChunkMsg>();
    m->sfid = 5;
    m->fh = "0#" + chunk;
    m->path_info = Info();
    m->osd = target;
    m->header.featureFlags = features;
    return m;
  }
  std::unique_ptr<GetChunkFileAttribsMsg> Stat(const std::string& chunk, uint16_t features = 0,
                                               uint16_t target = kOsd) {
    auto m = std::make_unique<GetChunkFileAttribsMsg>();
    m->eid = chunk;
    m->path_info = Info();
    m->osd = target;
    m->header.featureFlags = features;
    return m;
  }
  // The count of one kind once a later request has been answered (each
  // handler counts after its answer); the probe is an fsync, so counts of
  // fsync are not asked for.
  uint64_t Counted(StorageOpCounterTypes kind) {
    FSyncLocalFileMsg probe;
    probe.osd = kOsd;
    probe.header.featureFlags = FSyncLocalFileMsg::kCheckOnly;
    FSyncLocalFileRespMsg r;
    Call(probe, r);
    auto clients = s.stats.ClientStatsMapToVec();
    return clients.empty() ? 0 : clients[0].counters[kind];
  }

  ChunkServer s;
  ECMapper ec{&s.osd_map, nullptr};
};

TEST_F(MaintTest, CloseAnswersTheAttributesAfterTheClose) {
  std::string path = MakeChunk(s, "c1", 1000);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  struct Row {
    const char* name;
    std::string chunk;
    uint16_t features;
    int64_t size, blocks;
    bool times;
  } rows[] = {
      {"never opened", "c1", 0, 1000, st.st_blocks, true},
      {"with nanoseconds", "c1", CloseChunkMsg::kNanoseconds, 1000, st.st_blocks, true},
      {"no attributes", "c1", CloseChunkMsg::kNoAttribs, 0, 0, false},
      {"missing on disk", "absent", 0, 0, 0, false},
  };
  int64_t last_version = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CloseChunkRespMsg resp;
    ChunkAnswer a = Call(*Close(r.chunk, r.features), resp);
    ASSERT_TRUE(a.ok) << a.opcode << " " << a.text;
    EXPECT_EQ(resp.result, 0u);
    EXPECT_EQ(resp.attribs.size, r.size);
    EXPECT_EQ(resp.attribs.blocks, r.blocks);
    EXPECT_EQ(resp.attribs.mtime_sec, r.times ? st.st_mtim.tv_sec : 0);
    bool ns = (r.features & CloseChunkMsg::kNanoseconds) != 0;
    EXPECT_EQ(resp.attribs.mtime_nsec, ns ? st.st_mtim.tv_nsec : 0);
    if (r.features & CloseChunkMsg::kNoAttribs) {
      EXPECT_EQ(resp.attribs.storage_version, 0);
    } else {
      // Each answer has a version of its own, above the last.
      EXPECT_GT(resp.attribs.storage_version, last_version);
      last_version = resp.attribs.storage_version;
    }
  }
  EXPECT_EQ(Counted(StorageOpCounter_Close), 4u);
}

TEST_F(MaintTest, CloseOfAFileARequestHoldsAnswersInUseAndTheReleaseClosesIt) {
  std::string path = MakeChunk(s, "held", 10);
  const ino_t ino = InodeOf(path);
  Session* session = s.sessions->RefSession(5, true);
  auto* file = new SessionLocalFile(s.session_env, "0#held", kOsd, "held", 0, SessionLocalFileType_Plain);
  file = session->files.AddAndRefFile(file);
  int fd = open(path.c_str(), O_RDWR);
  file->write_fd = fd;

  CloseChunkRespMsg resp;
  ASSERT_TRUE(Call(*Close("held"), resp).ok);
  EXPECT_EQ(resp.result, static_cast<uint32_t>(ZarnErr_InUse));
  EXPECT_EQ(resp.attribs.size, 10);
  EXPECT_TRUE(OpenOn(fd, ino)) << "the descriptor stays open while the file is used";

  session->files.UnrefFile(file, false);
  EXPECT_FALSE(OpenOn(fd, ino)) << "the last release closes it";
  s.sessions->UnrefSession(session);

  // Closed now: a second close finds nothing held.
  ASSERT_TRUE(Call(*Close("held"), resp).ok);
  EXPECT_EQ(resp.result, 0u);
}

TEST_F(MaintTest, CloseOfAnOpenFileClosesBothDescriptors) {
  std::string path = MakeChunk(s, "open", 10);
  const ino_t ino = InodeOf(path);
  Session* session = s.sessions->RefSession(5, true);
  auto* file = new SessionLocalFile(s.session_env, "0#open", kOsd, "open", 0, SessionLocalFileType_Plain);
  file = session->files.AddAndRefFile(file);
  int wfd = open(path.c_str(), O_RDWR);
  int rfd = open(path.c_str(), O_RDONLY);
  file->write_fd = wfd;
  file->read_fd = rfd;
  session->files.UnrefFile(file, false);
  s.sessions->UnrefSession(session);

  CloseChunkRespMsg resp;
  ASSERT_TRUE(Call(*Close("open"), resp).ok);
  EXPECT_EQ(resp.result, 0u);
  EXPECT_FALSE(OpenOn(wfd, ino));
  EXPECT_FALSE(OpenOn(rfd, ino));
  session = s.sessions->RefSession(5, false);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->files.RefFile("0#open", kOsd, SessionLocalFileType_Plain), nullptr);
  s.sessions->UnrefSession(session);
}

// The erasure-coded size is the writer's end-of-file record.
TEST_F(MaintTest, ErasureCodedSizesComeFromTheEofAttribute) {
  struct Row {
    const char* name;
    bool has_eof;
    int64_t eof, size, blocks;
  } rows[] = {{"eof 1000", true, 1000, 1000, 1}, {"no eof", false, 0, -1, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string chunk = std::string("ec-") + (r.has_eof ? "a" : "b");
    std::string path = MakeChunk(s, chunk, 4096, "ec");
    if (r.has_eof) {
      ASSERT_EQ(setxattr(path.c_str(), LocalFS::kEcEofAttr, &r.eof, 8, 0), 0);
    }
    auto m = Stat(chunk, GetChunkFileAttribsMsg::kEC | GetChunkFileAttribsMsg::kForwarded);
    m->header.aux16 = kOsd;
    GetChunkFileAttribsRespMsg resp;
    ASSERT_TRUE(Call(*m, resp).ok);
    EXPECT_EQ(resp.result, 0u);
    EXPECT_EQ(resp.attribs.size, r.size);
    EXPECT_EQ(resp.attribs.blocks, r.blocks);
    EXPECT_NE(resp.attribs.mtime_sec, 0);

    auto c = Close(chunk, CloseChunkMsg::kEC | CloseChunkMsg::kForwarded);
    c->header.aux16 = kOsd;
    CloseChunkRespMsg cr;
    ASSERT_TRUE(Call(*c, cr).ok);
    EXPECT_EQ(cr.result, 0u);
    EXPECT_EQ(cr.attribs.size, r.size);
    EXPECT_EQ(cr.attribs.blocks, r.blocks);
  }
}

// The answer's length is fixed by the nanosecond bit: five i64 and the
// result, or seven and the result.
TEST_F(MaintTest, AttributeAnswersAre44Or60Bytes) {
  MakeChunk(s, "len", 3);
  for (uint16_t f : {uint16_t{0}, GetChunkFileAttribsMsg::kNanoseconds}) {
    s.Send(*Stat("len", f));
    std::string head = s.RecvBytes(NetMessageHeader::kLength);
    NetMessageHeader h;
    NetMessageHeader::Parse(head.data(), head.size(), &h);
    EXPECT_EQ(h.opcode, GetChunkFileAttribsRespMsg::kOpcode);
    EXPECT_EQ(h.msgLength - NetMessageHeader::kLength, f ? 60u : 44u);
    s.RecvBytes(h.msgLength - NetMessageHeader::kLength);
  }
}

TEST_F(MaintTest, StatOfAMissingOrTieredChunkIsAZeroRecord) {
  GetChunkFileAttribsRespMsg resp;
  ASSERT_TRUE(Call(*Stat("nothing"), resp).ok);
  EXPECT_EQ(resp.result, 0u);
  EXPECT_EQ(resp.attribs.size, 0);
  EXPECT_EQ(resp.attribs.mtime_sec, 0);
  EXPECT_GT(resp.attribs.storage_version, 0);

  MakeChunk(s, "tiered", 100);
  ASSERT_TRUE(Call(*Stat("tiered", GetChunkFileAttribsMsg::kTiered), resp).ok);
  EXPECT_EQ(resp.result, 0u);
  EXPECT_EQ(resp.attribs.size, 0);
  EXPECT_EQ(resp.attribs.storage_version, 0);
}

// Ids from the wire name files: a bad one never reaches the file system.
TEST_F(MaintTest, BadIdsAreRefusedBeforeAnyFileIsTouched) {
  std::string victim = MakeChunk(s, "victim", 5);
  const char* bad[] = {"..", ".", "a/b", "", "../chunks"};
  for (const char* id : bad) {
    SCOPED_TRACE(id);
    UnlinkLocalFileRespMsg u;
    ASSERT_TRUE(Call(*Unlink(id), u).ok);
    EXPECT_EQ(u.value, ZarnErr_InvalidArgument);
    GetChunkFileAttribsRespMsg st;
    ASSERT_TRUE(Call(*Stat(id), st).ok);
    EXPECT_EQ(st.result, static_cast<uint32_t>(ZarnErr_InvalidArgument));
    CloseChunkRespMsg c;
    ASSERT_TRUE(Call(*Close(id), c).ok);
    EXPECT_EQ(c.result, static_cast<uint32_t>(ZarnErr_InvalidArgument));
  }
  auto m = Unlink("victim");
  m->path_info.parentEntryId = "..";
  UnlinkLocalFileRespMsg u;
  ASSERT_TRUE(Call(*m, u).ok);
  EXPECT_EQ(u.value, ZarnErr_InvalidArgument);
  EXPECT_TRUE(Exists(victim));
}

TEST_F(MaintTest, UnlinkRemovesTheFileAndAfterTheAnswerTheDirectoriesItEmptied) {
  std::string a = MakeChunk(s, "a", 5);
  std::string b = MakeChunk(s, "b", 5);
  UnlinkLocalFileRespMsg u;
  ASSERT_TRUE(Call(*Unlink("a"), u).ok);
  EXPECT_EQ(u.value, 0);
  EXPECT_FALSE(Exists(a));
  EXPECT_TRUE(Exists(Dir(a))) << "b still uses the directory";

  ASSERT_TRUE(Call(*Unlink("b"), u).ok);
  EXPECT_EQ(u.value, 0);
  // The directories go after the answer: the next answer comes after them.
  ASSERT_TRUE(Call(*Unlink("missing"), u).ok);
  EXPECT_EQ(u.value, 0) << "a chunk that is not there is unlinked";
  EXPECT_FALSE(Exists(Dir(b)));
  EXPECT_FALSE(Exists(s.root + "/chunks/10")) << "every emptied level goes";
  EXPECT_TRUE(Exists(s.root + "/chunks"));
  EXPECT_EQ(Counted(StorageOpCounter_Unlink), 3u);
}

// The frame's refusals and roads, driven through unlink.
TEST_F(MaintTest, FrameRefusalsLeaveTheChunk) {
  struct Row {
    const char* name;
    uint16_t features;
    uint16_t target;
    uint16_t addressed;
    bool from_oss;
    int16_t standby_ticks;
    int32_t result;  // -1: the control answer
    const char* text;
    bool removed;
  } rows[] = {
      {"unknown mirror group", UnlinkLocalFileMsg::kMirror, 77, 0, true, 4, ZarnErr_UnknownOsd, "", false},
      {"plain unknown osd", 0, 9, 9, true, 4, ZarnErr_UnknownOsd, "", false},
      {"forwarded from no storage server", UnlinkLocalFileMsg::kMirror | UnlinkLocalFileMsg::kForwarded,
       kMirrorGroup, 0, false, 4, ZarnErr_PermissionDenied, "", false},
      {"unknown standby group", UnlinkLocalFileMsg::kStandby, 77, 0, true, 4, -1,
       "Refuse req osd_type=Standby osd=0", false},
      {"stale standby view", UnlinkLocalFileMsg::kStandby, kStandbyGroup, 0, true, 0, -1,
       "Refuse req osd_type=Standby osd=1", false},
      {"ec master names another osd", UnlinkLocalFileMsg::kEC, kEcGroup, 7, true, 4, ZarnErr_RpcSendFailed, "",
       false},
      {"ec addressed 0", UnlinkLocalFileMsg::kEC, kEcGroup, 0, true, 4, ZarnErr_UnknownOsd, "", false},
      {"ec master: no member can be reached", UnlinkLocalFileMsg::kEC, kEcGroup, kOsd, true, 4, -1,
       "Failed to rpc group=5 err=RpcSendFailed", false},
      {"ec master of a group without members", UnlinkLocalFileMsg::kEC, kLoneEcGroup, kOsd, true, 4,
       ZarnErr_UnknownOsd, "", false},
      {"ec member", UnlinkLocalFileMsg::kEC | UnlinkLocalFileMsg::kForwarded, kEcGroup, kOsd, true, 4, 0, "",
       true},
      {"standby master", UnlinkLocalFileMsg::kStandby, kStandbyGroup, 0, true, 4, 0, "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const char* role = (r.features & UnlinkLocalFileMsg::kEC)        ? "ec"
                       : (r.features & UnlinkLocalFileMsg::kStandby) ? "standby"
                       : (r.features & UnlinkLocalFileMsg::kMirror)  ? "replica"
                                                                     : "chunks";
    std::string path = MakeChunk(s, "f", 5, role);
    s.from_oss = r.from_oss;
    s.standby_ticks = r.standby_ticks;
    auto m = Unlink("f", r.features, r.target);
    m->header.aux16 = r.addressed;
    UnlinkLocalFileRespMsg u;
    ChunkAnswer a = Call(*m, u);
    if (r.result < 0) {
      EXPECT_EQ(a.opcode, SpecialRespMsg::kOpcode);
      EXPECT_EQ(a.code, SpecialRespMsg::IndirectRpcError);
      EXPECT_EQ(a.text, r.text);
    } else {
      ASSERT_TRUE(a.ok) << a.text;
      EXPECT_EQ(u.value, r.result);
    }
    EXPECT_EQ(Exists(path), !r.removed);
    unlink(path.c_str());
  }
}

// A forwarded request is the slave side's: it is neither forwarded again
// nor counted; the master-side refusals count.
TEST_F(MaintTest, ForwardedRequestsAreNotCounted) {
  MakeChunk(s, "fw", 5, "ec");
  auto m = Unlink("fw", UnlinkLocalFileMsg::kEC | UnlinkLocalFileMsg::kForwarded, kEcGroup);
  m->header.aux16 = kOsd;
  UnlinkLocalFileRespMsg u;
  ASSERT_TRUE(Call(*m, u).ok);
  EXPECT_EQ(u.value, 0);
  ASSERT_TRUE(Call(*Unlink("fw", UnlinkLocalFileMsg::kMirror, 77), u).ok);
  EXPECT_EQ(Counted(StorageOpCounter_Unlink), 1u);
  // The attribute query counts forwarded ones too.
  auto st = Stat("fw", GetChunkFileAttribsMsg::kEC | GetChunkFileAttribsMsg::kForwarded);
  st->header.aux16 = kOsd;
  GetChunkFileAttribsRespMsg sr;
  ASSERT_TRUE(Call(*st, sr).ok);
  EXPECT_EQ(Counted(StorageOpCounter_ChunkSize), 1u);
}

TEST_F(MaintTest, StandbyStatIsGatedBeforeTheDirectory) {
  MakeChunk(s, "sb", 7, "standby");
  GetChunkFileAttribsRespMsg resp;
  ASSERT_TRUE(Call(*Stat("sb", GetChunkFileAttribsMsg::kStandby, kStandbyGroup), resp).ok);
  EXPECT_EQ(resp.attribs.size, 7);
  s.standby_ticks = 0;
  ChunkAnswer a = Call(*Stat("sb", GetChunkFileAttribsMsg::kStandby, kStandbyGroup), resp);
  EXPECT_EQ(a.opcode, SpecialRespMsg::kOpcode);
  EXPECT_EQ(a.text, "Checking standby state failed. ");
}

TEST_F(MaintTest, FsyncSyncsOnlyTheSessionsOpenFile) {
  std::string path = MakeChunk(s, "fs", 10);
  Session* session = s.sessions->RefSession(8, true);
  auto* file = new SessionLocalFile(s.session_env, "0#fs", kOsd, "fs", 0, SessionLocalFileType_Plain);
  file = session->files.AddAndRefFile(file);
  file->write_fd = open(path.c_str(), O_RDWR);
  session->files.UnrefFile(file, false);
  s.sessions->UnrefSession(session);

  struct Row {
    const char* name;
    std::string fh;
    uint16_t features;
    uint16_t target;
    bool crash_mark;
    int64_t result;
  } rows[] = {
      {"open file", "0#fs", 0, kOsd, false, 0},
      {"check only", "0#fs", FSyncLocalFileMsg::kCheckOnly, kOsd, false, 0},
      {"not in the session", "0#other", 0, kOsd, false, 0},
      {"not in the session, crash check", "0#other", FSyncLocalFileMsg::kCrashCheck, kOsd, false,
       ZarnErr_PossibleServerCrashed},
      {"crash suspected", "0#fs", FSyncLocalFileMsg::kCrashCheck, kOsd, true, ZarnErr_PossibleServerCrashed},
      {"crash mark without the check", "0#fs", 0, kOsd, true, 0},
      {"osd 0", "0#fs", 0, 0, false, ZarnErr_UnknownOsd},
      {"unknown osd", "0#fs", FSyncLocalFileMsg::kCrashCheck, 9, false, ZarnErr_UnknownOsd},
      {"unknown mirror group", "0#fs", FSyncLocalFileMsg::kMirror, 77, false, ZarnErr_UnknownOsd},
      {"unknown ec osd", "0#fs", FSyncLocalFileMsg::kEC, 0, false, ZarnErr_UnknownOsd},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    file->crash_suspected = r.crash_mark;
    FSyncLocalFileMsg m;
    m.sid = 8;
    m.fh = r.fh;
    m.osd = r.target;
    m.header.featureFlags = r.features;
    FSyncLocalFileRespMsg resp;
    ASSERT_TRUE(Call(m, resp).ok);
    EXPECT_EQ(resp.value, r.result);
  }
}

TEST_F(MaintTest, RemovePathsTakesOnlyChunkPathsOfTheOsd) {
  std::string good = MakeChunk(s, "good", 5);
  std::string rel_good = good.substr(s.root.size() + std::string("/chunks/").size());
  std::string dir_rel = Dir(rel_good);
  std::string canary = s.root + "/canary";
  std::ofstream(canary) << "stay";
  // The owner level rebuilt from its hex value is "10", not "010".
  std::string not_rebuilt = "0" + rel_good;
  std::vector<std::string> paths = {
      rel_good,       dir_rel + "/absent", dir_rel,     "../canary",
      "/" + rel_good, "10/A/B/P",          not_rebuilt, dir_rel + "/../../../../../canary"};
  struct Want {
    bool returned;
  } want[] = {{false}, {false}, {true}, {true}, {true}, {true}, {true}, {true}};

  // From an address no node has: every path comes back and nothing goes.
  s.from_oss = false;
  RmChunkPathsMsg m;
  m.osd = kOsd;
  m.paths = paths;
  RmChunkPathsRespMsg resp;
  ASSERT_TRUE(Call(m, resp).ok);
  EXPECT_EQ(resp.paths, paths);
  EXPECT_TRUE(Exists(good));

  s.from_oss = true;
  ASSERT_TRUE(Call(m, resp).ok);
  std::vector<std::string> expected;
  for (size_t i = 0; i < paths.size(); ++i)
    if (want[i].returned) expected.push_back(paths[i]);
  EXPECT_EQ(resp.paths, expected);
  EXPECT_FALSE(Exists(good));
  EXPECT_FALSE(Exists(s.root + "/chunks/10")) << "the emptied directories go";
  EXPECT_TRUE(Exists(canary));

  // An unknown osd returns everything.
  m.osd = 9;
  ASSERT_TRUE(Call(m, resp).ok);
  EXPECT_EQ(resp.paths, paths);
}

TEST(RmChunkPaths, ChunkFilePathsParseAndRebuild) {
  PathInfo pi = Info();
  std::string good = StorageTk::GetFileChunkPath(&pi, "c");
  struct Row {
    std::string path;
    bool ok;
  } rows[] = {
      {good, true},        {"/" + good, false},
      {good + "/", false}, {"10//" + good.substr(3), false},
      {"10/A/B/P", false}, {good + "/more", false},
      {"0" + good, false}, {"10/0/0/P/..", false},
      {"", false},         {std::string(2000, 'a'), false},
  };
  for (const Row& r : rows) EXPECT_EQ(RmChunkPathsMsgEx::IsChunkFilePath(r.path), r.ok) << r.path;
}

}  // namespace
