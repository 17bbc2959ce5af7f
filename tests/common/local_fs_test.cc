#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/local_fs.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

// Scripted device answers for the positioned write: each call takes the next
// step; -1 steps fail with the given errno, others write that many bytes.
struct Step {
  ssize_t n;
  int err;
};
std::vector<Step> g_steps;
size_t g_calls;

ssize_t ScriptedPwrite(int fd, const void* buf, size_t len, off_t off) {
  if (g_calls >= g_steps.size()) return ::pwrite(fd, buf, len, off);
  Step s = g_steps[g_calls++];
  if (s.n < 0) {
    errno = s.err;
    return -1;
  }
  return ::pwrite(fd, buf, std::min(len, static_cast<size_t>(s.n)), off);
}

struct ScriptScope {
  explicit ScriptScope(std::vector<Step> steps) {
    g_steps = std::move(steps);
    g_calls = 0;
    old = LocalFS::SetPwriteFnForTest(ScriptedPwrite);
  }
  ~ScriptScope() { LocalFS::SetPwriteFnForTest(old); }
  LocalFS::PwriteFn old;
};

// Both halves of a result: the code and the error number it was made from.
::testing::AssertionResult Is(const LocalFS::Result& r, ZarnErr err, int sys_err) {
  if (r.err == err && r.sys_err == sys_err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << ZarnErrName(r.err) << "/" << r.sys_err << ", want "
                                       << ZarnErrName(err) << "/" << sys_err;
}

bool UserXattrsWork(const std::string& file) {
  if (setxattr(file.c_str(), "user.zarn.probe", "x", 1, 0) == 0) return true;
  return false;
}

}  // namespace

TEST(LocalFSTest, WriteAllBytesAtOffset) {
  TestDir td;
  std::string f = td / "chunk";
  int fd = open(f.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  std::string data(100000, 'z');
  EXPECT_TRUE(Is(LocalFS::Write(fd, data.data(), data.size(), 10), ZarnErr_OK, 0));
  EXPECT_TRUE(Is(LocalFS::Write(fd, "", 0, 0), ZarnErr_OK, 0));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);  // positioned: the offset is untouched
  close(fd);
  std::string back = ReadFileText(f);
  EXPECT_EQ(back, std::string(10, '\0') + data);
}

TEST(LocalFSTest, WriteContinuesShortWritesAndRetriesEintr) {
  TestDir td;
  std::string f = td / "chunk";
  int fd = open(f.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  {
    ScriptScope s({{3, 0}, {-1, EINTR}, {2, 0}, {-1, EINTR}});
    EXPECT_TRUE(Is(LocalFS::Write(fd, "abcdefghij", 10, 0), ZarnErr_OK, 0));
  }
  EXPECT_EQ(ReadFileText(f), "abcdefghij");
  close(fd);
}

TEST(LocalFSTest, ZeroByteWriteIsEioNotASpin) {
  LogCapture cap(LogWarn);
  TestDir td;
  int fd = open((td / "chunk").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ScriptScope s({{4, 0}, {0, 0}, {0, 0}});
  EXPECT_TRUE(Is(LocalFS::Write(fd, "abcdefgh", 8, 0), ZarnErr_IoError, EIO));
  EXPECT_EQ(g_calls, 2u);
  EXPECT_TRUE(cap.Contains("Failed to write done=4 left=4 err=5")) << cap.Text();
  close(fd);
}

// The device's error number becomes the code callers answer with; the
// number itself stays for their log lines.
TEST(LocalFSTest, WriteErrorsCarryTheirCodeAndAreLogged) {
  TestDir td;
  {
    int fd = open((td / "full").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    struct Row {
      int sys_err;
      ZarnErr err;
    } rows[] = {{ENOSPC, ZarnErr_NoSpaceLeft}, {EDQUOT, ZarnErr_QuotaExceeded}, {EIO, ZarnErr_IoError}};
    for (const Row& r : rows) {
      LogCapture cap(LogWarn);
      ScriptScope s({{2, 0}, {-1, r.sys_err}});
      EXPECT_TRUE(Is(LocalFS::Write(fd, "abcd", 4, 0), r.err, r.sys_err));
      EXPECT_TRUE(cap.Contains(fmt::format("Failed to write done=2 left=2 err={}", r.sys_err))) << cap.Text();
    }
    close(fd);
  }
  LogCapture cap(LogDbg);
  EXPECT_TRUE(Is(LocalFS::Write(-1, "ab", 2, 0), ZarnErr_InternalError, EBADF));
  EXPECT_TRUE(cap.Contains("Failed to write done=0 left=2 err=9"));
  int fd = open((td / "direct").c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
  if (fd < 0) GTEST_SKIP() << "no direct I/O here";
  char buf[3] = {1, 2, 3};
  EXPECT_TRUE(Is(LocalFS::Write(fd, buf, 3, 1), ZarnErr_InvalidArgument, EINVAL));
  EXPECT_TRUE(cap.Contains("direct write with unaligned io done=0 left=3"));
  close(fd);
}

TEST(LocalFSTest, ReadDirAppends) {
  TestDir td;
  for (const char* n : {"a", "b"}) close(open((td / n).c_str(), O_CREAT | O_WRONLY, 0644));
  std::vector<std::string> names{"pre"};
  EXPECT_TRUE(Is(LocalFS::ReadDir(td.path(), names), ZarnErr_OK, 0));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "pre"}));
  LogCapture cap(LogWarn);
  std::vector<std::string> none;
  EXPECT_TRUE(Is(LocalFS::ReadDir(td / "missing", none), ZarnErr_DontExist, ENOENT));
  EXPECT_TRUE(cap.Contains("Failed to opendir " + td / "missing" + " err=2"));
}

TEST(LocalFSTest, TruncateAndTimes) {
  TestDir td;
  std::string f = td / "t";
  int fd = open(f.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Is(LocalFS::Truncate(fd, 4096), ZarnErr_OK, 0));
  EXPECT_TRUE(Is(LocalFS::Truncate(-1, 1), ZarnErr_InternalError, EBADF));
  close(fd);
  int dfd = open(td.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(Is(LocalFS::TruncateAt(dfd, "t", 7), ZarnErr_OK, 0));
  EXPECT_TRUE(Is(LocalFS::TruncateAt(dfd, "missing", 7), ZarnErr_DontExist, ENOENT));
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7);
  struct timespec at {
    1000, 0
  }, mt{2000, 5};
  EXPECT_TRUE(Is(LocalFS::UtimensAt(dfd, "t", at, mt, 0), ZarnErr_OK, 0));
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_TRUE(Is(LocalFS::UtimensAt(dfd, "missing", at, mt, 0), ZarnErr_DontExist, ENOENT));
  close(dfd);
}

TEST(LocalFSTest, EcInfoRoundTripAndByteFixture) {
  TestDir td;
  std::string f = td / "ec";
  int fd = open(f.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  if (!UserXattrsWork(f)) GTEST_SKIP() << "no user xattrs here";
  ASSERT_TRUE(Is(LocalFS::SaveChunkEcInfo(fd, 0x0102030405060708LL, 1 << 20, 0xA0B0C0D0u), ZarnErr_OK, 0));
  // Raw little-endian bytes of the exact widths.
  unsigned char raw[16];
  ASSERT_EQ(fgetxattr(fd, "user.zarn.eof", raw, sizeof(raw)), 8);
  const unsigned char eof_bytes[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(memcmp(raw, eof_bytes, 8), 0);
  ASSERT_EQ(fgetxattr(fd, "user.zarn.startindex", raw, sizeof(raw)), 4);
  const unsigned char idx_bytes[4] = {0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(memcmp(raw, idx_bytes, 4), 0);
  ASSERT_EQ(fgetxattr(fd, "user.zarn.blocksize", raw, sizeof(raw)), 8);
  const unsigned char bs_bytes[8] = {0, 0, 0x10, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(raw, bs_bytes, 8), 0);

  int64_t eof = 0, bs = 0;
  uint32_t idx = 0;
  const LocalFS::EcInfoResult by_fd = LocalFS::LoadChunkEcInfo(fd, eof, bs, idx);
  EXPECT_TRUE(Is(by_fd, ZarnErr_OK, 0));
  EXPECT_STREQ(by_fd.attr, "");
  EXPECT_EQ(eof, 0x0102030405060708LL);
  EXPECT_EQ(bs, 1 << 20);
  EXPECT_EQ(idx, 0xA0B0C0D0u);
  ASSERT_TRUE(Is(LocalFS::SaveChunkEcInfo(f, -1, 4096, 3), ZarnErr_OK, 0));
  const LocalFS::EcInfoResult by_path = LocalFS::LoadChunkEcInfo(f, eof, bs, idx);
  EXPECT_TRUE(Is(by_path, ZarnErr_OK, 0));
  EXPECT_STREQ(by_path.attr, "");
  EXPECT_EQ(eof, -1);
  EXPECT_EQ(bs, 4096);
  EXPECT_EQ(idx, 3u);
  close(fd);
}

// A short, long or missing value names its own attribute and leaves every
// out value as it was.
TEST(LocalFSTest, EcInfoRequiresExactWidths) {
  TestDir td;
  std::string probe = td / "probe";
  close(open(probe.c_str(), O_CREAT | O_WRONLY, 0644));
  if (!UserXattrsWork(probe)) GTEST_SKIP() << "no user xattrs here";
  struct Row {
    const char* attr;
    size_t width;  // 0: remove the attribute
    int sys_err;
    ZarnErr err;
  } rows[] = {
      {"user.zarn.eof", 4, EINVAL, ZarnErr_InvalidArgument},
      {"user.zarn.eof", 9, EINVAL, ZarnErr_InvalidArgument},
      {"user.zarn.eof", 0, ENODATA, ZarnErr_NoDataAvailable},
      {"user.zarn.startindex", 8, EINVAL, ZarnErr_InvalidArgument},
      {"user.zarn.startindex", 2, EINVAL, ZarnErr_InvalidArgument},
      {"user.zarn.startindex", 0, ENODATA, ZarnErr_NoDataAvailable},
      {"user.zarn.blocksize", 1, EINVAL, ZarnErr_InvalidArgument},
      {"user.zarn.blocksize", 0, ENODATA, ZarnErr_NoDataAvailable},
      {"user.zarn.blocksize", 100, EINVAL, ZarnErr_InvalidArgument},
  };
  for (const auto& r : rows) {
    std::string f = td / "ec";
    unlink(f.c_str());
    close(open(f.c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_TRUE(Is(LocalFS::SaveChunkEcInfo(f, 1, 2, 3), ZarnErr_OK, 0));
    if (r.width == 0) {
      ASSERT_EQ(removexattr(f.c_str(), r.attr), 0);
    } else {
      std::vector<char> v(r.width, 'q');
      ASSERT_EQ(setxattr(f.c_str(), r.attr, v.data(), v.size(), 0), 0);
    }
    int64_t eof = 11, bs = 22;
    uint32_t idx = 33;
    const LocalFS::EcInfoResult by_path = LocalFS::LoadChunkEcInfo(f, eof, bs, idx);
    EXPECT_TRUE(Is(by_path, r.err, r.sys_err)) << r.attr << " " << r.width;
    EXPECT_STREQ(by_path.attr, r.attr);
    EXPECT_EQ(eof, 11);
    EXPECT_EQ(bs, 22);
    EXPECT_EQ(idx, 33u);
    int fd = open(f.c_str(), O_RDONLY);
    const LocalFS::EcInfoResult by_fd = LocalFS::LoadChunkEcInfo(fd, eof, bs, idx);
    EXPECT_TRUE(Is(by_fd, r.err, r.sys_err)) << r.attr << " " << r.width;
    EXPECT_STREQ(by_fd.attr, r.attr);
    close(fd);
  }
  int64_t eof = 0, bs = 0;
  uint32_t idx = 0;
  const LocalFS::EcInfoResult missing = LocalFS::LoadChunkEcInfo(td / "missing", eof, bs, idx);
  EXPECT_TRUE(Is(missing, ZarnErr_DontExist, ENOENT));
  EXPECT_STREQ(missing.attr, "user.zarn.eof");
  EXPECT_TRUE(Is(LocalFS::SaveChunkEcInfo(td / "missing", 1, 2, 3), ZarnErr_DontExist, ENOENT));
  EXPECT_TRUE(Is(LocalFS::SaveChunkEcInfo(-1, 1, 2, 3), ZarnErr_InternalError, EBADF));
}
