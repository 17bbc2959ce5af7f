#include "storage/chunk/project_quota_tk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/logger.h"
#include "storage/chunk/chunk_store.h"

bool ProjectQuotaTk::SetPathXAttrProjID(int fd, uint64_t project_id, ChunkDirOps& ops) {
  return ops.SetProjectId(fd, project_id);
}

bool ProjectQuotaTk::SetPathXAttrProjID(int dir_fd, const std::string& rel_path, uint64_t project_id,
                                        ChunkDirOps& ops) {
  if (rel_path.empty() || !ChunkStore::PathStaysBeneath(rel_path)) {
    errno = EINVAL;
    return false;
  }
  int fd = ops.OpenAt(dir_fd, rel_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    ZLOG_DBG(LogTopic::Quota, "Failed to open. sys_err={}", strerror(e));
    errno = e;
    return false;
  }
  bool ok = SetPathXAttrProjID(fd, project_id, ops);
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}

bool ProjectQuotaTk::GetPathXAttrProjid(int dir_fd, const std::string& rel_path, uint64_t& project_id) {
  const std::string path = rel_path.empty() ? "." : rel_path;
  if (!rel_path.empty() && !ChunkStore::PathStaysBeneath(rel_path)) {
    ZLOG_WARN(LogTopic::Quota, "Failed to open. path={}, sys_err={}", rel_path, strerror(EINVAL));
    errno = EINVAL;
    return false;
  }
  const int fd = openat(dir_fd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    ZLOG_WARN(LogTopic::Quota, "Failed to open. path={}, sys_err={}", path, strerror(e));
    errno = e;
    return false;
  }
  struct fsxattr attr {};
  const bool ok = ioctl(fd, FS_IOC_FSGETXATTR, &attr) == 0;
  const int e = errno;
  close(fd);
  if (!ok) {
    ZLOG_WARN(LogTopic::Quota, "Failed to get xattr. sys_err={}", strerror(e));
    errno = e;
    return false;
  }
  project_id = attr.fsx_projid;
  return true;
}
