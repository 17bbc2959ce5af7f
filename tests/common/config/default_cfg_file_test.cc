#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config_fixture.h"

namespace {

TEST(DefaultCfgFile, FoundOnlyAsARegularFileBelowTheHostRoot) {
  ConfigFixture f;
  f.host_root = f.Path("host");
  EXPECT_EQ(f.Make({})->createDefaultCfgFilename(), "");
  const std::string dir = f.host_root + "/etc/zarn";
  std::filesystem::create_directories(dir + "/zarn-oss.conf");
  EXPECT_EQ(f.Make({})->createDefaultCfgFilename(), "") << "a directory is not the file";
  ASSERT_EQ(rmdir((dir + "/zarn-oss.conf").c_str()), 0);
  std::ofstream(dir + "/zarn-oss.conf") << "log_level = 3\n";
  EXPECT_EQ(f.Make({})->createDefaultCfgFilename(), dir + "/zarn-oss.conf");
}

}  // namespace
