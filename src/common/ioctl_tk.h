// Requests that the file system's client kernel module answers on a file or
// directory inside one of its mounts, and the case-folding flag of a
// directory. The storage daemon itself issues none of them; the toolkit
// carries the kernel-client interface for the tools and roles that share it.
// One IoctlTk per descriptor and thread: it keeps the last error text.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The argument records, laid out as the client module reads and fills them.
struct ZarnIoctlCfgFileArg {
  char path[4096];
  int32_t length;  // set to 4096 by the caller
};
static_assert(sizeof(ZarnIoctlCfgFileArg) == 4100);

struct ZarnIoctlStripeInfoArg {
  uint32_t first;
  uint32_t second;
  uint16_t third;
  uint8_t unread[6];
};
static_assert(sizeof(ZarnIoctlStripeInfoArg) == 16);

struct zarn_ioctl_get_stripe_osd_arg_v2 {
  uint32_t stripe_index;  // set by the caller
  uint8_t answer[532];  // filled by the client
};
static_assert(sizeof(zarn_ioctl_get_stripe_osd_arg_v2) == 536);

struct ZarnIoctlMkFileArg {
  const char* name;  // zero-terminated
  uint32_t hints[3];
  uint32_t unset;
};
static_assert(sizeof(ZarnIoctlMkFileArg) == 24);

struct ZarnIoctlInodeIdArg {
  char id[27];  // at most 26 characters, then a zero byte
  uint8_t unset[5];
  uint64_t inode_id;
};
static_assert(sizeof(ZarnIoctlInodeIdArg) == 40 && offsetof(ZarnIoctlInodeIdArg, inode_id) == 32);

// Its two 27-byte texts are the client's to fill; nothing promises a zero
// byte inside them.
struct ZarnIoctlEntryInfoArg {
  int32_t lead;
  char first_id[27];
  char second_id[27];
  uint8_t unread[2];
  uint32_t tail[2];
};
static_assert(sizeof(ZarnIoctlEntryInfoArg) == 68 && offsetof(ZarnIoctlEntryInfoArg, first_id) == 4 &&
              offsetof(ZarnIoctlEntryInfoArg, second_id) == 31 && offsetof(ZarnIoctlEntryInfoArg, tail) == 60);

namespace zarn_ioctl {
constexpr char kType = 'f';
constexpr unsigned long kGetMountId = _IOR(kType, 24, char[256]);
constexpr unsigned long kGetCfgFile = _IOR(kType, 20, ZarnIoctlCfgFileArg);
constexpr unsigned long kGetRuntimeCfgFile = _IOR(kType, 23, ZarnIoctlCfgFileArg);
constexpr unsigned long kTestIsZarn = _IOR(kType, 22, char[6]);
constexpr unsigned long kGetStripeInfo = _IOR(kType, 25, ZarnIoctlStripeInfoArg);
constexpr unsigned long kGetStripeOsd = _IOR(kType, 26, zarn_ioctl_get_stripe_osd_arg_v2);
constexpr unsigned long kMkFileStripeHints = _IOW(kType, 27, ZarnIoctlMkFileArg);
constexpr unsigned long kGetInodeId = _IOR(kType, 30, ZarnIoctlInodeIdArg);
constexpr unsigned long kGetEntryInfo = _IOR(kType, 31, ZarnIoctlEntryInfoArg);
// The answer of kTestIsZarn, with the zero byte the caller checks behind it.
constexpr char kZarnMagic[7] = "_ZaRN_";
constexpr uint32_t kCasefoldFlag = 0x40000000;  // FS_CASEFOLD_FL
}  // namespace zarn_ioctl

// The entry-information answer, decoded; the message layer fills its entry
// record from it.
struct IoctlEntryInfo {
  int32_t lead = 0;
  std::string first_id;
  std::string second_id;
  uint32_t tail[2] = {0, 0};
};

class IoctlTk {
 public:
  // The request as the kernel takes it; tests answer in its place.
  using IoctlFn = std::function<int(int fd, unsigned long request, void* arg)>;

  // Neither opens nor closes `fd`. Without `fn` the requests go to ioctl(2).
  explicit IoctlTk(int fd, IoctlFn fn = {});

  bool getMountID(std::string* out);
  bool getCfgFile(std::string* out);
  bool getRuntimeCfgFile(std::string* out);
  bool testIsZarn();
  bool getStripeInfo(uint32_t* first, uint32_t* second, uint16_t* third);
  // Leaves the last error alone.
  bool getStripeOsd(uint32_t stripe_index, zarn_ioctl_get_stripe_osd_arg_v2& arg);
  bool mkFileWithStripeHints(const std::string& name, uint32_t hint1, uint32_t hint2, uint32_t hint3);
  // Sends at most the first 26 characters of `id`; `inode_id` is 0 on failure.
  bool getInodeID(const std::string& id, uint64_t& inode_id);
  // `info` is unchanged on failure.
  bool GetEntryInfo(IoctlEntryInfo& info);
  bool SetDirCasefold(bool on);
  bool GetDirCasefold(bool& on);

  const std::string& GetLastError() const { return last_error_; }

 private:
  int Call(unsigned long request, void* arg);
  bool FailWithErrno(const std::string& prefix = "");

  int fd_;
  std::string last_error_;
  IoctlFn fn_;
};
