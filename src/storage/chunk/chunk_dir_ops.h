// The file-system calls of the chunk store and the open chunk files, behind
// one seam so tests can inject errors (ENOSPC, EACCES, EUCLEAN, ...) that a
// root process on a healthy disk never sees. Every path is relative to an
// osd directory descriptor. Stateless; any thread may call.
#pragma once

#include <sys/types.h>

#include <cstdint>

class ChunkDirOps {
 public:
  virtual ~ChunkDirOps() = default;
  // Each returns what the system call returns, with errno set on failure.
  virtual int OpenAt(int dirfd, const char* path, int flags, mode_t mode);
  virtual int MkdirAt(int dirfd, const char* path, mode_t mode);
  virtual int UnlinkAt(int dirfd, const char* path, int flags);
  virtual int FchmodAt(int dirfd, const char* path, mode_t mode, int flags);
  virtual int FaccessAt(int dirfd, const char* path, int mode, int flags);
  virtual int Fchown(int fd, uid_t uid, gid_t gid);
  // Gives the open file the project id (written only when it differs);
  // false with errno on failure, EFBIG for an id wider than 32 bits.
  virtual bool SetProjectId(int fd, uint64_t project_id);
  virtual void SleepMs(unsigned ms);

  static ChunkDirOps& Real();
};
