// User and group usage from the kernel's answers: every branch of the
// per-device walk, the units of each file system, and the range walk's ends.
#include "quota/quota_tk.h"

#include <gtest/gtest.h>

#include "fake_quota_ctl.h"
#include "support/log_capture.h"

namespace {

const QuotaBlockDevice kExt("/m1", "/dev/ext", QuotaBlockDeviceFsType_EXTX, "/m1/osd");
const QuotaBlockDevice kXfs("/m2", "/dev/xfs", QuotaBlockDeviceFsType_XFS, "/m2/osd");

TEST(QuotaTk, CheckQuotaBranches) {
  struct Case {
    const char* name;
    std::function<void(FakeQuotaCtl&)> kernel;
    int32_t type;
    bool ok;
    uint64_t size, inodes;
    const char* log;  // a line that must be written, or ""
  };
  const Case cases[] = {
      {"both devices add, xfs in 512-byte blocks",
       [](FakeQuotaCtl& k) {
         k.Ext(USRQUOTA, "/dev/ext", 5, 1000, 2);
         k.Xfs(USRQUOTA, "/dev/xfs", 5, 3, 1);
       },
       QuotaDataType_USER, true, 1000 + 1536, 3, ""},
      {"group ids ask the group quota", [](FakeQuotaCtl& k) { k.Ext(GRPQUOTA, "/dev/ext", 5, 10, 1); },
       QuotaDataType_GROUP, true, 10, 1, ""},
      {"quotas off (ESRCH) skip the device", [](FakeQuotaCtl&) {}, QuotaDataType_USER, true, 0, 0, ""},
      {"no record on xfs counts as nothing",
       [](FakeQuotaCtl& k) {
         k.Fail(QCMD(Q_XGETQUOTA, USRQUOTA), "/dev/xfs", 5, ENOENT);
         k.Ext(USRQUOTA, "/dev/ext", 5, 7, 1);
       },
       QuotaDataType_USER, true, 7, 1, ""},
      {"no record on ext4 fails the id",
       [](FakeQuotaCtl& k) { k.Fail(QCMD(Q_GETQUOTA, USRQUOTA), "/dev/ext", 5, ENOENT); }, QuotaDataType_USER,
       false, 0, 0, "file_system_type=Ext2/3/4"},
      {"another failure stops before the next device",
       [](FakeQuotaCtl& k) {
         k.Fail(QCMD(Q_GETQUOTA, USRQUOTA), "/dev/ext", 5, ENOSYS);
         k.Xfs(USRQUOTA, "/dev/xfs", 5, 3, 1);
       },
       QuotaDataType_USER, false, 0, 0, "Quota ctl failed. quota_data_type=QuotaDataType_USER, out_data_id=5"},
      {"an answer valid for nothing fails but the walk goes on",
       [](FakeQuotaCtl& k) {
         k.Ext(USRQUOTA, "/dev/ext", 5, 1000, 2, 0);
         k.Xfs(USRQUOTA, "/dev/xfs", 5, 2, 1);
       },
       QuotaDataType_USER, false, 1024, 1, "with invalid values"},
      {"type none is refused before any call", [](FakeQuotaCtl&) {}, QuotaDataType_NONE, false, 0, 0,
       "invalid type. quota_data_type=QuotaDataType_NONE"},
  };
  const QuotaTk::Devices devices{{1, kExt}, {2, kXfs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogWarn);
    FakeQuotaCtl k;
    c.kernel(k);
    QuotaData d{5, c.type, 0, 0, true};
    EXPECT_EQ(QuotaTk::checkQuota(&devices, &d), c.ok);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.inodes, c.inodes);
    if (*c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
  FakeQuotaCtl k;
  QuotaData d{5, QuotaDataType_USER, 0, 0, true};
  const QuotaTk::Devices none;
  EXPECT_TRUE(QuotaTk::checkQuota(&none, &d));
  EXPECT_TRUE(k.calls.empty());
}

TEST(QuotaTk, RangeAndListWalks) {
  FakeQuotaCtl k;
  const QuotaTk::Devices devices{{1, kExt}};
  k.Ext(USRQUOTA, "/dev/ext", 4, 100, 1);
  k.Fail(QCMD(Q_GETQUOTA, USRQUOTA), "/dev/ext", 5, EIO);
  k.Ext(USRQUOTA, "/dev/ext", 6, 0, 0);  // uses nothing: no record
  k.Ext(USRQUOTA, "/dev/ext", 4294967295u, 9, 1);
  std::list<QuotaData> out;
  EXPECT_FALSE(QuotaTk::requestQuotaForRange(&devices, 3, 7, QuotaDataType_USER, &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front().id, 4u);
  EXPECT_TRUE(out.front().valid);
  EXPECT_EQ(k.calls.size(), 5u);  // the walk went on after id 5

  out.clear();
  k.calls.clear();
  EXPECT_TRUE(QuotaTk::requestQuotaForRange(&devices, 5, 3, QuotaDataType_USER, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(k.calls.empty());
  // The last id of the space ends the walk instead of wrapping to 0.
  EXPECT_TRUE(QuotaTk::requestQuotaForRange(&devices, 4294967294u, 4294967295u, QuotaDataType_USER, &out));
  EXPECT_EQ(k.calls, (std::vector<std::string>{"/dev/ext:4294967294", "/dev/ext:4294967295"}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front().size, 9u);

  out.clear();
  const std::list<uint32_t> ids{6, 4, 4};
  EXPECT_TRUE(QuotaTk::requestQuotaForList(&devices, &ids, QuotaDataType_USER, &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.front().id, 4u);
}

}  // namespace
