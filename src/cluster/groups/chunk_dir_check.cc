#include "cluster/groups/chunk_dir_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fault_inject.h"
#include "common/zarn_err.h"

namespace {

int SystemStatAt(int dir_fd, const char* name, struct stat* st) {
  return ::fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW);
}

int SystemOpenDirAt(int dir_fd, const char* name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (FaultInject::Armed()) return FaultInject::FaultOpenAt(dir_fd, name, kFlags, 0);
  return ::openat(dir_fd, name, kFlags);
}

// Closes the stream (and with it the descriptor it owns) on every return.
struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir != nullptr) closedir(dir);
  }
};

int Walk(int fd, LogTopic topic, const ChunkDirOps& ops, int depth);

}  // namespace

const ChunkDirOps& ChunkDirOps::System() {
  static const ChunkDirOps ops{&SystemStatAt, &SystemOpenDirAt};
  return ops;
}

int CheckChunkDirRemovable(int fd, LogTopic topic, const ChunkDirOps& ops) { return Walk(fd, topic, ops, 0); }

namespace {

// Each level holds one descriptor and one stack frame. The chunk layout is a
// few levels deep; a tree far deeper (a bind mount of a directory into
// itself is endless, and nothing on the way is a link) would otherwise use
// up the descriptors or the worker's stack.
int Walk(int fd, LogTopic topic, const ChunkDirOps& ops, int depth) {
  if (depth > kMaxChunkDirDepth) {
    ZLOG_ERR(topic, "Chunk directory tree too deep. max_depth={}", kMaxChunkDirDepth);
    if (fd >= 0) close(fd);
    return ZarnErr_InternalError;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    ZLOG_ERR(topic, "Failed to open directory stream in chunk path. err={}", strerror(errno));
    close(fd);
    return ZarnErr_InternalError;
  }
  DirCloser closer{dir};
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno == 0) return ZarnErr_OK;
      ZLOG_ERR(topic, "Failed to read directory in chunk path. err={}", strerror(errno));
      return ZarnErr_InternalError;
    }
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (ops.stat_at(dirfd(dir), name, &st) != 0) {
      ZLOG_ERR(topic, "Failed to stat something in chunk directory");
      return ZarnErr_InternalError;
    }
    if (!S_ISDIR(st.st_mode)) return ZarnErr_NotEmpty;
    const int inner = ops.open_dir_at(dirfd(dir), name);
    if (inner < 0) {
      ZLOG_ERR(topic, "Failed to open directory in chunk path");
      return ZarnErr_InternalError;
    }
    const int res = Walk(inner, topic, ops, depth + 1);
    if (res != ZarnErr_OK) return res;
  }
}

}  // namespace
