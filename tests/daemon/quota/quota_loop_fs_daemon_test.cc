// Quotas through a daemon whose osd is a real file system of its own: an
// image on a loop device is mounted on the osd directory inside a LoopFs
// helper's private mount namespace, and the daemon runs in that namespace,
// so its mount table shows the loop device under the osd and the quota
// requests name that device. Without kernel quota accounting (this
// machine), XFS takes project ids but answers the usage queries ENOSYS,
// and plain ext4 refuses project ids and answers user queries ESRCH; where
// the kernel counts quotas, the usage answers are the file system's own
// figures, for one daemon and merged over a mirror group of two.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/set_local_project_id_msg.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/plain_resp_msgs.h"
#include "net/sock/standard_socket.h"
#include "storage/chunk/project_quota_tk.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/loop_fs.h"
#include "support/real_parts.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMixed = 100000000;

// Mounts `spec` on osd `i` of `d` inside a helper's namespace, moves the
// osd's files (format, ids, names) onto it and lets the daemon's next
// start run in that namespace. Null, with `why`, where the mount fails.
std::unique_ptr<LoopFs> PutOsdOnLoopFs(DaemonInstance& d, int i, LoopFs::Spec spec, std::string* why) {
  spec.mount_point = d.osd(i);
  auto loop = std::make_unique<LoopFs>(spec);
  if (!loop->ok()) {
    *why = loop->why_not();
    return nullptr;
  }
  // The host's view still shows the directory below the mount.
  for (const auto& e : fs::directory_iterator(d.osd(i))) {
    if (!e.is_regular_file()) continue;
    fs::copy_file(e.path(), loop->root() + "/" + e.path().filename().string());
  }
  d.mutable_options().mount_ns = loop->mount_ns();
  return loop;
}

PathInfo Parent() {
  PathInfo pi;
  pi.ownerId = 5;
  pi.parentEntryId = "quotafs";
  return pi;
}

std::string ChunkRel(const std::string& chunk) {
  PathInfo pi = Parent();
  return "chunks/" + StorageTk::GetFileChunkPath(&pi, chunk);
}

// The project id of a file as the kernel reads it; -1 when it cannot.
int64_t ProjectOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  fsxattr a{};
  const int rc = ::ioctl(fd, FS_IOC_FSGETXATTR, &a);
  ::close(fd);
  return rc == 0 ? static_cast<int64_t>(a.fsx_projid) : -1;
}

timespec Ctime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ctim;
}

bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// One daemon (and the stand-in) with its osd on a file system of its own.
struct LoopOsdDaemon {
  explicit LoopOsdDaemon(const LoopFs::Spec& spec, uint32_t node = 61) {
    DaemonOptions o;
    o.node_name = "oss-fs" + std::to_string(node);
    o.node_id = node;
    o.osd_ids = {1};
    cluster = std::make_unique<DaemonCluster>(std::vector<DaemonOptions>{o});
    loop = PutOsdOnLoopFs(cluster->daemon(0), 1, spec, &why_not);
    if (!loop) return;
    ok = cluster->StartStandIn({"pools=1:1@0@" + std::to_string(node)}) && daemon().StartReady(60s);
    if (!ok) why = cluster->why() + daemon().why() + cluster->Tails();
  }
  DaemonInstance& daemon() { return cluster->daemon(0); }
  std::string Client(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"--port", std::to_string(daemon().port()), "--timeout-ms", "5000"};
    args.insert(args.end(), words.begin(), words.end());
    const std::string out = cluster->dir() / "client.txt";
    Child tool(ZARN_CLIENT_BIN, args, {}, out);
    tool.Wait(30s);
    return ReadFileText(out);
  }

  std::unique_ptr<DaemonCluster> cluster;
  std::unique_ptr<LoopFs> loop;
  std::string why_not, why;
  bool ok = false;
};

struct QueryRow {
  const char* name;
  std::vector<std::string> words;
  std::string answer;  // a line of the tool's output
  std::string log;  // a line the daemon writes, or ""
};

void RunQueries(LoopOsdDaemon& d, const std::vector<QueryRow>& rows) {
  for (const QueryRow& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t mark = d.daemon().LogMark();
    const std::string text = d.Client(r.words);
    EXPECT_NE(text.find(r.answer), std::string::npos) << text;
    if (!r.log.empty()) {
      EXPECT_TRUE(d.daemon().WaitLog(r.log, 10s, mark)) << d.daemon().Tail(20);
    }
  }
}

TEST(QuotaLoopFsDaemon, XfsTakesProjectIdsAndAnswersWithoutQuotas) {
  LoopOsdDaemon d(LoopFs::Xfs());
  if (!d.loop)
    ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no XFS loop mount in a private namespace here: " + d.why_not);
  ASSERT_TRUE(d.ok) << d.why;
  auto sock = ConnectLoopback(d.daemon().port());
  ChunkClient client(sock.get(), 10000);
  ChunkTarget t;
  t.path_info = Parent();
  t.write_features = WriteChunkMsg::kProject;
  const std::string data(8192, 'q');
  const struct {
    const char* chunk;
    uint64_t project;
  } stamps[] = {{"p77", 77}, {"p77mixed", kMixed + 77}};
  for (const auto& s : stamps) {
    SCOPED_TRACE(s.chunk);
    t.project = s.project;
    ASSERT_EQ(client.Write(t, s.chunk, 0, data.data(), static_cast<int64_t>(data.size())), 8192)
        << d.daemon().Tail(20);
    EXPECT_EQ(ProjectOf(d.loop->root() + "/" + ChunkRel(s.chunk)), static_cast<int64_t>(s.project));
    const int dir = ::open(d.loop->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    uint64_t got = 0;
    EXPECT_TRUE(ProjectQuotaTk::GetPathXAttrProjid(dir, ChunkRel(s.chunk), got));
    EXPECT_EQ(got, s.project);
    ::close(dir);
  }

  // Setting the id a file already carries writes nothing: its ctime stays,
  // though the clock has moved past it. Another id is set.
  const std::string p77 = d.loop->root() + "/" + ChunkRel("p77");
  const timespec before = Ctime(p77);
  ASSERT_TRUE(WaitFor(
      [&] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > before.tv_sec || (now.tv_sec == before.tv_sec && now.tv_nsec > before.tv_nsec);
      },
      5s));
  auto set_project = [&](int64_t project) {
    SetLocalProjectIDMsg m;
    m.eid = "p77";
    m.osd = 1;
    m.path_info = Parent();
    m.proj = project;
    SetLocalProjectIDRespMsg r;
    ChunkAnswer a = client.Call(m, r);
    EXPECT_TRUE(a.ok) << a.text;
    return r.value;
  };
  EXPECT_EQ(set_project(77), 0);
  EXPECT_TRUE(Same(Ctime(p77), before)) << "the same id was written again";
  EXPECT_EQ(set_project(78), 0);
  EXPECT_EQ(ProjectOf(p77), 78);

  // The usage queries reach the loop device (the daemon's mount table shows
  // it under the osd), which answers ENOSYS without quota accounting.
  const std::string dev = d.loop->device();
  RunQueries(d, {
                    {"a uid", {"quota", "info", "id=1234"}, "support=1 count=0", "file_system_type=XFS"},
                    {"projects of the osd",
                     {"quota", "project", "id=1", "ids=77/78"},
                     "result=InternalError(1) count=0",
                     "Failed to get local project quota space used. block_device=" + dev + ", project_id=77"},
                });
}

TEST(QuotaLoopFsDaemon, PlainExt4RefusesProjectIdsAndSkipsUserQueries) {
  LoopFs::Spec spec;
  spec.image_bytes = 64 << 20;
  spec.mkfs_args = {"-q", "-F", "-b", "4096", "-O", "^has_journal", "-E", "nodiscard"};
  LoopOsdDaemon d(spec, 62);
  if (!d.loop)
    ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no ext4 loop mount in a private namespace here: " + d.why_not);
  ASSERT_TRUE(d.ok) << d.why;
  auto sock = ConnectLoopback(d.daemon().port());
  ChunkClient client(sock.get(), 10000);
  ChunkTarget t;
  t.path_info = Parent();
  const std::string data(4096, 'e');
  // The stamp fails: the new file goes and the write is refused; the next
  // write on the connection, without a project id, lands.
  const size_t mark = d.daemon().LogMark();
  t.write_features = WriteChunkMsg::kProject;
  t.project = 77;
  EXPECT_LT(client.Write(t, "e77", 0, data.data(), 4096), 0);
  EXPECT_TRUE(d.daemon().WaitLog("Failed to set xattr. sys_err=", 10s, mark)) << d.daemon().Tail(20);
  EXPECT_FALSE(fs::exists(d.loop->root() + "/" + ChunkRel("e77")));
  t.write_features = 0;
  EXPECT_EQ(client.Write(t, "e77", 0, data.data(), 4096), 4096);
  EXPECT_EQ(fs::file_size(d.loop->root() + "/" + ChunkRel("e77")), 4096u);

  // Quotas off (ESRCH): the device is skipped, no record, no failure line.
  const size_t qmark = d.daemon().LogMark();
  RunQueries(d, {{"a uid", {"quota", "info", "id=1234"}, "support=1 count=0", ""},
                 {"a gid range", {"quota", "info", "type=group", "first=0", "last=9"}, "support=1 count=0", ""}});
  EXPECT_FALSE(d.daemon().LogHasAfter(qmark, "Quota ctl failed")) << d.daemon().Tail(20);
}

// The number after `key` on the first answer line that has it; -1 if none.
int64_t FieldOf(const std::string& text, const std::string& line_start, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(line_start, 0) != 0) continue;
    const size_t at = line.find(" " + key + "=");
    if (at != std::string::npos) return std::stoll(line.substr(at + key.size() + 2));
  }
  return -1;
}

TEST(QuotaLoopFsDaemon, XfsWithQuotasAnswersTheFileSystemsUsage) {
  LoopOsdDaemon d(LoopFs::Xfs("uquota,gquota,pquota"), 63);
  if (!d.loop)
    GTEST_SKIP() << "XFS does not mount with uquota,gquota,pquota here (no kernel quota accounting): "
                 << d.why_not;
  ASSERT_TRUE(d.ok) << d.why;
  auto sock = ConnectLoopback(d.daemon().port());
  ChunkClient client(sock.get(), 10000);
  ChunkTarget t;
  t.path_info = Parent();
  t.write_flags |= WriteChunkMsg::kSyncIO;
  t.write_features = WriteChunkMsg::kOwnerIds | WriteChunkMsg::kProject;
  t.user = 1234;
  t.group = 1234;
  const std::string data(1 << 20, 'u');
  const struct {
    const char* chunk;
    uint64_t project;
  } files[] = {{"u1", 77}, {"u2", 77}, {"u3", kMixed + 77}};
  for (const auto& f : files) {
    t.project = f.project;
    ASSERT_EQ(client.Write(t, f.chunk, 0, data.data(), static_cast<int64_t>(data.size())),
              static_cast<int64_t>(data.size()))
        << d.daemon().Tail(20);
  }
  const std::string user = d.Client({"quota", "info", "id=1234"});
  EXPECT_GE(FieldOf(user, "id=1234", "size"), 3 * static_cast<int64_t>(data.size())) << user;
  EXPECT_GE(FieldOf(user, "id=1234", "inodes"), 3) << user;
  const std::string projects = d.Client({"quota", "project", "id=1", "ids=77"});
  EXPECT_NE(projects.find("result=OK(0) count=1"), std::string::npos) << projects;
  EXPECT_GE(FieldOf(projects, "project=77", "local"), 2 * static_cast<int64_t>(data.size())) << projects;
  EXPECT_GE(FieldOf(projects, "project=77", "mixed"), static_cast<int64_t>(data.size())) << projects;
}

}  // namespace
