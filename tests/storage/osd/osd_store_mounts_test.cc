// Standby devices of the osd store: the mount arguments file, the role
// changes without a mount entry, and a real ext4 image on a loop device
// mounted for a master and released for a standby, inside a private mount
// namespace of a re-executed test process (the host's mount table never
// sees it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/exceptions.h"
#include "common/storage_tk_osd.h"
#include "storage/osd/osd_mount.h"
#include "storage/osd/osd_store.h"
#include "support/log_capture.h"
#include "support/loop_fs.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

TEST(MountDataMapper, ReadsFiveFieldLinesAndRefusesOthers) {
  TestDir dir;
  const std::string file = dir / "mounts";
  Write(file,
        "# osd|uuid|mount point|type|data\n"
        "\n"
        "  3|u-3|/mnt/a|ext4|  \n"
        "4|u-4|/mnt/b|xfs|nouuid,logbsize=256k\n"
        "3|u-later|/mnt/c|ext4|\n");
  MountDataMapper m(file);
  ASSERT_EQ(m.entries().size(), 2u);
  const MountData& a = m.entries().at(3);
  EXPECT_EQ(a.deviceUuid, "u-3");
  EXPECT_EQ(a.mountPoint, "/mnt/a");
  EXPECT_EQ(a.fsType, "ext4");
  EXPECT_EQ(a.mountOptions, "");  // the line is trimmed, the fields are not
  EXPECT_EQ(a.mountFlags, 0xc90u);
  EXPECT_FALSE(a.mounted);
  EXPECT_EQ(m.entries().at(4).mountOptions, "nouuid,logbsize=256k");

  for (const std::string bad : {"3|u|/mnt|ext4", "3|u|/mnt|ext4||", "x|u|/mnt|ext4|", "70000|u|/mnt|ext4|"}) {
    SCOPED_TRACE(bad);
    Write(file, bad + "\n");
    try {
      MountDataMapper refused(file);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidConfigException& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid mount args format: " + bad);
    }
  }
  EXPECT_THROW(MountDataMapper(dir / "missing"), InvalidConfigException);
}

class OsdStoreMountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    osd_dir_ = dir_ / "osd1";
    fs::create_directories(osd_dir_);
    ASSERT_TRUE(StorageTk::CreateOsdFormatFile(osd_dir_, 3, nullptr));
  }
  std::unique_ptr<OsdStore> Make(const std::string& mount_args_file, const std::string& host_root) {
    OsdStoreSettings s;
    s.osd_data_dirs = osd_dir_;
    s.sys_root = dir_ / "sys";
    s.mount_args_file = mount_args_file;
    s.host_root = host_root;
    auto store = std::make_unique<OsdStore>(s);
    store->prepareOsdDirs();
    return store;
  }
  TestDir dir_;
  std::string osd_dir_;
};

TEST_F(OsdStoreMountsTest, WithoutAMountEntryNothingIsMountedOrUnmounted) {
  auto store = Make("", "");
  ASSERT_TRUE(store->addOsdDir(1, osd_dir_, nullptr, nullptr));
  LogCapture log;
  for (bool master : {true, false}) {
    bool change = true;
    ASSERT_TRUE(store->checkMountState(1, master, &change, nullptr, nullptr, nullptr));
    EXPECT_FALSE(change);
    store->handleOsdStandbyStateChange(1, master);
  }
  EXPECT_TRUE(log.Contains("Failed to find mutex for osd. osd_id=1"));
  EXPECT_FALSE(store->checkMountState(9, true, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(log.Contains("Failed to find osd data. osd_id=9"));
}

// An entry whose uuid has no link under the host root: the master's mount
// fails with its log line and the osd stays unmounted; unmounting a
// directory that is no mount point counts as done.
TEST_F(OsdStoreMountsTest, AMissingUuidLinkLeavesTheOsdUnmounted) {
  const std::string file = dir_ / "mounts";
  Write(file, "1|no-such-uuid|" + osd_dir_ + "/share|ext4|\n");
  auto store = Make(file, dir_ / "host");
  LogCapture log;
  ASSERT_TRUE(store->addOsdDir(1, osd_dir_, nullptr, nullptr));
  EXPECT_TRUE(log.Contains("Umounted device successfully. osd=" + osd_dir_ + "/share"));
  bool change = false, mounted = true;
  int fd = 0;
  ASSERT_TRUE(store->checkMountState(1, true, &change, nullptr, &fd, &mounted));
  EXPECT_TRUE(change);
  EXPECT_FALSE(mounted);
  EXPECT_EQ(fd, -1);
  store->handleOsdStandbyStateChange(1, true);
  EXPECT_TRUE(
      log.Contains("Failed to get uuid disk-name. path=" + (dir_ / "host") + "/dev/disk/by-uuid/no-such-uuid"));
  ASSERT_TRUE(store->checkMountState(1, true, &change, nullptr, &fd, &mounted));
  EXPECT_TRUE(change);
  EXPECT_FALSE(mounted);
  // A standby with nothing mounted has nothing to change.
  ASSERT_TRUE(store->checkMountState(1, false, &change, nullptr, nullptr, nullptr));
  EXPECT_FALSE(change);
}

std::string MountLineOf(const std::string& mount_point) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + mount_point + " ") != std::string::npos) return line;
  return "";
}

// The body run in the re-executed child: exits 0 when every check held,
// else prints the first failed one and exits 1.
[[noreturn]] void MountCycleInOwnNamespace(const std::string& image, const std::string& uuid,
                                           const std::string& root) {
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
    _exit(1);
  };
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail("no private mount namespace");
  std::string loop_name;
  const int loop = AttachLoopDevice(image, &loop_name);
  if (loop < 0) fail("no loop device");
  const std::string host = root + "/host";
  fs::create_directories(host + "/dev/disk/by-uuid");
  fs::create_symlink("../../" + loop_name, host + "/dev/disk/by-uuid/" + uuid);
  const std::string osd_dir = root + "/osd1";
  const std::string share = osd_dir + "/share";
  Write(root + "/mounts", "1|" + uuid + "|" + share + "|ext4|\n");
  OsdStoreSettings s;
  s.osd_data_dirs = osd_dir;
  s.sys_root = root + "/sys";
  s.mount_args_file = root + "/mounts";
  s.host_root = host;
  // The standby step drops every session's standby files of the osd.
  std::vector<std::pair<uint32_t, uint32_t>> dropped;  // session, type
  OsdStoreHooks hooks;
  hooks.session_ids = [] { return std::vector<uint32_t>{4, 6}; };
  hooks.drop_session_files = [&dropped](uint32_t id, uint16_t, uint32_t type) { dropped.emplace_back(id, type); };
  {
    OsdStore store(s, hooks);
    store.prepareOsdDirs();
    if (!store.addOsdDir(1, osd_dir, nullptr, nullptr)) fail("osd not opened");
    store.handleOsdStandbyStateChange(1, true);
    const std::string line = MountLineOf(share);
    if (line.empty()) fail("not mounted for the master");
    for (const char* opt : {"noatime", "nodiratime", "sync", "dirsync"})
      if (line.find(opt) == std::string::npos) fail(std::string("mount lacks ") + opt + ": " + line);
    bool change = true, mounted = false;
    int fd = -1;
    if (!store.checkMountState(1, true, &change, nullptr, &fd, &mounted) || change || !mounted || fd < 0)
      fail("master state not recorded");
    // The opened directory is the device's root: a file made through it
    // lands on the image.
    const int file = ::openat(fd, "written-by-master", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (file < 0) fail("no file through the standby directory");
    ::close(file);
    store.handleOsdStandbyStateChange(1, false);
    if (!MountLineOf(share).empty()) fail("still mounted for the standby");
    if (dropped != std::vector<std::pair<uint32_t, uint32_t>>{{4, 2}, {6, 2}}) fail("standby files not dropped");
    if (fs::exists(share + "/written-by-master")) fail("the file is not on the image");
    if (!store.checkMountState(1, false, &change, nullptr, &fd, &mounted) || change || mounted || fd != -1)
      fail("standby state not recorded");
    // Master again: the file written before is there.
    store.handleOsdStandbyStateChange(1, true);
    if (!fs::exists(share + "/written-by-master")) fail("remount lost the file");
    store.handleOsdStandbyStateChange(1, false);
  }
  ::close(loop);
  _exit(0);
}

TEST_F(OsdStoreMountsTest, AMasterMountsTheDeviceAndAStandbyReleasesIt) {
  if (::geteuid() != 0) ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "needs root for loop devices and mounts");
  if (::access("/dev/loop-control", R_OK | W_OK) != 0)
    ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no /dev/loop-control");
  // A private mount namespace may be refused (containers): probe it in a
  // child that only makes system calls.
  const pid_t probe = ::fork();
  if (probe == 0) _exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no private mount namespace allowed");
  const std::string image = dir_ / "image";
  { std::ofstream f(image); }
  fs::resize_file(image, 16 << 20);
  const std::string uuid = "0b9d43c2-6c1e-4c43-9f1c-6e3f7a1b2c3d";
  if (RunProgram({"mkfs.ext4", "-q", "-F", "-U", uuid, image}) != 0)
    ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "mkfs.ext4 failed or is missing");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(MountCycleInOwnNamespace(image, uuid, dir_.path()), testing::ExitedWithCode(0), "");
}

}  // namespace
