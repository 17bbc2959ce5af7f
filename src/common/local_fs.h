// Careful wrappers over the local file system for chunk data: the full
// positioned write, directory listing, truncation, time stamps, and the three
// extended attributes of the erasure-coded layout. Stateless; any thread may
// call them at once. Results are error numbers; nothing here throws.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace LocalFS {

// Erasure-coded layout attributes: raw little-endian integers as the host
// stores them, with these exact widths.
inline constexpr const char kEcEofAttr[] = "user.zarn.eof";  // int64_t
inline constexpr const char kEcStartIndexAttr[] = "user.zarn.startindex";  // uint32_t
inline constexpr const char kEcBlockSizeAttr[] = "user.zarn.blocksize";  // int64_t

// Writes all `len` bytes at `offset`, continuing after short writes and
// retrying EINTR. Returns `len`, or the negated error number (EIO when the
// device accepts no byte of a positive remainder).
int64_t Write(int fd, const void* data, uint64_t len, int64_t offset);
// The positioned write that Write issues; tests swap it to show device
// answers a real file cannot give (zero-byte writes, EINTR). Returns the
// previous one.
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
PwriteFn SetPwriteFnForTest(PwriteFn fn);
// Appends the names of `path` but "." and ".."; true when all were read.
bool ReadDir(const std::string& path, std::vector<std::string>& names);
int Truncate(int fd, off_t length);
int TruncateAt(int dirFd, const std::string& rpath, off_t length);
int UtimensAt(int dirFd, const std::string& path, const struct timespec& atime, const struct timespec& mtime,
              int flags);

// 0 or the error number. Each attribute must have its exact width, else EINVAL;
// the out values change only when all three were read.
int LoadChunkEcInfo(int fd, int64_t& eof, int64_t& blockSize, uint32_t& startIndex);
bool SaveChunkEcInfo(int fd, int64_t eof, int64_t blockSize, uint32_t startIndex);
// The error number and the name of the attribute that failed (empty on success).
std::pair<int, std::string> LoadChunkEcInfo(const std::string& path, int64_t& eof, int64_t& blockSize,
                                            uint32_t& startIndex);
bool SaveChunkEcInfo(const std::string& path, int64_t eof, int64_t blockSize, uint32_t startIndex);

}  // namespace LocalFS
