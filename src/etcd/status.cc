#include "etcd/status.h"

#include <fmt/format.h>

namespace etcd {

const char* const Status::kMsgNetErr = "Fake network error";
const char* const Status::kMsgChanProblem = "Channel has problem";
const char* const Status::kMsgMgrNotMaster = "MGR not master";
const char* const Status::kMsgLeaseExpired = "Lease expired";
const char* const Status::kMsgKeyNotFound = "Key not found";
const char* const Status::kMsgKeyAlreadyExists = "Key already exists";
const char* const Status::kMsgFatalErr = "Unrecoverable fatal error";
const char* const Status::kMsgInternalErr = "Internal error";
const char* const Status::kMsgValueTooLarge = "Value too large";

std::string Status::ToStr() const { return fmt::format("({},{})", code, message); }

ZarnErr StatusToZarnErr(const Status& status) {
  switch (status.code) {
    case 0: return ZarnErr_OK;
    case Status::kMgrNotMaster: return ZarnErr_MgrNotMaster;
    case Status::kKeyNotFound: return ZarnErr_DontExist;
    case Status::kFatalErr: return ZarnErr_FatalError;
    default: return ZarnErr_InternalError;
  }
}

}  // namespace etcd
