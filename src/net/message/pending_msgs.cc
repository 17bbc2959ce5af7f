#include "net/message/pending_msgs.h"

void SendPendingAnswer(NetMessage::RespCtx& ctx, const NetMessage& answer, uint32_t request_len) {
  if (ctx.peer_addr != nullptr) {
    uint32_t answer_len = answer.MeasureMessage();
    if (answer_len > request_len) {
      ZLOG_DBG(LogTopic::Communication,
               "Dropped the not-supported answer to a datagram. msg={} answer_len={} request_len={} peer={}",
               OpCodes::ToStr(answer.opcode()), answer_len, request_len, ctx.peer_name());
      return;
    }
  }
  ctx.SendResponse(answer);
}
