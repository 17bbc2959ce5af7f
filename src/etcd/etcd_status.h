// The result of every etcd client operation: 0, a gRPC status code passed
// through, or one of the client's own codes. A plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/zarn_err.h"

namespace etcd {

struct [[nodiscard]] EtcdStatus {
  // The client's own codes.
  static constexpr int32_t kNetErr = -2;
  static constexpr int32_t kMgrNotMaster = -3;
  static constexpr int32_t kFatalErr = -99;
  static constexpr int32_t kLeaseExpired = 5;
  static constexpr int32_t kKeyNotFound = 100;
  static constexpr int32_t kKeyAlreadyExists = 105;
  // A value the client refuses to send; the gRPC code 1 slot, which no
  // call of this client is ever cancelled with.
  static constexpr int32_t kValueTooLarge = 1;

  static const char* const kMsgNetErr;
  static const char* const kMsgChanProblem;
  static const char* const kMsgMgrNotMaster;
  static const char* const kMsgLeaseExpired;
  static const char* const kMsgKeyNotFound;
  static const char* const kMsgKeyAlreadyExists;
  static const char* const kMsgFatalErr;
  static const char* const kMsgInternalErr;
  static const char* const kMsgValueTooLarge;

  int32_t code = 0;
  std::string message;

  EtcdStatus() = default;
  EtcdStatus(int32_t c, std::string m) : code(c), message(std::move(m)) {}
  bool ok() const { return code == 0; }
  // "(code,message)", the form of the log lines.
  std::string ToStr() const;
};

// 0 -> OK, -3 -> MgrNotMaster, 100 -> DontExist, -99 -> FatalError, every
// other code -> InternalError.
ZarnErr StatusToZarnErr(const EtcdStatus& status);

}  // namespace etcd
