// The control answer any request may receive instead of its normal answer:
// a control code and a details text. Same threading as NetMessage.
#pragma once

#include <string_view>

#include "common/zarn_err.h"
#include "net/message/op_codes.h"
#include "net/message/simple_msgs.h"

class SpecialRespMsg : public SimpleIntStringMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSpecialResp;
  enum Code : int32_t {
    TryAgain = 0,  // the peer asks to try later; details give the reason
    IndirectRpcError = 1,  // a call or check the peer needed on our behalf failed
    MgrNotMaster = 3,  // denied by a mgr that is not the master
    S3WorkerBusy = 4,  // the mds S3 reload worker is busy
  };

  SpecialRespMsg() : SimpleIntStringMsg(kOpcode) {}
  SpecialRespMsg(int32_t code, std::string_view details) : SimpleIntStringMsg(kOpcode, code, details) {}

  // The result a requester reports for a received control code; unknown
  // codes (2 among them) are InternalError.
  static ZarnErr CodeToZarnErr(int32_t code) {
    switch (code) {
      case TryAgain: return ZarnErr_TryAgain;
      case IndirectRpcError: return ZarnErr_RpcSendFailed;
      case MgrNotMaster: return ZarnErr_MgrNotMaster;
      case S3WorkerBusy: return ZarnErr_S3WorkerBusy;
      default: return ZarnErr_InternalError;
    }
  }
};
