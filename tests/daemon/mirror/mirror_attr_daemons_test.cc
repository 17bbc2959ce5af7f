// Project ids and set attributes across a mirror group of two real daemons
// (group 1: osd 1 on the master, osd 2 on the slave). Project ids: the
// master forwards first, so a chunk missing on the slave answers DontExist
// and the master's copy keeps its id; an id wider than 32 bits is refused
// before anything is sent; where the file system stores project ids, the id
// lands on both copies. Set attributes, as a table of the frame's rules:
// times on both copies, a copy missing on the slave, an unknown group, a
// forwarded copy from an address no node has, and a slave reported down
// while it runs. One start per suite.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/set_local_attr_msg.h"
#include "handlers/chunk/set_local_project_id_msg.h"
#include "net/message/plain_resp_msgs.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_suite.h"
#include "support/daemon/daemon_wire.h"

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kGroup = 1;

// The file's project id, or -1.
int64_t ProjectOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct fsxattr a {};
  int rc = ioctl(fd, FS_IOC_FSGETXATTR, &a);
  close(fd);
  return rc == 0 ? static_cast<int64_t>(a.fsx_projid) : -1;
}

// Whether the file system under `dir` stores project ids (ext4 without the
// project feature refuses any id but 0).
bool StoresProjectIds(const std::string& dir) {
  const std::string probe = dir + "/.projid-probe";
  int fd = open(probe.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct fsxattr a {};
  bool ok = ioctl(fd, FS_IOC_FSGETXATTR, &a) == 0;
  a.fsx_projid = 1;
  ok = ok && ioctl(fd, FS_IOC_FSSETXATTR, &a) == 0;
  close(fd);
  unlink(probe.c_str());
  return ok;
}

void MakeFile(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

class MirrorAttrDaemons : public MirrorPairSuite {
 protected:
  static void SetUpTestSuite() { StartMirrorPair(NodeOptions("oss-m", 51, {1}), NodeOptions("oss-s", 52, {2})); }

  static std::string CopyOf(DaemonInstance& d, const std::string& chunk) {
    PathInfo pi;
    pi.ownerId = 3;
    pi.parentEntryId = "proj";
    return d.osd(1) + "/replica/" + StorageTk::GetFileChunkPath(&pi, chunk);
  }
  static int32_t Send(const std::string& chunk, int64_t proj) {
    SetLocalProjectIDMsg m;
    m.header.featureFlags = SetLocalProjectIDMsg::kMirror;
    m.eid = chunk;
    m.osd = kGroup;
    m.path_info.ownerId = 3;
    m.path_info.parentEntryId = "proj";
    m.proj = proj;
    auto s = ConnectLoopback(master().port());
    SendMessage(*s, m);
    std::string wire = RecvMessage(*s);
    SetLocalProjectIDRespMsg a;
    EXPECT_TRUE(DecodeAnswer(wire, &a)) << wire.size();
    return a.value;
  }

  // One set-attributes request for the modification time; its answer's
  // result, or -1 when the answer was no set-attributes answer.
  static int64_t SetMtime(uint16_t port, const std::string& chunk, uint16_t features, uint16_t target,
                          const char* from) {
    auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    IpAddr lo, src;
    SocketTk::IpstrToAddr("127.0.0.1", &lo);
    if (from != nullptr) {
      SocketTk::IpstrToAddr(from, &src);
      s->Bind(src, 0);
    }
    s->Connect(lo, port);
    SetLocalAttrMsg m;
    m.header.featureFlags = features;
    m.valid_attrs = SetLocalAttrMsg::kSetMtime;
    m.mtime_secs = kMtime;
    m.eid = chunk;
    m.path_info.ownerId = 3;
    m.path_info.parentEntryId = "proj";
    m.osd = target;
    SendMessage(*s, m);
    std::string wire = RecvMessage(*s);
    SetLocalAttrRespMsg a;
    if (!DecodeAnswer(wire, &a)) return -1;
    return a.result;
  }
  static constexpr int64_t kMtime = 1234567890;
};

TEST_F(MirrorAttrDaemons, MissingOnTheSlaveAndTooWide) {
  MakeFile(CopyOf(master(), "only-master"));
  MakeFile(CopyOf(master(), "both"));
  MakeFile(CopyOf(slave(), "both"));
  const int64_t before = ProjectOf(CopyOf(master(), "only-master"));
  EXPECT_EQ(Send("only-master", 5), 8) << cluster_->Tails();
  EXPECT_EQ(ProjectOf(CopyOf(master(), "only-master")), before);
  // The slave's answer, folded by the master.
  EXPECT_TRUE(master().WaitLog("Slave reported error. slave_res=DontExist, mirror_group_id=1", 10s))
      << master().Log();
  EXPECT_EQ(Send("both", int64_t{1} << 32), 19);
  EXPECT_EQ(ProjectOf(CopyOf(master(), "both")), ProjectOf(CopyOf(slave(), "both")));
}

TEST_F(MirrorAttrDaemons, IdLandsOnBothCopies) {
  if (!StoresProjectIds(master().osd(1)))
    GTEST_SKIP() << "the test directory's file system stores no project ids "
                    "(no project quotas)";
  MakeFile(CopyOf(master(), "lands"));
  MakeFile(CopyOf(slave(), "lands"));
  EXPECT_EQ(Send("lands", 4242), 0) << cluster_->Tails();
  EXPECT_EQ(ProjectOf(CopyOf(master(), "lands")), 4242);
  EXPECT_EQ(ProjectOf(CopyOf(slave(), "lands")), 4242);
}

}  // namespace

namespace {

int64_t MtimeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

TEST_F(MirrorAttrDaemons, SetAttributesThroughTheFrame) {
  using M = SetLocalAttrMsg;
  struct Row {
    const char* name;
    const char* slave_row;  // the slave's state at the stand-in first ("" unchanged)
    const char* slave_state;
    uint16_t features;
    uint16_t target;
    bool to_slave;
    const char* from;
    bool on_slave;  // the slave has a copy
    int64_t answer;
    bool master_changed, slave_changed;
    bool needs_resync;
  } rows[] = {
      {"times on both copies", "", "", M::kMirror, kGroup, false, nullptr, true, 0, true, true, false},
      {"a copy missing on the slave", "", "", M::kMirror, kGroup, false, nullptr, false, 0, true, false, false},
      {"unknown mirror group", "", "", M::kMirror, 9, false, nullptr, true, 15, false, false, false},
      {"forwarded from an address no node has", "", "", M::kMirror | M::kForwarded, kGroup, true, "127.0.0.2",
       true, 24, false, false, false},
      {"slave reported down while it runs", "2:0", "down/clean", M::kMirror, kGroup, false, nullptr, true, 0,
       true, false, true},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string chunk = "sa" + std::to_string(n++);
    MakeFile(CopyOf(master(), chunk));
    if (r.on_slave) MakeFile(CopyOf(slave(), chunk));
    if (*r.slave_row != '\0') {
      ASSERT_TRUE(SetSlaveState(r.slave_row, r.slave_state)) << master().Tail(40);
    }
    size_t mgr_mark = cluster_->mgr().LogMark();
    int64_t answer = -1;
    try {
      answer = SetMtime(r.to_slave ? slave().port() : master().port(), chunk, r.features, r.target, r.from);
    } catch (const std::exception& e) {
      GTEST_SKIP() << "cannot send from " << r.from << " here: " << e.what();
    }
    EXPECT_EQ(answer, r.answer) << master().Tail(30);
    EXPECT_EQ(MtimeOf(CopyOf(master(), chunk)) == kMtime, r.master_changed);
    if (r.on_slave) {
      EXPECT_EQ(MtimeOf(CopyOf(slave(), chunk)) == kMtime, r.slave_changed);
    } else {
      EXPECT_EQ(MtimeOf(CopyOf(slave(), chunk)), -1);  // nothing was created there
    }
    if (r.needs_resync) {
      EXPECT_TRUE(cluster_->mgr().WaitLog("osds=2:1", 10s, mgr_mark)) << cluster_->mgr().Log().substr(mgr_mark);
    }
    if (*r.slave_row != '\0') {
      ASSERT_TRUE(SetSlaveState("0:0", "up/")) << master().Tail(40);
    }
  }
}

}  // namespace
