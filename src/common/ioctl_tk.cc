#include "common/ioctl_tk.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/err_text.h"

namespace {

using IoctlFn = IoctlTk::IoctlFn;

int Send(const IoctlFn& fn, int fd, unsigned long request, void* arg) {
  if (fn) return fn(fd, request, arg);
  return ioctl(fd, request, arg);
}

// The three text requests on a bare descriptor: on success a malloc'ed copy
// the caller frees; on failure false with errno set.
bool zarn_get_text(const IoctlFn& fn, int fd, unsigned long request, char* buf, size_t size, char** out) {
  if (Send(fn, fd, request, buf) < 0) return false;
  char* copy = strndup(buf, size);
  if (copy == nullptr) return false;
  *out = copy;
  return true;
}

bool zarn_get_mount_id(const IoctlFn& fn, int fd, char** out) {
  char buf[256] = {};
  return zarn_get_text(fn, fd, zarn_ioctl::kGetMountId, buf, sizeof(buf), out);
}

bool zarn_get_cfg_file(const IoctlFn& fn, int fd, unsigned long request, char** out) {
  ZarnIoctlCfgFileArg arg{};
  arg.length = sizeof(arg.path);
  if (Send(fn, fd, request, &arg) < 0) return false;
  char* copy = strndup(arg.path, sizeof(arg.path));
  if (copy == nullptr) return false;
  *out = copy;
  return true;
}

bool zarn_get_config_file(const IoctlFn& fn, int fd, char** out) {
  return zarn_get_cfg_file(fn, fd, zarn_ioctl::kGetCfgFile, out);
}

bool zarn_get_run_time_config_file(const IoctlFn& fn, int fd, char** out) {
  return zarn_get_cfg_file(fn, fd, zarn_ioctl::kGetRuntimeCfgFile, out);
}

bool TakeText(bool ok, char* text, std::string* out) {
  if (!ok || text == nullptr) return false;
  *out = text;
  free(text);
  return true;
}

}  // namespace

IoctlTk::IoctlTk(int fd, IoctlFn fn) : fd_(fd), fn_(std::move(fn)) {}

int IoctlTk::Call(unsigned long request, void* arg) { return Send(fn_, fd_, request, arg); }

bool IoctlTk::FailWithErrno(const std::string& prefix) {
  last_error_ = prefix + ErrText(errno);
  return false;
}

bool IoctlTk::getMountID(std::string* out) {
  char* text = nullptr;
  bool ok = zarn_get_mount_id(fn_, fd_, &text);
  if (!TakeText(ok, text, out)) return FailWithErrno();
  return true;
}

bool IoctlTk::getCfgFile(std::string* out) {
  char* text = nullptr;
  bool ok = zarn_get_config_file(fn_, fd_, &text);
  if (!TakeText(ok, text, out)) return FailWithErrno();
  return true;
}

bool IoctlTk::getRuntimeCfgFile(std::string* out) {
  char* text = nullptr;
  bool ok = zarn_get_run_time_config_file(fn_, fd_, &text);
  if (!TakeText(ok, text, out)) return FailWithErrno();
  return true;
}

bool IoctlTk::testIsZarn() {
  char buf[sizeof(zarn_ioctl::kZarnMagic)] = {};
  if (Call(zarn_ioctl::kTestIsZarn, buf) < 0) return FailWithErrno();
  if (memcmp(buf, zarn_ioctl::kZarnMagic, sizeof(buf)) != 0) {
    errno = EPROTO;
    return FailWithErrno();
  }
  return true;
}

bool IoctlTk::getStripeInfo(uint32_t* first, uint32_t* second, uint16_t* third) {
  ZarnIoctlStripeInfoArg arg{};
  if (Call(zarn_ioctl::kGetStripeInfo, &arg) < 0) return FailWithErrno();
  *first = arg.first;
  *second = arg.second;
  *third = arg.third;
  return true;
}

bool IoctlTk::getStripeOsd(uint32_t stripe_index, zarn_ioctl_get_stripe_osd_arg_v2& arg) {
  memset(&arg, 0, sizeof(arg));
  arg.stripe_index = stripe_index;
  return Call(zarn_ioctl::kGetStripeOsd, &arg) >= 0;
}

bool IoctlTk::mkFileWithStripeHints(const std::string& name, uint32_t hint1, uint32_t hint2, uint32_t hint3) {
  ZarnIoctlMkFileArg arg{};
  arg.name = name.c_str();
  arg.hints[0] = hint1;
  arg.hints[1] = hint2;
  arg.hints[2] = hint3;
  if (Call(zarn_ioctl::kMkFileStripeHints, &arg) < 0) return FailWithErrno();
  return true;
}

bool IoctlTk::getInodeID(const std::string& id, uint64_t& inode_id) {
  ZarnIoctlInodeIdArg arg{};
  memcpy(arg.id, id.data(), std::min(id.size(), sizeof(arg.id) - 1));
  if (Call(zarn_ioctl::kGetInodeId, &arg) < 0) {
    inode_id = 0;
    return FailWithErrno();
  }
  inode_id = arg.inode_id;
  return true;
}

bool IoctlTk::GetEntryInfo(IoctlEntryInfo& info) {
  ZarnIoctlEntryInfoArg arg{};
  if (Call(zarn_ioctl::kGetEntryInfo, &arg) < 0) return FailWithErrno();
  // At most 26 characters each: a field the client filled to its end has no
  // zero byte, and reading on would run into the next field.
  constexpr size_t kMaxId = sizeof(arg.first_id) - 1;
  info.lead = arg.lead;
  info.first_id.assign(arg.first_id, strnlen(arg.first_id, kMaxId));
  info.second_id.assign(arg.second_id, strnlen(arg.second_id, kMaxId));
  info.tail[0] = arg.tail[0];
  info.tail[1] = arg.tail[1];
  return true;
}

bool IoctlTk::SetDirCasefold(bool on) {
  int flags = 0;
  if (Call(FS_IOC_GETFLAGS, &flags) < 0) return FailWithErrno("Failed to get flags: ");
  auto word = static_cast<uint32_t>(flags);
  word = on ? (word | zarn_ioctl::kCasefoldFlag) : (word & ~zarn_ioctl::kCasefoldFlag);
  flags = static_cast<int>(word);
  if (Call(FS_IOC_SETFLAGS, &flags) < 0) return FailWithErrno("Failed to set flags: ");
  return true;
}

bool IoctlTk::GetDirCasefold(bool& on) {
  int flags = 0;
  if (Call(FS_IOC_GETFLAGS, &flags) < 0) return FailWithErrno();
  on = (static_cast<uint32_t>(flags) & zarn_ioctl::kCasefoldFlag) != 0;
  return true;
}
