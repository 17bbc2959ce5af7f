#include "common/storage_tk_osd.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/exceptions.h"
#include "support/test_dir.h"

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string LoadError(const std::string& dir, int* version) {
  std::map<std::string, std::string> m;
  try {
    StorageTk::LoadOssFormatFile(dir, 2, 3, version, &m);
  } catch (const InvalidConfigException& e) {
    return e.what();
  }
  return "";
}

TEST(StorageTkFormat, WriteLoadAndUpgrade) {
  TestDir d;
  std::map<std::string, std::string> kv = {{"version", "9"}, {"b", "2"}, {"a", "1"}};
  ASSERT_TRUE(StorageTk::WriteFormat(d.path(), 3, &kv));
  EXPECT_EQ(ReadFileText(d / "format"), "version=3\na=1\nb=2\n");

  int version = -1;
  WriteFile(d / "format", "# only\n\n");
  EXPECT_EQ(LoadError(d.path(), &version), "format file " + (d / "format") + " is empty");
  WriteFile(d / "format", "  version =  3 \r\nkey\nx=1\nx=2\n");
  std::map<std::string, std::string> m;
  StorageTk::LoadOssFormatFile(d.path(), 2, 3, &version, &m);
  EXPECT_EQ(version, 3);
  EXPECT_EQ(m["key"], "");
  EXPECT_EQ(m["x"], "2");
  WriteFile(d / "format", "version=abc\n");
  EXPECT_EQ(LoadError(d.path(), &version), "Incompatible format 0 (required 2-3)");
  EXPECT_EQ(version, 0);
  WriteFile(d / "format", "other=1\n");
  EXPECT_NE(LoadError(d.path(), &version).find("dont have version info"), std::string::npos);

  WriteFile(d / "format", "version=2\nk=v\n");
  auto got = StorageTk::LoadAndUpdOssFormatFile(d.path(), 2, 3);
  EXPECT_EQ(got["version"], "2");
  EXPECT_EQ(ReadFileText(d / "format"), "version=3\nk=v\n");
  // An existing file is never overwritten.
  EXPECT_TRUE(StorageTk::CreateOsdFormatFile(d.path(), 5, nullptr));
  EXPECT_EQ(ReadFileText(d / "format"), "version=3\nk=v\n");
}

TEST(StorageTkNames, OsdNameAndNumberFiles) {
  EXPECT_EQ(StorageTk::MakeOsdName(0x657A1B2Cull << 32, 5), "00005657A1B2C");
  EXPECT_EQ(StorageTk::MakeOsdName((0x657A1B2Cull << 32) + 1, 5), "10005657A1B2C");
  TestDir d;
  WriteFile(d / "osdname", "# none\n");
  std::string name;
  StorageTk::ReadOrCreateOsdNameFile(d.path(), 5, &name);
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(ReadFileText(d / "osdname"), name + "\n");

  struct Case {
    const char* text;
    ZarnErr err;
    uint16_t value;
  } cases[] = {{"70000\n", ZarnErr_InvalidArgument, 0},
               {"12 other\n", ZarnErr_OK, 12},
               {"", ZarnErr_NoDataAvailable, 0},
               {"abc", ZarnErr_InvalidArgument, 0}};
  for (const auto& c : cases) {
    WriteFile(d / "num", c.text);
    auto [err, v] = StorageTk::ReadNumFromFile16(d.path(), "num");
    EXPECT_EQ(err, c.err) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  EXPECT_EQ(StorageTk::ReadNumFromFile16(d.path(), "missing").first, ZarnErr_DontExist);
  EXPECT_EQ(StorageTk::ReadPoolIdFile(d.path(), "poolid"), 1);
  EXPECT_EQ(StorageTk::ReadZoneIDFile(d.path(), "zoneid"), 0);

  // Node ids above 16 bits survive a write and a later start.
  StorageTk::CreateNodeIDFile(d.path(), "nodeid", 70000);
  uint32_t id = 0;
  StorageTk::ReadNodeIDFile(d.path(), "nodeid", &id);
  EXPECT_EQ(id, 70000u);
  EXPECT_NO_THROW(StorageTk::CreateNodeIDFile(d.path(), "nodeid", 70000));
  EXPECT_THROW(StorageTk::CreateNodeIDFile(d.path(), "nodeid", 7), InvalidConfigException);
  WriteFile(d / "garbage", "xyz\n");
  EXPECT_NO_THROW(StorageTk::CreateNodeIDFile(d.path(), "garbage", 0));
  EXPECT_EQ(ReadFileText(d / "garbage"), "xyz\n");
}

TEST(StorageTkLock, SecondHolderIsRefused) {
  TestDir d;
  int fd = StorageTk::WorkingDirLock(d / "osd");
  ASSERT_GE(fd, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(StorageTk::WorkingDirLock(d / "osd"), -1);  // second descriptor, same process
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" (already locked)."), std::string::npos);
  EXPECT_NE(err.find("Check if service is already running."), std::string::npos);
  EXPECT_NE(err.find("Unable to lock working directory. Check if the directory is already in use: "),
            std::string::npos);
  pid_t child = fork();
  if (child == 0) _exit(StorageTk::WorkingDirLock(d / "osd") == -1 ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  StorageTk::WorkingDirUnlock(fd);
  fd = StorageTk::WorkingDirLock(d / "osd");
  EXPECT_GE(fd, 0);
  StorageTk::WorkingDirUnlock(fd);
}

TEST(StorageTkCapacity, OverridesAndProbe) {
  TestDir d;
  int64_t total = 0, free_bytes = 0, itotal = 0, ifree = 0;
  ASSERT_TRUE(StorageTk::StatOsdPath(d.path(), &total, &free_bytes, &itotal, &ifree));
  EXPECT_GT(total, 0);
  EXPECT_FALSE(StorageTk::StatOsdPathOverride(d.path(), &free_bytes, &ifree));
  WriteFile(d / "free_space.override", "# c\n");
  EXPECT_FALSE(StorageTk::StatOsdPathOverride(d.path(), &free_bytes, &ifree));
  WriteFile(d / "free_space.override", "10G\n");
  WriteFile(d / "free_inodes.override", "2k\n");
  EXPECT_TRUE(StorageTk::StatOsdPathOverride(d.path(), &free_bytes, &ifree));
  EXPECT_EQ(free_bytes, 10737418240);
  EXPECT_EQ(ifree, 2048);

  EXPECT_EQ(StorageTk::DetectFileSystem(d.path(), nullptr, 4096), ENOENT);
  ASSERT_TRUE(StorageTk::CreateDetectDummyFile(d.path()));
  EXPECT_EQ(StorageTk::DetectFileSystem(d.path(), nullptr, 4096), 0);
}

}  // namespace
