// A standby migration through two real daemons: A's osd 1 is the master of
// standby group 5, B's osd 2 the master of standby group 6 (their standby
// partners sit on nodes that never run). Each daemon runs in a private mount
// namespace (started through unshare, so the host's mount table never sees
// its mounts) and mounts an ext4 image on a loop device that the test holds
// open as its osd's standby device. The mgr's order to A (no layout bit)
// moves chunks from A's mounted device to B's: the copy on B's image has
// the same bytes, size, holes, mode, owner and mtime, and nothing lands in
// the directories below the mount points.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/message/migrate_msgs.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/file_facts.h"
#include "support/loop_fs.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1 << 20;
const char* const kUuids[] = {"6e2a1d8f-3c4b-4a5d-8e6f-7a8b9c0d1e2f", "7f3b2e9a-4d5c-4b6e-9f7a-8b9c0d1e2f3a"};

std::string MountLine(pid_t pid, const std::string& mount_point) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/mountinfo");
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + mount_point + " ") != std::string::npos) return line;
  return "";
}

// A chunk file with data at the given stretches, holes elsewhere.
void WriteChunk(const std::string& file, int64_t size, const std::vector<std::pair<int64_t, int64_t>>& data,
                mode_t mode, uid_t uid, time_t mtime) {
  fs::create_directories(fs::path(file).parent_path());
  const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0) << file;
  for (const auto& [off, len] : data) {
    std::string bytes(static_cast<size_t>(len), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((off + i) * 37 + mode);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off), len);
  }
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::fchown(fd, uid, uid + 1), 0);
  ASSERT_EQ(::fchmod(fd, mode), 0);
  const timespec ts[2] = {{mtime, 1}, {mtime, 99}};
  ASSERT_EQ(::futimens(fd, ts), 0);
  ::close(fd);
}

DaemonOptions Node(const std::string& name, uint32_t id, uint16_t osd, const std::string& mounts) {
  DaemonOptions o;
  o.node_name = name;
  o.node_id = id;
  o.osd_ids = {osd};
  o.args = {"interval_update_osd_states=2", "mount_args_file=" + mounts};
  // Started together: each fetches the node list again soon to find the other.
  o.env.push_back("ZARN_TEST_INTERVALS=nodes=500,maps=500");
  return o;
}

TEST(MigrateStandbyDaemons, ChunksMoveBetweenTheMountedDevicesOfTwoGroups) {
  if (::geteuid() != 0) ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "needs root for loop devices and mounts");
  if (::access("/dev/loop-control", R_OK | W_OK) != 0)
    ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no /dev/loop-control");
  if (RunProgram({"unshare", "--mount", "--propagation", "private", "true"}) != 0)
    ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no private mount namespace allowed (unshare --mount)");
  TestDir dir;
  std::vector<std::string> loop_names(2);
  std::vector<int> loops;
  for (int i = 0; i < 2; ++i) {
    const std::string image = dir / ("image" + std::to_string(i));
    { std::ofstream f(image); }
    fs::resize_file(image, 64 << 20);
    if (RunProgram({"mkfs.ext4", "-q", "-F", "-U", kUuids[i], image}) != 0)
      ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "mkfs.ext4 failed or is missing");
    const int loop = AttachLoopDevice(image, &loop_names[i]);
    if (loop < 0) ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no free loop device");
    loops.push_back(loop);
  }
  const std::string launcher = dir / "launch.sh";
  {
    std::ofstream f(launcher);
    f << "#!/bin/sh\nexec unshare --mount --propagation private " << ZARN_OSS_BIN << " \"$@\"\n";
  }
  ::chmod(launcher.c_str(), 0755);
  DaemonCluster cluster({Node("oss-sa", 61, 1, dir / "mounts0"), Node("oss-sb", 62, 2, dir / "mounts1")},
                        launcher);
  std::vector<std::string> shares;
  for (size_t i = 0; i < 2; ++i) {
    DaemonInstance& d = cluster.daemon(i);
    shares.push_back(d.osd(1) + "/share");
    fs::create_directories(shares[i]);
    fs::create_directories(d.host_root() + "/dev/disk/by-uuid");
    fs::create_symlink("../../" + loop_names[i], d.host_root() + "/dev/disk/by-uuid/" + kUuids[i]);
    WriteFile(dir / ("mounts" + std::to_string(i)),
              std::to_string(i + 1) + "|" + kUuids[i] + "|" + shares[i] + "|ext4|\n");
  }
  const std::string partners =
      "extra_oss=71:" + std::to_string(FreePort()) + ":99,72:" + std::to_string(FreePort()) + ":98";
  ASSERT_TRUE(cluster.StartStandIn(
      {"peer_oss_id=0", "osd_states=1:0:0,2:0:0,98:0:0,99:0:0", partners, "standby_groups=5:1:99,6:2:98"}))
      << cluster.why();
  ASSERT_TRUE(cluster.StartAll(60s) && cluster.WaitMeshed(30s)) << cluster.why() << cluster.Tails();
  // What each daemon sees at its mount point.
  std::vector<std::string> seen;
  for (size_t i = 0; i < 2; ++i) {
    const pid_t pid = cluster.daemon(i).pid();
    ASSERT_TRUE(WaitFor([&] { return !MountLine(pid, shares[i]).empty(); }, 30s)) << cluster.daemon(i).Tail(30);
    EXPECT_TRUE(MountLine(::getpid(), shares[i]).empty()) << "the mount leaked into the host's namespace";
    seen.push_back("/proc/" + std::to_string(pid) + "/root" + shares[i]);
  }

  PathInfo pi;
  pi.ownerId = 5;
  pi.parentEntryId = "sby";
  auto order = [&](uint16_t from, uint16_t to, const std::string& eid) {
    auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    IpAddr lo;
    SocketTk::IpstrToAddr("127.0.0.1", &lo);
    s->Connect(lo, cluster.daemon(0).port());
    MigrateChunkFileMsg m;
    m.eid = eid;
    m.from_id = from;
    m.to_id = to;
    m.path_info = pi;
    SendMessage(*s, m);
    const std::string wire = RecvMessage(*s);
    NetMessageHeader h;
    int32_t v = -1;
    if (NetMessageHeader::Parse(wire.data(), wire.size(), &h) && h.opcode == OpCodes::kMigrateChunkFileResp &&
        wire.size() == NetMessageHeader::kLength + 4)
      std::memcpy(&v, wire.data() + NetMessageHeader::kLength, 4);
    return v;
  };
  // The whole chunk as a client reads it from a standby group's master
  // (one byte more than its size: the read stops at its end); null unless
  // the read ends with a complete-read word.
  auto read_through = [&](size_t daemon, uint16_t group, const std::string& eid,
                          int64_t size) -> std::optional<std::string> {
    auto s = ConnectLoopback(cluster.daemon(daemon).port());
    ChunkTarget t;
    t.osd = group;
    t.session = 9;
    t.path_info = pi;
    t.read_features = ReadChunkMsg::kStandby;
    std::string out(static_cast<size_t>(size + 1), '\0');
    int64_t got = 0;
    if (ChunkClient(s.get()).Read(t, eid, 0, size + 1, out.data(), &got) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(got));
    return out;
  };
  const struct {
    const char* eid;
    int64_t size;
    std::vector<std::pair<int64_t, int64_t>> data;
    mode_t mode;
  } rows[] = {
      {"empty", 0, {}, 0600},
      {"odd", 12345, {{0, 12345}}, 0640},
      {"holey", 3 * kMiB + 17, {{0, kMiB}, {2 * kMiB, kMiB + 17}}, 0604},
  };
  uid_t uid = 2001;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.eid);
    const std::string rel = StorageTk::GetFileChunkPath(&pi, r.eid);
    WriteChunk(seen[0] + "/" + rel, r.size, r.data, r.mode, uid, 1600000000 + static_cast<time_t>(uid));
    uid += 2;
    const FileFacts want = FactsOf(seen[0] + "/" + rel);
    ASSERT_EQ(want.size, r.size);
    // A client keeps reading the source (group 5 on A) while it moves, and
    // reads the target (group 6 on B) once the order has answered.
    std::atomic<bool> moving{true};
    int reads = 0;
    int bad_reads = 0;
    std::thread reader([&] {
      do {
        const auto got = read_through(0, 5, r.eid, r.size);
        ++reads;
        if (!got || *got != want.bytes) ++bad_reads;
      } while (moving.load());
    });
    // Osd ids name both sides; the push finds their groups' masters.
    EXPECT_EQ(order(1, 2, r.eid), ZarnErr_OK) << cluster.Tails(20);
    moving = false;
    reader.join();
    EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads of the source";
    const auto moved = read_through(1, 6, r.eid, r.size);
    ASSERT_TRUE(moved.has_value()) << cluster.Tails(20);
    EXPECT_TRUE(*moved == want.bytes) << "got " << moved->size();
    EXPECT_EQ(FactsOf(seen[1] + "/" + rel), want);
    EXPECT_EQ(FactsOf(seen[0] + "/" + rel), want);  // the source is untouched
    // Nothing went below the mount points, where the host sees them.
    EXPECT_FALSE(fs::exists(shares[0] + "/" + rel));
    EXPECT_FALSE(fs::exists(shares[1] + "/" + rel));
  }
  // An osd in no standby group names no source.
  EXPECT_NE(order(3, 2, "odd"), ZarnErr_OK);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(cluster.daemon(i).Stop(30s), 0) << cluster.daemon(i).Tail(30);
  for (int fd : loops) ::close(fd);
}

}  // namespace
