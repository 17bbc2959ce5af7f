#include "common/ioctl_tk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/err_text.h"
#include "support/loop_fs.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

// The client module's request numbers: fixed by the module, never by us.
static_assert(zarn_ioctl::kGetMountId == 0x81006618);
static_assert(zarn_ioctl::kGetCfgFile == 0x90046614);
static_assert(zarn_ioctl::kGetRuntimeCfgFile == 0x90046617);
static_assert(zarn_ioctl::kTestIsZarn == 0x80066616);
static_assert(zarn_ioctl::kGetStripeInfo == 0x80106619);
static_assert(zarn_ioctl::kGetStripeOsd == 0x8218661a);
static_assert(zarn_ioctl::kMkFileStripeHints == 0x4018661b);
static_assert(zarn_ioctl::kGetInodeId == 0x8028661e);
static_assert(zarn_ioctl::kGetEntryInfo == 0x8044661f);
static_assert(zarn_ioctl::kCasefoldFlag == FS_CASEFOLD_FL);

namespace {

// Answers one request number like the client module would, fails the rest.
struct FakeClient {
  unsigned long request = 0;
  std::function<void(void*)> answer;
  int fail_errno = ENOTTY;
  unsigned long last_request = 0;

  IoctlTk::IoctlFn Fn() {
    return [this](int, unsigned long req, void* arg) {
      last_request = req;
      if (req != request) {
        errno = fail_errno;
        return -1;
      }
      if (answer) answer(arg);
      return 0;
    };
  }
};

TEST(IoctlTk, EntryInfoTextsWithoutZeroByteStopAt26) {
  FakeClient client;
  client.request = zarn_ioctl::kGetEntryInfo;
  client.answer = [](void* arg) {
    auto* rec = static_cast<unsigned char*>(arg);
    memset(rec, 0xEE, 68);  // not a zero byte anywhere the client did not write
    int32_t lead = -7;
    memcpy(rec, &lead, 4);
    memset(rec + 4, 'A', 27);
    memset(rec + 31, 'B', 27);
    uint32_t tails[2] = {11, 0xFFFFFFFF};
    memcpy(rec + 60, tails, 8);
  };
  IoctlTk tk(3, client.Fn());
  IoctlEntryInfo info;
  ASSERT_TRUE(tk.GetEntryInfo(info));
  EXPECT_EQ(info.lead, -7);
  EXPECT_EQ(info.first_id, std::string(26, 'A'));
  EXPECT_EQ(info.second_id, std::string(26, 'B'));
  EXPECT_EQ(info.tail[0], 11u);
  EXPECT_EQ(info.tail[1], 0xFFFFFFFFu);

  client.answer = [](void* arg) {
    auto* rec = static_cast<ZarnIoctlEntryInfoArg*>(arg);
    strcpy(rec->first_id, "ab");
    strcpy(rec->second_id, "");
  };
  ASSERT_TRUE(tk.GetEntryInfo(info));
  EXPECT_EQ(info.first_id, "ab");
  EXPECT_EQ(info.second_id, "");
}

TEST(IoctlTk, FailuresKeepTheOutputAndNameTheError) {
  FakeClient client;  // answers nothing
  client.fail_errno = EOPNOTSUPP;
  IoctlTk tk(3, client.Fn());
  IoctlEntryInfo info;
  info.first_id = "kept";
  EXPECT_FALSE(tk.GetEntryInfo(info));
  EXPECT_EQ(info.first_id, "kept");
  EXPECT_EQ(tk.GetLastError(), ErrText(EOPNOTSUPP));

  uint64_t inode = 99;
  EXPECT_FALSE(tk.getInodeID("x", inode));
  EXPECT_EQ(inode, 0u);

  // The stripe osd request leaves the last error as it was.
  client.fail_errno = EIO;
  zarn_ioctl_get_stripe_osd_arg_v2 osd;
  EXPECT_FALSE(tk.getStripeOsd(2, osd));
  EXPECT_EQ(tk.GetLastError(), ErrText(EOPNOTSUPP));
}

TEST(IoctlTk, RecordsSentAndRead) {
  FakeClient client;
  IoctlTk tk(3, client.Fn());

  std::string sent_id;
  client.request = zarn_ioctl::kGetInodeId;
  client.answer = [&](void* arg) {
    auto* rec = static_cast<ZarnIoctlInodeIdArg*>(arg);
    sent_id.assign(rec->id, strnlen(rec->id, sizeof(rec->id)));
    rec->inode_id = 0x1122334455667788ull;
  };
  uint64_t inode = 0;
  ASSERT_TRUE(tk.getInodeID(std::string(30, 'z'), inode));
  EXPECT_EQ(sent_id, std::string(26, 'z'));
  EXPECT_EQ(inode, 0x1122334455667788ull);

  client.request = zarn_ioctl::kGetMountId;
  client.answer = [](void* arg) { memset(arg, 'm', 256); };  // fills the whole record
  std::string mount;
  ASSERT_TRUE(tk.getMountID(&mount)) << tk.GetLastError();
  EXPECT_EQ(mount, std::string(256, 'm'));

  int32_t length_seen = 0;
  client.request = zarn_ioctl::kGetRuntimeCfgFile;
  client.answer = [&](void* arg) {
    auto* rec = static_cast<ZarnIoctlCfgFileArg*>(arg);
    length_seen = rec->length;
    strcpy(rec->path, "/etc/zarn/client.conf");
  };
  std::string cfg;
  ASSERT_TRUE(tk.getRuntimeCfgFile(&cfg));
  EXPECT_EQ(cfg, "/etc/zarn/client.conf");
  EXPECT_EQ(length_seen, 4096);
  EXPECT_FALSE(tk.getCfgFile(&cfg)) << "another request number";

  uint32_t stripe_index_seen = 0;
  client.request = zarn_ioctl::kGetStripeOsd;
  client.answer = [&](void* arg) {
    stripe_index_seen = static_cast<zarn_ioctl_get_stripe_osd_arg_v2*>(arg)->stripe_index;
  };
  zarn_ioctl_get_stripe_osd_arg_v2 osd;
  memset(&osd, 0xAB, sizeof(osd));
  ASSERT_TRUE(tk.getStripeOsd(5, osd));
  EXPECT_EQ(stripe_index_seen, 5u);
  EXPECT_EQ(osd.answer[531], 0) << "the record is zeroed before the request";
}

TEST(IoctlTk, TestIsZarnWantsTheExactAnswer) {
  struct Case {
    const char* answer;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{{"_ZaRN_", true}, {"_ZaRNX", false}, {"", false}}) {
    FakeClient client;
    client.request = zarn_ioctl::kTestIsZarn;
    client.answer = [&](void* arg) { memcpy(arg, c.answer, strlen(c.answer)); };
    IoctlTk tk(3, client.Fn());
    EXPECT_EQ(tk.testIsZarn(), c.ok) << c.answer;
    if (!c.ok) {
      EXPECT_EQ(tk.GetLastError(), ErrText(EPROTO));
    }
  }
}

TEST(IoctlTk, CasefoldKeepsTheOtherFlagsAndNamesTheStep) {
  int written = 0;
  bool fail_get = false;
  bool fail_set = false;
  IoctlTk tk(3, [&](int, unsigned long req, void* arg) {
    int* flags = static_cast<int*>(arg);
    if (req == FS_IOC_GETFLAGS) {
      if (fail_get) return errno = EBADF, -1;
      *flags = FS_EXTENT_FL | FS_CASEFOLD_FL;
      return 0;
    }
    if (req == FS_IOC_SETFLAGS) {
      if (fail_set) return errno = EOPNOTSUPP, -1;
      written = *flags;
      return 0;
    }
    return errno = ENOTTY, -1;
  });
  ASSERT_TRUE(tk.SetDirCasefold(false));
  EXPECT_EQ(written, FS_EXTENT_FL);
  ASSERT_TRUE(tk.SetDirCasefold(true));
  EXPECT_EQ(written, FS_EXTENT_FL | FS_CASEFOLD_FL);
  fail_set = true;
  EXPECT_FALSE(tk.SetDirCasefold(true));
  EXPECT_EQ(tk.GetLastError(), "Failed to set flags: " + ErrText(EOPNOTSUPP));
  fail_get = true;
  EXPECT_FALSE(tk.SetDirCasefold(true));
  EXPECT_EQ(tk.GetLastError(), "Failed to get flags: " + ErrText(EBADF));
  bool on = true;
  EXPECT_FALSE(tk.GetDirCasefold(on));
  EXPECT_EQ(tk.GetLastError(), ErrText(EBADF));
}

TEST(IoctlTk, OutsideAMountTheKernelRefuses) {
  TestDir dir;
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  IoctlTk tk(fd);
  std::string text;
  EXPECT_FALSE(tk.getMountID(&text));
  EXPECT_EQ(tk.GetLastError(), ErrText(errno));
  EXPECT_FALSE(tk.testIsZarn());
  IoctlEntryInfo info;
  EXPECT_FALSE(tk.GetEntryInfo(info));
  close(fd);
}

TEST(IoctlTk, CasefoldOnACasefoldExt4) {
  struct stat feature {};
  if (stat("/sys/fs/ext4/features/casefold", &feature) != 0) {
    GTEST_SKIP() << "this kernel's ext4 has no casefold (no /sys/fs/ext4/features/casefold)";
  }
  LoopFs fs(32 << 20, {"-b", "4096", "-O", "casefold,^has_journal", "-E", "encoding=utf8,nodiscard"});
  if (!fs.ok())
    ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no casefold ext4 on a loop device here: " + fs.why_not());
  const std::string path = fs.root() + "/names";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  IoctlTk tk(fd);
  bool on = true;
  ASSERT_TRUE(tk.GetDirCasefold(on)) << tk.GetLastError();
  EXPECT_FALSE(on);
  if (!tk.SetDirCasefold(true)) {
    std::string why = tk.GetLastError();
    close(fd);
    GTEST_SKIP() << "the kernel takes no casefold flag here: " << why;
  }
  ASSERT_TRUE(tk.GetDirCasefold(on));
  EXPECT_TRUE(on);
  // The flag does what it says: one name in two cases.
  int f = open((path + "/Readme").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  close(f);
  struct stat st {};
  EXPECT_EQ(stat((path + "/README").c_str(), &st), 0);
  ASSERT_EQ(unlink((path + "/readme").c_str()), 0);
  // An empty directory takes the flag off again.
  ASSERT_TRUE(tk.SetDirCasefold(false)) << tk.GetLastError();
  ASSERT_TRUE(tk.GetDirCasefold(on));
  EXPECT_FALSE(on);
  close(fd);
}

}  // namespace
