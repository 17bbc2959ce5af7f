#include "storage/osd/osd_exit_flush.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/scratch_osd_store.h"

namespace {

namespace fs = std::filesystem;

// Three osds on the test directory's file system, opened out of order: the
// flush walks ascending ids all the same.
class OsdExitFlushTest : public ::testing::Test {
 protected:
  ScratchOsdStore osds_{3, {3, 1, 2}};
  OsdStore& store() { return osds_.store(); }
  const std::string& path(int k) { return osds_.path(k); }
};

TEST_F(OsdExitFlushTest, OsdsOfOneFileSystemShareOneFlush) {
  EXPECT_EQ(store().LocalOsdDirs(),
            (std::vector<std::pair<uint16_t, std::string>>{{1, path(1)}, {2, path(2)}, {3, path(3)}}));
  LogCapture log;
  OsdExitFlushResult r = FlushOsdFileSystems(store(), std::chrono::seconds(60));
  EXPECT_EQ(r.flushed, 1u);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(log.Contains("Flushing osd osd_id=1 path=" + path(1) + " before exit"));
  EXPECT_TRUE(log.Contains("Flushed osd osd_id=1 in "));
  EXPECT_FALSE(log.Contains("osd_id=2"));
}

TEST_F(OsdExitFlushTest, VanishedDirectoryIsLoggedAndTheRestFlushed) {
  fs::remove_all(path(1));
  LogCapture log;
  OsdExitFlushResult r = FlushOsdFileSystems(store(), std::chrono::seconds(60));
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.flushed, 1u);
  EXPECT_TRUE(log.Contains("Failed to flush osd osd_id=1 path=" + path(1) + " err="));
  EXPECT_TRUE(log.Contains("Flushed osd osd_id=2 in "));
}

}  // namespace
