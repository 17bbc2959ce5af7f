// A ChunkDirOps that passes every call to the real system unless a test set a
// hook for it, so a test can inject the errors a root process never sees.
// Sleeps are recorded, never slept.
#pragma once

#include <cerrno>
#include <functional>
#include <mutex>
#include <vector>

#include "storage/chunk/chunk_dir_ops.h"

class FaultOps : public ChunkDirOps {
 public:
  // A hook returns 0 to let the real call run, or an errno to fail with.
  std::function<int(const char* path, int flags)> open_fault;
  std::function<int(const char* path)> mkdir_fault;
  std::function<int(int fd)> chown_fault;

  int OpenAt(int dirfd, const char* path, int flags, mode_t mode) override {
    if (open_fault) {
      if (int e = open_fault(path, flags)) return Fail(e);
    }
    return ChunkDirOps::OpenAt(dirfd, path, flags, mode);
  }
  int MkdirAt(int dirfd, const char* path, mode_t mode) override {
    if (mkdir_fault) {
      if (int e = mkdir_fault(path)) return Fail(e);
    }
    return ChunkDirOps::MkdirAt(dirfd, path, mode);
  }
  int Fchown(int fd, uid_t uid, gid_t gid) override {
    if (chown_fault) {
      if (int e = chown_fault(fd)) return Fail(e);
    }
    return ChunkDirOps::Fchown(fd, uid, gid);
  }
  void SleepMs(unsigned ms) override {
    std::lock_guard<std::mutex> g(m);
    sleeps.push_back(ms);
  }

  std::mutex m;
  std::vector<unsigned> sleeps;

 private:
  static int Fail(int e) {
    errno = e;
    return -1;
  }
};
