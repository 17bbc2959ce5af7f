// The local share of an erasure-coded write into a real chunk file on the
// test file system (which refuses unaligned direct I/O as a disk does); the
// disk fault layer stands in for a full disk and a failing one.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/fault_inject.h"
#include "common/local_fs.h"
#include "common/unique_fd.h"
#include "ec/ec_flush_job.h"
#include "ec/ec_io_helper.h"
#include "storage/chunk/chunk_range_lock_store.h"
#include "storage/chunk/session_env.h"
#include "storage/chunk/session_local_file.h"
#include "support/file_holes.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

constexpr uint16_t kOsd = 4;

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct AlignedFree {
  void operator()(char* p) const { free(p); }
};

// One chunk file "c1" in an ec directory, held open as the session's local
// file would hold it, and a share buffer aligned for direct I/O.
class ECFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ec_dir_ = dir_ / "ec";
    ASSERT_EQ(mkdir(ec_dir_.c_str(), 0755), 0);
    ec_fd_.reset(open(ec_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(ec_fd_.valid());
    Open(O_RDWR | O_CREAT | O_DIRECT);
    void* p = nullptr;
    ASSERT_EQ(posix_memalign(&p, 4096, kBuf), 0);
    buf_.reset(static_cast<char*>(p));
    for (size_t i = 0; i < kBuf; ++i) buf_.get()[i] = static_cast<char>('A' + i % 23);
  }
  void TearDown() override {
    FaultInject::Disarm();
    if (file_ && file_->write_fd.load() >= 0) close(file_->write_fd.load());
  }

  void Open(uint32_t flags) {
    if (file_ && file_->write_fd.load() >= 0) close(file_->write_fd.load());
    file_ = std::make_unique<SessionLocalFile>(env_, "fh#c1", kOsd, "c1", flags, SessionLocalFileType_EC);
    int fd = openat(ec_fd_.get(), "c1", static_cast<int>(flags) | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    file_->write_fd = fd;
  }
  ECFlushJob Job(int64_t loff, int64_t lcnt, int64_t off = 0, int64_t cnt = 0) {
    ECFlushJob j;
    j.osd = kOsd;
    j.eid = "c1";
    j.fh = "fh#c1";
    j.off = off;
    j.cnt = cnt;
    j.loff = loff;
    j.lcnt = lcnt;
    j.buf = buf_.get();
    j.buf_len = kBuf;
    j.osd_dir_fd = ec_fd_.get();
    j.chunk_path = "c1";
    j.range_locks = &locks_;
    j.settings.enospc_wait_ms = 1;
    return j;
  }
  int64_t Eof() {
    int64_t v = -1;
    return fgetxattr(file_->write_fd.load(), LocalFS::kEcEofAttr, &v, sizeof(v)) == sizeof(v) ? v : -1;
  }
  std::string Chunk() { return ReadFileText(ec_dir_ + "/c1"); }
  std::string Bytes(size_t from, size_t n) { return std::string(buf_.get() + from, n); }
  void Rules(const std::string& text) {
    const std::string path = dir_ / "rules";
    std::ofstream(path) << text;
    FaultInject::Arm(path);
  }

  static constexpr size_t kBuf = 64 * 1024;
  TestDir dir_;
  std::string ec_dir_;
  UniqueFd ec_fd_;
  SessionEnv env_;
  std::unique_ptr<SessionLocalFile> file_;
  ChunkRangeLockStore locks_;
  std::unique_ptr<char, AlignedFree> buf_;
};

}  // namespace

TEST_F(ECFlushTest, DirectShareAndTheBufferedRetryOfAnUnalignedOne) {
  LogCapture log(LogDbg);
  // Aligned: the direct write takes it.
  ASSERT_EQ(ECIOHelper::FlushToFile(*file_, Job(0, 8192, 0, 16384)), ZarnErr_OK);
  EXPECT_FALSE(log.Contains("Failed to direct write with unaligned io"));
  EXPECT_EQ(Chunk(), Bytes(0, 8192));
  EXPECT_EQ(Eof(), 16384);
  // Unaligned: refused by the kernel, written buffered, the result 0.
  ASSERT_EQ(ECIOHelper::FlushToFile(*file_, Job(8192 + 100, 1000, 1000, 40000)), ZarnErr_OK);
  EXPECT_TRUE(log.Contains("Failed to direct write with unaligned io. file=c1 fh_id=fh#c1")) << log.Text();
  std::string expect = Bytes(0, 8192) + std::string(100, '\0') + Bytes(0, 1000);
  EXPECT_EQ(Chunk(), expect);
  EXPECT_EQ(Eof(), 41000);
}

TEST_F(ECFlushTest, EmptyOrBypassedShareOnlyRaisesTheEnd) {
  // Old times, to see the empty share touch them.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(futimens(file_->write_fd.load(), old), 0);
  ASSERT_EQ(ECIOHelper::FlushToFile(*file_, Job(0, 0, 4096, 100)), ZarnErr_OK);
  struct stat st {};
  ASSERT_EQ(fstat(file_->write_fd.load(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  EXPECT_GT(st.st_atim.tv_sec, 1000);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(Eof(), 4196);
  // A smaller end leaves the attribute as it is.
  ASSERT_EQ(ECIOHelper::FlushToFile(*file_, Job(0, 0, 0, 10)), ZarnErr_OK);
  EXPECT_EQ(Eof(), 4196);

  // Tier bypass: a share is named but nothing is written; the end rises,
  // the times stay.
  ASSERT_EQ(futimens(file_->write_fd.load(), old), 0);
  ECFlushJob j = Job(0, 4096, 0, 9000);
  j.tier_bypass = true;
  j.buf = nullptr;
  ASSERT_EQ(ECIOHelper::FlushToFile(*file_, j), ZarnErr_OK);
  ASSERT_EQ(fstat(file_->write_fd.load(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(Eof(), 9000);
}

TEST_F(ECFlushTest, SharesThatCouldWriteStrayMemoryAreRefused) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::vector<iovec> short_iovs{{buf_.get(), 100}, {buf_.get(), 100}};
  struct Case {
    const char* name;
    std::function<void(ECFlushJob&)> change;
  };
  const Case cases[] = {
      {"negative lcnt", [](ECFlushJob& j) { j.lcnt = -1; }},
      {"lcnt beyond the buffer", [](ECFlushJob& j) { j.lcnt = j.buf_len + 1; }},
      {"no buffer", [](ECFlushJob& j) { j.buf = nullptr; }},
      {"negative loff", [](ECFlushJob& j) { j.loff = -4096; }},
      {"loff + lcnt past the largest offset", [](ECFlushJob& j) { j.loff = kMax - 10; }},
      {"negative off", [](ECFlushJob& j) { j.off = -1; }},
      {"negative cnt", [](ECFlushJob& j) { j.cnt = -1; }},
      {"off + cnt overflows", [](ECFlushJob& j) { j.off = kMax - 1; }},
      {"regions shorter than lcnt", [&](ECFlushJob& j) { j.zcopy_iovs = &short_iovs; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ECFlushJob j = Job(0, 4096, 0, 4096);
    c.change(j);
    EXPECT_EQ(ECIOHelper::FlushToFile(*file_, j), ZarnErr_InvalidArgument);
    EXPECT_EQ(Chunk(), "");
    EXPECT_EQ(Eof(), -1);
  }
}

TEST_F(ECFlushTest, RegionsAreWrittenInOrder) {
  Open(O_RDWR);
  std::vector<iovec> iovs{{buf_.get() + 10, 5}, {buf_.get() + 1000, 7}, {buf_.get(), 3}};
  ECFlushJob j = Job(2, 15, 0, 45);
  j.buf = nullptr;
  j.zcopy_iovs = &iovs;
  ASSERT_EQ(ECIOHelper::FlushToFile(*file_, j), ZarnErr_OK);
  EXPECT_EQ(Chunk(), std::string(2, '\0') + Bytes(10, 5) + Bytes(1000, 7) + Bytes(0, 3));
  EXPECT_EQ(Eof(), 45);
}

TEST_F(ECFlushTest, SparseShareLeavesZeroRunsAsHolesAndReachesItsEnd) {
  Open(O_RDWR);
  // 10000 bytes: runs 0 and 2 hold data, run 1 (4096..8191) is zero; a
  // second share ends in a zero run, which must still give the file its size.
  std::memset(buf_.get() + 4096, 0, 4096);
  ECFlushJob j = Job(0, 10000, 0, 30000);
  j.sparse = true;
  ASSERT_EQ(ECIOHelper::FlushToFile(*file_, j), ZarnErr_OK);
  std::memset(buf_.get() + 12000, 0, 8000);
  ECFlushJob tail = Job(10000, 10000, 0, 30000);
  tail.buf = buf_.get() + 10000;
  tail.buf_len = 10000;
  tail.sparse = true;
  ASSERT_EQ(ECIOHelper::FlushToFile(*file_, tail), ZarnErr_OK);
  EXPECT_EQ(Chunk(), Bytes(0, 20000));
  // Run 1 was never written: the first hole, where the file system keeps
  // holes (with every byte written it would be the end, 20000).
  EXPECT_EQ(FirstHole(file_->write_fd.load()), KeepsHoles(dir_.path()) ? 4096 : 20000);
  EXPECT_EQ(Eof(), 30000);
}

TEST_F(ECFlushTest, SequentialSharesCountTowardsWriteBack) {
  Open(O_RDWR);
  struct Step {
    int64_t prev_end;  // the file's write-end mark before the share
    int64_t loff;
    int64_t lcnt;
    bool bypass;
    int64_t counter;  // afterwards
  };
  const Step steps[] = {
      {-1, 0, 4096, false, 0},  // first write: nothing to follow
      {4096, 4096, 8192, false, 8192},   {12288, 12288, 4096, true, 12288},  // counted, but a bypass never syncs
      {16384, 16384, 4096, false, 0},  // reaches 16 KiB: write-back, counter back to 0
      {20480, 20480, 4096, false, 4096}, {20480, 30000, 100, false, 0},  // not where the last one ended
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(n++);
    file_->next_offset = s.prev_end;
    ECFlushJob j = Job(s.loff, s.lcnt, 0, 1);
    j.settings.file_write_sync_size = 16384;
    j.tier_bypass = s.bypass;
    ASSERT_EQ(ECIOHelper::FlushToFile(*file_, j), ZarnErr_OK);
    EXPECT_EQ(file_->seq_write_bytes.load(), s.counter);
  }
  // Sync on: each share is synced; a failing sync fails the share.
  ECFlushJob j = Job(0, 10, 0, 10);
  j.settings.enable_file_write_sync = true;
  ASSERT_EQ(ECIOHelper::FlushToFile(*file_, j), ZarnErr_OK);
  Rules("op=fsync err=EIO\n");
  EXPECT_EQ(ECIOHelper::FlushToFile(*file_, j), ZarnErr_IoError);
}

// A share of a write with the sync flag is on stable storage before it is
// reported written, whatever flags the session's descriptor has: a failing
// flush fails it unless the descriptor writes through (O_SYNC, O_DSYNC), and
// nothing is flushed for a share that does not ask (no sync flag, or the
// write cache dropped it) or writes no data.
TEST_F(ECFlushTest, ASyncShareIsFlushedUnlessItsDescriptorWritesThrough) {
  struct Case {
    const char* name;
    uint32_t open_flags;
    bool sync_asked;
    bool bypass;
    ZarnErr result;
  };
  const Case cases[] = {
      {"buffered descriptor", O_RDWR, true, false, ZarnErr_IoError},
      {"direct descriptor", O_RDWR | O_DIRECT, true, false, ZarnErr_IoError},
      {"O_SYNC descriptor", O_RDWR | O_SYNC, true, false, ZarnErr_OK},
      {"O_DSYNC descriptor", O_RDWR | O_DSYNC, true, false, ZarnErr_OK},
      {"no sync flag", O_RDWR, false, false, ZarnErr_OK},
      {"no data written", O_RDWR, true, true, ZarnErr_OK},
  };
  Rules("op=fsync err=EIO\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.open_flags);
    LogCapture log(LogWarn);
    ECFlushJob j = Job(0, 4096, 0, 4096);
    j.settings.sync_asked = c.sync_asked;
    j.tier_bypass = c.bypass;
    EXPECT_EQ(ECIOHelper::FlushToFile(*file_, j), c.result);
    EXPECT_EQ(log.Contains("Failed to fdatasync file=c1 fh_id=fh#c1"), c.result != ZarnErr_OK) << log.Text();
  }
  // Without the fault the flushed share is written whole.
  FaultInject::Disarm();
  Open(O_RDWR);
  ECFlushJob j = Job(0, 4096, 0, 4096);
  j.settings.sync_asked = true;
  ASSERT_EQ(ECIOHelper::FlushToFile(*file_, j), ZarnErr_OK);
  EXPECT_EQ(Chunk(), Bytes(0, 4096));
}

TEST_F(ECFlushTest, AFullDiskWithRoomIsWaitedOut) {
  const std::string chunk = ec_dir_ + "/c1";
  struct Case {
    const char* name;
    std::string rules;
    ZarnErr result;
    size_t waits;  // "ENOSPC" lines
    bool retried_ok;
  };
  const Case cases[] = {
      {"room comes back", "op=write path=" + chunk + " err=ENOSPC count=2\nop=statfs free=4294967296\n",
       ZarnErr_OK, 2, true},
      {"stays full", "op=write path=" + chunk + " err=ENOSPC\nop=statfs free=4294967296\n", ZarnErr_NoSpaceLeft,
       8, false},
      {"too little room to wait for", "op=write path=" + chunk + " err=ENOSPC\nop=statfs free=1048576\n",
       ZarnErr_NoSpaceLeft, 1, false},
      {"a disk error", "op=write path=" + chunk + " err=EIO\n", ZarnErr_IoError, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(unlinkat(ec_fd_.get(), "c1", 0), 0);
    Open(O_RDWR | O_CREAT | O_DIRECT);
    LogCapture log(LogInfo);
    Rules(c.rules);
    EXPECT_EQ(ECIOHelper::FlushToFile(*file_, Job(0, 4096, 0, 4096)), c.result);
    FaultInject::Disarm();
    EXPECT_EQ(CountOf(log.Text(), "ENOSPC 4.c1 "), c.waits) << log.Text();
    EXPECT_EQ(log.Contains("Write ok after retry 4.c1 off=0 cnt=4096 total=4096"), c.retried_ok) << log.Text();
    if (c.result == ZarnErr_OK) {
      EXPECT_EQ(Chunk(), Bytes(0, 4096));
    } else {
      EXPECT_EQ(Eof(), -1);
    }
  }
}
