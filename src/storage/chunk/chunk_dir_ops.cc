#include "storage/chunk/chunk_dir_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "common/fault_inject.h"
#include "common/logger.h"

int ChunkDirOps::OpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  return FaultInject::Armed() ? FaultInject::FaultOpenAt(dirfd, path, flags, mode)
                              : openat(dirfd, path, flags, mode);
}
int ChunkDirOps::MkdirAt(int dirfd, const char* path, mode_t mode) { return mkdirat(dirfd, path, mode); }
int ChunkDirOps::UnlinkAt(int dirfd, const char* path, int flags) { return unlinkat(dirfd, path, flags); }
int ChunkDirOps::FchmodAt(int dirfd, const char* path, mode_t mode, int flags) {
  return fchmodat(dirfd, path, mode, flags);
}
int ChunkDirOps::FaccessAt(int dirfd, const char* path, int mode, int flags) {
  return faccessat(dirfd, path, mode, flags);
}
int ChunkDirOps::Fchown(int fd, uid_t uid, gid_t gid) { return fchown(fd, uid, gid); }

bool ChunkDirOps::SetProjectId(int fd, uint64_t project_id) {
  // The kernel field holds 32 bits: a wider id would be stored as another
  // project, so it is refused before anything is read or written.
  if (project_id > std::numeric_limits<uint32_t>::max()) {
    errno = EFBIG;
    return false;
  }
  struct fsxattr attr {};
  if (ioctl(fd, FS_IOC_FSGETXATTR, &attr) != 0) {
    int e = errno;
    ZLOG_WARN(LogTopic::Quota, "Failed to get xattr. sys_err={}", strerror(e));
    errno = e;
    return false;
  }
  if (attr.fsx_projid == static_cast<uint32_t>(project_id)) return true;
  attr.fsx_projid = static_cast<uint32_t>(project_id);
  if (ioctl(fd, FS_IOC_FSSETXATTR, &attr) != 0) {
    int e = errno;
    ZLOG_WARN(LogTopic::Quota, "Failed to set xattr. sys_err={}", strerror(e));
    errno = e;
    return false;
  }
  return true;
}

void ChunkDirOps::SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

ChunkDirOps& ChunkDirOps::Real() {
  static ChunkDirOps ops;
  return ops;
}
