// The one seam of the quota usage queries: quotactl(2) with a command, the
// special file of a device, an id and the kernel's record. The real call is
// the default; a test that cannot have kernel quota accounting lends its
// own answers (dqblk and fs_disk_quota values, or an errno) through the
// process registry before the callers run, and empties the slot to put the
// real call back; Current() is read on every query from any thread.
#pragma once

#include <cstdint>
#include <string>

class QuotaCtl {
 public:
  virtual ~QuotaCtl() = default;
  // `cmd` is QCMD(Q_GETQUOTA or Q_XGETQUOTA, USRQUOTA/GRPQUOTA/PRJQUOTA);
  // `record` a struct dqblk or a struct fs_disk_quota to fill. 0 or errno.
  virtual int Call(int cmd, const std::string& device, uint32_t id, void* record);

  // The one lent in ProcessRegistry::quota_ctl; the real call when none.
  static QuotaCtl& Current();

  // Test runs of the daemon on kernels without quota accounting: when the
  // environment variable ZARN_QUOTA_FILE names a file, the usage answers of
  // every device come from it (read once, one WARN line) and the kernel is
  // not asked. Lines "usr|grp|prj ID BYTES [INODES]" ('#' starts a comment);
  // an id not listed answers ENOENT. True when armed.
  static bool ArmFromEnv();
};
