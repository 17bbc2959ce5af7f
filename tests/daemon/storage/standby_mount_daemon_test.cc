// The standby device of osd 1 through the running daemon: the daemon runs in
// a private mount namespace (started through unshare, so the host's mount
// table never sees its mounts), an ext4 image on a loop device that the test
// holds open is named by a uuid link below the host-root seam and by the
// mount arguments file, and the stand-in switches osd 1 between master and
// standby of a group whose partner is on another node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/message/catalogue/osd_cmd_msgs.h"
#include "net/message/request_msgs.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/loop_fs.h"
#include "support/process/child_process.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

const char kUuid[] = "5d1f0c7e-2b7a-4e55-9a63-1c2d3e4f5a6b";

std::string MountLine(pid_t pid, const std::string& mount_point) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/mountinfo");
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + mount_point + " ") != std::string::npos) return line;
  return "";
}

// Waits for the mount of `mount_point` in the daemon's namespace to appear
// (or to go); the standby tick runs every 5 s.
bool WaitMount(pid_t pid, const std::string& mount_point, bool present) {
  return WaitFor([&] { return MountLine(pid, mount_point).empty() != present; }, 15s, 50ms);
}

TEST(StandbyMountDaemon, TheMasterMountsTheDeviceAndTheStandbyReleasesIt) {
  if (::geteuid() != 0) ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "needs root for loop devices and mounts");
  if (::access("/dev/loop-control", R_OK | W_OK) != 0)
    ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no /dev/loop-control");
  if (RunProgram({"unshare", "--mount", "--propagation", "private", "true"}) != 0)
    ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no private mount namespace allowed (unshare --mount)");
  TestDir dir;
  const std::string image = dir / "image";
  { std::ofstream f(image); }
  fs::resize_file(image, 32 << 20);
  if (RunProgram({"mkfs.ext4", "-q", "-F", "-U", kUuid, image}) != 0)
    ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "mkfs.ext4 failed or is missing");
  std::string loop_name;
  const int loop = AttachLoopDevice(image, &loop_name);
  if (loop < 0) ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no free loop device");

  StandInProcess mgr(ZARN_MGR_STAND_IN_BIN, dir.path());
  const std::string node_dir = dir / "d0";
  fs::create_directories(node_dir);
  // The launcher: the daemon gets its own mount namespace with "/" private.
  const std::string launcher = dir / "launch.sh";
  {
    std::ofstream f(launcher);
    f << "#!/bin/sh\nexec unshare --mount --propagation private " << ZARN_OSS_BIN << " \"$@\"\n";
  }
  ::chmod(launcher.c_str(), 0755);
  DaemonOptions o;
  o.node_name = "oss-standby";
  o.node_id = 71;
  o.osd_ids = {1};
  o.args = {"log_level=4", "mount_args_file=" + (dir / "mounts")};
  DaemonInstance d(launcher, node_dir, mgr, o);
  const std::string share = d.osd(1) + "/share";
  fs::create_directories(d.host_root() + "/dev/disk/by-uuid");
  fs::create_symlink("../../" + loop_name, d.host_root() + "/dev/disk/by-uuid/" + kUuid);
  WriteFile(dir / "mounts", std::string("1|") + kUuid + "|" + share + "|ext4|\n");

  const std::string partner = "extra_oss=61:" + std::to_string(FreePort()) + ":99";
  ASSERT_TRUE(mgr.Start({"osd_states=1:0:0", partner, "standby_groups=5:1:99"})) << mgr.Log();
  ASSERT_TRUE(d.StartReady(60s)) << d.why() << d.Tail(40);
  const pid_t pid = d.pid();

  ASSERT_TRUE(WaitMount(pid, share, true)) << d.Tail(40);
  const std::string line = MountLine(pid, share);
  for (const char* opt : {"noatime", "nodiratime", "sync", "dirsync"})
    EXPECT_NE(line.find(opt), std::string::npos) << opt << ": " << line;
  EXPECT_TRUE(MountLine(::getpid(), share).empty()) << "the mount leaked into the host's namespace";
  EXPECT_TRUE(d.LogHasAfter(0, "Mount device successfully. disk_path=/dev/" + loop_name));

  // The stat answers the image's figures, scaled.
  {
    auto s = ConnectLoopback(d.port());
    StatOsdPathMsg req(1);
    req.header.featureFlags = 0x1;
    SendMessage(*s, req);
    const std::string wire = RecvMessage(*s);
    StatOsdPathRespMsg r;
    ASSERT_TRUE(DecodeAnswer(wire, &r));
    struct statfs sf;
    ASSERT_EQ(::statfs(("/proc/" + std::to_string(pid) + "/root" + share).c_str(), &sf), 0);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.size_total, static_cast<int64_t>(sf.f_blocks * sf.f_bsize));
    EXPECT_LT(r.size_total, 32 << 20);
  }

  // A standby write to the group lands on the image and reads back.
  const std::string out = dir / "chunk.txt";
  auto standby_chunk = [&](const char* cmd, const std::string& chunk) {
    Child tool(ZARN_CHUNK_BIN,
               {"--port", std::to_string(d.port()), "--standby", "5", cmd, chunk, "--gen", "65536"}, {}, out);
    return tool.Wait(60s);
  };
  EXPECT_EQ(standby_chunk("check", "S5-1-1"), 0) << ReadFileText(out) << d.Tail(30);
  size_t landed = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator("/proc/" + std::to_string(pid) + "/root" + share, ec))
    if (e.is_regular_file() && e.file_size() == 65536) ++landed;
  EXPECT_EQ(landed, 1u) << "no chunk of the write on the mounted image";
  // Nothing went to the directory below the mount point (what this
  // namespace sees there).
  for (const auto& e : fs::recursive_directory_iterator(share, ec))
    EXPECT_FALSE(e.is_regular_file() && e.file_size() == 65536) << e.path();

  // Standby now: the directory is closed and the device released.
  ASSERT_TRUE(mgr.Control("standby_groups=5:99:1"));
  ASSERT_TRUE(WaitMount(pid, share, false)) << d.Tail(40);
  EXPECT_TRUE(d.LogHasAfter(0, "Umounted device successfully. osd=" + share));
  // No longer the master: a standby write is refused.
  EXPECT_NE(standby_chunk("write", "S5-1-2"), 0) << ReadFileText(out);
  EXPECT_EQ(d.Stop(30s), 0) << d.Tail(40);
  ::close(loop);
}

}  // namespace
