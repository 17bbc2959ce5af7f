#include "common/zarn_err.h"

#include <array>
#include <cerrno>

namespace {

constexpr int kMaxNamedErr = 55;

constexpr std::array<const char*, kMaxNamedErr + 1> kErrNames = [] {
  std::array<const char*, kMaxNamedErr + 1> t{};
  const char* names[] = {"OK",
                         "InternalError",
                         "Interrupted",
                         "RpcSendFailed",
                         "RpcTimedout",
                         "UknownNode",
                         "NotOwner",
                         "AlreadyExist",
                         "DontExist",
                         "InUse",
                         "AttrOutdated",
                         "RedirtyData",
                         "NotDir",
                         "NotEmpty",
                         "NoSpaceLeft",
                         "UnknownOsd",
                         "WouldBlock",
                         "InodeNotInlined",
                         "SaveError",
                         "ArgumentTooLarge",
                         "InvalidArgument",
                         "BadAddress",
                         "TryAgain",
                         "PossibleServerCrashed",
                         "PermissionDenied",
                         "QuotaExceeded",
                         "OutOfMemory",
                         "NumericalValueOutOfRange",
                         "NoDataAvailable",
                         "NotSupported",
                         "UnknownPool",
                         "IoError",
                         "ReadonlyFilesystem",
                         "CompressFailed",
                         "S3Error",
                         "MgrNotMaster",
                         "S3WorkerBusy",
                         "QuantityExceeded",
                         "FatalError",
                         "ShareViolation",
                         "RemoteFilesystemError",
                         "ArgumentListTooLong",
                         "RemoteChanged",
                         "Abort",
                         "Ignore"};
  for (size_t i = 0; i < std::size(names); i++) t[i] = names[i];
  t[51] = "NameTooLong";
  t[54] = "NewSeqNoBase";
  t[55] = "RofFile";
  return t;
}();

constexpr int kMaxMappedErrno = 130;

constexpr std::array<int8_t, kMaxMappedErrno + 1> kSysErrTable = [] {
  std::array<int8_t, kMaxMappedErrno + 1> t{};
  for (auto& e : t) e = ZarnErr_InternalError;
  t[0] = ZarnErr_OK;
  t[EPERM] = ZarnErr_PermissionDenied;
  t[ENOENT] = ZarnErr_DontExist;
  t[EINTR] = ZarnErr_Interrupted;
  t[EIO] = ZarnErr_IoError;
  t[E2BIG] = ZarnErr_ArgumentListTooLong;
  t[EAGAIN] = ZarnErr_RedirtyData;
  t[ENOMEM] = ZarnErr_OutOfMemory;
  t[EFAULT] = ZarnErr_BadAddress;
  t[EBUSY] = ZarnErr_InUse;
  t[EEXIST] = ZarnErr_AlreadyExist;
  t[ENODEV] = ZarnErr_IoError;
  t[ENOTDIR] = ZarnErr_NotDir;
  t[EINVAL] = ZarnErr_InvalidArgument;
  t[EFBIG] = ZarnErr_ArgumentTooLarge;
  t[ENOSPC] = ZarnErr_NoSpaceLeft;
  t[EROFS] = ZarnErr_ReadonlyFilesystem;
  t[ERANGE] = ZarnErr_NumericalValueOutOfRange;
  t[ENOSYS] = ZarnErr_FatalError;
  t[ENOTEMPTY] = ZarnErr_NotEmpty;
  t[ENODATA] = ZarnErr_NoDataAvailable;
  t[ENONET] = ZarnErr_S3Error;
  t[ECOMM] = ZarnErr_RpcSendFailed;
  t[EPROTO] = ZarnErr_CompressFailed;
  t[EREMCHG] = ZarnErr_RemoteChanged;
  t[ERESTART] = ZarnErr_S3WorkerBusy;
  t[ENOTSUP] = ZarnErr_NotSupported;
  t[ETIMEDOUT] = ZarnErr_RpcTimedout;
  t[EDQUOT] = ZarnErr_QuotaExceeded;
  t[EOWNERDEAD] = ZarnErr_MgrNotMaster;
  return t;
}();

}  // namespace

const char* ZarnErrName(ZarnErr err) noexcept {
  auto v = static_cast<uint32_t>(err);
  if (v > kMaxNamedErr || kErrNames[v] == nullptr) return "UNEXPECTED ERR";
  return kErrNames[v];
}

std::string ZarnErrToStr(ZarnErr err) { return ZarnErrName(err); }

ZarnErr SysErrToZarnErr(int sys_err) noexcept {
  auto v = static_cast<uint32_t>(sys_err);
  if (v > kMaxMappedErrno) return ZarnErr_InternalError;
  return static_cast<ZarnErr>(kSysErrTable[v]);
}
