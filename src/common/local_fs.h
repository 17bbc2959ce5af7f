// Careful wrappers over the local file system for chunk data: the full
// positioned write, directory listing, truncation, time stamps, and the three
// extended attributes of the erasure-coded layout. Stateless; any thread may
// call them at once. Every call answers a Result, whose error number is turned
// into a ZarnErr here and nowhere else; nothing here throws.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/zarn_err.h"

namespace LocalFS {

// The code a caller answers with (SysErrToZarnErr of `sys_err`), and the
// error number itself, 0 on success: kept for the log lines that print it and
// for the few callers that answer some numbers their own way.
struct [[nodiscard]] Result {
  ZarnErr err = ZarnErr_OK;
  int sys_err = 0;
  bool ok() const { return err == ZarnErr_OK; }
  // The one place an error number of these calls becomes a result code.
  static Result FromSysErr(int sys_err);
};

// A layout load also names the attribute that failed ("" on success).
struct [[nodiscard]] EcInfoResult : Result {
  const char* attr = "";
};

// Erasure-coded layout attributes: raw little-endian integers as the host
// stores them, with these exact widths.
inline constexpr const char kEcEofAttr[] = "user.zarn.eof";  // int64_t
inline constexpr const char kEcStartIndexAttr[] = "user.zarn.startindex";  // uint32_t
inline constexpr const char kEcBlockSizeAttr[] = "user.zarn.blocksize";  // int64_t

// Writes all `len` bytes at `offset`, continuing after short writes and
// retrying EINTR. Success means every byte is written; a failure may leave a
// prefix written (EIO when the device accepts no byte of a positive
// remainder).
Result Write(int fd, const void* data, uint64_t len, int64_t offset);
// The positioned write that Write issues; tests swap it to show device
// answers a real file cannot give (zero-byte writes, EINTR). Returns the
// previous one.
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
PwriteFn SetPwriteFnForTest(PwriteFn fn);
// Appends the names of `path` but "." and ".."; success when all were read
// (a failed read may still have appended some).
Result ReadDir(const std::string& path, std::vector<std::string>& names);
Result Truncate(int fd, off_t length);
Result TruncateAt(int dirFd, const std::string& rpath, off_t length);
Result UtimensAt(int dirFd, const std::string& path, const struct timespec& atime, const struct timespec& mtime,
                 int flags);

// Each attribute must have its exact width, else EINVAL; the out values
// change only when all three were read.
EcInfoResult LoadChunkEcInfo(int fd, int64_t& eof, int64_t& blockSize, uint32_t& startIndex);
EcInfoResult LoadChunkEcInfo(const std::string& path, int64_t& eof, int64_t& blockSize, uint32_t& startIndex);
// Stops at the first attribute that fails, which may leave the others set.
Result SaveChunkEcInfo(int fd, int64_t eof, int64_t blockSize, uint32_t startIndex);
Result SaveChunkEcInfo(const std::string& path, int64_t eof, int64_t blockSize, uint32_t startIndex);

}  // namespace LocalFS
