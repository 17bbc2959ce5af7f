// The chunk data path end to end inside one process: requests over a real
// stream socket, data to and from real files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <thread>

#include "chunk_server_fixture.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"
#include "tiering/local_chunk_cache.h"

namespace {

// A chunk cache with nothing behind it (no osd path, no store, no bucket):
// a tiered request gets as far as binding its placement. It outlives every
// session of every test, whose files may still hold its chunks.
std::shared_ptr<tiering::LocalChunk> BareLocalChunk(uint16_t osd, const std::string& id) {
  static auto* cache = new tiering::LocalChunkCache(tiering::TieringEnv{});
  return cache->Get(osd, id);
}

// Reads one data stream: the bytes, and the closing word.
struct Stream {
  std::string data;
  int64_t close = 0;
  std::vector<int64_t> words;
};

Stream RecvStream(ChunkServer& s) {
  Stream out;
  for (;;) {
    int64_t w = s.RecvWord();
    out.words.push_back(w);
    if (w <= 0) {
      out.close = w;
      return out;
    }
    out.data += s.RecvBytes(static_cast<size_t>(w));
  }
}

bool MapMirror(ChunkServer& s, uint16_t group, uint16_t master, uint16_t slave) {
  std::list<uint16_t> new_masters;
  return s.mirror_map.SyncGroupsFromLists({group}, {OsdGroup{master, slave}}, 0, nullptr, new_masters);
}

int64_t Write(ChunkServer& s, WriteReq& r, const std::string& data) {
  s.Send(*r.msg);
  s.SendRaw(data);
  return s.RecvWriteAnswer();
}

}  // namespace

TEST(ChunkDataPath, WriteThenReadBackByteForByte) {
  ChunkServer s;
  std::string data = Pattern(3 * 1024 * 1024 + 123, 1);
  WriteReq w("c1", 0, static_cast<int64_t>(data.size()));
  std::thread sender([&] {
    s.Send(*w.msg);
    s.SendRaw(data);
  });
  EXPECT_EQ(s.RecvWriteAnswer(), static_cast<int64_t>(data.size()));
  sender.join();
  EXPECT_EQ(FileBytes(s.ChunkFile("c1")), data);

  ReadReq r("c1", 0, static_cast<int64_t>(data.size()));
  s.Send(*r.msg);
  Stream got = RecvStream(s);
  EXPECT_EQ(got.close, 0);
  EXPECT_EQ(got.data, data);
  // Written and read bytes are counted, once per request. Each handler
  // counts after its answer has gone out: wait for both counts.
  std::vector<NodeOpStats::ClientStatsCopy> clients;
  (void)WaitFor(  // what it waits for is checked next
      [&] {
        clients = s.stats.ClientStatsMapToVec();
        return clients.size() == 1 && clients[0].counters[StorageOpCounter_OpsRead] != 0 &&
               clients[0].counters[StorageOpCounter_OpsWrite] != 0;
      },
      std::chrono::seconds(30));
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].counters[StorageOpCounter_OpsWrite], 1u);
  EXPECT_EQ(clients[0].counters[StorageOpCounter_BpsWrite], data.size());
  EXPECT_EQ(clients[0].counters[StorageOpCounter_OpsRead], 1u);
  EXPECT_EQ(clients[0].counters[StorageOpCounter_BpsRead], data.size());
}

TEST(ChunkDataPath, SuccessfulWriteLeavesFileOpenAtNextOffset) {
  ChunkServer s;
  WriteReq w("c2", 8192, 4096);
  EXPECT_EQ(Write(s, w, Pattern(4096, 2)), 4096);
  Session* session = s.sessions->RefSession(5, false);
  ASSERT_NE(session, nullptr);
  SessionLocalFile* f = session->files.RefFile(w.fh, kOsd, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->next_offset.load(), 8192 + 4096);
  EXPECT_NE(f->write_fd.load(), -1);
  // Only this test's reference is held: the request released its own.
  EXPECT_EQ(session->files.GetRefCount(SessionLocalFileStore::GenMapKey(w.fh, kOsd, 0)), 1);
  session->files.UnrefFile(f, false);
  s.sessions->UnrefSession(session);
}

// Every refused write consumes its data: the next request on the connection
// is parsed as a request and its data lands byte-exactly.
TEST(ChunkDataPath, RefusalsDrainTheirDataAndTheNextWriteLands) {
  struct Case {
    const char* name;
    std::function<void(ChunkServer&, WriteReq&)> setup;
    int64_t answer;
  };
  const Case cases[] = {
      {"blocked link",
       [](ChunkServer&, WriteReq& r) {
         r.msg->s3.s3i.link = 77;
         r.msg->header.featureFlags |= WriteChunkMsg::kS3Key;
       },
       -24},
      {"osd full", [](ChunkServer& s, WriteReq&) { s.full = true; }, -14},
      {"no quota store",
       [](ChunkServer& s, WriteReq& r) {
         s.quota_on = true;
         s.has_quota_store = false;
         r.msg->header.featureFlags |= WriteChunkMsg::kOwnerIds;
       },
       -15},
      {"user over quota",
       [](ChunkServer& s, WriteReq& r) {
         s.quota_on = true;
         s.quota->users.insert(1234);
         r.msg->header.featureFlags |= WriteChunkMsg::kOwnerIds;
         r.msg->user = 1234;
       },
       -25},
      {"group over quota",
       [](ChunkServer& s, WriteReq& r) {
         s.quota_on = true;
         s.quota->groups.insert(50);
         r.msg->header.featureFlags |= WriteChunkMsg::kOwnerIds;
         r.msg->group = 50;
       },
       -25},
      {"group over space quota, user over inode quota",
       [](ChunkServer& s, WriteReq& r) {
         s.quota_on = true;
         s.quota->user_inodes.insert(1234);
         s.quota->groups.insert(50);
         r.msg->header.featureFlags |= WriteChunkMsg::kOwnerIds;
         r.msg->user = 1234;
         r.msg->group = 50;
       },
       -25},
      {"unknown plain osd", [](ChunkServer&, WriteReq& r) { r.msg->osd = 9; }, -15},
      {"unknown mirror group",
       [](ChunkServer&, WriteReq& r) { r.msg->header.featureFlags |= WriteChunkMsg::kMirror; }, -3},
      {"mirror master switching",
       [](ChunkServer& s, WriteReq& r) {
         ASSERT_TRUE(MapMirror(s, 3, kOsd, 2));
         s.switching = true;
         r.msg->osd = 3;
         r.msg->header.featureFlags |= WriteChunkMsg::kMirror;
       },
       -3},
      {"mirror master not clean",
       [](ChunkServer& s, WriteReq& r) {
         ASSERT_TRUE(MapMirror(s, 3, kOsd, 2));
         s.consistency = 1;
         r.msg->osd = 3;
         r.msg->header.featureFlags |= WriteChunkMsg::kMirror;
       },
       -3},
      {"mirror forwarding asked, slave without a state",
       [](ChunkServer& s, WriteReq& r) {
         ASSERT_TRUE(MapMirror(s, 3, kOsd, 2));
         r.msg->osd = 3;
         r.msg->header.featureFlags |= WriteChunkMsg::kMirror | WriteChunkMsg::kMirrorData;
       },
       -3},
      {"unknown standby group",
       [](ChunkServer&, WriteReq& r) { r.msg->header.featureFlags |= WriteChunkMsg::kStandby; }, -3},
      {"negative offset", [](ChunkServer&, WriteReq& r) { r.msg->off = -4096; }, -20},
      {"offset plus count overflows",
       [](ChunkServer&, WriteReq& r) { r.msg->off = std::numeric_limits<int64_t>::max() - 10; }, -20},
      {"tiered chunk without a default bucket",
       [](ChunkServer& s, WriteReq& r) {
         s.env.local_chunk = BareLocalChunk;
         r.msg->s3.s3i.ons3 = 1;
         r.msg->header.featureFlags |= 0x0100;
       },
       -20},
      {"bad chunk id",
       [](ChunkServer&, WriteReq& r) {
         r.fh = "0#../../etc";
         r.msg->SetFh(r.fh);
       },
       -20},
      {"bad parent id", [](ChunkServer&, WriteReq& r) { r.msg->path_info.parentEntryId = "../../P"; }, -20},
      {"no session to be had", [](ChunkServer& s, WriteReq&) { s.SessionsFull(true); }, -37},
      {"project id wider than 32 bits",
       [](ChunkServer&, WriteReq& r) {
         r.msg->header.featureFlags |= WriteChunkMsg::kProject;
         r.msg->proj = (uint64_t{1} << 32) | 5;
       },
       -19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkServer s;
    WriteReq bad("bad", 0, 5000);
    c.setup(s, bad);
    if (::testing::Test::HasFatalFailure()) return;
    std::string junk = Pattern(5000, 9);
    // The refused data looks like a message header, so misparsing shows.
    memcpy(junk.data(), "\x30\x00\x00\x00", 4);
    EXPECT_EQ(Write(s, bad, junk), c.answer);
    s.full = false;
    s.quota_on = false;
    s.consistency = 0;
    s.switching = false;
    s.SessionsFull(false);
    WriteReq good("good", 100, 6000);
    std::string data = Pattern(6000, 3);
    EXPECT_EQ(Write(s, good, data), 6000);
    EXPECT_EQ(FileBytes(s.ChunkFile("good")).substr(100), data);
    EXPECT_FALSE(s.dropped.load());
  }
}

// Hooks left at their defaults answer "unknown" and "no": the handlers
// refuse the osd instead of calling an empty hook.
TEST(ChunkDataPath, DefaultHooksRefuseTheUnknownOsd) {
  ChunkServer s;
  const ChunkHandlerEnv defaults;
  s.env.osd = ChunkOsdHooks{};
  s.env.ready_for_io = defaults.ready_for_io;
  s.env.link_blocked = defaults.link_blocked;
  s.env.quota_enforced = defaults.quota_enforced;
  s.env.exceeded_quota = defaults.exceeded_quota;
  s.env.force_map_download = defaults.force_map_download;
  s.env.override_ec_last_ping = defaults.override_ec_last_ping;
  WriteReq w("d1", 0, 100, WriteChunkMsg::kOwnerIds | WriteChunkMsg::kS3Key);
  w.msg->s3.s3i.link = 77;
  EXPECT_EQ(Write(s, w, Pattern(100, 5)), -15);
  ReadReq r("d1", 0, 100);
  s.Send(*r.msg);
  EXPECT_EQ(s.RecvWord(), -3);
  WriteReq m("d2", 0, 100, WriteChunkMsg::kMirror);
  EXPECT_EQ(Write(s, m, Pattern(100, 6)), -3);
  EXPECT_FALSE(s.dropped.load());
}

TEST(ChunkDataPath, CrashCheckWritesButAnswersPossibleServerCrashed) {
  ChunkServer s;
  WriteReq w("c3", 0, 100, WriteChunkMsg::kCrashCheck);
  std::string data = Pattern(100, 4);
  EXPECT_EQ(Write(s, w, data), -23);
  EXPECT_EQ(FileBytes(s.ChunkFile("c3")), data);
  // The entry stays marked: the next such write is refused as well.
  EXPECT_EQ(Write(s, w, data), -23);
  WriteReq plain("c3", 0, 100);
  EXPECT_EQ(Write(s, plain, data), 100);
}

TEST(ChunkDataPath, NegativeCountDropsTheConnection) {
  ChunkServer s;
  WriteReq w("c4", 0, -1);
  s.Send(*w.msg);
  EXPECT_EQ(s.RecvWriteAnswer(), -20);
  char b;
  EXPECT_THROW(s.client->RecvExactT(&b, 1, 0, 5000), SocketException);
  EXPECT_TRUE(s.dropped.load());
}

TEST(ChunkDataPath, SocketFailureMidDataAnswersNothingAndReleasesTheFile) {
  ChunkServer s;
  s.env.settings.recv_timeout_ms = 200;
  WriteReq w("c5", 0, 10000);
  s.Send(*w.msg);
  s.SendRaw(Pattern(3000, 5));
  // No more data: the server's receive times out and gives the connection up.
  ASSERT_TRUE(WaitFor([&] { return s.dropped.load(); }, std::chrono::seconds(4)));
  char b;
  EXPECT_THROW(s.client->RecvExactT(&b, 1, 0, 5000), SocketException);
  Session* session = s.sessions->RefSession(5, false);
  ASSERT_NE(session, nullptr);
  // The failed write's file was closed and dropped once released.
  EXPECT_EQ(session->files.GetRefCount(SessionLocalFileStore::GenMapKey(w.fh, kOsd, 0)), -1);
  s.sessions->UnrefSession(session);
}

TEST(ChunkDataPath, StandbyWriteNeedsFreshStandbyMaps) {
  ChunkServer s;
  ASSERT_TRUE(s.standby_map.SyncGroupsFromLists({7}, {OsdGroup{kOsd, 2}}));
  WriteReq w("c6", 0, 512, WriteChunkMsg::kStandby);
  w.msg->osd = 7;
  std::string data = Pattern(512, 6);
  EXPECT_EQ(Write(s, w, data), 512);
  EXPECT_EQ(FileBytes(s.ChunkFile("c6", "standby")), data);
  s.standby_ticks = 0;
  WriteReq w2("c7", 0, 512, WriteChunkMsg::kStandby);
  w2.msg->osd = 7;
  EXPECT_EQ(Write(s, w2, data), -3);
  WriteReq after("c8", 0, 512);
  EXPECT_EQ(Write(s, after, data), 512);
}

TEST(ChunkDataPath, ForwardedMirrorCopyWritesOnTheSlave) {
  ChunkServer s;
  ASSERT_TRUE(MapMirror(s, 3, 2, kOsd));
  WriteReq w("m1", 0, 4096, WriteChunkMsg::kMirror | WriteChunkMsg::kForwarded);
  w.msg->osd = 3;
  std::string data = Pattern(4096, 8);
  EXPECT_EQ(Write(s, w, data), 4096);
  EXPECT_EQ(FileBytes(s.ChunkFile("m1", "replica")), data);
  // Forwarded copies are counted by the master, not here.
  EXPECT_TRUE(s.stats.ClientStatsMapToVec().empty());
}

// (file size, offset, length) cases with a small reply buffer so pieces are
// short: P = B - 2H = 8192 bytes.
TEST(ChunkDataPath, ReadStreamTable) {
  const int64_t h = ReadChunkMsgEx::HeadRoom();
  const int64_t piece = 8192;
  ChunkServer s(static_cast<uint32_t>(2 * h + piece));
  std::string content = Pattern(3 * piece + 100, 11);
  WriteReq w("r1", 0, static_cast<int64_t>(content.size()));
  ASSERT_EQ(Write(s, w, content), static_cast<int64_t>(content.size()));
  const int64_t size = static_cast<int64_t>(content.size());
  struct Case {
    int64_t off, len;
    std::vector<int64_t> words;  // every word of the stream, in order
  };
  const Case cases[] = {
      {0, piece, {piece, 0}},
      {0, piece + 1, {piece, 1, 0}},
      {0, 2 * piece, {piece, piece, 0}},
      {piece - 1, 2, {2, 0}},
      {size - 10, 100, {10, 0}},  // EOF inside the range
      {size, 100, {0}},  // EOF at the offset
      {size + 5000, 10, {0}},  // beyond the end
      {3 * piece, piece, {100, 0}},  // short last piece ends on EOF
      {0, 0, {0}},  // empty range: the end code alone
      {-1, 10, {-20}},  // negative offset
      {0, -5, {-20}},  // negative length
      {std::numeric_limits<int64_t>::max(), 2, {-20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "off=" << c.off << " len=" << c.len);
    ReadReq r("r1", c.off, c.len);
    s.Send(*r.msg);
    Stream got = RecvStream(s);
    std::vector<int64_t> words = got.words;
    EXPECT_EQ(words, c.words);
    if (c.off >= 0 && c.len >= 0 && c.off < size) {
      EXPECT_EQ(got.data, content.substr(c.off, std::min(c.len, size - c.off)));
    }
  }
  // A missing chunk is an empty read.
  ReadReq missing("nothere", 0, 100);
  s.Send(*missing.msg);
  EXPECT_EQ(RecvStream(s).words, std::vector<int64_t>{0});
  EXPECT_FALSE(s.dropped.load());
}

// A chunk file that is not there: only the group master's gather of a
// member's block (sessionless EC peer read with the "ecfakefh#" handle)
// learns DontExist, since every member of an EC chunk holds a block file,
// also an empty one; every other road reads it as empty.
TEST(ChunkDataPath, MissingChunkFileByRoad) {
  ChunkServer s;
  const std::string block = Pattern(3000, 14);
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"ecfull", block}, {"ecempty", ""}}) {
    const std::string path = s.ChunkFile(name, "ec");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  constexpr uint16_t kPeer =
      ReadChunkMsg::kEC | ReadChunkMsg::kStripe | ReadChunkMsg::kSecondCopy | ReadChunkMsg::kSessionless;
  struct Case {
    const char* name;
    const char* fh_prefix;
    const char* chunk;
    uint16_t features;
    std::vector<int64_t> words;
  };
  const Case cases[] = {
      {"plain read", "0#", "nothere", 0, {0}},
      {"sessionless plain read", "ecfakefh#", "nothere", ReadChunkMsg::kSessionless, {0}},
      {"ec peer read of the write's read step",
       "ecfakefh#",
       "nothere",
       ReadChunkMsg::kEC | ReadChunkMsg::kStripe | ReadChunkMsg::kSecondCopy,
       {0}},
      {"redo's sessionless peer read, plain handle", "0#", "nothere", kPeer, {0}},
      {"master's gather of a lost block", "ecfakefh#", "nothere", kPeer, {-8}},
      {"master's gather of an empty share", "ecfakefh#", "ecempty", kPeer, {0}},
      {"master's gather of a block", "ecfakefh#", "ecfull", kPeer, {3000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadReq r(c.chunk, 0, 4096, c.features);
    r.fh = c.fh_prefix + std::string(c.chunk);
    r.msg->SetFh(r.fh);
    r.msg->ec_block_size = 4096;
    s.Send(*r.msg);
    Stream got = RecvStream(s);
    EXPECT_EQ(got.words, c.words);
    if (c.words.size() > 1) {
      EXPECT_EQ(got.data, block);
    }
  }
  EXPECT_FALSE(s.dropped.load());
}

TEST(ChunkDataPath, NetworkOnlyReadSendsZerosNotOldBufferBytes) {
  struct Case {
    const char* name;
    bool dio_read;
    int64_t off;  // a direct read starts its pieces at the sector below
  };
  const Case cases[] = {{"buffered", false, 0}, {"direct, unaligned offset", true, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkServer s;
    s.env.settings.enable_dio_read = c.dio_read;
    std::string secret = Pattern(8192, 12);
    WriteReq w("r2", 0, 8192);
    ASSERT_EQ(Write(s, w, secret), 8192);
    ReadReq r("r2", 0, 8192);
    s.Send(*r.msg);
    ASSERT_EQ(RecvStream(s).data, secret);  // the reply buffer now held the data
    ReadReq n("r2", c.off, 4096, ReadChunkMsg::kNetworkOnly);
    s.Send(*n.msg);
    Stream got = RecvStream(s);
    EXPECT_EQ(got.close, 0);
    EXPECT_EQ(got.data, std::string(4096, '\0'));
  }
}

TEST(ChunkDataPath, ReadRefusals) {
  ChunkServer s;
  std::string data = Pattern(1000, 13);
  WriteReq w("r3", 0, 1000);
  ASSERT_EQ(Write(s, w, data), 1000);
  struct Case {
    const char* name;
    std::function<void(ChunkServer&, ReadReq&)> setup;
    int64_t word;
  };
  const Case cases[] = {
      {"not ready", [](ChunkServer& s, ReadReq&) { s.ready = false; }, -3},
      {"crash check, no file",
       [](ChunkServer&, ReadReq& r) { r.msg->header.featureFlags = ReadChunkMsg::kCrashCheck; }, -23},
      {"blocked link",
       [](ChunkServer&, ReadReq& r) {
         r.msg->s3.s3i.link = 77;
         r.msg->header.featureFlags = 0x100;
       },
       -24},
      {"unknown mirror group",
       [](ChunkServer&, ReadReq& r) { r.msg->header.featureFlags = ReadChunkMsg::kMirror; }, -3},
      {"osd not up clean", [](ChunkServer& s, ReadReq&) { s.consistency = 1; }, -3},
      {"gather read from a peer",
       [](ChunkServer&, ReadReq& r) { r.msg->header.featureFlags = ReadChunkMsg::kGather; }, -24},
      {"gds sizes do not add up",
       [](ChunkServer&, ReadReq& r) {
         r.msg->header.featureFlags = ReadChunkMsg::kGds;
         r.msg->gds.dma_count = 1;
         r.msg->gds.gds_second[0] = 999;
       },
       -1},
      {"ec stripe read without a block size",
       [](ChunkServer&, ReadReq& r) {
         r.msg->header.featureFlags = ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
         r.msg->ec_block_size = 0;
       },
       -20},
      {"ec peer read from a client",
       [](ChunkServer& s, ReadReq& r) {
         r.msg->header.featureFlags = ReadChunkMsg::kEC | ReadChunkMsg::kStripe | ReadChunkMsg::kSecondCopy;
         s.from_oss = false;
       },
       -24},
      {"no session to be had", [](ChunkServer& s, ReadReq&) { s.SessionsFull(true); }, -37},
      {"ec block awaiting redo",
       [](ChunkServer& s, ReadReq& r) {
         r.msg->header.featureFlags = ReadChunkMsg::kEC | ReadChunkMsg::kSecondCopy;
         s.env.ec_redo_pending = [](uint16_t osd, const std::string& eid) { return osd == kOsd && eid == "r3"; };
       },
       -11},
      {"ec block awaiting redo, asked by the write's read step",
       [](ChunkServer& s, ReadReq& r) {
         r.msg->header.featureFlags = ReadChunkMsg::kEC | ReadChunkMsg::kStripe | ReadChunkMsg::kSecondCopy;
         s.env.ec_redo_pending = [](uint16_t osd, const std::string& eid) { return osd == kOsd && eid == "r3"; };
       },
       -22},
      {"tiered read without a default bucket",
       [](ChunkServer& s, ReadReq& r) {
         s.env.local_chunk = BareLocalChunk;
         r.msg->s3.s3i.ons3 = 1;
         r.msg->header.featureFlags = 0x100;
       },
       -20},
      {"tiered block check of a chunk without a record",
       [](ChunkServer& s, ReadReq& r) {
         s.env.local_chunk = BareLocalChunk;
         r.msg->s3.s3i.ons3 = 1;
         r.msg->header.featureFlags = 0x100 | ReadChunkMsg::kTierCheck;
       },
       -11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadReq r(c.name[0] == 'c' ? "fresh" : "r3", 0, 1000);
    c.setup(s, r);
    s.Send(*r.msg);
    EXPECT_EQ(RecvStream(s).words, std::vector<int64_t>{c.word});
    s.ready = true;
    s.consistency = 0;
    s.SessionsFull(false);
    s.from_oss = true;
    s.env.ec_redo_pending = [](uint16_t, const std::string&) { return false; };
    // The connection is still in step.
    ReadReq ok("r3", 0, 1000);
    s.Send(*ok.msg);
    EXPECT_EQ(RecvStream(s).data, data);
  }
}

TEST(ChunkDataPath, RequestToSendHandshake) {
  ChunkServer s;
  std::string data = Pattern(2000, 14);
  WriteReq w("r4", 0, 2000);
  ASSERT_EQ(Write(s, w, data), 2000);
  ReadReq r("r4", 0, 2000);
  r.msg->header.msgFlags |= NetMessageHeader::kFlagPrefix;
  r.msg->prefixValue = 1;  // full layout carries rts
  r.msg->rts = 1;
  s.Send(*r.msg);
  EXPECT_EQ(s.RecvWord(), 2000);  // the announcement
  s.SendRaw(std::string(8, 'k'));
  Stream got = RecvStream(s);
  EXPECT_EQ(got.words, (std::vector<int64_t>{2000, 0}));
  EXPECT_EQ(got.data, data);
}

TEST(ChunkDataPath, DiskErrorLinesAndIoWarn) {
  LogCapture cap(LogWarn);
  ChunkServer s;
  ReadReq r("x", 0, 10, ReadChunkMsg::kCrashCheck);
  s.Send(*r.msg);
  EXPECT_EQ(RecvStream(s).close, -23);
  WriteReq w("y", 0, 10);
  w.msg->s3.s3i.link = 77;
  w.msg->header.featureFlags = WriteChunkMsg::kS3Key;
  EXPECT_EQ(Write(s, w, "0123456789"), -24);
  WriteReq full("z", 0, 10);
  s.full = true;
  s.env.settings.space_full_ratio = 0.9;
  EXPECT_EQ(Write(s, full, "0123456789"), -14);
  // A last round trip: the server has logged everything of the requests before.
  ReadReq last("x", 0, 10);
  s.Send(*last.msg);
  EXPECT_EQ(RecvStream(s).close, 0);
  EXPECT_TRUE(cap.Contains("IOWARN \"ReadChunk err=-23")) << cap.Text();
  EXPECT_TRUE(cap.Contains("IOWARN \"WriteLocalFile err=-14")) << cap.Text();
  EXPECT_TRUE(cap.Contains("Osd is full by limit ratio. osd_id=1, space_ratio=0.9, inode_ratio=0.95"))
      << cap.Text();
}

// A mirror write at the master takes the range lock, and the whole chunk
// while a resync of its osd runs; a forwarded copy at the slave takes at
// most the whole chunk. Each lock is released before the answer, so the
// next write of the chunk goes through.
TEST(ChunkDataPath, MirrorWritesLockAndReleaseTheirRanges) {
  struct Case {
    const char* name;
    bool resync, forwarded;
    std::vector<std::string> lines, absent;
  };
  const std::string range = "Range locked osd=1 eid=k1 ";
  const std::string chunk = "Chunk locked osd=1 eid=k1";
  const Case cases[] = {
      {"master", false, false, {range + "start=0 end=4096"}, {chunk}},
      {"master while resyncing", true, false, {chunk, range + "start=0 end=9223372036854775807"}, {}},
      {"forwarded copy", false, true, {}, {chunk, range}},
      {"forwarded copy while resyncing", true, true, {chunk}, {range}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap(LogDbg);
    ChunkServer s;
    ASSERT_TRUE(c.forwarded ? MapMirror(s, 3, 2, kOsd) : MapMirror(s, 3, kOsd, 2));
    s.resyncing = c.resync;
    uint16_t features = WriteChunkMsg::kMirror | (c.forwarded ? WriteChunkMsg::kForwarded : 0);
    for (int round = 0; round < 2; ++round) {
      WriteReq w("k1", 0, 4096, features);
      w.msg->osd = 3;
      std::string data = Pattern(4096, 20 + round);
      EXPECT_EQ(Write(s, w, data), 4096);
      EXPECT_EQ(FileBytes(s.ChunkFile("k1", "replica")), data);
    }
    for (const std::string& l : c.lines) EXPECT_TRUE(cap.Contains(l)) << l << "\n" << cap.Text();
    for (const std::string& l : c.absent) EXPECT_FALSE(cap.Contains(l)) << l << "\n" << cap.Text();
  }
}

// A chunk path blocked by a file: a plain write reports NotDir with the
// failure line; a standby write answers as a failed peer, without it.
TEST(ChunkDataPath, NotDirIsAFailedPeerForStandbyWrites) {
  struct Case {
    const char* name;
    uint16_t features;
    const char* role;
    int64_t answer;
    bool fail_line;
  };
  const Case cases[] = {
      {"plain", 0, "chunks", -12, true},
      {"standby", WriteChunkMsg::kStandby, "standby", -3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap(LogWarn);
    ChunkServer s;
    ASSERT_TRUE(s.standby_map.SyncGroupsFromLists({7}, {OsdGroup{kOsd, 2}}));
    // The owner's directory (hex 10) is a file.
    int fd = open((s.root + "/" + c.role + "/10").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    WriteReq w("n1", 0, 100, c.features);
    if (c.features & WriteChunkMsg::kStandby) w.msg->osd = 7;
    EXPECT_EQ(Write(s, w, Pattern(100, 30)), c.answer);
    // The refused data was consumed: the next request parses.
    ReadReq last("n1", 0, 10);
    s.Send(*last.msg);
    RecvStream(s);
    EXPECT_EQ(cap.Contains("Failed to write err=-12"), c.fail_line) << cap.Text();
    EXPECT_TRUE(cap.Contains("IOWARN \"WriteLocalFile err=" + std::to_string(c.answer))) << cap.Text();
  }
}
