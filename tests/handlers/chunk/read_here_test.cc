// The read a listener may answer itself: PrepareNonBlocking takes only a
// plain buffered read of a file its session holds whose range is all in the
// page cache, leaves every other read as it found it, and Process then
// answers byte for byte what the worker's road answers.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_server_fixture.h"
#include "net/server/socket_response_sink.h"

namespace {

struct Outcome {
  bool prepared = false;
  std::string wire;  // every byte that went out
};

// Runs `m` the way a listener does, on a connection and a send buffer of
// its own: decoded from its bytes, PrepareNonBlocking, then Process only
// when that said yes.
Outcome TryHere(ChunkServer& s, const NetMessage& m, uint32_t send_size) {
  std::vector<char> bytes(m.MeasureMessage());
  Encoder e = m.EncodeMessage(bytes.data(), static_cast<uint32_t>(bytes.size()));
  NetMessageHeader h;
  NetMessageHeader::Parse(bytes.data(), NetMessageHeader::kLength, &h);
  std::unique_ptr<NetMessage> msg(s.factory.CreateMessage(&h, bytes.data() + NetMessageHeader::kLength,
                                                          e.length() - NetMessageHeader::kLength));
  StandardSocket* a = nullptr;
  StandardSocket* b = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
  std::unique_ptr<StandardSocket> client(a), server(b);
  char* out = static_cast<char*>(aligned_alloc(4096, send_size));
  SocketResponseSink sink(server.get());
  NetMessage::RespCtx ctx;
  ctx.sock = &sink;
  ctx.send_buf = out;
  ctx.send_buf_size = send_size;
  Outcome o;
  o.prepared = msg->PrepareNonBlocking(ctx);
  if (o.prepared) {
    EXPECT_TRUE(msg->Process(ctx));
  }
  msg.reset();
  free(out);
  server->Shutdown();
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(client->GetFD(), buf, sizeof(buf), 0)) > 0) o.wire.append(buf, static_cast<size_t>(n));
  return o;
}

// The same request through the fixture's worker loop, every byte of the
// answer as it came.
std::string ByWorker(ChunkServer& s, const NetMessage& m) {
  s.Send(m);
  std::string wire;
  for (;;) {
    int64_t w = s.RecvWord();
    wire.append(reinterpret_cast<const char*>(&w), sizeof(w));
    if (w <= 0) return wire;
    wire += s.RecvBytes(static_cast<size_t>(w));
  }
}

void Write(ChunkServer& s, const std::string& chunk, const std::string& data, uint32_t flags = 0) {
  WriteReq w(chunk, 0, static_cast<int64_t>(data.size()));
  w.msg->flags |= flags;
  s.Send(*w.msg);
  s.SendRaw(data);
  ASSERT_EQ(s.RecvWriteAnswer(), static_cast<int64_t>(data.size()));
}

// Puts the file's pages out of the page cache, as memory pressure would.
void DropPages(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(fdatasync(fd), 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  close(fd);
}

// The layout that carries the S3 block and the trailing fields (tiering,
// the bucket link, the request-to-send handshake) whatever the feature bits.
ReadChunkMsg& FullLayout(ReadChunkMsg& m) {
  m.header.msgFlags |= NetMessageHeader::kFlagPrefix;
  m.prefixValue = 1;
  return m;
}

constexpr uint32_t kHereBuf = 64 * 1024;  // a listener's send buffer
// Handles that requests point into (a request keeps a view of its handle).
const std::string kElsewhere = "0#elsewhere", kDirectFile = "0#d1";

TEST(ReadHere, CachedBytesAnsweredHereUncachedLeftForTheWorker) {
  ChunkServer s;
  const std::string content = Pattern(3 * 4096 + 100, 71);
  Write(s, "r1", content);
  const int64_t size = static_cast<int64_t>(content.size());
  struct Range {
    int64_t off, len;
  };
  for (Range r : {Range{0, 4096}, Range{100, 5000}, Range{size - 100, 100}, Range{0, size}}) {
    SCOPED_TRACE(::testing::Message() << "off=" << r.off << " len=" << r.len);
    ReadReq req("r1", r.off, r.len);
    Outcome here = TryHere(s, *req.msg, kHereBuf);
    EXPECT_TRUE(here.prepared);
    EXPECT_EQ(here.wire, ByWorker(s, *req.msg));
    EXPECT_EQ(here.wire.substr(8, static_cast<size_t>(r.len)), content.substr(r.off, r.len));
  }

  // Not in the page cache: nothing is sent, and the worker reads the disk.
  ReadReq req("r1", 4096, 4096);
  DropPages(s.ChunkFile("r1"));
  Outcome cold = TryHere(s, *req.msg, kHereBuf);
  EXPECT_FALSE(cold.prepared);
  EXPECT_EQ(cold.wire, "");
  const std::string by_worker = ByWorker(s, *req.msg);
  EXPECT_EQ(by_worker.substr(8, 4096), content.substr(4096, 4096));
  // The worker's read brought the pages back.
  Outcome warm = TryHere(s, *req.msg, kHereBuf);
  EXPECT_TRUE(warm.prepared);
  EXPECT_EQ(warm.wire, by_worker);
  EXPECT_FALSE(s.dropped.load());
}

TEST(ReadHere, EveryOtherReadIsLeftAlone) {
  ChunkServer s;
  const std::string content = Pattern(8192, 72);
  Write(s, "r1", content);
  Write(s, "d1", content, WriteChunkMsg::kDirectIO | WriteChunkMsg::kSyncIO);
  const int64_t piece = kHereBuf - 2 * ReadChunkMsgEx::HeadRoom();
  struct Case {
    const char* name;
    void (*shape)(ReadChunkMsg&);
    void (*world)(ChunkServer&, bool on);
  };
  auto none = [](ChunkServer&, bool) {};
  const Case cases[] = {
      {"mirror", [](ReadChunkMsg& m) { m.header.featureFlags = ReadChunkMsg::kMirror; }, none},
      {"standby", [](ReadChunkMsg& m) { m.header.featureFlags = ReadChunkMsg::kStandby; }, none},
      {"erasure-coded", [](ReadChunkMsg& m) { m.header.featureFlags = ReadChunkMsg::kEC; }, none},
      {"one-sided", [](ReadChunkMsg& m) { m.header.featureFlags = ReadChunkMsg::kGds; }, none},
      {"sessionless", [](ReadChunkMsg& m) { m.header.featureFlags = ReadChunkMsg::kSessionless; }, none},
      {"network only", [](ReadChunkMsg& m) { m.header.featureFlags = ReadChunkMsg::kNetworkOnly; }, none},
      {"tiered", [](ReadChunkMsg& m) { FullLayout(m).s3.s3i.ons3 = 1; }, none},
      {"bucket-linked", [](ReadChunkMsg& m) { FullLayout(m).s3.s3i.link = 5; }, none},
      {"waits for the client's go-ahead", [](ReadChunkMsg& m) { FullLayout(m).rts = 1; }, none},
      {"another session", [](ReadChunkMsg& m) { m.session_id = 9; }, none},
      {"file not held", [](ReadChunkMsg& m) { m.SetFh(kElsewhere); }, none},
      {"direct and synced file", [](ReadChunkMsg& m) { m.SetFh(kDirectFile); }, none},
      {"past the end of file", [](ReadChunkMsg& m) { m.off = 8000; }, none},
      {"empty range", [](ReadChunkMsg& m) { m.len = 0; }, none},
      {"negative offset", [](ReadChunkMsg& m) { m.off = -1; }, none},
      {"osd not clean", [](ReadChunkMsg&) {},
       [](ChunkServer& c, bool on) {
         c.consistency = on ? OsdConsistencyState_Dirty : OsdConsistencyState_Clean;
       }},
      {"service not ready", [](ReadChunkMsg&) {}, [](ChunkServer& c, bool on) { c.ready = !on; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadReq req("r1", 0, 4096);
    c.shape(*req.msg);
    c.world(s, true);
    Outcome o = TryHere(s, *req.msg, kHereBuf);
    c.world(s, false);
    EXPECT_FALSE(o.prepared);
    EXPECT_EQ(o.wire, "");
  }
  // Larger than one piece of the listener's buffer: the worker's, which cuts
  // it differently.
  ReadReq big("r1", 0, piece + 1);
  EXPECT_FALSE(TryHere(s, *big.msg, kHereBuf).prepared);
  // Nothing was left behind: the plain read is still served here, and the
  // worker answers the same.
  ReadReq plain("r1", 0, 8192);
  Outcome o = TryHere(s, *plain.msg, kHereBuf);
  EXPECT_TRUE(o.prepared);
  EXPECT_EQ(o.wire, ByWorker(s, *plain.msg));
}

}  // namespace
