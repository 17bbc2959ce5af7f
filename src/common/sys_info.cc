#include "common/sys_info.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/local_fs.h"
#include "common/logger.h"

namespace {

const char kNodeDir[] = "/sys/devices/system/node";
const char kCorePatternFile[] = "/proc/sys/kernel/core_pattern";
const char kMountsFile[] = "/proc/mounts";

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The CPU number of a "cpuN" entry, or -1 for other names (cpulist, cpumap)
// and numbers that do not fit.
int CpuNumber(const std::string& name) {
  if (name.rfind("cpu", 0) != 0 || name.size() == 3) return -1;
  if (!isdigit(static_cast<unsigned char>(name[3]))) return -1;
  long n = 0;
  for (size_t i = 3; i < name.size() && isdigit(static_cast<unsigned char>(name[i])); i++) {
    n = n * 10 + (name[i] - '0');
    if (n > 1 << 20) return -1;
  }
  return static_cast<int>(n);
}

// The mount table escapes blanks and backslashes as \ooo.
std::string DecodeMountField(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      bool octal = true;
      for (size_t k = 1; k <= 3; k++) {
        if (s[i + k] < '0' || s[i + k] > '7') octal = false;
      }
      if (octal) {
        out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// mkdir -p with `mode` for the levels it creates; existing levels keep theirs.
bool MakeDirs(const std::string& path, mode_t mode) {
  for (size_t pos = 1; pos <= path.size(); pos++) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string level = path.substr(0, pos);
    if (mkdir(level.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

bool SysInfo::EnableCoreDump(const std::string& root) {
  struct rlimit lim;
  lim.rlim_cur = RLIM_INFINITY;
  lim.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_CORE, &lim) != 0) {
    ZLOG_ERR(LogTopic::General, "Failed to setrlimit(CORE) err={}", errno);
    return false;
  }
  // Without the directory the kernel drops every core silently.
  std::string dir = root + kCoreDir;
  // Failing that, the daemon still runs, as it would have without the step.
  if (!MakeDirs(dir, 0700)) {
    ZLOG_WARN(LogTopic::General, "Failed to create core dir={} err={}", dir, errno);
  }
  std::string path = root + kCorePatternFile;
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ZLOG_ERR(LogTopic::General, "Failed to open f={} err={}", path, errno);
    return false;
  }
  size_t len = strlen(kCorePattern);
  ssize_t n = write(fd, kCorePattern, len);
  if (n < 0 || static_cast<size_t>(n) < len) {
    ZLOG_ERR(LogTopic::General, "Failed to write pattern f={} err={}", path, errno);
    close(fd);
    return false;
  }
  if (close(fd) != 0) {
    ZLOG_ERR(LogTopic::General, "Failed to close f={} err={}", path, errno);
    return false;
  }
  return true;
}

int SysInfo::NrOnlineCPU() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<int>(n);
  ZLOG_ERR(LogTopic::General, "sysconf err={}", errno);
  return 4;
}

int SysInfo::NrNUMANode(const std::string& root) {
  std::string dir = root + kNodeDir;
  if (!Exists(dir)) {
    ZLOG_INFO(LogTopic::General, "{} dont exist", dir);
    return 1;
  }
  std::vector<std::string> names;
  (void)LocalFS::ReadDir(dir, names);  // logged; no names read as none
  int count = 0;
  for (const auto& n : names) {
    if (n.rfind("node", 0) == 0) count++;
  }
  return count == 0 ? 1 : count;
}

int SysInfo::NrCoresOnNode(int node, cpu_set_t* set, const std::string& root) {
  std::string dir = root + kNodeDir + "/node" + std::to_string(node);
  if (!Exists(dir)) {
    ZLOG_WARN(LogTopic::General, "{} dont exist", dir);
    return 0;
  }
  CPU_ZERO(set);
  std::vector<std::string> names;
  (void)LocalFS::ReadDir(dir, names);  // logged; no names read as none
  // Count only what is placed in the set: a memory-only node or one holding
  // only CPU 0 must not look usable with an empty set.
  int placed = 0;
  for (const auto& n : names) {
    int cpu = CpuNumber(n);
    if (cpu >= 1 && cpu <= 1023 && !CPU_ISSET(cpu, set)) {
      CPU_SET(cpu, set);
      placed++;
    }
  }
  return placed;
}

int SysInfo::GetAllCores(std::map<int, std::list<int>>& cores, const std::set<int>& allowed, int only_node,
                         const std::string& root) {
  int n = NrNUMANode(root);
  for (int i = 0; i < n; i++) {
    if (only_node != -1 && i != only_node) continue;
    std::string dir = root + kNodeDir + "/node" + std::to_string(i);
    if (!Exists(dir)) {
      ZLOG_WARN(LogTopic::General, "{} dont exist", dir);
      return 0;
    }
    std::vector<std::string> names;
    (void)LocalFS::ReadDir(dir, names);  // logged; no names read as none
    std::vector<int> kept;
    for (const auto& name : names) {
      int c = CpuNumber(name);
      if (c <= 0) continue;
      if (!allowed.empty() && allowed.count(c) == 0) continue;
      kept.push_back(c);
    }
    std::sort(kept.begin(), kept.end());
    cores.emplace(i, std::list<int>(kept.begin(), kept.end()));
  }
  return static_cast<int>(cores.size());
}

bool SysInfo::GetDiskPathByMount(const char* mount_path, std::string& device, const std::string& root) {
  std::string path = root + kMountsFile;
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to open /proc/mounts path={} error={}", mount_path, strerror(errno));
    return false;
  }
  std::string want = mount_path;
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  char buf[1024];
  std::string line;
  bool found = false;
  while (fgets(buf, sizeof(buf), f) != nullptr) {
    line += buf;
    if (line.back() != '\n' && !feof(f)) continue;  // the rest of a long line follows
    std::istringstream in(line);
    line.clear();
    std::string dev, mnt, type, opts;
    if (!(in >> dev >> mnt >> type >> opts)) continue;
    // Exact match: /data10 is not the mount of /data1, and another disk's
    // sector size would set the wrong direct-I/O alignment.
    if (DecodeMountField(mnt) != want) continue;
    ZLOG_DBG(LogTopic::General, "Find dev dev_name={} mount_point={} fs_type={} mount_opts", dev, mnt, type);
    device = DecodeMountField(dev);
    found = true;
    break;
  }
  fclose(f);
  return found;
}
