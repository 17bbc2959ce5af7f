#include "resync/mirror/mirror_peer_env.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/chunk_path.h"
#include "handlers/chunk/rm_chunk_paths_msg_ex.h"

namespace resync_path {

namespace {

// The components of a relative path; false for an absolute path, an empty
// component (doubled or trailing slash) or a component that is no valid id
// ("." and ".." included).
bool SplitChecked(const std::string& path, std::vector<std::string_view>* parts) {
  parts->clear();
  if (path.empty() || path.size() > kMaxChunkPathLen) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view part(path.data() + start, (slash == std::string::npos ? path.size() : slash) - start);
    if (StorageTk::ValidateEntryId(part) != ZarnErr_OK) return false;
    parts->push_back(part);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

int Openat2(int dir_fd, const char* path, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, dir_fd, path, &how, sizeof(how));
  } while (fd < 0 && errno == EAGAIN);
  return static_cast<int>(fd);
}

// Makes every missing directory above the last component of `path`.
bool MakeParents(int dir_fd, const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    int fd = Openat2(dir_fd, parent.c_str(), O_PATH | O_DIRECTORY, 0);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (errno != ENOENT) return false;
    // The parent of `parent` exists and was reached beneath the tree, and
    // `parent` has no link in it, so mkdirat cannot leave the tree.
    size_t up = parent.rfind('/');
    int base = dir_fd;
    if (up != std::string::npos) {
      base = Openat2(dir_fd, parent.substr(0, up).c_str(), O_PATH | O_DIRECTORY, 0);
      if (base < 0) return false;
    }
    const char* leaf = parent.c_str() + (up == std::string::npos ? 0 : up + 1);
    int rc = ::mkdirat(base, leaf, 0755);
    int err = errno;
    if (base != dir_fd) ::close(base);
    if (rc != 0 && err != EEXIST) {
      errno = err;
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsChunkFilePath(const std::string& path) {
  std::vector<std::string_view> parts;
  if (!SplitChecked(path, &parts) || parts.size() != 5) return false;
  return RmChunkPathsMsgEx::IsChunkFilePath(path);
}

bool IsListedDirPath(const std::string& path) {
  if (path.empty()) return true;
  std::vector<std::string_view> parts;
  return SplitChecked(path, &parts) && parts.size() <= 4;
}

int OpenBeneath(int dir_fd, const std::string& path, int flags, mode_t mode, bool make_parents) {
  int fd = Openat2(dir_fd, path.c_str(), flags, mode);
  if (fd >= 0 || errno != ENOENT || !make_parents || (flags & O_CREAT) == 0) return fd;
  if (!MakeParents(dir_fd, path)) return -1;
  return Openat2(dir_fd, path.c_str(), flags, mode);
}

}  // namespace resync_path
