// The quota device of an osd directory: found through the given mount
// table, the file-system kind by statfs, the path normal form, and the
// inode-support rules.
#include "common/quota_block_device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_dir.h"

namespace {

TEST(QuotaBlockDevice, DeviceOfAnOsdFromTheMountTable) {
  TestDir td;
  const std::string table = td / "mounts";
  std::ofstream(table) << "rootfs / ext4 rw 0 0\n/dev/loop7 " << td.path() << " xfs rw 0 0\n";
  ASSERT_EQ(mkdir((td / "osd").c_str(), 0755), 0);
  QuotaBlockDevice d = QuotaBlockDevice::getBlockDeviceOfOsd(td.path() + "//osd/", 3, table);
  EXPECT_EQ(d.blockDevice(), "/dev/loop7");
  EXPECT_EQ(d.mountPath(), td.path());
  EXPECT_EQ(d.osdPath(), td.path() + "/osd");
  // The kind comes from statfs of the path, not from the table's word.
  struct statfs st {};
  ASSERT_EQ(statfs(td.path().c_str(), &st), 0);
  const QuotaBlockDeviceFsType want = st.f_type == 0xEF53       ? QuotaBlockDeviceFsType_EXTX
                                      : st.f_type == 0x58465342 ? QuotaBlockDeviceFsType_XFS
                                                                : QuotaBlockDeviceFsType_UNKNOWN;
  EXPECT_EQ(QuotaBlockDevice::getFsType(td.path()), want);

  // Outside every mount: an empty device.
  QuotaBlockDevice none = QuotaBlockDevice::getBlockDeviceOfOsd(td.path(), 3, td / "no-table");
  EXPECT_EQ(none.blockDevice(), "");
  EXPECT_EQ(none.fsType(), QuotaBlockDeviceFsType_UNKNOWN);
  EXPECT_THROW(QuotaBlockDevice::getFsType(td / "missing"), std::runtime_error);

  std::map<uint16_t, std::string> paths{{1, td.path()}, {2, td.path()}};
  std::map<uint16_t, QuotaBlockDevice> out{{2, none}};
  QuotaBlockDevice::getBlockDevicesOfOsds(&paths, &out, table);
  EXPECT_EQ(out.at(1).blockDevice(), "/dev/loop7");
  EXPECT_EQ(out.at(2).blockDevice(), "");  // present already: kept
  EXPECT_EQ(QuotaBlockDevice("/", "d", QuotaBlockDeviceFsType_XFS, "/").osdPath(), "");
}

TEST(QuotaBlockDevice, InodeSupportRules) {
  struct Case {
    int32_t current;
    QuotaBlockDeviceFsType type;
    int32_t want;
  };
  const Case cases[] = {
      {0, QuotaBlockDeviceFsType_EXTX, 1},    {1, QuotaBlockDeviceFsType_XFS, 1},
      {3, QuotaBlockDeviceFsType_EXTX, 2},    {2, QuotaBlockDeviceFsType_EXTX, 0},
      {7, QuotaBlockDeviceFsType_XFS, 0},     {1, QuotaBlockDeviceFsType_UNKNOWN, 1},
      {2, QuotaBlockDeviceFsType_UNKNOWN, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QuotaBlockDevice::updateQuotaInodeSupport(static_cast<QuotaInodeSupport>(c.current), c.type),
              c.want)
        << c.current << "/" << c.type;
  EXPECT_EQ(QuotaBlockDevice("/m", "d", QuotaBlockDeviceFsType_EXTX, "/m").quotaInodeSupportFromBlockDevice(),
            QuotaInodeSupport_SUPPORTED);
  EXPECT_EQ(QuotaBlockDevice().quotaInodeSupportFromBlockDevice(), QuotaInodeSupport_NONE);
  std::ostringstream os;
  os << static_cast<QuotaBlockDeviceFsType>(7);
  EXPECT_EQ(os.str(), "Invalid");
}

}  // namespace
