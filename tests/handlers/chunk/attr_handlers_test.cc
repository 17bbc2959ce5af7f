// The set-attributes, set-project-id and truncate handlers over a real osd
// tree, driven through the in-process chunk server: one table per handler
// of what the answer carries and what is left on disk.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "chunk_server_fixture.h"
#include "cluster/maps/ec_mapper.h"
#include "common/local_fs.h"
#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/set_local_attr_msg.h"
#include "handlers/chunk/set_local_project_id_msg.h"
#include "handlers/chunk/trunc_local_file_msg.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/special_resp_msg.h"
#include "storage/chunk/synced_storage_paths.h"
#include "support/log_capture.h"
#include "support/loop_fs.h"
#include "support/process/child_process.h"
#include "support/real_parts.h"

namespace {

constexpr uint16_t kEcGroup = 40;

struct Answer {
  NetMessageHeader h;
  std::string payload;
};

Answer RecvAnswer(ChunkServer& srv) {
  Answer a;
  char hb[NetMessageHeader::kLength];
  srv.client->RecvExactT(hb, sizeof(hb), 0, 20000);
  EXPECT_TRUE(NetMessageHeader::Parse(hb, sizeof(hb), &a.h));
  a.payload = srv.RecvBytes(a.h.msgLength - NetMessageHeader::kLength);
  return a;
}

template <class M>
std::unique_ptr<M> DecodeAs(const Answer& a) {
  auto m = std::make_unique<M>();
  m->header = a.h;
  EXPECT_EQ(a.h.opcode, M::kOpcode);
  EXPECT_TRUE(m->DecodePayload(a.payload.data(), a.payload.size()));
  return m;
}

// The control answer's text, or "" when the answer is the request's own.
std::string SpecialText(const Answer& a) {
  if (a.h.opcode != SpecialRespMsg::kOpcode) return "";
  SpecialRespMsg m;
  m.header = a.h;
  m.DecodePayload(a.payload.data(), a.payload.size());
  return std::string(m.Text());
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void MakeChunk(const std::string& path, size_t bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(fchmod(fd, 0644), 0);  // whatever the umask
  std::string data(bytes, 'x');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

int64_t EcEof(const std::string& path) {
  int64_t v = -2;
  if (getxattr(path.c_str(), LocalFS::kEcEofAttr, &v, sizeof(v)) != sizeof(v)) return -2;
  return v;
}

int64_t NowSec() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// The client's count of `kind`, once it reached `want` (each handler counts
// after its answer went out) or the wait ran out.
uint64_t CountOnceAt(ChunkServer& srv, uint32_t kind, uint64_t want) {
  uint64_t n = 0;
  (void)WaitFor(
      [&] {
        n = 0;
        for (const auto& c : srv.stats.ClientStatsMapToVec()) n += c.counters[kind];
        return n >= want;
      },
      std::chrono::seconds(20));  // the caller checks the count
  return n;
}

// Group kEcGroup of osds 1 (this server's) and 2, with `master` as master.
void MapEcGroup(ChunkServer& srv, ECMapper& ec, uint16_t master) {
  bool existed = false;
  for (uint16_t o : {kOsd, uint16_t{2}}) (void)srv.osd_map.MapOsd(o, 7, 1, &existed);
  uint16_t id = 0;
  ASSERT_EQ(ec.MapECGroup(kEcGroup, 1, 1, master, {kOsd, 2}, true, &id), ZarnErr_OK);
}

class AttrHandlersTest : public ::testing::Test {
 protected:
  AttrHandlersTest() {
    if (srv.env.paths == nullptr) srv.env.paths = &paths;
  }
  // Made before the server and dropped after it: its thread logs after it
  // answers, and a capture swapped under it would be written after it is
  // gone. The checks look at what each request added.
  LogCapture log_;
  ChunkServer srv;
  SyncedStoragePaths paths{1000};
};

// Whether `needle` was logged after `mark`, a length of the capture's text.
bool LoggedSince(const LogCapture& log, size_t mark, const std::string& needle) {
  return log.Text().find(needle, mark) != std::string::npos;
}

std::unique_ptr<SetLocalAttrMsg> SetAttr(const std::string& chunk, uint16_t features, uint32_t valid) {
  auto m = std::make_unique<SetLocalAttrMsg>();
  m->header.featureFlags = features;
  m->valid_attrs = valid;
  m->eid = chunk;
  m->path_info.ownerId = 0x10;
  m->path_info.parentEntryId = "P";
  m->osd = kOsd;
  m->mtime_secs = 1500000000;
  m->mtime_nsecs = 123456789;
  m->atime_secs = 1400000000;
  m->atime_nsecs = 987654321;
  m->mode = 0700;
  m->user = 4321;
  m->group = 8765;
  return m;
}

}  // namespace

TEST_F(AttrHandlersTest, SetAttributesTable) {
  using M = SetLocalAttrMsg;
  const std::string outside = srv.root + "/outside";
  MakeChunk(outside, 1);
  struct Row {
    const char* what;
    uint16_t features;
    uint32_t valid;
    bool exists;
    bool as_link;  // the chunk path is a link to a file outside the osd
    uint32_t result;
    // The answer's record and the file afterwards.
    std::function<void(const SetLocalAttrRespMsg& a, const std::string& file)> check;
  } rows[] = {
      {"both times with nanoseconds", M::kNsecs, M::kSetMtime | M::kSetAtime, true, false, 0,
       [](const SetLocalAttrRespMsg& a, const std::string& f) {
         EXPECT_EQ(a.header.featureFlags, 0x03);
         EXPECT_GT(a.attribs.storage_version, 1000);
         EXPECT_EQ(a.attribs.size, 10);
         EXPECT_EQ(a.attribs.mtime_sec, 1500000000);
         EXPECT_EQ(a.attribs.mtime_nsec, 123456789);
         EXPECT_EQ(a.attribs.atime_sec, 1400000000);
         EXPECT_EQ(a.attribs.atime_nsec, 987654321);
         struct stat st = StatOf(f);
         EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
         EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
         EXPECT_EQ(st.st_mode & 0777, 0644u);  // as made: the mode field is never applied
       }},
      {"only the modification time, no nanoseconds", 0, M::kSetMtime, true, false, 0,
       [](const SetLocalAttrRespMsg& a, const std::string& f) {
         EXPECT_EQ(a.header.featureFlags, 0x01);
         struct stat st = StatOf(f);
         EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
         EXPECT_EQ(st.st_mtim.tv_nsec, 0);
         EXPECT_NE(st.st_atim.tv_sec, 1400000000);  // left as it was
         EXPECT_EQ(a.attribs.atime_sec, st.st_atim.tv_sec);
       }},
      {"times for a missing chunk are echoed", M::kNsecs, M::kSetMtime | M::kSetAtime, false, false, 0,
       [](const SetLocalAttrRespMsg& a, const std::string& f) {
         EXPECT_GT(a.attribs.storage_version, 1000);
         EXPECT_EQ(a.attribs.size, 0);
         EXPECT_EQ(a.attribs.blocks, 0);
         EXPECT_EQ(a.attribs.mtime_sec, 1500000000);
         EXPECT_EQ(a.attribs.atime_nsec, 987654321);
         EXPECT_FALSE(Exists(f));
       }},
      {"no time and no owner bits touch nothing", M::kOwnerChange, 0, true, false, 0,
       [](const SetLocalAttrRespMsg& a, const std::string& f) {
         EXPECT_EQ(a.attribs.storage_version, 0);
         EXPECT_EQ(a.attribs.size, 0);
         EXPECT_EQ(StatOf(f).st_uid, 0u);
       }},
      {"owner bits without the permission bit", 0, M::kSetUid | M::kSetGid, true, false, 0,
       [](const SetLocalAttrRespMsg&, const std::string& f) { EXPECT_EQ(StatOf(f).st_uid, 0u); }},
      {"owner and group", M::kOwnerChange, M::kSetUid | M::kSetGid, true, false, 0,
       [](const SetLocalAttrRespMsg&, const std::string& f) {
         EXPECT_EQ(StatOf(f).st_uid, 4321u);
         EXPECT_EQ(StatOf(f).st_gid, 8765u);
       }},
      {"only the group", M::kOwnerChange, M::kSetGid, true, false, 0,
       [](const SetLocalAttrRespMsg&, const std::string& f) {
         EXPECT_EQ(StatOf(f).st_uid, 0u);
         EXPECT_EQ(StatOf(f).st_gid, 8765u);
       }},
      {"a tiered chunk answers a zero record", M::kTiered, M::kSetMtime, true, false, 0,
       [](const SetLocalAttrRespMsg& a, const std::string& f) {
         EXPECT_EQ(a.attribs.storage_version, 0);
         EXPECT_EQ(a.attribs.size, 0);
         EXPECT_EQ(StatOf(f).st_mtim.tv_sec, 1500000000);
       }},
      {"an EC member's block without its end attribute", M::kEC | M::kForwarded, M::kSetMtime, true, false, 0,
       [](const SetLocalAttrRespMsg& a, const std::string&) {
         EXPECT_EQ(a.attribs.size, -1);
         EXPECT_EQ(a.attribs.blocks, 0);
         EXPECT_GT(a.attribs.storage_version, 0);
       }},
      {"owner of a missing chunk is no error", M::kOwnerChange, M::kSetUid, false, false, 0,
       [](const SetLocalAttrRespMsg&, const std::string& f) { EXPECT_FALSE(Exists(f)); }},
      {"a link is changed itself, never followed", M::kOwnerChange,
       M::kSetMtime | M::kSetAtime | M::kSetUid | M::kSetGid, true, true, 0,
       [outside](const SetLocalAttrRespMsg&, const std::string&) {
         struct stat st = StatOf(outside);
         EXPECT_NE(st.st_mtim.tv_sec, 1500000000);
         EXPECT_EQ(st.st_uid, 0u);
       }},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string chunk = "sa" + std::to_string(n++);
    const bool member = (r.features & M::kEC) != 0;
    const std::string file = srv.ChunkFile(chunk, member ? "ec" : "chunks");
    if (r.exists) MakeChunk(file, 10);
    if (r.as_link) {
      unlink(file.c_str());
      ASSERT_EQ(symlink(outside.c_str(), file.c_str()), 0);
    }
    auto req = SetAttr(chunk, r.features, r.valid);
    if (member) req->header.aux16 = kOsd;  // the member the master addressed
    srv.Send(*req);
    Answer a = RecvAnswer(srv);
    ASSERT_EQ(SpecialText(a), "");
    auto m = DecodeAs<SetLocalAttrRespMsg>(a);
    EXPECT_EQ(m->result, r.result);
    r.check(*m, file);
  }
  // Every request but the forwarded one is counted.
  EXPECT_EQ(CountOnceAt(srv, StorageOpCounter_SetAttr, n - 1), static_cast<uint64_t>(n - 1));
}

TEST_F(AttrHandlersTest, SetAttributesRefusals) {
  struct Row {
    const char* what;
    std::function<void(SetLocalAttrMsg&)> change;
    uint32_t result;
  } rows[] = {
      {"a chunk id that climbs out", [](SetLocalAttrMsg& m) { m.eid = ".."; }, 20},
      {"a chunk id with a slash", [](SetLocalAttrMsg& m) { m.eid = "a/b"; }, 20},
      {"a parent id that climbs out", [](SetLocalAttrMsg& m) { m.path_info.parentEntryId = ".."; }, 20},
      {"an empty chunk id", [](SetLocalAttrMsg& m) { m.eid.clear(); }, 20},
      {"an osd this server does not have", [](SetLocalAttrMsg& m) { m.osd = 9; }, 15},
      {"an unknown mirror group", [](SetLocalAttrMsg& m) { m.header.featureFlags |= SetLocalAttrMsg::kMirror; },
       15},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto m = SetAttr("ok", 0, SetLocalAttrMsg::kSetMtime);
    r.change(*m);
    srv.Send(*m);
    auto a = DecodeAs<SetLocalAttrRespMsg>(RecvAnswer(srv));
    EXPECT_EQ(a->result, r.result);
    EXPECT_EQ(a->attribs.storage_version, 0);
  }
  // A forwarded copy from a sender that is no storage server.
  srv.from_oss = false;
  srv.Send(*SetAttr("ok", SetLocalAttrMsg::kForwarded, SetLocalAttrMsg::kSetMtime));
  EXPECT_EQ(DecodeAs<SetLocalAttrRespMsg>(RecvAnswer(srv))->result, 24u);
}

namespace {

std::unique_ptr<TruncLocalFileMsg> Trunc(const std::string& chunk, uint16_t features, int64_t fsize) {
  auto m = std::make_unique<TruncLocalFileMsg>();
  m->header.featureFlags = features;
  m->header.aux16 = kOsd;
  m->fsize = fsize;
  m->eid = chunk;
  m->path_info.ownerId = 0x10;
  m->path_info.parentEntryId = "P";
  m->osd = kEcGroup;
  return m;
}

}  // namespace

TEST_F(AttrHandlersTest, MemberTruncateTable) {
  using T = TruncLocalFileMsg;
  constexpr uint16_t kMember = T::kForwarded | T::kNsecs;
  struct Row {
    const char* what;
    uint16_t features;
    int64_t fsize, block_file_size;
    int existing;  // bytes of the chunk before, -1 for none
    uint32_t result;
    int64_t file_len;  // -1: no file afterwards
    int64_t eof;  // the "user.zarn.eof" afterwards, -2 for none
    int64_t answered_size;
  } rows[] = {
      {"missing chunk to 0 creates nothing", kMember, 0, 0, -1, 0, -1, -2, 0},
      {"missing chunk with the EC flag", kMember | T::kEC, 12288, 4096, -1, 0, 4096, 12288, 12288},
      {"missing plain chunk made longer", kMember, 5000, 0, -1, 0, 5000, -2, 5000},
      {"existing chunk cut shorter", kMember, 100, 0, 3000, 0, 100, 100, 100},
      {"existing chunk made longer", kMember, 9000, 0, 3000, 0, 9000, 9000, 9000},
      {"existing EC block cut", kMember | T::kEC, 8192, 1000, 3000, 0, 1000, 8192, 8192},
      {"no attributes", kMember | T::kNoAttribs, 10, 0, 3000, 0, 10, 10, 0},
      {"negative size", kMember, -1, 0, 3000, 20, 3000, -2, 0},
      {"negative block-file size", kMember | T::kEC, 10, -4, 3000, 20, 3000, -2, 0},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string chunk = "tr" + std::to_string(n++);
    const char* role = (r.features & T::kEC) ? "ec" : "chunks";
    const std::string file = srv.ChunkFile(chunk, role);
    if (r.existing >= 0) MakeChunk(file, static_cast<size_t>(r.existing));
    auto m = Trunc(chunk, r.features, r.fsize);
    m->block_size = 4096;
    m->block_file_size = r.block_file_size;
    m->start_index = 1;
    const int64_t before = paths.counter();
    srv.Send(*m);
    Answer raw = RecvAnswer(srv);
    ASSERT_EQ(SpecialText(raw), "");
    auto ap = DecodeAs<TruncLocalFileRespMsg>(raw);
    const TruncLocalFileRespMsg& a = *ap;
    EXPECT_EQ(a.result, r.result);
    EXPECT_EQ(a.header.featureFlags, TruncLocalFileRespMsg::kNsecs);
    if (r.file_len < 0) {
      EXPECT_FALSE(Exists(file));
    } else {
      EXPECT_EQ(StatOf(file).st_size, r.file_len);
    }
    EXPECT_EQ(EcEof(file), r.eof);
    EXPECT_EQ(a.attribs.size, r.answered_size);
    if (r.result == 0 && !(r.features & T::kNoAttribs)) {
      EXPECT_GT(a.attribs.storage_version, before);
      EXPECT_NEAR(static_cast<double>(a.attribs.mtime_sec), static_cast<double>(NowSec()), 5.0);
      if (r.features & T::kEC) {
        EXPECT_EQ(a.attribs.blocks, r.fsize / 512);
      }
    } else {
      EXPECT_EQ(a.attribs.storage_version, 0);
    }
  }
  // Forwarded requests are never counted: the one master-side request after
  // them is the only count.
  srv.Send(*Trunc("tr0", 0, 0));
  EXPECT_EQ(DecodeAs<TruncLocalFileRespMsg>(RecvAnswer(srv))->result, 15u);
  EXPECT_EQ(CountOnceAt(srv, StorageOpCounter_Trunc, 1), 1u);
}

TEST_F(AttrHandlersTest, TruncateAnswerLayoutsAndRoads) {
  using T = TruncLocalFileMsg;
  // Without nanoseconds and with the group sum.
  MakeChunk(srv.ChunkFile("lay"), 10);
  srv.Send(*Trunc("lay", T::kForwarded | T::kGroupSum, 5));
  Answer raw = RecvAnswer(srv);
  EXPECT_EQ(raw.payload.size(), 5 * 8 + 8 + 4u);
  auto a = DecodeAs<TruncLocalFileRespMsg>(raw);
  EXPECT_EQ(a->header.featureFlags, TruncLocalFileRespMsg::kGroupSum);
  EXPECT_EQ(a->group_sum, 0);
  EXPECT_EQ(a->attribs.size, 5);

  // Master side: a target that is no EC group; then the group's master.
  {
    const size_t mark = log_.Text().size();
    srv.Send(*Trunc("lay", 0, 1));
    EXPECT_EQ(DecodeAs<TruncLocalFileRespMsg>(RecvAnswer(srv))->result, 15u);
    EXPECT_TRUE(LoggedSince(log_, mark, "Invalid group=40 local=1 calc_local=0 slave=false eid=lay"))
        << log_.Text().substr(mark);
  }
  ECMapper ec{&srv.osd_map, nullptr};
  MapEcGroup(srv, ec, 2);
  srv.env.ec_map = &ec;
  {
    const size_t mark = log_.Text().size();
    srv.Send(*Trunc("lay", T::kEC, 1));
    EXPECT_EQ(DecodeAs<TruncLocalFileRespMsg>(RecvAnswer(srv))->result, 3u);
    EXPECT_TRUE(LoggedSince(log_, mark, "Refuse req as osd id mismatched group=40 local=1 calc_local=2"))
        << log_.Text().substr(mark);
  }
  MapEcGroup(srv, ec, kOsd);
  // No member and not even the daemon itself can be reached here: each way
  // the master refuses or fails, its own block file stays as it was.
  {
    struct Row {
      const char* name;
      int64_t block_size, fsize;
      uint32_t result;  // 0: the fan-out's final failure
      const char* log;
    };
    const Row rows[] = {
        {"no stripe width", 0, 1, 20, "Refuse ec truncate group=40 eid=lay block_size=0"},
        {"the cut stripe's parity cannot be rewritten", 4096, 4096 + 1, 3,
         "Failed to rewrite ec parity group=40 eid=lay offset=4097 count=4095"},
        {"a stripe boundary needs no rewrite, the member is not reached", 4096, 2 * 8192, 0, nullptr},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      const size_t mark = log_.Text().size();
      auto m = Trunc("lay", T::kEC, r.fsize);
      m->block_size = r.block_size;
      srv.Send(*m);
      Answer raw = RecvAnswer(srv);
      if (r.result == 0) {
        EXPECT_EQ(SpecialText(raw), "Failed to rpc group=40 err=RpcSendFailed");
      } else {
        EXPECT_EQ(DecodeAs<TruncLocalFileRespMsg>(raw)->result, r.result);
      }
      if (r.log != nullptr) {
        EXPECT_TRUE(LoggedSince(log_, mark, r.log)) << log_.Text().substr(mark);
      }
      EXPECT_EQ(StatOf(srv.ChunkFile("lay")).st_size, 5);
    }
  }
  // Prepared EC writes of the chunk on record: nothing is cut before their
  // redo, which the master queues (a member answers TryAgain and leaves the
  // queueing to its master).
  {
    std::vector<std::string> queued;
    srv.env.ec_redo_pending = [](uint16_t osd, const std::string& eid) { return osd == kOsd && eid == "lay"; };
    srv.env.redo_prepare_data_async = [&](uint16_t osd, const std::string& eid, const std::string& dir,
                                          bool up_clean) {
      queued.push_back(std::to_string(osd) + " " + eid + " " + dir + " " + (up_clean ? "1" : "0"));
      return ZarnErr_OK;
    };
    for (uint16_t features : {uint16_t{T::kEC}, uint16_t{T::kEC | T::kForwarded}}) {
      SCOPED_TRACE(features);
      const size_t mark = log_.Text().size();
      auto m = Trunc("lay", features, 1);
      m->block_size = 4096;
      srv.Send(*m);
      EXPECT_EQ(DecodeAs<TruncLocalFileRespMsg>(RecvAnswer(srv))->result, (features & T::kForwarded) ? 22u : 3u);
      EXPECT_TRUE(LoggedSince(log_, mark, "Chunk need redo osd_id=1 chunk_dir_path="))
          << log_.Text().substr(mark);
      EXPECT_EQ(StatOf(srv.ChunkFile("lay")).st_size, 5);
    }
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].substr(0, 6), "1 lay ");
    EXPECT_EQ(queued[0].substr(queued[0].size() - 2), " 1");
    srv.env.ec_redo_pending = [](uint16_t, const std::string&) { return false; };
    srv.env.redo_prepare_data_async = [](uint16_t, const std::string&, const std::string&, bool) {
      return ZarnErr_InternalError;
    };
  }
  srv.env.ec_map = nullptr;
  EXPECT_EQ(CountOnceAt(srv, StorageOpCounter_Trunc, 6), 6u);

  // A full osd refuses a creation, not a cut.
  srv.full = true;
  srv.Send(*Trunc("new", T::kForwarded, 100));
  EXPECT_EQ(DecodeAs<TruncLocalFileRespMsg>(RecvAnswer(srv))->result, 14u);
  EXPECT_FALSE(Exists(srv.ChunkFile("new")));
  srv.Send(*Trunc("lay", T::kForwarded, 2));
  EXPECT_EQ(DecodeAs<TruncLocalFileRespMsg>(RecvAnswer(srv))->result, 0u);
  srv.full = false;

  // A creation for a user over quota is refused; that user's existing
  // chunk is still cut.
  srv.quota_on = true;
  srv.quota->users.insert(500);
  auto over = Trunc("q", T::kForwarded | T::kOwnerIds, 100);
  over->user = 500;
  srv.Send(*over);
  EXPECT_EQ(DecodeAs<TruncLocalFileRespMsg>(RecvAnswer(srv))->result, 25u);
  EXPECT_FALSE(Exists(srv.ChunkFile("q")));
  auto cut = Trunc("lay", T::kForwarded | T::kOwnerIds, 3);
  cut->user = 500;
  srv.Send(*cut);
  EXPECT_EQ(DecodeAs<TruncLocalFileRespMsg>(RecvAnswer(srv))->result, 0u);
  EXPECT_EQ(StatOf(srv.ChunkFile("lay")).st_size, 3);
  srv.quota_on = false;

  // A tiered chunk is cut through its cache: a server that keeps none
  // cannot cut it, and leaves its file as it was.
  auto tiered = Trunc("lay", T::kForwarded | T::kS3Short | T::kTieringByte, 1);
  tiered->s3i.ons3 = 1;
  tiered->tiering = 1;
  srv.Send(*tiered);
  EXPECT_EQ(DecodeAs<TruncLocalFileRespMsg>(RecvAnswer(srv))->result,
            static_cast<uint32_t>(ZarnErr_InternalError));
  EXPECT_EQ(StatOf(srv.ChunkFile("lay")).st_size, 3);

  // Forwarded, but from a sender that is no storage server.
  srv.from_oss = false;
  srv.Send(*Trunc("lay", T::kForwarded, 0));
  EXPECT_EQ(DecodeAs<TruncLocalFileRespMsg>(RecvAnswer(srv))->result, 24u);
  EXPECT_EQ(StatOf(srv.ChunkFile("lay")).st_size, 3);
}

namespace {

std::unique_ptr<SetLocalProjectIDMsg> ProjId(const std::string& chunk, uint16_t features, int64_t proj) {
  auto m = std::make_unique<SetLocalProjectIDMsg>();
  m->header.featureFlags = features;
  m->eid = chunk;
  m->path_info.ownerId = 0x10;
  m->path_info.parentEntryId = "P";
  m->osd = kOsd;
  m->proj = proj;
  return m;
}

int32_t ProjResult(ChunkServer& srv) { return DecodeAs<SetLocalProjectIDRespMsg>(RecvAnswer(srv))->value; }

}  // namespace

TEST_F(AttrHandlersTest, ProjectIdRefusalsAndNoCounting) {
  MakeChunk(srv.ChunkFile("pj"), 1);
  struct Row {
    const char* what;
    std::function<void(SetLocalProjectIDMsg&)> change;
    int32_t result;
  } rows[] = {
      {"the id the file has needs no write", [](SetLocalProjectIDMsg&) {}, 0},
      {"an id wider than 32 bits", [](SetLocalProjectIDMsg& m) { m.proj = 1ll << 32; }, 19},
      {"a negative id", [](SetLocalProjectIDMsg& m) { m.proj = -1; }, 19},
      {"a missing chunk", [](SetLocalProjectIDMsg& m) { m.eid = "none"; }, 8},
      {"a chunk id that climbs out", [](SetLocalProjectIDMsg& m) { m.eid = ".."; }, 20},
      {"an osd this server does not have", [](SetLocalProjectIDMsg& m) { m.osd = 9; }, 15},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto m = ProjId("pj", 0, 0);
    r.change(*m);
    srv.Send(*m);
    EXPECT_EQ(ProjResult(srv), r.result);
  }
  // Nothing was counted: a set-attributes request after them is the only
  // operation of the client.
  srv.Send(*SetAttr("pj", 0, 0));
  EXPECT_EQ(DecodeAs<SetLocalAttrRespMsg>(RecvAnswer(srv))->result, 0u);
  EXPECT_EQ(CountOnceAt(srv, StorageOpCounter_SetAttr, 1), 1u);
  EXPECT_EQ(CountOnceAt(srv, StorageOpCounter_Sum, 1), 1u);
}

// On an ext4 with project quotas the id lands on the file.
TEST(AttrHandlersOnLoopFs, ProjectIdLandsOnTheFile) {
  LoopFs fs(64 << 20, {"-b", "4096", "-I", "256", "-O", "project,quota,^has_journal", "-E", "nodiscard"});
  // A kernel without quota support in its ext4 is no missing part.
  if (fs.kernel_refused())
    GTEST_SKIP() << "this kernel does not mount ext4 with project quotas: " << fs.why_not();
  if (!fs.ok())
    ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no loop-mounted ext4 with project quotas here: " + fs.why_not());
  ChunkServer srv(1 << 20, 64 * 1024, fs.root());
  SyncedStoragePaths paths{1};
  if (srv.env.paths == nullptr) srv.env.paths = &paths;
  const std::string file = srv.ChunkFile("pj");
  MakeChunk(file, 1);
  srv.Send(*ProjId("pj", 0, 4242));
  EXPECT_EQ(ProjResult(srv), 0);
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct fsxattr x {};
  ASSERT_EQ(ioctl(fd, FS_IOC_FSGETXATTR, &x), 0);
  close(fd);
  EXPECT_EQ(x.fsx_projid, 4242u);
}

// A disk that went read-only under a member: the truncate answers the error
// in its own answer (the master folds it), and the osd leaves clean for
// warning once, with one forced map download.
TEST(AttrHandlersOnLoopFs, ReadOnlyDiskMarksTheOsdWarningOnce) {
  LoopFs fs(32 << 20, {"-b", "4096", "-m", "0", "-O", "^has_journal", "-N", "256", "-E", "nodiscard"});
  if (!fs.ok()) ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no loop-mounted file system here: " + fs.why_not());
  ChunkServer srv(1 << 20, 64 * 1024, fs.root());
  SyncedStoragePaths paths{1};
  if (srv.env.paths == nullptr) srv.env.paths = &paths;
  MakeChunk(srv.ChunkFile("ro"), 100);
  MakeChunk(srv.ChunkFile("ro", "standby"), 100);
  ASSERT_EQ(fs.Remount(true), 0);
  for (int i = 0; i < 2; ++i) {
    srv.Send(*Trunc("ro", TruncLocalFileMsg::kForwarded, 10));
    Answer raw = RecvAnswer(srv);
    ASSERT_EQ(SpecialText(raw), "");
    EXPECT_EQ(DecodeAs<TruncLocalFileRespMsg>(raw)->result, 32u);
  }
  EXPECT_EQ(srv.consistency.load(), 2u);
  EXPECT_EQ(srv.forced.load(), 1);
  EXPECT_EQ(StatOf(srv.ChunkFile("ro")).st_size, 100);
  // A plain request takes no disk-error rule: the error is its answer.
  srv.consistency = 0;
  srv.Send(*SetAttr("ro", 0, SetLocalAttrMsg::kSetMtime));
  EXPECT_EQ(DecodeAs<SetLocalAttrRespMsg>(RecvAnswer(srv))->result, 32u);
  EXPECT_EQ(srv.consistency.load(), 0u);
  // A standby master answers the control answer instead, and its osd leaves
  // clean for warning.
  ASSERT_TRUE(srv.standby_map.SyncGroupsFromLists({6}, {OsdGroup{kOsd, 9}}));
  auto standby = SetAttr("ro", SetLocalAttrMsg::kStandby, SetLocalAttrMsg::kSetMtime);
  standby->osd = 6;
  srv.Send(*standby);
  EXPECT_EQ(SpecialText(RecvAnswer(srv)), "Primer handling disk error.");
  EXPECT_EQ(srv.consistency.load(), 2u);
  EXPECT_EQ(srv.forced.load(), 2);
  ASSERT_EQ(fs.Remount(false), 0);
}
