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

#include "common/log_rate_limit.h"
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

// How a request without its handler yet is answered. Only a request that
// the protocol answers gets an answer: a notice (acknowledged or not) is
// dropped, since its sender reads nothing back, or reads only an AckMsg that
// would claim the notice was applied.
enum class PendingAnswer {
  // The plain SimpleIntMsg answer (opcode RespOp) carrying NotSupported.
  NotSupportedResult,
  // The plain SimpleInt64Msg answer carrying -NotSupported (byte counts).
  NotSupportedInt64,
  // SpecialRespMsg code 1 in place of the answer RespOp, so the requester
  // reports RpcSendFailed at once.
  ControlAnswer,
  // No answer is due (notices, acknowledgements, datagram answers).
  Drop,
  // Data follows the message on the stream and cannot be consumed here:
  // refuse, so the server drops the connection instead of reading garbage.
  DropConnection,
};

inline constexpr std::string_view kNotSupportedText = "Request not supported by this storage server";

// What every stand-in handler tells about itself, so start-up checks and
// tests can tell a stand-in from a real handler.
class PendingStandIn {
 public:
  virtual PendingAnswer pending_answer() const = 0;
  // The opcode of the answer the real handler sends; 0 for a notice.
  virtual uint16_t pending_answer_opcode() const = 0;

 protected:
  ~PendingStandIn() = default;
};

// Sends a stand-in's answer. A datagram is answered only when the answer is
// no larger than what was received: a stand-in must never turn the UDP
// port into an amplifier for forged source addresses.
void SendPendingAnswer(NetMessage::RespCtx& ctx, const NetMessage& answer, uint32_t request_len);

template <class Msg, PendingAnswer A, uint16_t RespOp = 0>
class PendingHandler : public Msg, public PendingStandIn {
  static_assert(A == PendingAnswer::Drop || A == PendingAnswer::DropConnection || RespOp != 0,
                "a stand-in that answers names the answer opcode of its request");

 public:
  PendingAnswer pending_answer() const override { return A; }
  uint16_t pending_answer_opcode() const override { return RespOp; }

  bool Process(NetMessage::RespCtx& ctx) override {
    ZLOG_LIMITED(LogTopic::Communication, LogWarn, "Request not supported yet msg={} peer={}",
                 OpCodes::ToStr(this->opcode()), ctx.peer_name());
    const uint32_t len = this->header.msgLength;
    switch (A) {
      case PendingAnswer::NotSupportedResult:
        SendPendingAnswer(ctx, SimpleIntMsg(RespOp, ZarnErr_NotSupported), len);
        return true;
      case PendingAnswer::NotSupportedInt64:
        SendPendingAnswer(ctx, SimpleInt64Msg(RespOp, -static_cast<int64_t>(ZarnErr_NotSupported)), len);
        return true;
      case PendingAnswer::ControlAnswer:
        SendPendingAnswer(ctx, SpecialRespMsg(SpecialRespMsg::IndirectRpcError, kNotSupportedText), len);
        return true;
      case PendingAnswer::Drop: return true;
      case PendingAnswer::DropConnection: return false;
    }
    return false;
  }
};
