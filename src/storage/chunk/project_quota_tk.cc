#include "storage/chunk/project_quota_tk.h"

#include <fcntl.h>
#include <linux/dqblk_xfs.h>
#include <linux/openat2.h>
#include <linux/quota.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/fs_project_id.h"
#include "common/logger.h"
#include "common/quota_ctl.h"
#include "storage/chunk/chunk_store.h"

namespace {

// Relative, with neither an empty nor a "." or ".." level.
bool PlainRelativePath(const std::string& p) {
  if (p.empty() || p[0] == '/' || p.find('\0') != std::string::npos) return false;
  size_t begin = 0;
  for (;;) {
    size_t end = p.find('/', begin);
    std::string_view level(p.data() + begin, (end == std::string::npos ? p.size() : end) - begin);
    if (level.empty() || level == "." || level == "..") return false;
    if (end == std::string::npos) return true;
    begin = end + 1;
  }
}

// Beneath `dir_fd` with no symbolic link on the way; where the kernel has no
// openat2, every level is opened on its own with O_NOFOLLOW.
int OpenBeneathNoLinks(int dir_fd, const std::string& p) {
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, dir_fd, p.c_str(), &how, sizeof(how));
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  int cur = dup(dir_fd);
  size_t begin = 0;
  while (cur >= 0) {
    size_t end = p.find('/', begin);
    const std::string level = p.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const bool last = end == std::string::npos;
    int next = openat(cur, level.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? 0 : O_DIRECTORY));
    int e = errno;
    close(cur);
    errno = e;
    cur = next;
    if (last) break;
    begin = end + 1;
  }
  return cur;
}

int64_t Scaled(int64_t bytes, int multiplier) {
  int64_t r = 0;
  if (__builtin_mul_overflow(bytes, static_cast<int64_t>(multiplier), &r))
    return (bytes < 0) != (multiplier < 0) ? std::numeric_limits<int64_t>::min()
                                           : std::numeric_limits<int64_t>::max();
  return r;
}

}  // namespace

bool ProjectQuotaTk::SetPathXAttrProjID(int fd, uint64_t project_id, ChunkDirOps& ops) {
  return ops.SetProjectId(fd, project_id);
}

bool ProjectQuotaTk::SetPathXAttrProjID(int dir_fd, const std::string& rel_path, uint64_t project_id,
                                        ChunkDirOps& ops) {
  if (rel_path.empty() || !ChunkStore::PathStaysBeneath(rel_path)) {
    errno = EINVAL;
    return false;
  }
  int fd = ops.OpenAt(dir_fd, rel_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    ZLOG_DBG(LogTopic::Quota, "Failed to open. sys_err={}", strerror(e));
    errno = e;
    return false;
  }
  bool ok = SetPathXAttrProjID(fd, project_id, ops);
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}

bool ProjectQuotaTk::GetPathXAttrProjid(int dir_fd, const std::string& rel_path, uint64_t& project_id) {
  const bool self = rel_path.empty() || rel_path == ".";
  if (!self && !PlainRelativePath(rel_path)) {
    ZLOG_WARN(LogTopic::Quota, "Failed to open. path={}, sys_err={}", rel_path, strerror(EINVAL));
    errno = EINVAL;
    return false;
  }
  const int fd = self ? openat(dir_fd, ".", O_RDONLY | O_CLOEXEC) : OpenBeneathNoLinks(dir_fd, rel_path);
  if (fd < 0) {
    const int e = errno;
    ZLOG_WARN(LogTopic::Quota, "Failed to open. path={}, sys_err={}", rel_path, strerror(e));
    errno = e;
    return false;
  }
  uint32_t id = 0;
  const bool ok = FsProjectId::Get(fd, &id);
  const int e = errno;
  close(fd);
  if (!ok) {
    ZLOG_WARN(LogTopic::Quota, "Failed to get xattr. sys_err={}", strerror(e));
    errno = e;
    return false;
  }
  project_id = id;
  return true;
}

bool ProjectQuotaTk::GetProjectQuotaInfo(const std::string& block_device, uint64_t project_id,
                                         int64_t& used_bytes, bool mixed) {
  const uint64_t id = project_id + (mixed ? kMixedProjectIdOffset : 0);
  int err = EOVERFLOW;
  struct fs_disk_quota q {};
  if (id <= std::numeric_limits<uint32_t>::max() && project_id <= std::numeric_limits<uint32_t>::max())
    err = QuotaCtl::Current().Call(QCMD(Q_XGETQUOTA, PRJQUOTA), block_device, static_cast<uint32_t>(id), &q);
  if (err == 0) {
    used_bytes = static_cast<int64_t>(q.d_bcount * 512);
    return true;
  }
  if (err == ENOENT) return true;
  ZLOG_WARN(LogTopic::Quota,
            "Failed to get {} project quota space used. block_device={}, project_id={}, sys_err={}",
            mixed ? "mixed" : "local", block_device, project_id, strerror(err));
  return false;
}

bool ProjectQuotaTk::GetMountDevice(int fd, std::string& device, const std::string& mount_table) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ZLOG_WARN(LogTopic::Quota, "Failed to get mount device. path={}, sys_err={}", fd, strerror(errno));
    return false;
  }
  FILE* table = setmntent(mount_table.c_str(), "r");
  if (table == nullptr) return false;
  bool found = false;
  struct mntent entry {};
  char buf[4096];
  while (getmntent_r(table, &entry, buf, sizeof(buf)) != nullptr) {
    struct stat dir {};
    if (stat(entry.mnt_dir, &dir) != 0) continue;
    if (dir.st_dev == st.st_dev) {
      device = entry.mnt_fsname;
      found = true;
      break;
    }
  }
  endmntent(table);
  return found;
}

bool ProjectQuotaTk::ListProjectQuotaInfo(const DeviceOf& device_of, uint16_t osd_id,
                                          const std::list<uint64_t>& project_ids,
                                          std::list<ProjectQuotaDataUsed>& out, int multiplier) {
  std::optional<QuotaBlockDevice> dev = device_of ? device_of(osd_id) : std::nullopt;
  if (!dev) return false;
  for (uint64_t id : project_ids) {
    int64_t local = 0, mixed = 0;
    if (!GetProjectQuotaInfo(dev->blockDevice(), id, local, false)) return false;
    if (!GetProjectQuotaInfo(dev->blockDevice(), id, mixed, true)) return false;
    ProjectQuotaDataUsed r;
    r.project_id = static_cast<int64_t>(id);
    r.local_used = Scaled(local, multiplier);
    r.mixed_used = Scaled(mixed, multiplier);
    out.push_back(r);
  }
  return true;
}
