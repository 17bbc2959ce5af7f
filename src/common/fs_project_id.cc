#include "common/fs_project_id.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

namespace FsProjectId {

bool Get(int fd, uint32_t* id) {
  struct fsxattr attr {};
  if (ioctl(fd, FS_IOC_FSGETXATTR, &attr) != 0) return false;
  *id = attr.fsx_projid;
  return true;
}

SetResult Set(int fd, uint32_t id) {
  struct fsxattr attr {};
  if (ioctl(fd, FS_IOC_FSGETXATTR, &attr) != 0) return SetResult::kGetFailed;
  if (attr.fsx_projid == id) return SetResult::kUnchanged;
  attr.fsx_projid = id;
  if (ioctl(fd, FS_IOC_FSSETXATTR, &attr) != 0) return SetResult::kSetFailed;
  return SetResult::kWritten;
}

}  // namespace FsProjectId
