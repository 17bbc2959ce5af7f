// The attributes a copied chunk file takes over: every field lands where it
// belongs (access and modification times not swapped, the mode cut by the
// caller's mask), and a step that fails does not keep the others from
// running.
#include "storage/chunk/chunk_file_attrs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/test_dir.h"

namespace {

TEST(ChunkFileAttrs, EveryFieldLandsAndFailedStepsAreReportedApart) {
  TestDir dir;
  const std::string path = dir / "chunk";
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  const bool root = ::geteuid() == 0;
  const ChunkFileAttrs a{01755, root ? 1234u : ::getuid(), root ? 4321u : ::getgid(), 1500000000, 11, 1600000000,
                         22};
  struct {
    uint32_t mask;
    mode_t want;
  } rows[] = {{0777, 0755}, {07777, 01755}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mask);
    const ChunkAttrResult res = ApplyChunkFileAttrs(fd, a, r.mask);
    EXPECT_FALSE(res.chmod.failed || res.chown.failed || res.utimens.failed);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, r.want);
    EXPECT_EQ(st.st_uid, a.uid);
    EXPECT_EQ(st.st_gid, a.gid);
    EXPECT_EQ(st.st_atim.tv_sec, a.atime_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, a.atime_nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, a.mtime_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, a.mtime_nsec);
  }
  ::close(fd);
  // A bad time fails alone; the mode still changes.
  const int fd2 = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd2, 0);
  ChunkFileAttrs bad = a;
  bad.mode = 0600;
  bad.mtime_nsec = 2000000000;
  const ChunkAttrResult res = ApplyChunkFileAttrs(fd2, bad, 0777);
  EXPECT_FALSE(res.chmod.failed);
  EXPECT_TRUE(res.utimens.failed);
  EXPECT_EQ(res.utimens.err, EINVAL);
  struct stat st;
  ASSERT_EQ(::fstat(fd2, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::close(fd2);
  // No descriptor: every step is tried and fails with EBADF.
  const ChunkAttrResult none = ApplyChunkFileAttrs(-1, a, 0777);
  for (const ChunkAttrStep& s : {none.chmod, none.chown, none.utimens}) {
    EXPECT_TRUE(s.failed);
    EXPECT_EQ(s.err, EBADF);
  }
}

}  // namespace
