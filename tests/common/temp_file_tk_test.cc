#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/local_fs.h"
#include "common/temp_file_tk.h"
#include "support/log_capture.h"
#include "support/test_dir.h"
#include "support/test_seed.h"

namespace {

std::vector<std::string> TmpLeftovers(const std::string& dir) {
  std::vector<std::string> names, tmp;
  EXPECT_EQ(LocalFS::ReadDir(dir, names).err, ZarnErr_OK) << dir;
  for (const auto& n : names) {
    if (n.find(".tmp-") != std::string::npos) tmp.push_back(n);
  }
  return tmp;
}

}  // namespace

TEST(TempFileTkTest, CreatesAndReplaces) {
  TestDir td;
  std::string f = td / "osdname";
  EXPECT_EQ(TempFileTk::WriteTmpAndMove(f, std::string("first")), ZarnErr_OK);
  EXPECT_EQ(ReadFileText(f), "first");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<char> v{'2', 'n', 'd'};
  EXPECT_EQ(TempFileTk::WriteTmpAndMove(f, v), ZarnErr_OK);
  EXPECT_EQ(ReadFileText(f), "2nd");
  EXPECT_EQ(TempFileTk::WriteTmpAndMove(f, "", 0), ZarnErr_OK);
  EXPECT_EQ(ReadFileText(f), "");
  EXPECT_TRUE(TmpLeftovers(td.path()).empty());
}

TEST(TempFileTkTest, FailuresLeaveNoTemporary) {
  LogCapture cap(LogErr);
  TestDir td;
  EXPECT_EQ(TempFileTk::WriteTmpAndMove(td / "missing/f", std::string("x")), ZarnErr_DontExist);
  EXPECT_TRUE(cap.Contains("Failed to open tmp=" + td / "missing/f.tmp-"));
  // Renaming over a directory that is not empty fails after the write.
  std::string d = td / "dir";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  close(open((d + "/inner").c_str(), O_CREAT | O_WRONLY, 0644));
  ZarnErr e = TempFileTk::WriteTmpAndMove(d, std::string("x"));
  EXPECT_NE(e, ZarnErr_OK);
  EXPECT_TRUE(cap.Contains("Failed to rename tmp=" + d + ".tmp-"));
  EXPECT_TRUE(TmpLeftovers(td.path()).empty());
}

// A writer killed at any point leaves the complete old or the complete new
// content under the final name, never a mix or a torn file.
TEST(TempFileTkTest, KilledWriterLeavesOldOrNew) {
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  TestDir td;
  std::string f = td / "identity";
  const std::string a(64 * 1024, 'a');
  const std::string b(96 * 1024 + 7, 'b');
  ASSERT_EQ(TempFileTk::WriteTmpAndMove(f, a), ZarnErr_OK);
  for (int round = 0; round < 25; round++) {
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pfd[0]);
      for (int i = 0;; i++) {
        if (TempFileTk::WriteTmpAndMove(f, i % 2 ? a : b) != ZarnErr_OK) _exit(3);
        char c = 'x';
        if (write(pfd[1], &c, 1) != 1) _exit(4);
      }
    }
    close(pfd[1]);
    // Let a few replacements complete, then kill at a random moment.
    int wait_for = 1 + static_cast<int>(rng() % 3);
    char c;
    for (int i = 0; i < wait_for; i++) ASSERT_EQ(read(pfd[0], &c, 1), 1);
    usleep(rng() % 3000);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(pfd[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << status;
    std::string now = ReadFileText(f);
    ASSERT_TRUE(now == a || now == b) << "round " << round << " size " << now.size();
  }
}
