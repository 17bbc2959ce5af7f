#include "handlers/chunk/storage_tk_ex.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/local_fs.h"
#include "common/logger.h"

ZarnErr StorageTkEx::GetDynAttribs(int dir_fd, const std::string& path, struct stat& out, bool* not_found,
                                   bool ec) {
  memset(&out, 0, sizeof(out));
  int rc = fstatat(dir_fd, path.c_str(), &out, 0);
  int err = rc == 0 ? 0 : errno;
  if (not_found != nullptr) *not_found = err == ENOENT;
  if (err == ENOENT) {
    memset(&out, 0, sizeof(out));
    return ZarnErr_OK;
  }
  if (err != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to fstat path={} err={}", path, strerror(err));
    return err == EIO ? ZarnErr_IoError : err == EROFS ? ZarnErr_ReadonlyFilesystem : ZarnErr_InternalError;
  }
  if (!ec) return ZarnErr_OK;
  // The block file holds only this osd's blocks; the chunk's size is what
  // the writer recorded.
  int fd = openat(dir_fd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysErrToZarnErr(errno);
  int64_t eof = -1;
  if (fgetxattr(fd, LocalFS::kEcEofAttr, &eof, sizeof(eof)) != static_cast<ssize_t>(sizeof(eof))) eof = -1;
  out.st_size = eof;
  out.st_blocks = eof / 512;
  if (close(fd) != 0)
    ZLOG_ERR(LogTopic::General, "Failed to close dir_fd={} rpath={} err={}", dir_fd, path, errno);
  return ZarnErr_OK;
}
