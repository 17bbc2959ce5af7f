// The walk over a group's chunk directory on real nested directories: what
// passes, what stops it, failures of a status or an open injected through
// its file calls (the tests run as root, where permissions stop nothing),
// and that every descriptor it opened is closed again.
#include "cluster/groups/chunk_dir_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_dir.h"

namespace fs = std::filesystem;

namespace {

int OpenFdCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

// The name the injected calls fail on.
std::string g_fail_name;

int FailingStat(int dir_fd, const char* name, struct stat* st) {
  if (g_fail_name == name) {
    errno = EIO;
    return -1;
  }
  return ChunkDirOps::System().stat_at(dir_fd, name, st);
}

int FailingOpen(int dir_fd, const char* name) {
  if (g_fail_name == name) {
    errno = EIO;
    return -1;
  }
  return ChunkDirOps::System().open_dir_at(dir_fd, name);
}

// `levels` directories, each inside the one before.
void Nest(const std::string& root, int levels) {
  std::string path = root;
  for (int i = 0; i < levels; i++) path += "/d";
  fs::create_directories(path);
}

// Every inner directory opens as the walk's root again, as a directory
// mounted into itself does: the tree never ends.
std::string g_loop_root;
int LoopingOpen(int, const char*) { return open(g_loop_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int Walk(const std::string& dir, const ChunkDirOps& ops = ChunkDirOps::System()) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0);
  return CheckChunkDirRemovable(fd, LogTopic::Ec, ops);
}

TEST(ChunkDirCheck, Trees) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> build;
    int want;
    const char* fail_on;  // injected failure: an entry's status ("s:") or open ("o:")
    const char* line;
  };
  const Case cases[] = {
      {"empty", [](const std::string&) {}, 0, nullptr, nullptr},
      {"nested empty directories",
       [](const std::string& r) {
         fs::create_directories(r + "/a/b/c");
         fs::create_directories(r + "/d");
       },
       0, nullptr, nullptr},
      {"a file deep in the tree",
       [](const std::string& r) {
         fs::create_directories(r + "/a/b/c");
         std::ofstream(r + "/a/b/c/chunk") << "x";
       },
       13, nullptr, nullptr},
      {"a symbolic link to a directory",
       [](const std::string& r) {
         fs::create_directories(r + "/a/target");
         fs::create_directory_symlink(r + "/a/target", r + "/a/link");
       },
       13, nullptr, nullptr},
      {"a dangling symbolic link", [](const std::string& r) { fs::create_symlink(r + "/gone", r + "/link"); }, 13,
       nullptr, nullptr},
      {"a fifo", [](const std::string& r) { ASSERT_EQ(mkfifo((r + "/p").c_str(), 0600), 0); }, 13, nullptr,
       nullptr},
      {"directories as deep as the walk goes", [](const std::string& r) { Nest(r, kMaxChunkDirDepth); }, 0,
       nullptr, nullptr},
      {"one level deeper", [](const std::string& r) { Nest(r, kMaxChunkDirDepth + 1); }, 1, nullptr,
       "Chunk directory tree too deep"},
      {"status fails", [](const std::string& r) { fs::create_directories(r + "/a/bad"); }, 1, "s:bad",
       "Failed to stat something in chunk directory"},
      {"inner open fails", [](const std::string& r) { fs::create_directories(r + "/a/bad/c"); }, 1, "o:bad",
       "Failed to open directory in chunk path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const std::string root = dir / "ec";
    fs::create_directories(root);
    c.build(root);
    ChunkDirOps ops = ChunkDirOps::System();
    g_fail_name.clear();
    if (c.fail_on != nullptr) {
      g_fail_name = c.fail_on + 2;
      if (c.fail_on[0] == 's')
        ops.stat_at = &FailingStat;
      else
        ops.open_dir_at = &FailingOpen;
    }
    LogCapture log;
    const int before = OpenFdCount();
    EXPECT_EQ(Walk(root, ops), c.want);
    EXPECT_EQ(OpenFdCount(), before) << "a descriptor left open";
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    }
  }
}

TEST(ChunkDirCheck, AnEndlessTreeStopsAtTheDepthBound) {
  TestDir dir;
  g_loop_root = dir / "ec";
  fs::create_directories(g_loop_root + "/a");
  ChunkDirOps ops = ChunkDirOps::System();
  ops.open_dir_at = &LoopingOpen;
  LogCapture log;
  const int before = OpenFdCount();
  EXPECT_EQ(Walk(g_loop_root, ops), 1);
  EXPECT_EQ(OpenFdCount(), before) << "a descriptor left open";
  EXPECT_TRUE(log.Contains("Chunk directory tree too deep. max_depth=64")) << log.Text();
}

TEST(ChunkDirCheck, ABadDescriptorFailsAndTheWalkClosesItsOwn) {
  LogCapture log;
  EXPECT_EQ(CheckChunkDirRemovable(-1, LogTopic::Mirroring), 1);
  // A descriptor of a regular file cannot become a directory stream; it is
  // closed all the same.
  TestDir dir;
  std::ofstream(dir / "f") << "x";
  const int fd = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(CheckChunkDirRemovable(fd, LogTopic::Mirroring), 1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
