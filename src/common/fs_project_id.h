// The file system's project id of an open file: fsxattr's 32-bit fsx_projid,
// read with FS_IOC_FSGETXATTR and written with FS_IOC_FSSETXATTR. The one
// place these ioctls are issued; the chunk store, the project-quota toolkit
// and resync build on it. Stateless; any thread may call.
#pragma once

#include <cstdint>

namespace FsProjectId {

enum class SetResult {
  kUnchanged,  // the file already carried the id: nothing written
  kWritten,
  kGetFailed,  // errno from FS_IOC_FSGETXATTR
  kSetFailed,  // errno from FS_IOC_FSSETXATTR
};

// False with errno set.
bool Get(int fd, uint32_t* id);
// Writes the id only when it differs, keeping the rest of the attributes.
SetResult Set(int fd, uint32_t id);

}  // namespace FsProjectId
