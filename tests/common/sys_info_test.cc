#include "common/sys_info.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "common/thread.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

// A fake host tree: sysfs node directories with the given entries.
class FakeHost {
 public:
  void Node(int n, std::initializer_list<const char*> entries) {
    std::string dir = NodeDir(n);
    MkdirAll(dir);
    for (const char* e : entries) {
      std::string p = dir + "/" + e;
      if (std::string(e).rfind("cpu", 0) == 0 && std::isdigit(e[3])) {
        mkdir(p.c_str(), 0755);
      } else {
        std::ofstream(p) << "x";
      }
    }
  }
  void File(const std::string& rel, const std::string& text) {
    std::string p = root() + rel;
    MkdirAll(p.substr(0, p.rfind('/')));
    std::ofstream(p) << text;
  }
  std::string NodeDir(int n) const { return root() + "/sys/devices/system/node/node" + std::to_string(n); }
  const std::string& root() const { return dir_.path(); }

 private:
  static void MkdirAll(const std::string& path) {
    for (size_t p = 1; p <= path.size(); p++) {
      if (p == path.size() || path[p] == '/') mkdir(path.substr(0, p).c_str(), 0755);
    }
  }
  TestDir dir_;
};

std::vector<int> CpusOf(const cpu_set_t& set) {
  std::vector<int> out;
  for (int i = 0; i < CPU_SETSIZE; i++) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

TEST(SysInfo, NoNodeDirectoryMeansOneNodeAndNoCores) {
  FakeHost host;
  EXPECT_EQ(SysInfo::NrNUMANode(host.root()), 1);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(7, &set);
  EXPECT_EQ(SysInfo::NrCoresOnNode(0, &set, host.root()), 0);
  EXPECT_EQ(CpusOf(set), std::vector<int>{7});  // untouched
}

// The count is of the CPUs placed in the set: a memory-only node or a node
// with only CPU 0 must not look usable while its set is empty.
TEST(SysInfo, NrCoresOnNodeCountsOnlyPlacedCpus) {
  FakeHost host;
  host.Node(0, {"cpu0", "cpu1", "cpu2", "cpulist", "cpumap", "meminfo"});
  host.Node(1, {"cpulist", "cpumap", "meminfo"});  // memory only
  host.Node(2, {"cpu0", "cpulist", "cpumap"});  // only CPU 0
  host.Node(3, {"cpu5", "cpu1024", "cpu99999999999"});
  struct Case {
    int node;
    int count;
    std::vector<int> cpus;
  };
  for (const Case& c : std::vector<Case>{{0, 2, {1, 2}}, {1, 0, {}}, {2, 0, {}}, {3, 1, {5}}}) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(9, &set);
    EXPECT_EQ(SysInfo::NrCoresOnNode(c.node, &set, host.root()), c.count) << c.node;
    EXPECT_EQ(CpusOf(set), c.cpus) << c.node;
  }
  EXPECT_EQ(SysInfo::NrNUMANode(host.root()), 4);
}

TEST(SysInfo, GetAllCores) {
  FakeHost host;
  host.Node(0, {"cpu0", "cpu1", "cpu2", "cpu3", "cpulist"});
  host.Node(1, {"cpu4", "cpu10", "cpu5"});
  std::map<int, std::list<int>> cores;
  EXPECT_EQ(SysInfo::GetAllCores(cores, {2, 3}, -1, host.root()), 2);
  EXPECT_EQ(cores[0], (std::list<int>{2, 3}));
  EXPECT_EQ(cores[1], (std::list<int>{}));
  cores.clear();
  EXPECT_EQ(SysInfo::GetAllCores(cores, {}, -1, host.root()), 2);
  EXPECT_EQ(cores[0], (std::list<int>{1, 2, 3}));
  EXPECT_EQ(cores[1], (std::list<int>{4, 5, 10}));
  cores.clear();
  EXPECT_EQ(SysInfo::GetAllCores(cores, {}, 1, host.root()), 1);
  EXPECT_EQ(cores.count(0), 0u);
  EXPECT_EQ(cores[1], (std::list<int>{4, 5, 10}));
}

TEST(SysInfo, GetAllCoresStopsAtAMissingNode) {
  FakeHost host;
  host.Node(0, {"cpu1"});
  host.Node(2, {"cpu3"});  // two node entries, but node1 is missing
  std::map<int, std::list<int>> cores;
  EXPECT_EQ(SysInfo::GetAllCores(cores, {}, -1, host.root()), 0);
  EXPECT_EQ(cores.size(), 1u);
}

// A prefix match would give /data1 the device of /data10, and with it another
// disk's sector size for direct-I/O alignment.
TEST(SysInfo, GetDiskPathByMountMatchesExactly) {
  struct Case {
    const char* mounts;
    const char* path;
    bool found;
    const char* device;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/dev/sdb1 /data1 xfs rw 0 0\n/dev/sdc1 /data10 xfs rw 0 0\n", "/data1", true, "/dev/sdb1"},
           {"/dev/sdc1 /data10 xfs rw 0 0\n/dev/sdb1 /data1 xfs rw 0 0\n", "/data1", true, "/dev/sdb1"},
           {"/dev/sdc1 /data10 xfs rw 0 0\n", "/data1", false, ""},
           {"/dev/sdd1 /mnt/my\\040disk ext4 rw 0 0\n", "/mnt/my disk", true, "/dev/sdd1"},
           {"/dev/sde1 /data2 ext4 rw 0 0\n", "/data2/", true, "/dev/sde1"},
           {"short line\n/dev/sdf1 /data3 ext4 rw\n", "/data3", true, "/dev/sdf1"},
       }) {
    FakeHost host;
    host.File("/proc/mounts", c.mounts);
    std::string dev = "unchanged";
    EXPECT_EQ(SysInfo::GetDiskPathByMount(c.path, dev, host.root()), c.found) << c.path;
    EXPECT_EQ(dev, c.found ? c.device : "unchanged") << c.path;
  }
  FakeHost host;
  LogCapture log;
  std::string dev;
  EXPECT_FALSE(SysInfo::GetDiskPathByMount("/x", dev, host.root()));
  EXPECT_TRUE(log.Contains("Failed to open /proc/mounts path=/x error="));
}

TEST(SysInfo, GetDiskPathByMountReadsLongLines) {
  FakeHost host;
  host.File("/proc/mounts", "/dev/a /long xfs " + std::string(3000, 'o') + " 0 0\n/dev/sdb1 /data1 xfs rw 0 0\n");
  std::string dev;
  EXPECT_TRUE(SysInfo::GetDiskPathByMount("/data1", dev, host.root()));
  EXPECT_EQ(dev, "/dev/sdb1");
}

// Without its directory the kernel drops every core silently.
TEST(SysInfo, EnableCoreDumpWritesPatternAndCreatesDirectory) {
  FakeHost host;
  host.File("/proc/sys/kernel/core_pattern", "core");
  struct rlimit saved;
  getrlimit(RLIMIT_CORE, &saved);
  bool ok = SysInfo::EnableCoreDump(host.root());
  struct rlimit now;
  getrlimit(RLIMIT_CORE, &now);
  setrlimit(RLIMIT_CORE, &saved);
  if (!ok && saved.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "may not raise RLIMIT_CORE here";
  ASSERT_TRUE(ok);
  EXPECT_EQ(now.rlim_cur, RLIM_INFINITY);
  EXPECT_EQ(ReadFileText(host.root() + "/proc/sys/kernel/core_pattern"), "/var/cores/core.%h.%e.%p.%t");
  struct stat st;
  ASSERT_EQ(stat((host.root() + "/var/cores").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SysInfo, EnableCoreDumpFailsWithoutThePatternFile) {
  FakeHost host;
  LogCapture log;
  struct rlimit saved;
  getrlimit(RLIMIT_CORE, &saved);
  EXPECT_FALSE(SysInfo::EnableCoreDump(host.root()));
  setrlimit(RLIMIT_CORE, &saved);
  EXPECT_TRUE(log.Contains("Failed to open f="));
}

TEST(SysInfo, NrOnlineCPUIsPositive) { EXPECT_GT(SysInfo::NrOnlineCPU(), 0); }

class FlagThread : public Thread {
 public:
  FlagThread() : Thread("numatest") {}
  void Run() override { ran = true; }
  std::atomic<bool> ran{false};
};

TEST(SysInfo, StartOnNumaNodeFallsBackToAPlainStart) {
  FakeHost host;
  host.Node(0, {"cpu0", "cpulist"});
  LogCapture log;
  FlagThread t;
  t.StartOnNumaNode(0, host.root());
  t.Join();
  EXPECT_TRUE(t.ran.load());
  EXPECT_TRUE(log.Contains("Failed to find cpu on numa=0 self=numatest"));
}

}  // namespace
