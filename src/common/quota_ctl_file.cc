// QuotaCtl::ArmFromEnv: the usage answers of a test file, for daemon runs
// on kernels without quota accounting.
#include <linux/dqblk_xfs.h>
#include <linux/quota.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "common/logger.h"
#include "common/process_registry.h"
#include "common/quota_ctl.h"

namespace {

// The figures of the file, the same on every device; filled before it is
// installed and only read afterwards.
class FileQuotaCtl : public QuotaCtl {
 public:
  // (quota type, id) -> (bytes, inodes)
  std::map<std::pair<int, uint32_t>, std::pair<uint64_t, uint64_t>> usage;

  int Call(int cmd, const std::string&, uint32_t id, void* record) override {
    auto it = usage.find({cmd & SUBCMDMASK, id});
    if (it == usage.end()) return ENOENT;
    const auto [bytes, inodes] = it->second;
    if ((cmd >> SUBCMDSHIFT) == Q_XGETQUOTA) {
      auto* q = static_cast<fs_disk_quota*>(record);
      *q = fs_disk_quota{};
      q->d_bcount = bytes / 512;  // XFS counts 512-byte blocks
      q->d_icount = inodes;
      return 0;
    }
    auto* q = static_cast<if_dqblk*>(record);
    *q = if_dqblk{};
    q->dqb_curspace = bytes;
    q->dqb_curinodes = inodes;
    q->dqb_valid = QIF_SPACE | QIF_INODES;
    return 0;
  }
};

}  // namespace

bool QuotaCtl::ArmFromEnv() {
  const char* path = std::getenv("ZARN_QUOTA_FILE");
  if (path == nullptr || *path == '\0') return false;
  static FileQuotaCtl ctl;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string kind;
    uint32_t id = 0;
    uint64_t bytes = 0, inodes = 0;
    if (!(words >> kind >> id >> bytes)) continue;
    words >> inodes;
    const int type = kind == "usr" ? USRQUOTA : kind == "grp" ? GRPQUOTA : kind == "prj" ? PRJQUOTA : -1;
    if (type >= 0) ctl.usage[{type, id}] = {bytes, inodes};
  }
  ProcessRegistry::Get().quota_ctl.store(&ctl, std::memory_order_release);
  ZLOG_WARN(LogTopic::Quota, "Quota usage is answered from a test file, not the kernel. file={} entries={}", path,
            ctl.usage.size());
  return true;
}
