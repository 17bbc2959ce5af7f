// What this machine's kernel answers the usage queries on real loop-mounted
// file systems: plain ext4 (quotas off: ESRCH, skipped), XFS mounted without
// quotas (ENOSYS: the failure branch with its WARN line) and, where the
// kernel has quota accounting, XFS with user, group and project quotas,
// where the answered usage is the file system's own count.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "quota/quota_tk.h"
#include "storage/chunk/project_quota_tk.h"
#include "support/log_capture.h"
#include "support/loop_fs.h"
#include "support/real_parts.h"

namespace {

TEST(QuotaKernel, PlainExt4AndXfsWithoutQuotas) {
  LoopFs ext(32 << 20, {"-b", "4096", "-O", "^has_journal", "-E", "nodiscard"});
  LoopFs xfs(LoopFs::Xfs());
  if (!ext.ok() || !xfs.ok())
    ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no loop mounts here: " + ext.why_not() + xfs.why_not());
  struct Case {
    const char* name;
    QuotaBlockDevice dev;
    bool ok;
    const char* log;
  };
  const Case cases[] = {
      {"ext4 with quotas off", QuotaBlockDevice("/m", ext.device(), QuotaBlockDeviceFsType_EXTX, "/m"), true, ""},
      {"xfs mounted without quotas", QuotaBlockDevice("/m", xfs.device(), QuotaBlockDeviceFsType_XFS, "/m"),
       false, "file_system_type=XFS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogWarn);
    const QuotaTk::Devices devices{{1, c.dev}};
    std::list<QuotaData> out;
    EXPECT_EQ(QuotaTk::appendQuotaForID(0, QuotaDataType_USER, &devices, &out), c.ok) << log.Text();
    EXPECT_TRUE(out.empty());
    if (*c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
  int64_t used = -1;
  LogCapture log(LogWarn);
  EXPECT_FALSE(ProjectQuotaTk::GetProjectQuotaInfo(xfs.device(), 77, used, false));
  EXPECT_TRUE(log.Contains("Failed to get local project quota space used. block_device=" + xfs.device() +
                           ", project_id=77"))
      << log.Text();
}

TEST(QuotaKernel, XfsWithQuotasCountsWhatIsWritten) {
  LoopFs xfs(LoopFs::Xfs("uquota,gquota,pquota"));
  if (!xfs.ok())
    GTEST_SKIP() << "XFS does not mount with uquota,gquota,pquota here (no kernel quota accounting): "
                 << xfs.why_not();
  const std::string file = xfs.root() + "/f";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, 1234, 1234), 0);
  ASSERT_TRUE(ProjectQuotaTk::SetPathXAttrProjID(fd, 77));
  const std::string data(1 << 20, 'x');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
  const QuotaTk::Devices devices{{1, QuotaBlockDevice("/m", xfs.device(), QuotaBlockDeviceFsType_XFS, "/m")}};
  std::list<QuotaData> out;
  ASSERT_TRUE(QuotaTk::appendQuotaForID(1234, QuotaDataType_USER, &devices, &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_GE(out.front().size, data.size());
  int64_t local = 0;
  ASSERT_TRUE(ProjectQuotaTk::GetProjectQuotaInfo(xfs.device(), 77, local, false));
  EXPECT_GE(local, static_cast<int64_t>(data.size()));
}

}  // namespace
