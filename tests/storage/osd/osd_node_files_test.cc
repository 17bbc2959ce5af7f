#include "storage/osd/osd_node_files.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

#include "support/scratch_osd_store.h"

namespace {

class OsdNodeFilesTest : public ::testing::Test {
 protected:
  ScratchOsdStore osds_{2};
  OsdStore& store() { return osds_.store(); }
  const std::string& path(int k) { return osds_.path(k); }
};

TEST_F(OsdNodeFilesTest, IdentityFromTheFirstOsdElseTheHost) {
  std::string name;
  uint32_t id = 7;
  ReadNodeIdentity(store(), &name, &id);
  utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(name, u.nodename);
  EXPECT_EQ(id, 0u);

  std::ofstream(path(1) + "/nodename") << "oss-a\nignored\n";
  std::ofstream(path(1) + "/nodeid") << "42\n";
  // The second directory's files are never read.
  std::ofstream(path(2) + "/nodeid") << "43\n";
  name.clear();
  ReadNodeIdentity(store(), &name, &id);
  EXPECT_EQ(name, "oss-a");
  EXPECT_EQ(id, 42u);
}

TEST_F(OsdNodeFilesTest, MissingIdFilesAreWrittenExistingOnesKept) {
  std::ofstream(path(1) + "/nodeid") << "9\n";
  WriteMissingNodeIdFiles(store(), 42);
  EXPECT_EQ(ReadFileText(path(1) + "/nodeid"), "9\n");
  EXPECT_EQ(ReadFileText(path(2) + "/nodeid"), "42\n");
}

}  // namespace
