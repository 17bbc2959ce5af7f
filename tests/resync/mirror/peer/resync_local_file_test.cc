// The chunk data push on the receiving osd: the flag mixes of the mirror and
// EC senders against real files (size steps, sparse writes, attributes, the
// EC layout), and the refusals that keep a push inside its tree, each
// followed on the same connection by a push that lands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "common/fault_inject.h"
#include "common/local_fs.h"
#include "net/message/plain_resp_msgs.h"
#include "resync/mirror/peer/peer_server.h"
#include "support/log_capture.h"
#include "tiering/local_chunk_cache.h"
#include "tiering/meta.h"

namespace {

constexpr uint16_t kAnswer = OpCodes::kResyncLocalFileResp;
constexpr int64_t kMiB = 1 << 20;

// The relative chunk path of the test layout.
std::string Rel(const std::string& chunk) {
  PathInfo pi;
  pi.ownerId = 0x10;
  pi.parentEntryId = "P";
  return StorageTk::GetFileChunkPath(&pi, chunk);
}

struct Push {
  ResyncLocalFileMsg m;
  std::string bytes;
  Push(const std::string& path, int64_t off, std::string data, uint16_t flags = 0) : bytes(std::move(data)) {
    m.header.featureFlags = flags;
    m.header.aux16 = kOsd;
    m.path = path;
    m.osd_id = kOsd;
    m.offset = off;
    m.len = static_cast<uint32_t>(bytes.size());
    m.data = bytes.data();
  }
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Whether [off, off + 4096) of the file is a hole.
bool HoleAt(const std::string& path, off_t off) {
  int fd = open(path.c_str(), O_RDONLY);
  off_t data = lseek(fd, off, SEEK_DATA);
  int err = errno;
  close(fd);
  return (data < 0 && err == ENXIO) || data >= off + 4096;
}

TEST(ResyncLocalFile, FlagMixesOfTheSendersShapeTheFile) {
  PeerServer s;
  const std::string two_mib = Pattern(2 * kMiB, 1);
  const std::string with_zero_tail = Pattern(4096, 2) + std::string(4096, '\0');
  struct Case {
    const char* name;
    std::string old;  // existing content, "<none>" for no file
    int64_t off;
    std::string data;
    uint16_t flags;
    bool recreate;
    std::string want;  // resulting bytes
    int64_t hole_at;  // -1: no hole expected
  } cases[] = {
      {"offset 0 truncates a longer file", std::string(8192, 'x'), 0, "abc", 0, false, "abc", -1},
      {"a new file with its directories", "<none>", 0, "new", 0, false, "new", -1},
      {"a later piece without truncate keeps a longer file", std::string(8192, 'x'), 10, "yz", 0, false,
       std::string(10, 'x') + "yz" + std::string(8180, 'x'), -1},
      {"a later piece extends a shorter file with a hole", "", 4096, "tail", 0, false,
       std::string(4096, '\0') + "tail", 0},
      {"an empty last piece with truncate cuts to the offset", two_mib, kMiB, "", ResyncLocalFileMsg::kTruncate,
       false, two_mib.substr(0, kMiB), -1},
      {"truncate extends to offset plus len", "ab", 8192, "", ResyncLocalFileMsg::kTruncate, false,
       std::string("ab") + std::string(8190, '\0'), 4096},
      {"recreate at a later offset drops the old content", std::string(16384, 'x'), 4096, "abc", 0, true,
       std::string(4096, '\0') + "abc", 0},
      {"sparse leaves zero slices as holes within the size", "", 0, with_zero_tail, ResyncLocalFileMsg::kSparse,
       false, with_zero_tail, 4096},
      {"attrs only creates without data or size change", "<none>", 0, "ignored", ResyncLocalFileMsg::kAttrsOnly,
       false, "", -1},
      {"attrs only never truncates", "keep", 0, "ignored", ResyncLocalFileMsg::kAttrsOnly, false, "keep", -1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chunk = "c" + std::to_string(n++);
    const std::string file = s.ChunkFile(chunk, "replica");
    if (c.old != "<none>") WriteFile(file, c.old);
    Push p(Rel(chunk), c.off, c.data, c.flags | ResyncLocalFileMsg::kHasCacheBlockSize);
    p.m.recreate = c.recreate;
    EXPECT_EQ(s.Call(p.m, kAnswer), ZarnErr_OK);
    EXPECT_EQ(FileBytes(file), c.want);
    EXPECT_EQ(SizeOf(file), static_cast<int64_t>(c.want.size()));
    if (c.hole_at >= 0) {
      EXPECT_TRUE(HoleAt(file, c.hole_at));
    }
  }
  EXPECT_EQ(s.consistency.load(), 0u);
  // The mirror's pushes name the replica tree; nothing reached the others.
  EXPECT_TRUE(std::filesystem::is_empty(s.root + "/ec"));
  EXPECT_TRUE(std::filesystem::is_empty(s.root + "/chunks"));
}

TEST(ResyncLocalFile, LastPieceAttributesAndTheEcLayout) {
  PeerServer s;
  // The mirror's last piece: mode, owner and times.
  Push last(Rel("a1"), 0, "data", ResyncLocalFileMsg::kHasAttrs);
  last.m.mode = 0100640;
  last.m.uid = 1234;
  last.m.gid = 5678;
  last.m.mtime_sec = 1000000000;
  last.m.mtime_nsec = 5;
  last.m.atime_sec = 1000000100;
  EXPECT_EQ(s.Call(last.m, kAnswer), ZarnErr_OK);
  struct stat st;
  ASSERT_EQ(stat(s.ChunkFile("a1", "replica").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000100);

  // The EC sender's block: into the ec tree, cut to osd_size whatever the
  // piece's end, with the three layout attributes.
  Push ec(Rel("e1"), 4096, std::string(4096, 'e'),
          ResyncLocalFileMsg::kEcTree | ResyncLocalFileMsg::kHasEcInfo | ResyncLocalFileMsg::kSparse);
  ec.m.pos = 5 * kMiB + kMiB / 2;
  ec.m.osd_size = 6000;
  ec.m.block_size = kMiB;
  ec.m.start_index = 3;
  EXPECT_EQ(s.Call(ec.m, kAnswer), ZarnErr_OK);
  const std::string file = s.ChunkFile("e1", "ec");
  EXPECT_EQ(SizeOf(file), 6000);
  int64_t eof = 0, bs = 0;
  uint32_t start = 0;
  EXPECT_EQ(LocalFS::LoadChunkEcInfo(file, eof, bs, start).err, ZarnErr_OK);
  EXPECT_EQ(eof, ec.m.pos);
  EXPECT_EQ(bs, kMiB);
  EXPECT_EQ(start, 3u);
  EXPECT_FALSE(std::filesystem::exists(s.ChunkFile("e1", "replica")));
}

TEST(ResyncLocalFile, RefusalsLeaveNothingOutsideTheTreeAndTheConnectionInStep) {
  // Made before the server and dropped after it: its thread may still be
  // logging after an answer, into whatever logger is current.
  LogCapture log(LogWarn);
  PeerServer s;
  const std::string outside = s.dir / "outside";
  std::filesystem::create_directories(outside);
  // A link inside the tree, at the level of another parent's first hash
  // directory, that points out of it.
  PathInfo other_parent;
  other_parent.ownerId = 0x10;
  other_parent.parentEntryId = "Q";
  const std::string through_link = StorageTk::GetFileChunkPath(&other_parent, "c");
  const std::string link_at = s.root + "/replica/" + through_link.substr(0, through_link.find('/', 3));
  std::filesystem::create_directories(std::filesystem::path(link_at).parent_path());
  std::filesystem::create_directory_symlink(outside, link_at);
  const std::string good = Rel("g");

  struct Case {
    const char* name;
    std::string path;
    uint16_t flags;
    int64_t off;
    bool master;
    int32_t want;
  } cases[] = {
      {"parent escape", "../x", 0, 0, true, ZarnErr_InvalidArgument},
      {"absolute path", "/abs", 0, 0, true, ZarnErr_InvalidArgument},
      {"escape in the middle", "a/../../b", 0, 0, true, ZarnErr_InvalidArgument},
      {"deep escape with five levels", "10/../../../x", 0, 0, true, ZarnErr_InvalidArgument},
      {"four levels", "10/A/B/c", 0, 0, true, ZarnErr_InvalidArgument},
      {"levels that do not rebuild", "10/A/B/P/c", 0, 0, true, ZarnErr_InvalidArgument},
      {"doubled slash", "10//A/P/c", 0, 0, true, ZarnErr_InvalidArgument},
      {"negative offset", good, 0, -1, true, ZarnErr_InvalidArgument},
      {"from_io", good, ResyncLocalFileMsg::kFromIo, 0, true, ZarnErr_NotSupported},
      {"seek dirty", good, ResyncLocalFileMsg::kSeekDirty, 0, true, ZarnErr_NotSupported},
      {"seek clean", good, ResyncLocalFileMsg::kSeekClean, 0, true, ZarnErr_NotSupported},
      {"s3 meta", good, ResyncLocalFileMsg::kHasS3Meta, 0, true, ZarnErr_NotSupported},
      {"not the group master", good, 0, 0, false, ZarnErr_PermissionDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.from_master = c.master;
    Push p(c.path, c.off, "evil", c.flags | ResyncLocalFileMsg::kHasAttrs);
    p.m.mode = 04777;
    EXPECT_EQ(s.Call(p.m, kAnswer), c.want);
    EXPECT_FALSE(std::filesystem::exists(s.ChunkFile("g", "replica")));
    EXPECT_FALSE(std::filesystem::exists(s.dir / "x"));
    EXPECT_FALSE(std::filesystem::exists(s.dir / "b"));
    EXPECT_FALSE(std::filesystem::exists("/abs"));
  }
  EXPECT_EQ(s.last_master_check, (std::pair<uint16_t, bool>{kOsd, false}));
  s.from_master = true;
  // The EC tree asks for the EC group's master.
  Push ec(good, 4096, "e", ResyncLocalFileMsg::kEcTree);
  EXPECT_EQ(s.Call(ec.m, kAnswer), ZarnErr_OK);
  EXPECT_EQ(s.last_master_check, (std::pair<uint16_t, bool>{kOsd, true}));
  // The first piece of an ec block drops the chunk's prepared writes (by
  // its name and directory), then writes; later pieces do not.
  std::vector<std::string> cleaned;
  s.env.clean_ec_prepare_data = [&](uint16_t osd, const std::string& chunk, const std::string& dir) {
    cleaned.push_back(std::to_string(osd) + " " + chunk + " " + dir);
  };
  Push ec0(good, 0, "first", ResyncLocalFileMsg::kEcTree);
  EXPECT_EQ(s.Call(ec0.m, kAnswer), ZarnErr_OK);
  EXPECT_EQ(s.Call(ec.m, kAnswer), ZarnErr_OK);
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0], std::to_string(kOsd) + " g " + good.substr(0, good.rfind('/')));
  s.env.clean_ec_prepare_data = [](uint16_t, const std::string&, const std::string&) {};

  // A path that passes the checks but runs through a link: not followed,
  // answered as an open failure, and the osd is marked bad.
  ASSERT_TRUE(resync_path::IsChunkFilePath(through_link));
  Push link(through_link, 0, "evil");
  EXPECT_EQ(s.Call(link.m, kAnswer), ZarnErr_DontExist);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_EQ(s.consistency.load(), static_cast<uint32_t>(OsdConsistencyState_Warning));
  s.consistency = 0;

  // An osd that is not local cannot be opened.
  Push other(good, 0, "x");
  other.m.osd_id = 9;
  EXPECT_EQ(s.Call(other.m, kAnswer), ZarnErr_DontExist);
  EXPECT_EQ(s.consistency.load(), static_cast<uint32_t>(OsdConsistencyState_Warning));
  s.consistency = 0;

  // The same connection still carries a good push, byte for byte.
  const std::string bytes = Pattern(100000, 7);
  Push ok(good, 0, bytes);
  EXPECT_EQ(s.Call(ok.m, kAnswer), ZarnErr_OK);
  EXPECT_EQ(FileBytes(s.ChunkFile("g", "replica")), bytes);
  EXPECT_FALSE(s.dropped.load());
  EXPECT_TRUE(log.Contains("Refuse resync data from a sender that is not the group master"));
  EXPECT_TRUE(log.Contains("Refuse tiered resync data."));
}

// The chunk's tiering record against the pieces of the mirror's resync (an
// osd in no EC group): a piece that starts the file over drops the record
// left from an earlier copy, a tiered piece records its own block's status
// at its own offset and the sender's valid S3 length.
TEST(ResyncLocalFile, TieringRecordOfTheMirrorsCopy) {
  using M = ResyncLocalFileMsg;
  struct Case {
    const char* name;
    uint16_t flags;
    int64_t off;
    bool recreate;
    uint8_t status;
    bool kept;  // the record is there afterwards
    const char* map;
    int64_t s3valid;
  };
  const Case cases[] = {
      {"plain piece at offset 0 drops the record", 0, 0, false, 0, false, "", 0},
      {"plain piece recreating at 1 MiB drops it", 0, kMiB, true, 0, false, "", 0},
      {"plain piece at 1 MiB keeps it", 0, kMiB, false, 0, true, "0=10 ", 7 * kMiB},
      {"attributes only at offset 0 keep it", M::kAttrsOnly | M::kHasAttrs, 0, false, 0, true, "0=10 ", 7 * kMiB},
      {"tiered piece at offset 0 starts a new map", M::kSeekClean, 0, true, 8, true, "0=8 ", 5 * kMiB},
      {"tiered dirty piece at 2 MiB marks its own block", M::kSeekDirty, 2 * kMiB, false, 10, true, "0=10 2=10 ",
       5 * kMiB},
      {"tiered recreating piece at 2 MiB starts a new map", M::kSeekClean, 2 * kMiB, true, 8, true, "2=8 ",
       5 * kMiB},
  };
  const std::string key = "t_" + std::to_string(kOsd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerServer s;
    ECMapper no_groups;
    s.env.ec_map = &no_groups;
    tiering::TieringEnv tenv;
    tenv.osd_kv = [&s](uint16_t osd) -> std::shared_ptr<LocalKV> {
      return osd == kOsd ? s.stores.kvs[kOsd] : nullptr;
    };
    tiering::LocalChunkCache cache(tenv);
    s.env.local_chunk = [&cache](uint16_t osd, const std::string& chunk) { return cache.Get(osd, chunk); };
    {
      tiering::details::Meta m;
      m.block_size = kMiB;
      m.s3valid = 7 * kMiB;
      auto b = std::make_unique<tiering::details::Meta::BlockStatus>();
      b->flags = 10;
      m.bmap[0] = std::move(b);
      ASSERT_EQ(s.kv().Put(kv::kChunkState, key, m.Pack()), ZarnErr_OK);
    }
    WriteFile(s.ChunkFile("t", "replica"), std::string(3 * kMiB, 'o'));
    Push p(Rel("t"), c.off, std::string(4096, 'n'), c.flags | M::kHasCacheBlockSize);
    p.m.recreate = c.recreate;
    p.m.block_status = c.status;
    p.m.cache_block_size = kMiB;
    p.m.trunc = (c.flags & (M::kSeekClean | M::kSeekDirty)) != 0 ? 5 * kMiB : -1;
    EXPECT_EQ(s.Call(p.m, kAnswer), ZarnErr_OK);
    std::string value;
    const bool found = s.kv().Get(kv::kChunkState, key, &value) == ZarnErr_OK;
    EXPECT_EQ(found, c.kept);
    if (!found) continue;
    tiering::details::Meta got;
    ASSERT_TRUE(got.Unpack(value));
    EXPECT_EQ(got.BlockMapToStr(), c.map);
    EXPECT_EQ(got.s3valid, c.s3valid);
    EXPECT_EQ(got.block_size, kMiB);
  }
}

// The receiving osd as a member of a 2+1 group (kOsd at position 1, master
// osd 9) whose tiered chunks live in the osd's own store: the chunks'
// cache objects over it, and the records as stored.
struct TieredPeer {
  PeerServer s;
  ECMapper groups;
  tiering::TieringEnv tenv;
  std::unique_ptr<tiering::LocalChunkCache> cache;

  TieredPeer() {
    ECGroup g;
    g.k = 2;
    g.m = 1;
    g.master = 9;
    g.osds = {9, kOsd, 11};
    EXPECT_TRUE(groups.SyncECGroupMapFromLists({1}, {g}));
    s.env.ec_map = &groups;
    tenv.osd_kv = [this](uint16_t osd) -> std::shared_ptr<LocalKV> {
      return osd == kOsd ? s.stores.kvs[kOsd] : nullptr;
    };
    tenv.osd_path = [this](uint16_t osd, std::string* path) {
      if (osd != kOsd) return false;
      *path = s.root;
      return true;
    };
    cache = std::make_unique<tiering::LocalChunkCache>(tenv);
    s.env.local_chunk = [this](uint16_t osd, const std::string& chunk) { return cache->Get(osd, chunk); };
  }
  // The chunk's record as the store holds it; false when there is none.
  bool Stored(const std::string& chunk, tiering::details::Meta* out) {
    std::string value;
    return s.kv().Get(kv::kChunkState, chunk + "_" + std::to_string(kOsd), &value) == ZarnErr_OK &&
           out->Unpack(value);
  }
};

// A block share of a tiered chunk as the master's fetch pushes it.
constexpr uint16_t kShare = ResyncLocalFileMsg::kFromIo | ResyncLocalFileMsg::kHasCacheBlockSize |
                            ResyncLocalFileMsg::kEcTree | ResyncLocalFileMsg::kHasS3Meta |
                            ResyncLocalFileMsg::kSeekClean;

// A block share from the I/O path goes only to a local osd whose group is
// not switching masters (answered 3 and nothing written otherwise); a
// share that fails on disk leaves the osd needing a resync, where a resync
// piece that fails the same way leaves it in warning, and the attribute
// failure's line names the state set.
TEST(ResyncLocalFile, BlockSharesFromTheIoPathAndTheStateOfAFailure) {
  enum class Fault { kNone, kWrite, kTimes };
  struct Row {
    const char* name;
    uint16_t flags;
    bool local;
    bool switching;
    Fault fault;
    int32_t want;
    uint32_t state;
    std::string line;  // a line the push writes; empty for none
  };
  const std::string osd = std::to_string(kOsd);
  const uint16_t piece = ResyncLocalFileMsg::kEcTree | ResyncLocalFileMsg::kHasCacheBlockSize;
  const Row rows[] = {
      {"a share for an osd that is not local", kShare, false, false, Fault::kNone, ZarnErr_RpcSendFailed, 0,
       "Failed to check local osd, osd_id=" + osd},
      {"a share while the group's master switch is in progress", kShare, true, true, Fault::kNone,
       ZarnErr_RpcSendFailed, 0, "Group master is switching group. osd_id=" + osd},
      {"a share whose write fails", kShare, true, false, Fault::kWrite, ZarnErr_IoError,
       OsdConsistencyState_Dirty, "Failed to write chunk="},
      {"a resync piece whose write fails", piece, true, false, Fault::kWrite, ZarnErr_IoError,
       OsdConsistencyState_Warning, "Failed to write chunk="},
      {"a last share whose times cannot be set", kShare | ResyncLocalFileMsg::kHasAttrs, true, false,
       Fault::kTimes, ZarnErr_InternalError, OsdConsistencyState_Dirty, "Set osd=" + osd + " to NEEDS_RESYNC"},
      {"a last resync piece whose times cannot be set", piece | ResyncLocalFileMsg::kHasAttrs, true, false,
       Fault::kTimes, ZarnErr_InternalError, OsdConsistencyState_Warning, "Set osd=" + osd + " to BAD"},
      {"a share that lands", kShare | ResyncLocalFileMsg::kHasAttrs, true, false, Fault::kNone, ZarnErr_OK, 0,
       ""},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log(LogInfo);
    TieredPeer t;
    PeerServer& s = t.s;
    s.local = r.local;
    s.switching = r.switching;
    const std::string chunk = "f" + std::to_string(n++);
    const std::string file = s.ChunkFile(chunk, "ec");
    const std::string rules = s.dir / "write.rules";
    if (r.fault == Fault::kWrite) {
      std::ofstream(rules) << "op=write path=" << file << " err=EIO\n";
      FaultInject::Arm(rules);
    }
    const std::string bytes = Pattern(4096, 3);
    Push p(Rel(chunk), 4096, bytes, r.flags);
    p.m.cache_block_size = 1 << 20;
    p.m.mode = 0100644;
    p.m.uid = getuid();
    p.m.gid = getgid();
    // Nanoseconds out of range: the times cannot be set.
    p.m.mtime_nsec = r.fault == Fault::kTimes ? 2000000000 : 0;
    EXPECT_EQ(s.Call(p.m, kAnswer), r.want);
    FaultInject::Disarm();
    EXPECT_EQ(s.consistency.load(), r.state);
    if (!r.line.empty()) {
      EXPECT_TRUE(log.Contains(r.line)) << log.Text();
    }
    if (r.want == ZarnErr_RpcSendFailed) {
      EXPECT_FALSE(std::filesystem::exists(file));
      tiering::details::Meta m;
      EXPECT_FALSE(t.Stored(chunk, &m));
    } else if (r.want == ZarnErr_OK) {
      EXPECT_EQ(FileBytes(file), std::string(4096, '\0') + bytes);
      tiering::details::Meta m;
      ASSERT_TRUE(t.Stored(chunk, &m));
      // Block space is k times the share's offset: block 0 of 1 MiB.
      EXPECT_EQ(m.BlockMapToStr(), "0=8 ");
    }
  }
}

// The layout a tiered chunk's share or rebuilt piece carries goes into the
// chunk's record too, so a later fetch from S3 splits its blocks by it; a
// layout without an end of file is not taken.
TEST(ResyncLocalFile, TheTieredRecordTakesTheLayoutItIsSent) {
  using M = ResyncLocalFileMsg;
  struct Row {
    const char* name;
    uint16_t first, last;  // the flags of a first and a last piece
    int64_t pos;
    int64_t want_bs;
    uint32_t want_start;
    int64_t want_eof;
  };
  // The EC rebuild's pieces of a tiered chunk, and its last one.
  constexpr uint16_t kRebuilt = M::kEcTree | M::kHasCacheBlockSize | M::kHasS3Meta | M::kSeekClean;
  constexpr uint16_t kRebuiltLast = kRebuilt | M::kHasAttrs | M::kHasEcInfo;
  const Row rows[] = {
      {"a pushed share job", kShare | M::kHasEcInfo, kShare | M::kHasAttrs, 3 * kMiB + 5, 4096, 1, 3 * kMiB + 5},
      {"an EC rebuild", kRebuilt, kRebuiltLast, 3 * kMiB + 5, 4096, 1, 3 * kMiB + 5},
      {"an EC rebuild of an empty chunk", kRebuilt, kRebuiltLast, 0, 0, 0, -1},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TieredPeer t;
    const std::string chunk = "l" + std::to_string(n++);
    auto piece = [&](int64_t off, uint16_t flags, bool first) {
      Push p(Rel(chunk), off, Pattern(4096, 4), flags);
      p.m.cache_block_size = 1 << 20;
      p.m.block_status = 8;
      p.m.recreate = first && (flags & M::kFromIo) == 0;
      p.m.mode = 0100644;
      p.m.uid = getuid();
      p.m.gid = getgid();
      p.m.pos = r.pos;
      p.m.block_size = 4096;
      p.m.start_index = 1;
      p.m.osd_size = off + 4096;
      return t.s.Call(p.m, kAnswer);
    };
    EXPECT_EQ(piece(0, r.first, true), ZarnErr_OK);
    EXPECT_EQ(piece(4096, r.last, false), ZarnErr_OK);
    tiering::details::Meta m;
    ASSERT_TRUE(t.Stored(chunk, &m));
    EXPECT_EQ(m.ec_block_size, r.want_bs);
    EXPECT_EQ(m.ec_start_index, r.want_start);
    EXPECT_EQ(m.ec_eof, r.want_eof);
    EXPECT_EQ(m.BlockMapToStr(), "0=8 ");
  }
}

// Cache blocks that are not whole stripe rows (1 MiB blocks in rows of
// 2 x 3072, the chunk 3 MiB + 5 bytes; this osd is column 1): a pushed share
// of whole rows in one piece records exactly the blocks all of whose rows
// it holds; a piece that holds only part of a block's rows (as an older
// master's 256 KiB pieces do) records none.
TEST(ResyncLocalFile, ASharePushedInWholeRowsRecordsTheBlocksItCompletes) {
  using M = ResyncLocalFileMsg;
  constexpr int64_t kE = 3072;
  constexpr int64_t kEof = 3 * kMiB + 5;
  constexpr int64_t kColumn = 3 * kMiB / 2;  // this column's share of the chunk
  struct Row {
    const char* name;
    int64_t off, len;
    const char* map;
  };
  const Row rows[] = {
      {"block 0, rows 0 to 170", 0, 171 * kE, "0=8 "},
      {"block 1, rows 170 to 341 (shared with blocks 0 and 2)", 170 * kE, 172 * kE, "1=8 "},
      {"a 256 KiB piece of block 1's rows", 170 * kE, 256 * 1024, ""},
      {"block 1 without the row it shares with block 2", 170 * kE, 171 * kE, ""},
      {"the last block, of which this column holds nothing", 512 * kE, 0, "3=8 "},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TieredPeer t;
    const std::string chunk = "w" + std::to_string(n++);
    Push p(Rel(chunk), r.off, Pattern(static_cast<size_t>(r.len), 6), kShare | M::kHasEcInfo | M::kHasAttrs);
    p.m.cache_block_size = kMiB;
    p.m.mode = 0100644;
    p.m.uid = getuid();
    p.m.gid = getgid();
    p.m.pos = kEof;
    p.m.block_size = kE;
    p.m.start_index = 0;
    p.m.osd_size = kColumn;
    p.m.s3chunk_size = kEof;
    EXPECT_EQ(t.s.Call(p.m, kAnswer), ZarnErr_OK);
    tiering::details::Meta m;
    ASSERT_TRUE(t.Stored(chunk, &m));
    EXPECT_EQ(m.BlockMapToStr(), r.map);
  }
}

}  // namespace
