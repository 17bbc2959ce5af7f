#include "storage/osd/osd_node_files.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

// What the reservation is asked and what the directories and the store hold
// after it: a new osd's name and id files are written, a known osd keeps its
// id file but serves under the id granted, and the first refusal ends the
// walk before the next directory is asked.
TEST_F(OsdNodeFilesTest, OsdDirsRegisterUnderTheGrantedIds) {
  std::ofstream(path(2) + "/osdname") << "known-osd\n";
  std::ofstream(path(2) + "/osdid") << "3\n";
  struct Asked {
    std::string dir, string_id;
    uint16_t osd_id;
  };
  std::vector<Asked> asked;
  std::map<std::string, uint16_t> grants{{path(1), 5}, {path(2), 8}};
  auto reserve = [&](const std::string& dir, const std::string& string_id, uint16_t osd_id, uint16_t* granted) {
    asked.push_back({dir, string_id, osd_id});
    *granted = grants[dir];
    return *granted != 0;
  };
  ASSERT_TRUE(RegisterOsdDirs(store(), 42, reserve));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].dir, path(1));
  EXPECT_FALSE(asked[0].string_id.empty()) << "a name is made for a new osd";
  EXPECT_EQ(ReadFileText(path(1) + "/osdname"), asked[0].string_id + "\n");
  EXPECT_EQ(asked[0].osd_id, 0);
  EXPECT_EQ(asked[1].string_id, "known-osd");
  EXPECT_EQ(asked[1].osd_id, 3);
  EXPECT_EQ(ReadFileText(path(1) + "/osdid"), "5\n");
  EXPECT_EQ(ReadFileText(path(2) + "/osdid"), "3\n") << "a known osd's file is not rewritten";
  using Dirs = std::vector<std::pair<uint16_t, std::string>>;
  EXPECT_EQ(store().LocalOsdDirs(), (Dirs{{5, path(1)}, {8, path(2)}}));
}

TEST_F(OsdNodeFilesTest, OsdRegistrationStopsAtTheFirstRefusal) {
  std::vector<std::string> asked;
  auto refuse = [&](const std::string& dir, const std::string&, uint16_t, uint16_t* granted) {
    asked.push_back(dir);
    *granted = 0;
    return false;
  };
  EXPECT_FALSE(RegisterOsdDirs(store(), 42, refuse));
  EXPECT_EQ(asked, std::vector<std::string>{path(1)});
  EXPECT_FALSE(std::filesystem::exists(path(1) + "/osdid"));
  EXPECT_TRUE(store().LocalOsdDirs().empty());
}
