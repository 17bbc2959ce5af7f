// What the data-path settings change in the chunk handlers: the piece size
// of writes, the write-back of sequential ranges, the open flags of writes
// and reads, direct reads with their buffered fall-back, the cut of long
// sequential reads and the read-ahead mark.
#include <fcntl.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "chunk_server_fixture.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"

namespace {

constexpr int64_t kMiB = 1 << 20;

// The session's entry of a chunk, held for the test's look and released at
// the end of the scope.
class HeldFile {
 public:
  HeldFile(ChunkServer& s, uint32_t session_id, const std::string& fh) : s_(s) {
    session_ = s.sessions->RefSession(session_id, false);
    if (session_ != nullptr) file_ = session_->files.RefFile(fh, kOsd, 0);
  }
  ~HeldFile() {
    if (file_ != nullptr) session_->files.UnrefFile(file_, false);
    if (session_ != nullptr) s_.sessions->UnrefSession(session_);
  }
  SessionLocalFile* operator->() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }

 private:
  ChunkServer& s_;
  Session* session_ = nullptr;
  SessionLocalFile* file_ = nullptr;
};

bool HasDirect(int fd) { return fd >= 0 && (fcntl(fd, F_GETFL) & O_DIRECT) != 0; }

// Sends the request and its data from a second thread (a large write fills
// the socket before the server reads it) and answers the write's value.
int64_t Write(ChunkServer& s, WriteReq& r, const std::string& data) {
  std::thread sender([&] {
    s.Send(*r.msg);
    s.SendRaw(data);
  });
  int64_t v = s.RecvWriteAnswer();
  sender.join();
  return v;
}

struct Stream {
  std::string data;
  std::vector<int64_t> pieces;
  int64_t close = 0;
};

Stream Read(ChunkServer& s, ReadReq& r) {
  s.Send(*r.msg);
  Stream out;
  for (;;) {
    int64_t w = s.RecvWord();
    if (w <= 0) {
      out.close = w;
      return out;
    }
    out.pieces.push_back(w);
    out.data += s.RecvBytes(static_cast<size_t>(w));
  }
}

// The server finished `n` requests in all: its work after the last byte it
// sent (the read-ahead step, the release of the file) is done.
bool WaitHandled(ChunkServer& s, int n) {
  return WaitFor([&] { return s.handled.load() >= n; }, std::chrono::seconds(10));
}

size_t Count(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

}  // namespace

// Buffered files are written in pieces of file_write_size; direct and
// synchronous ones in pieces of the whole buffer, unless enable_write_cache
// drops those flags when the file entry is made.
TEST(ChunkDataSettings, WritePiecesFollowFileWriteSizeAndOpenFlags) {
  struct Case {
    const char* what;
    uint32_t flags;
    int64_t file_write_size;
    bool write_cache;
    size_t pieces;
    bool direct;  // O_DIRECT kept on the file's descriptor
  };
  const Case cases[] = {
      {"buffered, 1m", 0, kMiB, false, 3, false},
      {"buffered, 256k", 0, 256 * 1024, false, 12, false},
      {"direct", WriteChunkMsg::kDirectIO, kMiB, false, 1, true},
      {"sync", WriteChunkMsg::kSyncIO, kMiB, false, 1, false},
      {"direct with write cache", WriteChunkMsg::kDirectIO, kMiB, true, 3, false},
  };
  // One capture for the whole test, made before the server: the server's
  // threads log after they answer, and a capture replaced under them would
  // be written after it is gone.
  LogCapture cap(LogCtx);
  ChunkServer s(4 * kMiB);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.env.settings.file_write_size = c.file_write_size;
    s.env.settings.enable_write_cache = c.write_cache;
    const std::string chunk = "w" + std::to_string(n++);
    const std::string data = Pattern(3 * kMiB, static_cast<uint32_t>(n));
    WriteReq w(chunk, 0, static_cast<int64_t>(data.size()));
    w.msg->flags |= c.flags;
    const size_t before = Count(cap.Lines(), "Recv bytes remaining");
    ASSERT_EQ(Write(s, w, data), static_cast<int64_t>(data.size()));
    EXPECT_EQ(Count(cap.Lines(), "Recv bytes remaining") - before, c.pieces);
    EXPECT_EQ(FileBytes(s.ChunkFile(chunk)), data);
    HeldFile f(s, 5, w.fh);
    ASSERT_TRUE(f);
    EXPECT_EQ((f->open_flags & O_DIRECT) != 0, c.direct);
    EXPECT_EQ(HasDirect(f->write_fd.load()), c.direct);
    EXPECT_EQ((f->open_flags & O_SYNC) == O_SYNC, (c.flags & WriteChunkMsg::kSyncIO) != 0 && !c.write_cache);
  }
}

// Sequential writes count up to file_write_sync_size, are written back and
// count from zero again; a write elsewhere starts the count over; with the
// setting at 0 nothing is ever due.
TEST(ChunkDataSettings, SequentialWriteBackAtFileWriteSyncSize) {
  ChunkServer s(2 * kMiB);
  const std::string piece = Pattern(kMiB, 3);
  auto seq_after = [&](const std::string& chunk, int64_t off) {
    WriteReq w(chunk, off, kMiB);
    EXPECT_EQ(Write(s, w, piece), kMiB);
    HeldFile f(s, 5, w.fh);
    return f ? f->seq_write_bytes.load() : -1;
  };
  s.env.settings.file_write_sync_size = 4 * kMiB;
  // The first write opens the file at offset 0, so it already continues it.
  EXPECT_EQ(seq_after("a", 0), 1 * kMiB);
  EXPECT_EQ(seq_after("a", kMiB), 2 * kMiB);
  EXPECT_EQ(seq_after("a", 2 * kMiB), 3 * kMiB);
  EXPECT_EQ(seq_after("a", 3 * kMiB), 0) << "written back after the fourth MiB";
  EXPECT_EQ(seq_after("a", 4 * kMiB), 1 * kMiB);
  EXPECT_EQ(seq_after("a", 9 * kMiB), 0) << "not where the last write ended";

  s.env.settings.file_write_sync_size = 0;
  for (int i = 0; i < 5; i++) EXPECT_EQ(seq_after("b", i * kMiB), (i + 1) * kMiB);
}

// A direct write of a piece the kernel refuses (unaligned) goes through a
// buffered descriptor of its own; the file keeps its direct descriptor.
TEST(ChunkDataSettings, UnalignedDirectWriteFallsBackToBufferedWrite) {
  LogCapture cap(LogDbg);
  ChunkServer s;
  const std::string data = Pattern(1000, 4);
  WriteReq w("u", 100, static_cast<int64_t>(data.size()));
  w.msg->flags |= WriteChunkMsg::kDirectIO;
  ASSERT_EQ(Write(s, w, data), 1000);
  EXPECT_EQ(FileBytes(s.ChunkFile("u")), std::string(100, '\0') + data);
  EXPECT_TRUE(cap.Contains("retry it with buff write")) << cap.Text();
  HeldFile f(s, 5, w.fh);
  ASSERT_TRUE(f);
  EXPECT_TRUE(HasDirect(f->write_fd.load()));
}

// The read's open flags from its access bits and the two cache switches,
// and the bytes of an unaligned range on each road: aligned direct reads,
// the buffered retry of a plain direct read, and the page cache.
TEST(ChunkDataSettings, ReadOpenFlagsAndDirectReads) {
  struct Case {
    const char* what;
    bool read_cache, dio_read;
    uint32_t access;
    bool direct;
    bool retried;  // the buffered retry of a refused direct read ran
  };
  const Case cases[] = {
      {"defaults", true, false, 0, false, false},
      {"direct asked, page cache on", true, false, ReadChunkMsg::kDirectIO, false, false},
      {"enable_dio_read", true, true, 0, true, false},
      {"direct asked, page cache off", false, false, ReadChunkMsg::kDirectIO, true, true},
      {"page cache off, nothing asked", false, false, 0, false, false},
  };
  // Made before the server, for the reason given above.
  LogCapture cap(LogDbg);
  ChunkServer s;
  const std::string content = Pattern(64 * 1024 + 333, 5);
  WriteReq w("r", 0, static_cast<int64_t>(content.size()));
  ASSERT_EQ(Write(s, w, content), static_cast<int64_t>(content.size()));
  uint32_t session = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.env.settings.enable_read_cache = c.read_cache;
    s.env.settings.enable_dio_read = c.dio_read;
    // A session of its own per case: a new file entry with the case's flags.
    session++;
    for (auto [off, len] : {std::pair<int64_t, int64_t>{1000, 100}, {4096, 8192}, {60000, 10000}}) {
      ReadReq r("r", off, len);
      r.msg->session_id = session;
      r.msg->access_flags = c.access;
      const size_t retries = Count(cap.Lines(), "Retry as buff read for direct read");
      Stream got = Read(s, r);
      EXPECT_EQ(got.close, 0);
      EXPECT_EQ(got.data, content.substr(static_cast<size_t>(off), static_cast<size_t>(len))) << off;
      if (off == 1000) {
        EXPECT_EQ(Count(cap.Lines(), "Retry as buff read for direct read") > retries, c.retried) << cap.Text();
      }
    }
    HeldFile f(s, session, "0#r");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->dio_read, c.dio_read);
    EXPECT_EQ(HasDirect(f->read_fd.load()), c.direct);
  }
}

// Once a file has been read sequentially past 4 MiB its buffered pieces are
// cut to file_read_size; a read elsewhere starts the sequence over.
TEST(ChunkDataSettings, LongSequentialReadsUseFileReadSize) {
  const int64_t h = ReadChunkMsgEx::HeadRoom();
  ChunkServer s(static_cast<uint32_t>(kMiB + 2 * h));
  const std::string content = Pattern(7 * kMiB, 6);
  WriteReq w("s", 0, static_cast<int64_t>(content.size()));
  ASSERT_EQ(Write(s, w, content), static_cast<int64_t>(content.size()));
  s.env.settings.file_read_size = 256 * 1024;
  auto pieces = [&](int64_t off, int64_t len) {
    ReadReq r("s", off, len);
    r.msg->session_id = 9;
    Stream got = Read(s, r);
    EXPECT_EQ(got.data, content.substr(static_cast<size_t>(off), static_cast<size_t>(len)));
    return got.pieces;
  };
  const std::vector<int64_t> whole(4, kMiB);
  const std::vector<int64_t> cut(4, 256 * 1024);
  EXPECT_EQ(pieces(0, 4 * kMiB), whole);
  EXPECT_EQ(pieces(4 * kMiB, kMiB), cut) << "continues past 4 MiB";
  EXPECT_EQ(pieces(kMiB, kMiB), std::vector<int64_t>{kMiB}) << "a read elsewhere";
}

// Read-ahead starts once the sequential count reaches the trigger and then
// whenever it grew by file_readahead_size past the mark; with the size at 0
// there is none.
TEST(ChunkDataSettings, ReadAheadMarkFollowsTriggerAndSize) {
  const int64_t h = ReadChunkMsgEx::HeadRoom();
  ChunkServer s(static_cast<uint32_t>(kMiB + 2 * h));
  const std::string content = Pattern(8 * kMiB, 7);
  WriteReq w("ra", 0, static_cast<int64_t>(content.size()));
  ASSERT_EQ(Write(s, w, content), static_cast<int64_t>(content.size()));
  int requests = 1;
  struct Case {
    uint32_t session;
    int64_t size, trigger;
    std::vector<int64_t> marks;  // after each 1 MiB read from 0 on
  };
  const Case cases[] = {
      {21, kMiB, 2 * kMiB, {0, 2 * kMiB, 3 * kMiB, 4 * kMiB}},
      {22, 2 * kMiB, 2 * kMiB, {0, 2 * kMiB, 2 * kMiB, 4 * kMiB}},
      {23, 0, 2 * kMiB, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    s.env.settings.file_readahead_size = c.size;
    s.env.settings.file_readahead_trigger_size = c.trigger;
    for (size_t i = 0; i < c.marks.size(); i++) {
      ReadReq r("ra", static_cast<int64_t>(i) * kMiB, kMiB);
      r.msg->session_id = c.session;
      EXPECT_EQ(Read(s, r).data.size(), static_cast<size_t>(kMiB));
      // Read-ahead follows the last piece the client already has.
      ASSERT_TRUE(WaitHandled(s, ++requests));
      HeldFile f(s, c.session, r.fh);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->readahead_mark, c.marks[i]) << "after read " << i;
    }
  }
}
