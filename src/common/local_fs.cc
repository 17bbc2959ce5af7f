#include "common/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "common/fault_inject.h"
#include "common/logger.h"
#include "common/storage_tk.h"
#include "common/time.h"

namespace LocalFS {

namespace {
// Through the fault layer, which costs one relaxed load while it is off.
std::atomic<PwriteFn> g_pwrite{&FaultInject::Pwrite};
}  // namespace

Result Result::FromSysErr(int sys_err) { return {SysErrToZarnErr(sys_err), sys_err}; }

PwriteFn SetPwriteFnForTest(PwriteFn fn) { return g_pwrite.exchange(fn ? fn : &FaultInject::Pwrite); }

Result Write(int fd, const void* data, uint64_t len, int64_t offset) {
  TimeFine start;
  const auto* p = static_cast<const char*>(data);
  uint64_t done = 0;
  do {
    ssize_t n =
        g_pwrite.load(std::memory_order_relaxed)(fd, p + done, len - done, offset + static_cast<int64_t>(done));
    int err = 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else if (n == 0 && len > done) {
      // A device that takes nothing for a positive remainder would spin here
      // forever; report it as an I/O error instead.
      err = EIO;
    }
    if (err != 0) {
      if (err == EINVAL) {
        ZLOG_DBG(LogTopic::General, "direct write with unaligned io done={} left={}", done, len - done);
      } else {
        ZLOG_WARN(LogTopic::General, "Failed to write done={} left={} err={}", done, len - done, err);
      }
      return Result::FromSysErr(err);
    }
    done += static_cast<uint64_t>(n);
  } while (done < len);
  uint32_t used = start.ElapsedMS();
  if (used > 1000) ZLOG_INFO(LogTopic::General, "Write used={}ms bytes={}", used, len);
  return {};
}

Result ReadDir(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    const int e = errno;
    ZLOG_WARN(LogTopic::General, "Failed to opendir {} err={}", path, e);
    return Result::FromSysErr(e);
  }
  int err = StorageTk::ForEachDirName(dir, [&names](const char* name) { names.emplace_back(name); });
  if (err != 0) ZLOG_WARN(LogTopic::General, "Failed to readdir {} err={}", path, err);
  closedir(dir);
  return Result::FromSysErr(err);
}

Result Truncate(int fd, off_t length) { return Result::FromSysErr(ftruncate(fd, length) == 0 ? 0 : errno); }

Result TruncateAt(int dirFd, const std::string& rpath, off_t length) {
  int fd = openat(dirFd, rpath.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Result::FromSysErr(errno);
  Result res = Truncate(fd, length);
  if (close(fd) != 0) {
    ZLOG_ERR(LogTopic::General, "Failed to close dirfd={} rpath={} err={}", dirFd, rpath, errno);
  }
  return res;
}

Result UtimensAt(int dirFd, const std::string& path, const struct timespec& atime, const struct timespec& mtime,
                 int flags) {
  struct timespec times[2] = {atime, mtime};
  return Result::FromSysErr(utimensat(dirFd, path.c_str(), times, flags) == 0 ? 0 : errno);
}

namespace {

// Reads attribute `name` into `out`, which must be filled exactly. A short or
// long value is EINVAL, so no caller ever sees a half-filled number.
using GetFn = std::function<ssize_t(const char*, void*, size_t)>;
using SetFn = std::function<int(const char*, const void*, size_t)>;

template <typename T>
int GetExact(const GetFn& get, const char* name, T& out) {
  unsigned char buf[sizeof(T) + 8];
  ssize_t n = get(name, buf, sizeof(buf));
  if (n < 0) return errno == ERANGE ? EINVAL : errno;
  if (static_cast<size_t>(n) != sizeof(T)) return EINVAL;
  memcpy(&out, buf, sizeof(T));
  return 0;
}

EcInfoResult LoadAll(const GetFn& get, int64_t& eof, int64_t& blockSize, uint32_t& startIndex) {
  int64_t e = 0, b = 0;
  uint32_t s = 0;
  if (int err = GetExact(get, kEcEofAttr, e); err != 0) return {Result::FromSysErr(err), kEcEofAttr};
  if (int err = GetExact(get, kEcStartIndexAttr, s); err != 0)
    return {Result::FromSysErr(err), kEcStartIndexAttr};
  if (int err = GetExact(get, kEcBlockSizeAttr, b); err != 0) return {Result::FromSysErr(err), kEcBlockSizeAttr};
  eof = e;
  blockSize = b;
  startIndex = s;
  return {};
}

// End of file goes last: a reader that finds it knows the other two are set.
Result SaveAll(const SetFn& set, int64_t eof, int64_t blockSize, uint32_t startIndex) {
  const bool saved = set(kEcBlockSizeAttr, &blockSize, sizeof(blockSize)) == 0 &&
                     set(kEcStartIndexAttr, &startIndex, sizeof(startIndex)) == 0 &&
                     set(kEcEofAttr, &eof, sizeof(eof)) == 0;
  return Result::FromSysErr(saved ? 0 : errno);
}

}  // namespace

EcInfoResult LoadChunkEcInfo(int fd, int64_t& eof, int64_t& blockSize, uint32_t& startIndex) {
  GetFn get = [fd](const char* n, void* b, size_t l) { return fgetxattr(fd, n, b, l); };
  return LoadAll(get, eof, blockSize, startIndex);
}

Result SaveChunkEcInfo(int fd, int64_t eof, int64_t blockSize, uint32_t startIndex) {
  SetFn set = [fd](const char* n, const void* b, size_t l) { return fsetxattr(fd, n, b, l, 0); };
  return SaveAll(set, eof, blockSize, startIndex);
}

EcInfoResult LoadChunkEcInfo(const std::string& path, int64_t& eof, int64_t& blockSize, uint32_t& startIndex) {
  GetFn get = [&path](const char* n, void* b, size_t l) { return getxattr(path.c_str(), n, b, l); };
  return LoadAll(get, eof, blockSize, startIndex);
}

Result SaveChunkEcInfo(const std::string& path, int64_t eof, int64_t blockSize, uint32_t startIndex) {
  SetFn set = [&path](const char* n, const void* b, size_t l) { return setxattr(path.c_str(), n, b, l, 0); };
  return SaveAll(set, eof, blockSize, startIndex);
}

}  // namespace LocalFS
