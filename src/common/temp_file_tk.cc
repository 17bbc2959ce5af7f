#include "common/temp_file_tk.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/logger.h"
#include "common/storage_tk.h"

namespace TempFileTk {

namespace {

// Writes everything, continuing after short writes; 0 or the error number.
int WriteAll(int fd, const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

ZarnErr WriteTmpAndMove(const std::string& path, const char* data, size_t len) {
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  std::string tmp(name.data());
  if (fd < 0) {
    int err = errno;
    ZLOG_ERR(LogTopic::General, "Failed to open tmp={} err={}", tmp, err);
    return SysErrToZarnErr(err);
  }

  ZarnErr res = ZarnErr_OK;
  bool renamed = false;
  if (int err = WriteAll(fd, data, len); err != 0) {
    ZLOG_ERR(LogTopic::General, "Failed to write tmp={} err={}", tmp, err);
    res = SysErrToZarnErr(err);
  } else if (fsync(fd) != 0) {
    ZLOG_ERR(LogTopic::General, "Failed to write tmp={} err={}", tmp, errno);
    res = ZarnErr_InternalError;
  } else if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ZLOG_ERR(LogTopic::General, "Failed to rename tmp={} to={} err={}", tmp, path, err);
    res = SysErrToZarnErr(err);
  } else {
    renamed = true;
  }

  if (!renamed) {
    if (unlink(tmp.c_str()) != 0) {
      ZLOG_ERR(LogTopic::General, "Failed to unlink tmp={} err={}", tmp, errno);
    }
  } else {
    // The rename is durable only once the directory is on the device; a
    // caller that is told OK relies on the new name surviving a crash.
    std::string dir = StorageTk::GetPathDirname(path);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      int err = errno;
      ZLOG_ERR(LogTopic::General, "Failed to write tmp={} err={}", tmp, err);
      res = SysErrToZarnErr(err);
    } else {
      if (fsync(dfd) != 0) {
        ZLOG_ERR(LogTopic::General, "Failed to fsync dir tmp={} err={}", tmp, errno);
        res = ZarnErr_IoError;
      }
      close(dfd);
    }
  }
  close(fd);
  return res;
}

ZarnErr WriteTmpAndMove(const std::string& path, const std::vector<char>& data) {
  return WriteTmpAndMove(path, data.data(), data.size());
}

ZarnErr WriteTmpAndMove(const std::string& path, const std::string& data) {
  return WriteTmpAndMove(path, data.data(), data.size());
}

}  // namespace TempFileTk
