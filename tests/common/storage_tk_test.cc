#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <list>
#include <sstream>
#include <string>

#include "common/storage_tk.h"
#include "support/test_dir.h"

namespace {

mode_t ModeOf(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs relative paths from inside `dir` and returns to where it was.
struct ChdirScope {
  explicit ChdirScope(const std::string& dir) {
    old = open(".", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~ChdirScope() {
    EXPECT_EQ(fchdir(old), 0);
    close(old);
  }
  int old;
};

}  // namespace

TEST(StorageTkTest, CreatePathOnDiskLevels) {
  TestDir td;
  ChdirScope cd(td.path());
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path("a/b/c"), false, nullptr));
  EXPECT_TRUE(IsDir("a/b/c"));
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path("x/y/z"), true, nullptr));
  EXPECT_TRUE(IsDir("x/y"));
  EXPECT_FALSE(IsDir("x/y/z"));
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path("/a"), true, nullptr));
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path(""), false, nullptr));
  EXPECT_FALSE(StorageTk::CreatePathOnDisk(Path(""), true, nullptr));
  std::ofstream("file") << "x";
  EXPECT_FALSE(StorageTk::CreatePathOnDisk(Path("file/sub"), false, nullptr));
  EXPECT_FALSE(StorageTk::CreatePathOnDisk(Path("file"), false, nullptr));
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path("a/b"), false, nullptr));
  // The default mode and the umask shape a new level.
  mode_t old = umask(022);
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path("m"), false, nullptr));
  umask(old);
  EXPECT_EQ(ModeOf("m"), 0755u);
}

// An existing level is never widened: callers pass 0777 and a world-writable
// chunk directory would let local users plant files.
TEST(StorageTkTest, ExistingDirectoryIsNeverWidened) {
  TestDir td;
  std::string d = td / "osd";
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(chmod(d.c_str(), 0750), 0);
  unsigned wide = 0777;
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path(d), false, &wide));
  EXPECT_EQ(ModeOf(d), 0750u);
  // Narrowing still happens: the osd directory itself asks for 0700.
  unsigned narrow = 0700;
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path(d), false, &narrow));
  EXPECT_EQ(ModeOf(d), 0700u);
  // Only the last level is touched.
  std::string sub = d + "/s";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path(sub), false, &narrow));
  EXPECT_EQ(ModeOf(d), 0755u);
  EXPECT_EQ(ModeOf(sub), 0700u);
  // A symbolic link as the last level is followed for the check but never
  // has its target's mode changed.
  std::string outside = td / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(chmod(outside.c_str(), 0755), 0);
  std::string link = d + "/link";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path(link), false, &narrow));
  EXPECT_EQ(ModeOf(outside), 0755u);
}

TEST(StorageTkTest, CreatePathOnDiskAtDescriptor) {
  TestDir td;
  int dfd = open(td.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  unsigned mode = 0750;
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(dfd, Path("p/q"), false, &mode));
  EXPECT_TRUE(IsDir(td / "p/q"));
  ASSERT_EQ(chmod((td / "p").c_str(), 0755), 0);
  ASSERT_EQ(chmod((td / "p/q").c_str(), 0777), 0);
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(dfd, Path("p/q"), false, &mode));
  // Every existing level is narrowed to the mode, none widened.
  EXPECT_EQ(ModeOf(td / "p"), 0750u);
  EXPECT_EQ(ModeOf(td / "p/q"), 0750u);
  std::ofstream(td / "f") << "x";
  EXPECT_FALSE(StorageTk::CreatePathOnDisk(dfd, Path("f/g"), false, &mode));
  close(dfd);
}

TEST(StorageTkTest, RmDirRecRemovesLinksNotTargets) {
  TestDir td;
  std::string tree = td / "tree";
  std::string outside = td / "outside";
  ASSERT_TRUE(StorageTk::CreatePathOnDisk(Path(tree + "/a/b"), false, nullptr));
  ASSERT_TRUE(StorageTk::CreatePathOnDisk(Path(outside), false, nullptr));
  std::ofstream(outside + "/keep") << "x";
  std::ofstream(tree + "/a/f") << "x";
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
  EXPECT_TRUE(StorageTk::RmDirRec(tree));
  EXPECT_NE(access(tree.c_str(), F_OK), 0);
  EXPECT_EQ(access((outside + "/keep").c_str(), F_OK), 0);
  EXPECT_FALSE(StorageTk::RmDirRec(tree));
  EXPECT_TRUE(StorageTk::RenameDirRec(outside, tree));
  EXPECT_FALSE(StorageTk::RenameDirRec(outside, tree));
}

TEST(StorageTkTest, DirnameBasename) {
  EXPECT_EQ(StorageTk::GetPathDirname("/a/b/"), "/a");
  EXPECT_EQ(StorageTk::GetPathDirname("a"), ".");
  EXPECT_EQ(StorageTk::GetPathBasename("/a/b/"), "b");
  EXPECT_EQ(StorageTk::GetPathBasename("/"), "/");
}

TEST(StorageTkTest, FilteredReaders) {
  TestDir td;
  for (const char* n : {"a", "#zids#", "b"}) std::ofstream(td / n) << "x";
  DIR* d = opendir(td.path().c_str());
  ASSERT_NE(d, nullptr);
  std::list<std::string> names;
  while (struct dirent* e = StorageTk::ReaddirFiltered(d)) names.push_back(e->d_name);
  EXPECT_EQ(errno, 0);
  closedir(d);
  names.sort();
  EXPECT_EQ(names, (std::list<std::string>{"a", "b"}));

  d = opendir(td.path().c_str());
  int count = 0;
  while (StorageTk::ReaddirFilteredEx(d, false, false)) count++;
  closedir(d);
  EXPECT_EQ(count, 5);

  std::list<std::string> listed{"pre"};
  EXPECT_EQ(StorageTk::ReadDirFiltered(td.path().c_str(), &listed), ZarnErr_OK);
  listed.sort();
  EXPECT_EQ(listed, (std::list<std::string>{"#zids#", "a", "b", "pre"}));
  std::list<std::string> none{"keep"};
  EXPECT_EQ(StorageTk::ReadDirFiltered((td / "missing").c_str(), &none), ZarnErr_DontExist);
  EXPECT_EQ(none, (std::list<std::string>{"keep"}));
  ASSERT_EQ(mkdir((td / "empty").c_str(), 0755), 0);
  std::list<std::string> empty;
  EXPECT_EQ(StorageTk::ReadDirFiltered((td / "empty").c_str(), &empty), ZarnErr_OK);
  EXPECT_TRUE(empty.empty());
}

TEST(StorageTkTest, LongestMountedPrefix) {
  const std::string table =
      "rootfs / ext4 rw 0 0\n"
      "/dev/sdb /data xfs rw 0 0\n"
      "/dev/sdc /data1 xfs rw 0 0\n"
      "/dev/sdd /mnt/my\\040disk ext4 rw 0 0\n"
      "/dev/sde /m ext4 rw 0 0\n"
      "/dev/sdf /m xfs rw 0 0\n"
      "/dev/sdg /odd\\134040name ext4 rw 0 0\n";
  struct Row {
    const char* path;
    bool found;
    const char* device;
  } rows[] = {
      {"/data1/x", true, "/dev/sdc"},
      {"/data10/x", true, "rootfs"},  // /data1 is no prefix of /data10
      {"/data/x", true, "/dev/sdb"},
      {"/datax", true, "rootfs"},
      {"/data", true, "/dev/sdb"},
      {"/mnt/my disk/x", true, "/dev/sdd"},
      {"/m/x", true, "/dev/sdf"},  // the later of two equal prefixes
      {"/m", true, "/dev/sde"},  // the first exact match
      {"/odd\\040name/f", true, "/dev/sdg"},  // a decoded backslash starts no escape
      {"relative", false, ""},
      {"", false, ""},
  };
  for (const auto& r : rows) {
    std::istringstream in(table);
    auto [found, m] = StorageTk::FindLongestMountedPrefix(r.path, in);
    EXPECT_EQ(found, r.found) << r.path;
    EXPECT_EQ(m.device, r.device) << r.path;
  }
  std::istringstream in(table);
  auto [found, m] = StorageTk::FindLongestMountedPrefix("/mnt/my disk", in);
  ASSERT_TRUE(found);
  EXPECT_EQ(m.mountPoint, "/mnt/my disk");
  EXPECT_EQ(m.fsType, "ext4");
  std::istringstream no_root("/dev/sdb /data xfs rw 0 0\n");
  EXPECT_FALSE(StorageTk::FindLongestMountedPrefix("/other", no_root).first);
  EXPECT_EQ(StorageTk::DecodeMountField("a\\011b\\012c\\134d\\0"), "a\tb\nc\\d\\0");
}

TEST(StorageTkTest, FindMountForPathReadsTheGivenTable) {
  TestDir td;
  std::string mounts = td / "mounts";
  std::ofstream(mounts) << "rootfs / ext4 rw 0 0\n/dev/osd " << td.path() << " xfs rw 0 0\n";
  ASSERT_TRUE(StorageTk::CreatePathOnDisk(Path(td / "d/e"), false, nullptr));
  // realpath resolves the "..", so the lookup sees the test directory.
  auto [found, m] = StorageTk::FindMountForPath(td / "d/e/..", mounts);
  ASSERT_TRUE(found);
  EXPECT_EQ(m.device, "/dev/osd");
  EXPECT_FALSE(StorageTk::FindMountForPath(td / "missing", mounts).first);
  EXPECT_FALSE(StorageTk::FindMountForPath(td.path(), td / "no-table").first);
}
