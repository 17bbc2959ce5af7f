// A small ext4 file system for tests that need a disk that fills up: a sparse
// image in a TestDir, attached to a loop device that clears itself and mounted
// inside a private mount namespace held by a forked helper process, so the
// host's mount table never sees it. Tests reach it through root(), a path
// through the helper's /proc root. Owned by one test; not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_dir.h"

class LoopFs {
 public:
  // mkfs_args go to mkfs.ext4 before the image name; tune_args, when given,
  // to tune2fs before the image is mounted; mount_opts to the mount (for
  // example "prjquota" on an image made with "-O project,quota").
  LoopFs(uint64_t image_bytes, const std::vector<std::string>& mkfs_args,
         const std::vector<std::string>& tune_args = {}, const std::string& mount_opts = {});
  // Unmounts; the loop device detaches once the last open file on it closes.
  ~LoopFs();
  LoopFs(const LoopFs&) = delete;
  LoopFs& operator=(const LoopFs&) = delete;

  bool ok() const { return why_not_.empty(); }
  // Why the file system could not be made (for the skip message).
  const std::string& why_not() const { return why_not_; }
  const std::string& root() const { return root_; }
  // Remounts the file system read-only (or read-write again) inside the
  // helper's namespace, so later writes fail with EROFS as on a disk that
  // went bad. 0, or the error number (EBUSY while a file is open for
  // writing on it).
  int Remount(bool read_only);

 private:
  void Mount();

  TestDir dir_;
  std::string image_, mount_point_, root_, why_not_, mount_opts_;
  pid_t helper_ = -1;
  int ctl_fd_ = -1;
};

// Attaches `image` to a free loop device that clears itself once its last
// user goes: the device's descriptor (keep it open while the device is in
// use), its name ("loopN") in `name`; -1 on failure.
int AttachLoopDevice(const std::string& image, std::string* name);

// Runs argv (no shell) with its output thrown away; the exit status, or -1
// when it could not start.
int RunProgram(const std::vector<std::string>& argv);

// Takes a capability out of the calling thread's effective set (threads it
// starts meanwhile inherit that) and puts it back when the object goes.
class ScopedDropCapability {
 public:
  explicit ScopedDropCapability(int cap);
  ~ScopedDropCapability();
  ScopedDropCapability(const ScopedDropCapability&) = delete;
  ScopedDropCapability& operator=(const ScopedDropCapability&) = delete;

 private:
  int cap_;
  bool dropped_ = false;
};
