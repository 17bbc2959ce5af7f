// The project id of a chunk file on a real ext4 with project quotas and on
// a real XFS: set
// beneath an osd directory, written only when it changes, never through a
// link or out of the directory, refused when wider than the kernel's 32 bits,
// and failing with the file system's error once it went read-only.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "storage/chunk/project_quota_tk.h"
#include "support/loop_fs.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

namespace {

// What FS_IOC_FSGETXATTR reads back, or -1.
int64_t ProjectOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct fsxattr a {};
  int rc = ioctl(fd, FS_IOC_FSGETXATTR, &a);
  close(fd);
  return rc == 0 ? static_cast<int64_t>(a.fsx_projid) : -1;
}

struct timespec ChangeTime(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_ctim;
}

void MakeFile(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

// An osd directory with a chunk file, a file beside the osd and a link from
// inside the osd to it, under `root`.
class OsdTree {
 public:
  void Make(const std::string& root) {
    root_ = root;
    osd_ = root + "/osd";
    ASSERT_EQ(mkdir(osd_.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((osd_ + "/a").c_str(), 0777), 0);
    MakeFile(osd_ + "/a/chunk");
    MakeFile(root + "/outside");
    ASSERT_EQ(symlink("../../outside", (osd_ + "/a/link").c_str()), 0);
    ASSERT_EQ(symlink("a", (osd_ + "/alink").c_str()), 0);
    dir_fd_ = open(osd_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  ~OsdTree() {
    if (dir_fd_ >= 0) close(dir_fd_);
  }

  std::string root_, osd_;
  int dir_fd_ = -1;
};

// Where ids can be stored: an ext4 with project quotas (which needs kernel
// quota support to mount) and an XFS (which keeps project ids even when
// mounted without quotas).
enum class ProjectFs { kExt4, kXfs };

std::unique_ptr<LoopFs> MakeProjectFs(ProjectFs kind) {
  if (kind == ProjectFs::kXfs) return std::make_unique<LoopFs>(LoopFs::Xfs());
  return std::make_unique<LoopFs>(
      64 << 20,
      std::vector<std::string>{"-b", "4096", "-I", "256", "-O", "project,quota,^has_journal", "-E", "nodiscard"});
}

class ProjectQuotaTkTest : public ::testing::TestWithParam<ProjectFs>, protected OsdTree {
 protected:
  ProjectQuotaTkTest() : fs_(MakeProjectFs(GetParam())) {}
  void SetUp() override {
    // A kernel without quota support in the file system is no missing part.
    if (fs_->kernel_refused())
      GTEST_SKIP() << "this kernel does not mount "
                   << (GetParam() == ProjectFs::kXfs ? "XFS" : "ext4 with project quotas") << ": "
                   << fs_->why_not();
    if (!fs_->ok())
      ZARN_SKIP_WITHOUT(RealPart::kLoopDevices,
                        std::string("no loop-mounted ") +
                            (GetParam() == ProjectFs::kXfs ? "XFS" : "ext4 with project quotas") +
                            " here: " + fs_->why_not());
    Make(fs_->root());
  }

  std::unique_ptr<LoopFs> fs_;
};

// On the test directory's own file system: the refusals need no quotas.
class ProjectQuotaTkRefusalTest : public ::testing::Test, protected OsdTree {
 protected:
  void SetUp() override { Make(dir_.path()); }
  TestDir dir_;
};

TEST_P(ProjectQuotaTkTest, SetsTheIdAndWritesOnlyAChange) {
  const std::string chunk = osd_ + "/a/chunk";
  ASSERT_TRUE(ProjectQuotaTk::SetPathXAttrProjID(dir_fd_, "a/chunk", 4242));
  EXPECT_EQ(ProjectOf(chunk), 4242);
  // The same id again changes nothing on disk: no inode change at all.
  struct timespec before = ChangeTime(chunk);
  usleep(20 * 1000);  // lets a write, if one happened, show in the ctime
  ASSERT_TRUE(ProjectQuotaTk::SetPathXAttrProjID(dir_fd_, "a/chunk", 4242));
  struct timespec after = ChangeTime(chunk);
  EXPECT_EQ(before.tv_sec, after.tv_sec);
  EXPECT_EQ(before.tv_nsec, after.tv_nsec);
  // The largest id that fits is stored whole (XFS refuses all ones, the
  // kernel's invalid project), and so is a mixed id.
  const uint64_t largest = GetParam() == ProjectFs::kXfs ? 0xfffffffe : 0xffffffff;
  for (uint64_t id : {largest, uint64_t{77}, uint64_t{100000077}}) {
    ASSERT_TRUE(ProjectQuotaTk::SetPathXAttrProjID(dir_fd_, "a/chunk", id));
    EXPECT_EQ(ProjectOf(chunk), static_cast<int64_t>(id));
    uint64_t read = 0;
    ASSERT_TRUE(ProjectQuotaTk::GetPathXAttrProjid(dir_fd_, "a/chunk", read));
    EXPECT_EQ(read, id);
  }
  // Wider than the kernel's 32 bits: refused, not stamped as another project.
  errno = 0;
  EXPECT_FALSE(ProjectQuotaTk::SetPathXAttrProjID(dir_fd_, "a/chunk", (1ull << 32) | 77));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(ProjectOf(chunk), 100000077);
}

TEST_P(ProjectQuotaTkTest, ReadsTheIdOfAFileOrDirectory) {
  ASSERT_TRUE(ProjectQuotaTk::SetPathXAttrProjID(dir_fd_, "a", 31));
  uint64_t id = 7;
  ASSERT_TRUE(ProjectQuotaTk::GetPathXAttrProjid(dir_fd_, "a", id));
  EXPECT_EQ(id, 31u);
  ASSERT_TRUE(ProjectQuotaTk::GetPathXAttrProjid(dir_fd_, "a/chunk", id));
  EXPECT_EQ(id, 0u);
}

TEST_F(ProjectQuotaTkRefusalTest, GetRefusesWhatItMustNotRead) {
  uint64_t id = 5;
  ASSERT_TRUE(ProjectQuotaTk::GetPathXAttrProjid(dir_fd_, "", id));  // the directory itself
  EXPECT_EQ(id, 0u);
  const std::pair<std::string, int> rows[] = {
      {"a/none", ENOENT},     {"a/link", ELOOP},        {"alink/chunk", ELOOP},
      {"../outside", EINVAL}, {"a/../a/chunk", EINVAL}, {"a//chunk", EINVAL},
      {"a/./chunk", EINVAL},  {"a/chunk/", EINVAL},     {root_ + "/outside", EINVAL}};
  for (const auto& [path, err] : rows) {
    SCOPED_TRACE(path);
    errno = 0;
    EXPECT_FALSE(ProjectQuotaTk::GetPathXAttrProjid(dir_fd_, path, id));
    EXPECT_EQ(errno, err);
  }
}

TEST_F(ProjectQuotaTkRefusalTest, RefusesWhatItMustNotTouch) {
  // The id the file has needs no write, on any file system.
  ASSERT_TRUE(ProjectQuotaTk::SetPathXAttrProjID(dir_fd_, "a/chunk", 0));
  struct Row {
    const char* what;
    std::string path;
    uint64_t id;
    int err;
  } rows[] = {
      {"an id wider than 32 bits", "a/chunk", 1ull << 32, EFBIG},
      {"a missing file", "a/none", 9, ENOENT},
      {"a link at the last level", "a/link", 9, ELOOP},
      {"a path climbing out", "../outside", 9, EINVAL},
      {"an absolute path", root_ + "/outside", 9, EINVAL},
      {"an empty path", "", 9, EINVAL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    errno = 0;
    EXPECT_FALSE(ProjectQuotaTk::SetPathXAttrProjID(dir_fd_, r.path, r.id));
    EXPECT_EQ(errno, r.err);
  }
  EXPECT_EQ(ProjectOf(osd_ + "/a/chunk"), 0);
  EXPECT_EQ(ProjectOf(root_ + "/outside"), 0);
}

TEST_P(ProjectQuotaTkTest, ReadOnlyRemountFailsTheWriteAndNotTheSameId) {
  ASSERT_TRUE(ProjectQuotaTk::SetPathXAttrProjID(dir_fd_, "a/chunk", 5));
  ASSERT_EQ(fs_->Remount(true), 0);
  errno = 0;
  EXPECT_FALSE(ProjectQuotaTk::SetPathXAttrProjID(dir_fd_, "a/chunk", 6));
  EXPECT_EQ(errno, EROFS);
  // Nothing to write: the id is already there.
  EXPECT_TRUE(ProjectQuotaTk::SetPathXAttrProjID(dir_fd_, "a/chunk", 5));
  ASSERT_EQ(fs_->Remount(false), 0);
  EXPECT_TRUE(ProjectQuotaTk::SetPathXAttrProjID(dir_fd_, "a/chunk", 6));
  EXPECT_EQ(ProjectOf(osd_ + "/a/chunk"), 6);
}

INSTANTIATE_TEST_SUITE_P(Fs, ProjectQuotaTkTest, ::testing::Values(ProjectFs::kExt4, ProjectFs::kXfs),
                         [](const ::testing::TestParamInfo<ProjectFs>& i) {
                           return i.param == ProjectFs::kXfs ? "xfs" : "ext4";
                         });

}  // namespace

// The helper the disk-error checks use: a read-only remount makes writes on
// the file system fail with EROFS until it is mounted read-write again, and
// is refused while a file is open for writing on it.
TEST(LoopFsRemount, ReadOnlyUntilRemountedBack) {
  LoopFs fs(32 << 20, {"-b", "4096", "-m", "0", "-O", "^has_journal", "-N", "64", "-E", "nodiscard"});
  if (!fs.ok()) ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no loop-mounted file system here: " + fs.why_not());
  const std::string file = fs.root() + "/f";
  int w = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  ASSERT_GE(w, 0);
  EXPECT_EQ(fs.Remount(true), EBUSY);
  close(w);
  ASSERT_EQ(fs.Remount(true), 0);
  errno = 0;
  EXPECT_LT(open(file.c_str(), O_WRONLY | O_CLOEXEC), 0);
  EXPECT_EQ(errno, EROFS);
  int r = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(r, 0);
  if (r >= 0) close(r);
  ASSERT_EQ(fs.Remount(false), 0);
  w = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(w, 0);
  if (w >= 0) close(w);
}
