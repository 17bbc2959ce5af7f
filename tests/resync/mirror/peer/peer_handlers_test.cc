// The other resync handlers of the receiving osd: the directory listing's
// paging and refusals, the start notice's probe, session files and epoch,
// the statistics answer, and the key-value stream with its refusals, which
// end the connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "net/message/request_msgs.h"
#include "net/sock/socket_exception.h"
#include "resync/mirror/list_chunk_dir_incremental_msg_ex.h"
#include "resync/mirror/peer/peer_server.h"
#include "storage/chunk/session_local_file.h"
#include "support/hex_bytes.h"
#include "support/log_capture.h"

namespace {

std::unique_ptr<ListChunkDirIncrementalMsg> Listing(const std::string& dir, int64_t off, uint32_t max) {
  auto m = std::make_unique<ListChunkDirIncrementalMsg>();
  m->dir = dir;
  m->osd = kOsd;
  m->is_mirror = true;
  m->off = off;
  m->max = max;
  m->allow_missing = true;
  return m;
}

std::unique_ptr<ListChunkDirIncrementalRespMsg> RecvListing(PeerServer& s) {
  auto [op, payload] = s.RecvAnswer();
  EXPECT_EQ(op, OpCodes::kListChunkDirIncrementalResp);
  auto r = std::make_unique<ListChunkDirIncrementalRespMsg>();
  EXPECT_TRUE(r->DecodePayload(payload.data(), payload.size()));
  return r;
}

void Touch(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  close(fd);
}

TEST(ListChunkDirIncremental, PagesByPositionWithTypes) {
  PeerServer s;
  const std::string dir = s.root + "/replica/10/A";
  std::map<std::string, int32_t> want;
  for (int i = 0; i < 77; ++i) {
    Touch(dir + "/f" + std::to_string(i));
    want["f" + std::to_string(i)] = kEntryFile;
  }
  for (int i = 0; i < 23; ++i) {
    std::filesystem::create_directories(dir + "/d" + std::to_string(i));
    want["d" + std::to_string(i)] = kEntryDir;
  }
  // Pages of 50, deleting what a page listed before asking for the next:
  // the position is the stream's own, so nothing is skipped or repeated.
  std::map<std::string, int32_t> got;
  int64_t off = 0;
  int pages = 0;
  while (true) {
    s.Send(*Listing("10/A", off, 50));
    auto r = RecvListing(s);
    ASSERT_EQ(r->result, ZarnErr_OK);
    ASSERT_EQ(r->names.size(), r->types.size());
    ++pages;
    for (size_t i = 0; i < r->names.size(); ++i) {
      EXPECT_TRUE(got.emplace(r->names[i], r->types[i]).second) << r->names[i] << " listed twice";
      if (r->types[i] == kEntryFile) std::filesystem::remove(dir + "/" + r->names[i]);
    }
    if (r->names.size() != 50) break;
    off = r->next_offset;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(pages, 3);

  // skip_dirs: directories count against max but are not named.
  auto skip = Listing("10/A", 0, 100);
  skip->skip_dirs = true;
  s.Send(*skip);
  auto r = RecvListing(s);
  EXPECT_EQ(r->result, ZarnErr_OK);
  EXPECT_TRUE(r->names.empty());

  // The tree's root itself.
  s.Send(*Listing("", 0, 50));
  r = RecvListing(s);
  EXPECT_EQ(r->result, ZarnErr_OK);
  EXPECT_EQ(r->names, (std::vector<std::string>{"10"}));
  EXPECT_EQ(r->types, (std::vector<int32_t>{kEntryDir}));

  // max 0 opens and reads nothing.
  s.Send(*Listing("10/A", 0, 0));
  r = RecvListing(s);
  EXPECT_EQ(r->result, ZarnErr_OK);
  EXPECT_TRUE(r->names.empty());
}

TEST(ListChunkDirIncremental, OversizedPageIsCut) {
  // Made before the server and dropped after it: its thread may still be
  // logging after an answer, into whatever logger is current.
  LogCapture log(LogWarn);
  PeerServer s;
  constexpr uint32_t kBound = ListChunkDirIncrementalMsgEx::kMaxEntriesPerPage;
  const std::string dir = s.root + "/replica/10/B";
  for (uint32_t i = 0; i < kBound + 5; ++i) Touch(dir + "/f" + std::to_string(i));
  s.Send(*Listing("10/B", 0, UINT32_MAX));
  auto r = RecvListing(s);
  EXPECT_EQ(r->result, ZarnErr_OK);
  EXPECT_EQ(r->names.size(), kBound);
  EXPECT_TRUE(log.Contains("Cut the page of a chunk dir listing. osd_id="));
  // The rest comes with the next page from where the cut page ended.
  s.Send(*Listing("10/B", r->next_offset, 50));
  r = RecvListing(s);
  EXPECT_EQ(r->result, ZarnErr_OK);
  EXPECT_EQ(r->names.size(), 5u);
}

TEST(ListChunkDirIncremental, MissingEscapingAndRefusedListings) {
  // Before the server, as above.
  LogCapture log(LogWarn);
  PeerServer s;
  const std::string outside = s.dir / "outside";
  std::filesystem::create_directories(outside);
  Touch(outside + "/secret");
  std::filesystem::create_directories(s.root + "/replica/10");
  std::filesystem::create_directory_symlink(outside, s.root + "/replica/10/L");
  Touch(s.root + "/chunks/10/A/inchunks");
  Touch(s.root + "/ec/10/A/inec");

  struct Case {
    const char* name;
    std::string dir;
    bool allow_missing;
    bool is_mirror;
    uint16_t features;
    bool sender_ok;
    int32_t want;
    std::vector<std::string> names;
  } cases[] = {
      {"missing, allowed", "10/none", true, true, 0, true, ZarnErr_DontExist, {}},
      {"missing, not allowed", "10/none", false, true, 0, true, ZarnErr_InternalError, {}},
      {"parent component", "..", true, true, 0, true, ZarnErr_InternalError, {}},
      {"parent inside", "10/../..", true, true, 0, true, ZarnErr_InternalError, {}},
      {"absolute", "/etc", true, true, 0, true, ZarnErr_InternalError, {}},
      {"five levels", "10/A/B/C/D", true, true, 0, true, ZarnErr_InternalError, {}},
      {"a link is not followed", "10/L", true, true, 0, true, ZarnErr_InternalError, {}},
      {"the ec tree by the feature bit",
       "10/A",
       true,
       false,
       ListChunkDirIncrementalMsg::kIsEC,
       true,
       ZarnErr_OK,
       {"inec"}},
      {"is_mirror wins over the bit",
       "10",
       true,
       true,
       ListChunkDirIncrementalMsg::kIsEC,
       true,
       ZarnErr_OK,
       {"L"}},
      {"neither: the chunks tree", "10/A", true, false, 0, true, ZarnErr_OK, {"inchunks"}},
      {"a sender that is neither oss nor mgr", "10", true, true, 0, false, ZarnErr_PermissionDenied, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.from_oss_or_mgr = c.sender_ok;
    auto m = Listing(c.dir, 0, 50);
    m->allow_missing = c.allow_missing;
    m->is_mirror = c.is_mirror;
    m->header.featureFlags = c.features;
    s.Send(*m);
    auto r = RecvListing(s);
    EXPECT_EQ(r->result, c.want);
    if (c.want == ZarnErr_OK) {
      EXPECT_EQ(r->names, c.names);
    }
    for (const auto& n : r->names) EXPECT_NE(n, "secret");
  }
  EXPECT_FALSE(s.dropped.load());
}

TEST(OssResyncStarted, ProbeSessionFilesAndEpoch) {
  // Before the server, as above.
  LogCapture log(LogInfo);
  PeerServer s;
  const std::string dummy = s.root + "/.detector_dummy";
  Touch(dummy);
  ASSERT_EQ(truncate(dummy.c_str(), 4096), 0);

  struct Case {
    const char* name;
    uint16_t osd;
    uint16_t features;
    bool master;
    bool probe_file;
    int32_t want;
    int epoch_after;
    std::vector<std::pair<uint16_t, uint32_t>> closed_after;
    bool check_open = false;
  } cases[] = {
      {"mirror notice", kOsd, 0, true, true, ZarnErr_OK, 1, {{kOsd, SessionLocalFileType_Mirror}}},
      {"EC notice",
       kOsd,
       OssResyncStartedMsg::kFromEC,
       true,
       true,
       ZarnErr_OK,
       2,
       {{kOsd, SessionLocalFileType_Mirror}, {kOsd, SessionLocalFileType_EC}}},
      {"osd not local",
       9,
       0,
       true,
       true,
       ZarnErr_UnknownOsd,
       2,
       {{kOsd, SessionLocalFileType_Mirror}, {kOsd, SessionLocalFileType_EC}}},
      {"not the master",
       kOsd,
       0,
       false,
       true,
       ZarnErr_PermissionDenied,
       2,
       {{kOsd, SessionLocalFileType_Mirror}, {kOsd, SessionLocalFileType_EC}}},
      // The master tries again once the osd knows whether it is rebuilt in
      // full; nothing of the osd changes meanwhile.
      {"the new osd check open, mirror",
       kOsd,
       0,
       true,
       true,
       ZarnErr_TryAgain,
       2,
       {{kOsd, SessionLocalFileType_Mirror}, {kOsd, SessionLocalFileType_EC}},
       true},
      {"the new osd check open, EC",
       kOsd,
       OssResyncStartedMsg::kFromEC,
       true,
       true,
       ZarnErr_TryAgain,
       2,
       {{kOsd, SessionLocalFileType_Mirror}, {kOsd, SessionLocalFileType_EC}},
       true},
      {"disk probe fails",
       kOsd,
       0,
       true,
       false,
       ZarnErr_IoError,
       2,
       {{kOsd, SessionLocalFileType_Mirror}, {kOsd, SessionLocalFileType_EC}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.from_master = c.master;
    s.check_open = c.check_open;
    if (!c.probe_file) std::filesystem::remove(dummy);
    OssResyncStartedMsg m(c.osd);
    m.header.featureFlags = c.features;
    EXPECT_EQ(s.Call(m, OpCodes::kOssResyncStartedResp), c.want);
    EXPECT_EQ(s.epoch.load(), c.epoch_after);
    std::lock_guard lk(s.mu);
    EXPECT_EQ(s.closed, c.closed_after);
    EXPECT_EQ(s.last_master_check.second, c.features != 0);
  }
  EXPECT_TRUE(log.Contains("Received a osd resync started msg."));
  EXPECT_TRUE(log.Contains("Failed to detect filesystem osd_id=1"));
  EXPECT_TRUE(log.Contains("Refuse resync started msg while the new osd check is open. osd_id=1 ec=true"));
}

TEST(GetOssResyncStats, ZerosWithoutAJobAndTheJobsRecordOtherwise) {
  PeerServer s;
  GetOssResyncStatsMsg q(kOsd);
  s.Send(q);
  auto [op, payload] = s.RecvAnswer();
  EXPECT_EQ(op, OpCodes::kGetOssResyncStatsResp);
  EXPECT_EQ(payload, std::string(117, '\0'));

  s.has_job = true;
  s.job.status = 2;
  s.job.synced_files = 42;
  s.job.is_fullresync = true;
  s.Send(q);
  auto [op2, p2] = s.RecvAnswer();
  GetOssResyncStatsRespMsg r;
  ASSERT_TRUE(r.DecodePayload(p2.data(), p2.size()));
  EXPECT_EQ(r.stats.status, 2);
  EXPECT_EQ(r.stats.synced_files, 42);
  EXPECT_TRUE(r.stats.is_fullresync);

  // A client gets the zero record.
  s.from_oss_or_mgr = false;
  s.Send(q);
  EXPECT_EQ(s.RecvAnswer().second, std::string(117, '\0'));
}

// The raw bytes of a packet whose collection is `coll` (L = its size).
std::string Packet(const std::string& coll) {
  uint32_t l = static_cast<uint32_t>(coll.size());
  return std::string(reinterpret_cast<const char*>(&l), 4) + coll;
}
const std::string kEnd(4, '\0');

// Whether the server closed the connection within `ms`.
bool PeerClosed(StandardSocket& c, int ms) {
  char b;
  try {
    return c.RecvT(&b, 1, 0, ms) <= 0;
  } catch (const SocketTimeoutException&) {
    return false;
  } catch (const SocketException&) {
    return true;
  }
}

std::string Get(OsdKV& kv, const std::string& key) {
  std::string v;
  return kv.Get(kv::kS3Quota, key, &v) == ZarnErr_OK ? v : "<none>";
}

TEST(ResyncKV, BatchesAreWrittenAndAcknowledgedOneByOne) {
  PeerServer s;
  ASSERT_EQ(s.kv().Put(kv::kS3Quota, "mine", "stays"), ZarnErr_OK);
  s.Send(ResyncKVMsg(kv::kS3Quota, kOsd));
  s.SendRaw(kv_packet::Build({{"a", "1"}, {"b", "x"}, {"b", "2"}}));
  EXPECT_EQ(s.RecvResult(OpCodes::kResyncKVResp), ZarnErr_OK);
  EXPECT_EQ(Get(s.kv(), "b"), "2");  // written before its acknowledgement
  s.SendRaw(kv_packet::Build({}));
  EXPECT_EQ(s.RecvResult(OpCodes::kResyncKVResp), ZarnErr_OK);
  s.SendRaw(kv_packet::Build({{"a", "again"}}));
  EXPECT_EQ(s.RecvResult(OpCodes::kResyncKVResp), ZarnErr_OK);
  s.SendRaw(kEnd);
  EXPECT_EQ(s.RecvResult(OpCodes::kResyncKVResp), ZarnErr_OK);
  EXPECT_EQ(Get(s.kv(), "a"), "again");
  EXPECT_EQ(Get(s.kv(), "mine"), "stays");
  // The connection serves the next request.
  s.Send(GetOssResyncStatsMsg(kOsd));
  EXPECT_EQ(s.RecvAnswer().first, OpCodes::kGetOssResyncStatsResp);
  EXPECT_FALSE(s.dropped.load());
}

TEST(ResyncKV, BadRequestsAndPacketsGetTheFinalAnswerAndLoseTheConnection) {
  Bytes big_b;
  big_b.u32(100).u32(1).str("k").str("v");
  Bytes no_nul;
  no_nul.u32(8 + 6 + 6).u32(1).str("k").str("v");
  no_nul.b.back() = 'x';
  Bytes four_gib;
  four_gib.u32(0xFFFFFFFFu);
  struct Case {
    const char* name;
    int32_t cf;
    uint16_t osd;
    bool osd_flag;
    bool master;
    std::string stream;  // raw bytes after the request (before any answer)
    int32_t want_final;
  } cases[] = {
      {"B larger than the packet", kv::kS3Quota, kOsd, true, true, Packet(big_b.b), ZarnErr_InternalError},
      {"a string without its NUL", kv::kS3Quota, kOsd, true, true, Packet(no_nul.b), ZarnErr_InternalError},
      {"L of 4 GiB - 1", kv::kS3Quota, kOsd, true, true, four_gib.b, ZarnErr_InvalidArgument},
      {"cf_type 7", 7, kOsd, true, true, "", ZarnErr_InvalidArgument},
      {"cf_type -1", -1, kOsd, true, true, "", ZarnErr_InvalidArgument},
      {"no osd field", kv::kS3Quota, 0, false, true, "", ZarnErr_UnknownOsd},
      {"an osd that is not local", kv::kS3Quota, 9, true, true, "", ZarnErr_UnknownOsd},
      {"not the mirror master", kv::kS3Quota, kOsd, true, false, "", ZarnErr_PermissionDenied},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerServer s;
    s.from_master = c.master;
    ResyncKVMsg req(c.cf, c.osd);
    if (!c.osd_flag) req.header.featureFlags = 0;
    s.Send(req);
    s.SendRaw(c.stream);
    EXPECT_EQ(s.RecvResult(OpCodes::kResyncKVResp), c.want_final);
    // Nothing more comes, and the server ends the connection.
    EXPECT_TRUE(PeerClosed(*s.client, 5000)) << "connection still open";
    EXPECT_EQ(Get(s.kv(), "k"), "<none>");
  }
}

TEST(ResyncKV, AStalledSenderTimesOut) {
  PeerServer s;
  s.peer_env.kv_recv_timeout_ms = 200;
  s.Send(ResyncKVMsg(kv::kS3Quota, kOsd));
  s.SendRaw(std::string("\x10\x00", 2));  // half a length word, then nothing
  // The handler gives up and the connection goes; no answer is owed.
  EXPECT_TRUE(PeerClosed(*s.client, 10000));
}

}  // namespace
