#include "support/thread_probe.h"
#include "support/process/child_process.h"

#include <dirent.h>
#include <sys/syscall.h>

#include <fstream>
#include <thread>

namespace {

std::string ReadFirstWord(const std::string& path) {
  std::ifstream in(path);
  std::string w;
  in >> w;
  return w;
}

bool IsEpollWait(long nr) {
#ifdef SYS_epoll_wait
  if (nr == SYS_epoll_wait) return true;
#endif
#ifdef SYS_epoll_pwait2
  if (nr == SYS_epoll_pwait2) return true;
#endif
  return nr == SYS_epoll_pwait;
}

}  // namespace

bool CanSeeBlockedSyscalls() {
  // Unreadable or empty where the kernel hides it from this process.
  return !ReadFirstWord("/proc/thread-self/syscall").empty();
}

bool AllInEpollWait(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return false;
  int found = 0;
  bool all = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream in(task + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm != name) continue;
    found++;
    // The first word is the call's number while blocked, "running" else.
    std::string nr = ReadFirstWord(task + "/syscall");
    if (nr.empty() || nr.find_first_not_of("0123456789") != std::string::npos || !IsEpollWait(std::stol(nr)))
      all = false;
  }
  closedir(d);
  return found > 0 && all;
}

bool WaitUntilInEpollWait(const std::vector<std::string>& names, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        bool all = true;
        for (const std::string& n : names) all = all && AllInEpollWait(n);
        return all;
      },
      timeout, std::chrono::milliseconds(5));
}
