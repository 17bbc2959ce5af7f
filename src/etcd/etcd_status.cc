#include "etcd/etcd_status.h"

#include <fmt/format.h>

namespace etcd {

const char* const EtcdStatus::kMsgNetErr = "Fake network error";
const char* const EtcdStatus::kMsgChanProblem = "Channel has problem";
const char* const EtcdStatus::kMsgMgrNotMaster = "MGR not master";
const char* const EtcdStatus::kMsgLeaseExpired = "Lease expired";
const char* const EtcdStatus::kMsgKeyNotFound = "Key not found";
const char* const EtcdStatus::kMsgKeyAlreadyExists = "Key already exists";
const char* const EtcdStatus::kMsgFatalErr = "Unrecoverable fatal error";
const char* const EtcdStatus::kMsgInternalErr = "Internal error";
const char* const EtcdStatus::kMsgValueTooLarge = "Value too large";

std::string EtcdStatus::ToStr() const { return fmt::format("({},{})", code, message); }

ZarnErr StatusToZarnErr(const EtcdStatus& status) {
  switch (status.code) {
    case 0: return ZarnErr_OK;
    case EtcdStatus::kMgrNotMaster: return ZarnErr_MgrNotMaster;
    case EtcdStatus::kKeyNotFound: return ZarnErr_DontExist;
    case EtcdStatus::kFatalErr: return ZarnErr_FatalError;
    default: return ZarnErr_InternalError;
  }
}

}  // namespace etcd
