// Result code of every operation in the data path, carried in responses.
// The numbers are wire format: they never shift, a new code takes a new number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

// The formatter does not know the attribute on an enum and would bend the
// whole table out of line.
// clang-format off
enum [[nodiscard]] ZarnErr : int32_t {
  ZarnErr_OK = 0,
  ZarnErr_InternalError = 1,
  ZarnErr_Interrupted = 2,
  ZarnErr_RpcSendFailed = 3,
  ZarnErr_RpcTimedout = 4,
  ZarnErr_UknownNode = 5,
  ZarnErr_NotOwner = 6,
  ZarnErr_AlreadyExist = 7,
  ZarnErr_DontExist = 8,
  ZarnErr_InUse = 9,
  ZarnErr_AttrOutdated = 10,
  ZarnErr_RedirtyData = 11,
  ZarnErr_NotDir = 12,
  ZarnErr_NotEmpty = 13,
  ZarnErr_NoSpaceLeft = 14,
  ZarnErr_UnknownOsd = 15,
  ZarnErr_WouldBlock = 16,
  ZarnErr_InodeNotInlined = 17,
  ZarnErr_SaveError = 18,
  ZarnErr_ArgumentTooLarge = 19,
  ZarnErr_InvalidArgument = 20,
  ZarnErr_BadAddress = 21,
  ZarnErr_TryAgain = 22,
  ZarnErr_PossibleServerCrashed = 23,
  ZarnErr_PermissionDenied = 24,
  ZarnErr_QuotaExceeded = 25,
  ZarnErr_OutOfMemory = 26,
  ZarnErr_NumericalValueOutOfRange = 27,
  ZarnErr_NoDataAvailable = 28,
  ZarnErr_NotSupported = 29,
  ZarnErr_UnknownPool = 30,
  ZarnErr_IoError = 31,
  ZarnErr_ReadonlyFilesystem = 32,
  ZarnErr_CompressFailed = 33,
  ZarnErr_S3Error = 34,
  ZarnErr_MgrNotMaster = 35,
  ZarnErr_S3WorkerBusy = 36,
  ZarnErr_QuantityExceeded = 37,
  ZarnErr_FatalError = 38,
  ZarnErr_ShareViolation = 39,
  ZarnErr_RemoteFilesystemError = 40,
  ZarnErr_ArgumentListTooLong = 41,
  ZarnErr_RemoteChanged = 42,
  ZarnErr_Abort = 43,
  ZarnErr_Ignore = 44,
  ZarnErr_NameTooLong = 51,
  ZarnErr_NewSeqNoBase = 54,
  ZarnErr_RofFile = 55,
};
// clang-format on

// The name printed in logs; "UNEXPECTED ERR" for a value without a name.
const char* ZarnErrName(ZarnErr err) noexcept;
std::string ZarnErrToStr(ZarnErr err);

// The one mapping from a Linux error number to a result code.
ZarnErr SysErrToZarnErr(int sys_err) noexcept;

template <>
struct fmt::formatter<ZarnErr> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(ZarnErr err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(ZarnErrName(err), ctx);
  }
};
