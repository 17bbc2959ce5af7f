#include "ec/open_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/fault_inject.h"

namespace {

constexpr size_t kMaxPathLen = 4096;

// Cleared at the first ENOSYS, so an old kernel costs one failed call.
std::atomic<bool> g_have_openat2{true};

}  // namespace

bool IsPlainRelativePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathLen) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

int OpenBeneath(int dir_fd, std::string_view path, int flags, mode_t mode) {
  if (!IsPlainRelativePath(path)) {
    errno = EINVAL;
    return -1;
  }
  const std::string p(path);
  flags |= O_CLOEXEC;
  // The disk fault layer of test runs sees the open first; the path is
  // already checked, so the plain open there cannot leave the directory
  // through "..", and O_NOFOLLOW keeps it off a link at the end.
  if (FaultInject::Armed()) return FaultInject::FaultOpenAt(dir_fd, p.c_str(), flags | O_NOFOLLOW, mode);
  if (g_have_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd;
    do {
      fd = syscall(SYS_openat2, dir_fd, p.c_str(), &how, sizeof(how));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    g_have_openat2.store(false, std::memory_order_relaxed);
  }
  int fd;
  do {
    fd = ::openat(dir_fd, p.c_str(), flags | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
