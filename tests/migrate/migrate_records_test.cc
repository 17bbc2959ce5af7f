// The migration pieces that stand on their own: the progress table's sums
// and the target's sparse writer on a real file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/local_fs.h"
#include "migrate/migrate_job_state.h"
#include "migrate/migrate_local_file_msg_ex.h"
#include "support/file_holes.h"
#include "support/test_dir.h"

namespace {

TEST(MigrateJobStateManager, SumsGroupByOsdAndNoteTheQuery) {
  MigrateJobStateManager jobs;
  EXPECT_TRUE(jobs.SumRemainVolume().empty());
  jobs.WriteBegin(1, 3, 100);
  jobs.WriteBegin(2, 3, 50);
  jobs.WriteBegin(1, 1, 10);
  jobs.UpdateWritten(1, 3, 30);
  const auto sums = jobs.SumRemainVolume();
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums.begin()->first, 1u);
  EXPECT_EQ(sums.at(1), 10);
  EXPECT_EQ(sums.at(3), 120);
  jobs.Remove(2, 3);
  EXPECT_EQ(jobs.SumRemainVolume().at(3), 70);

  MigrateJobState s;
  s.WriteBegin(10);
  s.UpdateWritten(4);
  EXPECT_EQ(s.GetRemainBytes(), 6);
  EXPECT_EQ(s.last_written(), 4);
}

TEST(MigrateLocalFile, SparseWriterLeavesZeroRunsAsHoles) {
  TestDir dir;
  const std::string path = dir / "f";
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string data(10000, 'x');
  std::memset(data.data() + 4096, 0, 4096);
  ASSERT_EQ(::ftruncate(fd, 10000), 0);
  EXPECT_EQ(MigrateLocalFileMsgEx::DoWriteSparse(fd, data.data(), data.size(), 0).err, ZarnErr_OK);
  std::string back(10000, '?');
  ASSERT_EQ(::pread(fd, back.data(), back.size(), 0), 10000);
  EXPECT_EQ(back, data);
  // The zero run was never written: the first hole, where the file system
  // keeps holes (with every byte written it would be the end, 10000).
  EXPECT_EQ(FirstHole(fd), KeepsHoles(dir.path()) ? 4096 : 10000);
  // A failing write is reported, not passed over.
  const LocalFS::Result bad = MigrateLocalFileMsgEx::DoWriteSparse(-1, data.data(), data.size(), 0);
  EXPECT_EQ(bad.err, ZarnErr_InternalError);
  EXPECT_EQ(bad.sys_err, EBADF);
  ::close(fd);
}

}  // namespace
