// A small file system (ext4 by default, or any kind its mkfs makes, such as
// XFS) for tests that need a real disk: a sparse image in a TestDir, attached to a loop device that clears itself
// and mounted inside a private mount namespace held by a forked helper process, so the host's mount table never
// sees it. Tests reach it through root(), a path through the helper's /proc root. Owned by one test; not
// thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_dir.h"

class LoopFs {
 public:
  // What to make and how to mount it.
  struct Spec {
    uint64_t image_bytes = 0;
    std::string fs_type = "ext4";  // the mount's type
    std::string mkfs = "mkfs.ext4";
    // Before the image name; the program's quiet and force words included.
    std::vector<std::string> mkfs_args;
    std::vector<std::string> tune_args;  // tune2fs before the mount, when given
    std::string mount_opts;  // e.g. "uquota,gquota,pquota" on XFS
    // An existing directory to mount on (in the helper's namespace only,
    // where it hides what the directory held); empty: one of its own.
    std::string mount_point;
  };
  // An XFS image (mkfs.xfs refuses images under 300 MiB: the default is a
  // sparse 320 MiB).
  static Spec Xfs(const std::string& mount_opts = {}, uint64_t image_bytes = 320ull << 20);

  // mkfs_args go to mkfs.ext4 before the image name; tune_args, when given,
  // to tune2fs before the image is mounted; mount_opts to the mount (for
  // example "prjquota" on an image made with "-O project,quota").
  LoopFs(uint64_t image_bytes, const std::vector<std::string>& mkfs_args,
         const std::vector<std::string>& tune_args = {}, const std::string& mount_opts = {});
  explicit LoopFs(const Spec& spec);
  // Unmounts; the loop device detaches once the last open file on it closes.
  ~LoopFs();
  LoopFs(const LoopFs&) = delete;
  LoopFs& operator=(const LoopFs&) = delete;

  bool ok() const { return why_not_.empty(); }
  // Why the file system could not be made (for the skip message).
  const std::string& why_not() const { return why_not_; }
  // Whether only the kernel's mount refused it (EINVAL, EOPNOTSUPP): the
  // loop device and the private namespace were there, but this kernel does
  // not mount the file system with the features asked for.
  bool kernel_refused() const { return kernel_refused_; }
  const std::string& root() const { return root_; }
  // The loop device the file system is on ("/dev/loopN"), for quotactl.
  const std::string& device() const { return device_; }
  // Where the file system is mounted, as a process inside the helper's
  // namespace names it, and that namespace ("/proc/PID/ns/mnt") for a
  // process to run in (DaemonOptions::mount_ns).
  const std::string& mount_point() const { return mount_point_; }
  std::string mount_ns() const { return "/proc/" + std::to_string(helper_) + "/ns/mnt"; }
  // Remounts the file system read-only (or read-write again) inside the
  // helper's namespace, so later writes fail with EROFS as on a disk that
  // went bad. 0, or the error number (EBUSY while a file is open for
  // writing on it).
  int Remount(bool read_only);

 private:
  void Make(const Spec& spec);
  void Mount();

  TestDir dir_;
  std::string image_, mount_point_, root_, why_not_, mount_opts_, fs_type_ = "ext4", device_;
  bool kernel_refused_ = false;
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
