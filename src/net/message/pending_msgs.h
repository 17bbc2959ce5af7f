// Stand-ins for message classes whose records and handlers belong to
// subsystems not built yet. A stand-in carries its opcode and feature mask
// so the factory accepts and refuses exactly what the real class will; its
// payload is kept as an opaque view (nothing is parsed, so nothing can be
// misread). A pending handler answers that the request is not supported, in
// the form its requester understands, or drops it where no answer is due.
// The subsystem that owns a class registers the real one over the stand-in
// and removes the stand-in's line from the pending lists of the factories.
// Same threading as NetMessage.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/logger.h"
#include "common/zarn_err.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/message/simple_msgs.h"
#include "net/message/special_resp_msg.h"

template <uint16_t Op, uint16_t Mask>
class PendingRecordMsg : public NetMessage {
 public:
  PendingRecordMsg() : NetMessage(Op) {}
  uint16_t GetFeatureMask() const override { return Mask; }
  void EncodePayload(Encoder& enc) const override { enc.PutBlock(payload.data(), payload.size()); }
  bool DecodePayload(const char* data, size_t length) override {
    payload = std::string_view(data ? data : "", data ? length : 0);
    return true;
  }
  std::string_view payload;
};

// How a request without its handler yet is answered.
enum class PendingAnswer {
  // The plain SimpleIntMsg answer (opcode RespOp) carrying NotSupported.
  NotSupportedResult,
  // The plain SimpleInt64Msg answer carrying -NotSupported (byte counts).
  NotSupportedInt64,
  // SpecialRespMsg code 1, so the requester reports RpcSendFailed at once.
  ControlAnswer,
  // No answer is due (acknowledgements, datagram answers).
  Drop,
  // Data follows the message on the stream and cannot be consumed here:
  // refuse, so the server drops the connection instead of reading garbage.
  DropConnection,
};

inline constexpr std::string_view kNotSupportedText = "Request not supported by this storage server";

template <class Msg, PendingAnswer A, uint16_t RespOp = 0>
class PendingHandler : public Msg {
 public:
  bool Process(NetMessage::RespCtx& ctx) override {
    ZLOG_WARN(LogTopic::Communication, "Request not supported yet msg={} peer={}",
              OpCodes::ToStr(this->opcode()), ctx.peer_name());
    switch (A) {
      case PendingAnswer::NotSupportedResult:
        ctx.SendResponse(SimpleIntMsg(RespOp, ZarnErr_NotSupported));
        return true;
      case PendingAnswer::NotSupportedInt64:
        ctx.SendResponse(SimpleInt64Msg(RespOp, -static_cast<int64_t>(ZarnErr_NotSupported)));
        return true;
      case PendingAnswer::ControlAnswer:
        ctx.SendResponse(SpecialRespMsg(SpecialRespMsg::IndirectRpcError, kNotSupportedText));
        return true;
      case PendingAnswer::Drop:
        return true;
      case PendingAnswer::DropConnection:
        return false;
    }
    return false;
  }
};
