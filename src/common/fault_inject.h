// Disk and socket faults on purpose, for tests of the running daemon: the
// chunk data calls (positioned reads and writes, flushes, opens, fstatfs)
// and the sends of the stream sockets go through here, and while the layer
// is armed they fail as a small rules file says.
// It is armed only by the environment variable ZARN_FAULT_FILE (or by a test
// in its own process), never by a configuration key; when it is not armed
// each call costs one relaxed atomic load more than the system call.
//
// Rules file, one rule a line ('#' starts a comment), re-read whenever its
// modification time or size changes (counters start again then):
//   op=write|read|fsync|open path=<glob> err=EIO|ENOSPC|EROFS|ENOENT|short [after=N] [count=M] [bytes=K]
//   op=statfs path=<glob> free=<bytes>
//   op=send peer=<glob> err=EPIPE|ECONNRESET [min=K] [after=N] [count=M]
//   kv_drop_unsynced
// `path` is matched against the file's absolute path (a glob whose '*'
// crosses '/'; a pattern without '*', '?' or '[' matches as a prefix, so an
// osd directory names every file below it); no `path` matches every file.
// A rule lets its first `after` matching calls through, then fails the next
// `count` (all of them without `count`). `op=fsync` stands for both flushes
// (fsync and fdatasync). ENOENT on an open stands for a file lost between
// two uses. `short` writes `bytes` (default half)
// of a write and reports that count; `free` makes fstatfs report that many
// free bytes. A send rule matches `peer` against the socket's peer name
// ("address:port", the same glob or prefix rule) and only sends of at least
// `min` bytes (default every send), so the data of a transfer can fail
// while the small requests around it pass; the failed send sends nothing.
// `kv_drop_unsynced` is read by the osd KV stores.
#pragma once

#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace FaultInject {

enum class Op { Read, Write, Fsync, Open, Statfs, Send };

inline constexpr const char kEnvVar[] = "ZARN_FAULT_FILE";

extern std::atomic<bool> g_armed;
inline bool Armed() { return g_armed.load(std::memory_order_relaxed); }

// Arms the layer from ZARN_FAULT_FILE when it is set (one WARN line);
// true when armed.
bool ArmFromEnv();
// Arms it with this rules file (which may not exist yet); logs the WARN line.
void Arm(const std::string& rules_path);
void Disarm();
// True when the current rules hold `kv_drop_unsynced`.
bool KvDropUnsynced();

// The slow paths, taken only while armed.
ssize_t FaultPwrite(int fd, const void* buf, size_t n, off_t off);
ssize_t FaultPread(int fd, void* buf, size_t n, off_t off);
int FaultFsync(int fd);
int FaultFdatasync(int fd);
int FaultFstatfs(int fd, struct statfs* st);
int FaultOpenAt(int dirfd, const char* path, int flags, mode_t mode);
int FaultSend(const std::string& peer, uint64_t len);

inline ssize_t Pwrite(int fd, const void* buf, size_t n, off_t off) {
  return Armed() ? FaultPwrite(fd, buf, n, off) : ::pwrite(fd, buf, n, off);
}
inline ssize_t Pread(int fd, void* buf, size_t n, off_t off) {
  return Armed() ? FaultPread(fd, buf, n, off) : ::pread(fd, buf, n, off);
}
// A positioned read of bytes already in the page cache only (RWF_NOWAIT):
// -1 with EAGAIN, or fewer bytes, where the rest would wait for the disk.
// While the layer is armed it always says EAGAIN, so the reads of a test
// with rules all take the blocking road those rules see.
inline ssize_t PreadNowait(int fd, void* buf, size_t n, off_t off) {
  if (Armed()) {
    errno = EAGAIN;
    return -1;
  }
  struct iovec v {
    buf, n
  };
  return ::preadv2(fd, &v, 1, off, RWF_NOWAIT);
}
inline int Fsync(int fd) { return Armed() ? FaultFsync(fd) : ::fsync(fd); }
inline int Fdatasync(int fd) { return Armed() ? FaultFdatasync(fd) : ::fdatasync(fd); }
inline int Fstatfs(int fd, struct statfs* st) { return Armed() ? FaultFstatfs(fd, st) : ::fstatfs(fd, st); }
// The errno a send of `len` bytes to `peer` is to fail with; 0 to send.
inline int SendFault(const std::string& peer, uint64_t len) { return Armed() ? FaultSend(peer, len) : 0; }

}  // namespace FaultInject
