// A write with the sync flag is on stable storage before its answer, whatever
// flags its session's file was opened with (the file keeps those of the
// session's first request). The flushes pass through the disk fault layer,
// armed here to fail every flush below the osd: a write that owes a flush
// must answer the failure, one that needs none (its descriptor writes
// through, or it never asked) must not notice the rule.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "chunk_server_fixture.h"
#include "common/fault_inject.h"
#include "common/zarn_err.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"

namespace {

constexpr int64_t kIoError = -static_cast<int64_t>(ZarnErr_IoError);

// Every flush of a file below `root` fails with EIO while this lives.
class FailingFlushes {
 public:
  FailingFlushes(const TestDir& dir, const std::string& root) {
    const std::string rules = dir / "flush.rules";
    std::ofstream(rules) << "op=fsync path=" << root << "/ err=EIO\n";
    FaultInject::Arm(rules);
  }
  ~FailingFlushes() { FaultInject::Disarm(); }
};

int64_t Write(ChunkServer& s, WriteReq& w, const std::string& data) {
  std::thread sender([&] {
    s.Send(*w.msg);
    s.SendRaw(data);
  });
  int64_t r = s.RecvWriteAnswer();
  sender.join();
  return r;
}

// The session's file of `fh` (session 5), held while this lives.
class HeldFile {
 public:
  HeldFile(ChunkServer& s, const std::string& fh) : s_(s) {
    session_ = s.sessions->RefSession(5, false);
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

bool WritesThrough(int fd) { return fd >= 0 && (fcntl(fd, F_GETFL) & O_DSYNC) != 0; }

}  // namespace

// Two writes of one session to one chunk, the flush failing from the start:
// the first write makes the file entry and its descriptor, the second finds
// them. Sizes and offsets are distinct per case so each log line is its own.
TEST(ChunkSyncFlag, ASyncWriteIsFlushedWhateverTheFirstRequestOpenedWith) {
  using M = WriteChunkMsg;
  struct Case {
    const char* name;
    uint32_t first;  // open intent bits of the first write
    uint32_t second;
    bool write_cache;
    int64_t len;  // of the second write, at an unaligned offset
    int64_t answer;  // of the second
    bool writes_through;  // the file's descriptor has O_SYNC
  };
  const Case cases[] = {
      {"plain, then sync", 0, M::kSyncIO, false, 4097, kIoError, false},
      // The unaligned direct piece goes through a buffered descriptor of its
      // own: the flush of the file's descriptor covers it.
      {"direct, then sync and direct", M::kDirectIO, M::kDirectIO | M::kSyncIO, false, 4098, kIoError, false},
      {"sync, then plain", M::kSyncIO, 0, false, 4099, 4099, true},
      {"sync, then sync", M::kSyncIO, M::kSyncIO, false, 4100, 4100, true},
      {"plain, then plain", 0, 0, false, 4101, 4101, false},
      // The write cache serves sync requests from the page cache.
      {"plain, then sync with the write cache", 0, M::kSyncIO, true, 4102, 4102, false},
  };
  // One capture for the whole table: the server's thread logs a write's
  // IOWARN line after its answer, so a capture swapped per case could miss
  // it or swap the logger under that thread.
  LogCapture log(LogWarn);
  ChunkServer s;
  FailingFlushes faults(s.dir, s.root);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.env.settings.enable_write_cache = c.write_cache;
    const std::string chunk = "s" + std::to_string(n++);
    const std::string first = Pattern(8192, static_cast<uint32_t>(n));
    WriteReq w1(chunk, 0, 8192);
    w1.msg->flags |= c.first;
    ASSERT_EQ(Write(s, w1, first), 8192) << "the first write owes no flush";
    {
      HeldFile f(s, w1.fh);
      ASSERT_TRUE(f);
      EXPECT_EQ(WritesThrough(f->write_fd.load()), c.writes_through);
    }
    const std::string second = Pattern(static_cast<size_t>(c.len), static_cast<uint32_t>(n) + 100);
    WriteReq w2(chunk, 100, c.len);
    w2.msg->flags |= c.second;
    const size_t before = log.Text().size();
    EXPECT_EQ(Write(s, w2, second), c.answer);
    const std::string line = "Failed to fdatasync file=" + chunk + " fh_id=0#" + chunk;
    if (c.answer < 0) {
      // The IOWARN line follows the answer: wait for it rather than race it.
      const std::string ioline = "IOWARN \"WriteLocalFile err=-31";
      EXPECT_TRUE(
          WaitFor([&] { return log.Text().find(ioline, before) != std::string::npos; }, std::chrono::seconds(10)))
          << log.Text();
    }
    EXPECT_EQ(log.Text().find(line, before) != std::string::npos, c.answer < 0) << log.Text();
  }

  // Without the fault the flushed write lands and is answered in full.
  FaultInject::Disarm();
  s.env.settings.enable_write_cache = false;
  WriteReq w1(std::string("ok"), 0, 8192);
  ASSERT_EQ(Write(s, w1, Pattern(8192, 8)), 8192);
  const std::string data = Pattern(5000, 9);
  WriteReq w2(std::string("ok"), 100, 5000);
  w2.msg->flags |= M::kSyncIO;
  EXPECT_EQ(Write(s, w2, data), 5000);
  EXPECT_EQ(FileBytes(s.ChunkFile("ok")).substr(100, 5000), data);
}
