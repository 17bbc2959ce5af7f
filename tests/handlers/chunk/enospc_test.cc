// Chunk writes onto a real file system that runs out of space: the small one
// gives up at once, the one that still has more than a GiB free (held back
// for another user) waits and tries again; either way the rest of the data is
// consumed, and a write after space comes back lands byte for byte.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chunk_server_fixture.h"
#include "support/log_capture.h"
#include "support/loop_fs.h"
#include "support/process/child_process.h"
#include "support/real_parts.h"

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kCount = 3 * kMiB;  // three pieces of file_write_size
const char kRetryLine[] = "Encountered ENOSPC.";

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Takes all but about `leave` bytes of what an ordinary user may still use.
bool FillLeaving(const std::string& root, const std::string& path, int64_t leave) {
  struct statfs st {};
  if (statfs(root.c_str(), &st) != 0) return false;
  int64_t size = static_cast<int64_t>(st.f_bavail) * st.f_bsize - leave;
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The file's own block map needs room too: shrink until it fits.
  while (size > 0 && fallocate(fd, 0, 0, size) != 0) size -= 64 * 1024;
  close(fd);
  return size > 0;
}

uint64_t FreeBytes(const std::string& root) {
  struct statfs st {};
  if (statfs(root.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bfree) * st.f_bsize;
}

// Sends a write with its data from another thread (the data is larger than
// the socket buffers) and gives the answer.
int64_t WriteAll(ChunkServer& s, WriteReq& w, const std::string& data) {
  std::thread sender([&] {
    s.Send(*w.msg);
    s.SendRaw(data);
  });
  int64_t answer = s.RecvWriteAnswer();
  sender.join();
  return answer;
}

// Creates the chunk's directories and file while there is room, so the full
// disk is met by the data write and not by the open.
void CreateChunk(ChunkServer& s, const std::string& chunk) {
  WriteReq w(chunk, 0, 4096);
  ASSERT_EQ(WriteAll(s, w, Pattern(4096, 9)), 4096);
}

}  // namespace

TEST(ChunkWriteNoSpace, SmallDiskFailsThePieceAtOnceAndTakesTheWriteOnceFreed) {
  LoopFs fs(32 * kMiB, {"-b", "4096", "-m", "0", "-O", "^has_journal", "-N", "256", "-E", "nodiscard"});
  if (!fs.ok()) ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no loop-mounted file system here: " + fs.why_not());
  LogCapture log(LogInfo);
  ChunkServer s(1 << 20, 64 * 1024, fs.root());
  CreateChunk(s, "c1");
  const std::string filler = fs.root() + "/filler";
  ASSERT_TRUE(FillLeaving(fs.root(), filler, 256 * 1024));
  ASSERT_LE(FreeBytes(fs.root()), uint64_t{1} << 30);

  std::string data = Pattern(kCount, 1);
  WriteReq full("c1", 0, kCount);
  EXPECT_EQ(WriteAll(s, full, data), -static_cast<int64_t>(ZarnErr_NoSpaceLeft));
  // Too little left to be worth waiting for: one attempt, one line.
  EXPECT_EQ(CountOf(log.Text(), kRetryLine), 1u) << log.Text();
  EXPECT_TRUE(log.Contains("retried=1 ")) << log.Text();
  EXPECT_FALSE(log.Contains("Write successfully after retry"));

  // The refused pieces were consumed: the next request on the connection is
  // read as a request and, with room again, lands.
  ASSERT_EQ(unlink(filler.c_str()), 0);
  WriteReq again("c1", 0, kCount);
  EXPECT_EQ(WriteAll(s, again, data), kCount);
  EXPECT_EQ(FileBytes(s.ChunkFile("c1")), data);
  EXPECT_FALSE(s.dropped.load());
}

TEST(ChunkWriteNoSpace, DiskWithRoomHeldBackRetriesThenLandsOnceFreed) {
  // Half the disk is held back for another user (uid 65534), so a write
  // meets ENOSPC while more than a GiB is still free: the case that waits.
  LoopFs fs(2304 * kMiB,
            {"-b", "4096", "-m", "50", "-O", "^has_journal", "-N", "1024", "-E", "lazy_itable_init=1,nodiscard"},
            {"-u", "65534"});
  if (!fs.ok()) ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no loop-mounted file system here: " + fs.why_not());
  LogCapture log(LogInfo);
  std::unique_ptr<ChunkServer> server;
  {
    // The serving thread must not reach the held-back blocks itself.
    ScopedDropCapability no_reserve(CAP_SYS_RESOURCE);
    server = std::make_unique<ChunkServer>(1 << 20, 64 * 1024, fs.root());
  }
  ChunkServer& s = *server;
  CreateChunk(s, "c1");
  const std::string filler = fs.root() + "/filler";
  ASSERT_TRUE(FillLeaving(fs.root(), filler, 256 * 1024));
  ASSERT_GT(FreeBytes(fs.root()), uint64_t{1} << 30);

  // Still full after every wait: nine attempts, a line for each of the eight
  // retries, then the piece fails and the rest is consumed.
  std::string data = Pattern(kCount, 2);
  WriteReq stays_full("c1", 0, kCount);
  EXPECT_EQ(WriteAll(s, stays_full, data), -static_cast<int64_t>(ZarnErr_NoSpaceLeft));
  EXPECT_EQ(CountOf(log.Text(), kRetryLine), 8u) << log.Text();
  EXPECT_TRUE(log.Contains("retried=8 "));
  EXPECT_FALSE(log.Contains("retried=9 "));

  // Space comes back during a wait: the retry writes the piece and the
  // whole request is answered as written.
  s.env.settings.enospc_wait_ms = 1000;
  WriteReq freed("c1", 0, kCount);
  std::thread sender([&] {
    s.Send(*freed.msg);
    s.SendRaw(data);
  });
  // The retries are counted afterwards; the file is freed either way.
  (void)WaitFor([&] { return CountOf(log.Text(), kRetryLine) >= 9; }, std::chrono::seconds(30));
  EXPECT_EQ(unlink(filler.c_str()), 0);
  EXPECT_EQ(s.RecvWriteAnswer(), kCount);
  sender.join();
  EXPECT_TRUE(log.Contains("Write successfully after retry. total_bytes_written=1048576")) << log.Text();
  EXPECT_EQ(FileBytes(s.ChunkFile("c1")), data);
  EXPECT_FALSE(s.dropped.load());
}
