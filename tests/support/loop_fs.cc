#include "support/loop_fs.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

// What the helper reports through its status pipe.
struct HelperStatus {
  int step;  // 0 ready, else the step that failed
  int err;
  int loop;  // the N of /dev/loopN
};

const char* const kStepNames[] = {"ready",
                                  "unshare(CLONE_NEWNS)",
                                  "making / private",
                                  "/dev/loop-control",
                                  "opening the loop device",
                                  "opening the image",
                                  "LOOP_CONFIGURE",
                                  "mount"};

void Report(int fd, int step, int err, int loop = -1) {
  HelperStatus s{step, err, loop};
  ssize_t n = write(fd, &s, sizeof(s));
  (void)n;
}

// Only system calls from here on: the child of a process that may have
// threads must not take locks another thread held at the fork.
[[noreturn]] void HelperMain(int status_fd, int ctl_fd, const char* image, const char* mount_point,
                             const char* fs_type, const char* mount_opts) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (unshare(CLONE_NEWNS) != 0) {
    Report(status_fd, 1, errno);
    _exit(1);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Report(status_fd, 2, errno);
    _exit(1);
  }
  int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl < 0) {
    Report(status_fd, 3, errno);
    _exit(1);
  }
  int img = open(image, O_RDWR | O_CLOEXEC);
  if (img < 0) {
    Report(status_fd, 5, errno);
    _exit(1);
  }
  char dev[32];
  int loop = -1;
  int loop_nr = -1;
  int step = 3, err = 0;
  // Another process may take the free device between the query and the
  // configure; ask again then.
  for (int attempt = 0; attempt < 20 && loop < 0; ++attempt) {
    int n = ioctl(ctl, LOOP_CTL_GET_FREE);
    if (n < 0) {
      step = 3;
      err = errno;
      break;
    }
    loop_nr = n;
    char digits[12];
    int len = 0;
    do {
      digits[len++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n > 0);
    memcpy(dev, "/dev/loop", 9);
    for (int i = 0; i < len; ++i) dev[9 + i] = digits[len - 1 - i];
    dev[9 + len] = '\0';
    int fd = open(dev, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      step = 4;
      err = errno;
      break;
    }
    struct loop_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.fd = static_cast<uint32_t>(img);
    cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
      loop = fd;
      break;
    }
    step = 6;
    err = errno;
    close(fd);
    if (err != EBUSY) break;
  }
  if (loop < 0) {
    Report(status_fd, step, err);
    _exit(1);
  }
  close(img);
  close(ctl);
  int rc = mount(dev, mount_point, fs_type, 0, mount_opts[0] != '\0' ? mount_opts : nullptr);
  int mount_err = errno;
  // With auto-clear the device detaches when its last user goes: this
  // descriptor now, the mount later.
  close(loop);
  if (rc != 0) {
    Report(status_fd, 7, mount_err);
    _exit(1);
  }
  Report(status_fd, 0, 0, loop_nr);
  close(status_fd);
  // Wait for the owner to close its end (or to die).
  char c;
  for (;;) {
    ssize_t r = read(ctl_fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
  }
  umount2(mount_point, MNT_DETACH);
  _exit(0);
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LoopFs::Spec LoopFs::Xfs(const std::string& mount_opts, uint64_t image_bytes) {
  Spec s;
  s.image_bytes = image_bytes;
  s.fs_type = "xfs";
  s.mkfs = "mkfs.xfs";
  s.mkfs_args = {"-q", "-f"};
  s.mount_opts = mount_opts;
  return s;
}

LoopFs::LoopFs(uint64_t image_bytes, const std::vector<std::string>& mkfs_args,
               const std::vector<std::string>& tune_args, const std::string& mount_opts) {
  Spec s;
  s.image_bytes = image_bytes;
  s.mkfs_args = {"-q", "-F"};
  s.mkfs_args.insert(s.mkfs_args.end(), mkfs_args.begin(), mkfs_args.end());
  s.tune_args = tune_args;
  s.mount_opts = mount_opts;
  Make(s);
}

LoopFs::LoopFs(const Spec& spec) { Make(spec); }

void LoopFs::Make(const Spec& spec) {
  mount_opts_ = spec.mount_opts;
  fs_type_ = spec.fs_type;
  const uint64_t image_bytes = spec.image_bytes;
  const std::vector<std::string>& tune_args = spec.tune_args;
  if (geteuid() != 0) {
    why_not_ = "needs root for loop devices and mounts";
    return;
  }
  if (access("/dev/loop-control", R_OK | W_OK) != 0) {
    why_not_ = "no /dev/loop-control";
    return;
  }
  image_ = dir_ / "fs.img";
  mount_point_ = spec.mount_point.empty() ? dir_ / "mnt" : spec.mount_point;
  int fd = open(image_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(image_bytes)) != 0) {
    why_not_ = std::string("cannot make the image: ") + strerror(errno);
    if (fd >= 0) close(fd);
    return;
  }
  close(fd);
  std::vector<std::string> mkfs{spec.mkfs};
  mkfs.insert(mkfs.end(), spec.mkfs_args.begin(), spec.mkfs_args.end());
  mkfs.push_back(image_);
  if (int rc = RunProgram(mkfs); rc != 0) {
    why_not_ = spec.mkfs + " failed or is missing (status " + std::to_string(rc) + ")";
    return;
  }
  if (!tune_args.empty()) {
    std::vector<std::string> tune{"tune2fs"};
    tune.insert(tune.end(), tune_args.begin(), tune_args.end());
    tune.push_back(image_);
    if (int rc = RunProgram(tune); rc != 0) {
      why_not_ = "tune2fs failed or is missing (status " + std::to_string(rc) + ")";
      return;
    }
  }
  if (spec.mount_point.empty() && mkdir(mount_point_.c_str(), 0700) != 0) {
    why_not_ = std::string("cannot make the mount point: ") + strerror(errno);
    return;
  }
  Mount();
}

void LoopFs::Mount() {
  int status[2], ctl[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    why_not_ = "pipe failed";
    return;
  }
  if (pipe2(ctl, O_CLOEXEC) != 0) {
    close(status[0]);
    close(status[1]);
    why_not_ = "pipe failed";
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(status[0]);
    close(ctl[1]);
    HelperMain(status[1], ctl[0], image_.c_str(), mount_point_.c_str(), fs_type_.c_str(), mount_opts_.c_str());
  }
  close(status[1]);
  close(ctl[0]);
  if (pid < 0) {
    close(status[0]);
    close(ctl[1]);
    why_not_ = "fork failed";
    return;
  }
  helper_ = pid;
  ctl_fd_ = ctl[1];
  HelperStatus s{-1, 0, -1};
  ssize_t n;
  do {
    n = read(status[0], &s, sizeof(s));
  } while (n < 0 && errno == EINTR);
  close(status[0]);
  if (n != static_cast<ssize_t>(sizeof(s)) || s.step != 0) {
    if (n != static_cast<ssize_t>(sizeof(s)))
      why_not_ = "the mount helper ended without a word";
    else
      why_not_ = std::string(kStepNames[s.step]) + " failed: " + strerror(s.err);
    // The loop device and the namespace were made; the kernel refused the
    // file system with the features asked for.
    kernel_refused_ = n == static_cast<ssize_t>(sizeof(s)) && std::string(kStepNames[s.step]) == "mount" &&
                      (s.err == EINVAL || s.err == EOPNOTSUPP);
    return;
  }
  device_ = "/dev/loop" + std::to_string(s.loop);
  root_ = "/proc/" + std::to_string(pid) + "/root" + mount_point_;
  struct stat st {};
  if (stat(root_.c_str(), &st) != 0) {
    why_not_ = "the helper's root is not reachable through /proc: " + std::string(strerror(errno));
    root_.clear();
  }
}

int LoopFs::Remount(bool read_only) {
  if (helper_ <= 0 || root_.empty()) return ENODEV;
  std::string ns = "/proc/" + std::to_string(helper_) + "/ns/mnt";
  int ns_fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0) return errno;
  const char* mp = mount_point_.c_str();
  unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  // The child is single-threaded, which entering a mount namespace needs;
  // only system calls there (see HelperMain).
  pid_t pid = fork();
  if (pid == 0) {
    if (setns(ns_fd, CLONE_NEWNS) != 0) _exit(errno & 0xff);
    if (mount(nullptr, mp, nullptr, flags, nullptr) != 0) _exit(errno & 0xff);
    _exit(0);
  }
  int fork_err = errno;
  close(ns_fd);
  if (pid < 0) return fork_err;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

LoopFs::~LoopFs() {
  if (ctl_fd_ >= 0) close(ctl_fd_);
  if (helper_ > 0) {
    int status;
    while (waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

namespace {

bool GetCaps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &hdr, data) == 0;
}

bool SetCaps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &hdr, data) == 0;
}

}  // namespace

ScopedDropCapability::ScopedDropCapability(int cap) : cap_(cap) {
  __user_cap_data_struct data[2] = {};
  if (!GetCaps(data)) return;
  uint32_t bit = 1u << (cap % 32);
  auto& word = data[cap / 32];
  if ((word.effective & bit) == 0) return;
  word.effective &= ~bit;
  dropped_ = SetCaps(data);
}

ScopedDropCapability::~ScopedDropCapability() {
  if (!dropped_) return;
  __user_cap_data_struct data[2] = {};
  if (!GetCaps(data)) return;
  data[cap_ / 32].effective |= 1u << (cap_ % 32);
  (void)SetCaps(data);
}

int AttachLoopDevice(const std::string& image, std::string* name) {
  int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  int img = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  int loop = -1;
  for (int attempt = 0; attempt < 20 && loop < 0 && ctl >= 0 && img >= 0; ++attempt) {
    const int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    *name = "loop" + std::to_string(n);
    const int fd = ::open(("/dev/" + *name).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) break;
    loop_config cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.fd = static_cast<uint32_t>(img);
    cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
      loop = fd;
      break;
    }
    const int err = errno;
    ::close(fd);
    if (err != EBUSY) break;
  }
  if (ctl >= 0) ::close(ctl);
  if (img >= 0) ::close(img);
  return loop;
}
