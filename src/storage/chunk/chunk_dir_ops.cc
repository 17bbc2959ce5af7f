#include "storage/chunk/chunk_dir_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "common/fault_inject.h"
#include "common/fs_project_id.h"
#include "common/log_rate_limit.h"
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
    ZLOG_LIMITED(LogTopic::Quota, LogWarn, "Refused project id wider than 32 bits. project_id={}", project_id);
    errno = EFBIG;
    return false;
  }
  switch (FsProjectId::Set(fd, static_cast<uint32_t>(project_id))) {
    case FsProjectId::SetResult::kUnchanged:
    case FsProjectId::SetResult::kWritten: return true;
    case FsProjectId::SetResult::kGetFailed: {
      int e = errno;
      ZLOG_WARN(LogTopic::Quota, "Failed to get xattr. sys_err={}", strerror(e));
      errno = e;
      return false;
    }
    case FsProjectId::SetResult::kSetFailed: break;
  }
  int e = errno;
  ZLOG_WARN(LogTopic::Quota, "Failed to set xattr. sys_err={}", strerror(e));
  errno = e;
  return false;
}

void ChunkDirOps::SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

ChunkDirOps& ChunkDirOps::Real() {
  static ChunkDirOps ops;
  return ops;
}
