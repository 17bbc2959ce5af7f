// Handler of the key-value family copy (2143) on the mirror: after the
// request, reads packets of key/value pairs from the same connection, writes
// each as one atomic batch into the local osd's family and acknowledges it,
// up to the end marker, then sends the final answer. Holds its worker thread
// and connection for the whole stream; every receive has a time limit.
#pragma once

#include "common/zarn_err.h"
#include "net/message/resync_msgs.h"

class ResyncKVMsgEx : public ResyncKVMsg {
 public:
  // Largest packet taken, as the framework's largest message.
  static constexpr uint32_t kMaxPacketLen = 128u << 20;

  // Sends the final answer; true only after a complete stream (false drops
  // the connection). A request refused before its stream (a sender that is
  // not the mirror group's master, no osd field, an osd that is not local,
  // a family out of range) is answered at once and its connection dropped.
  bool Process(RespCtx& ctx) override;

  ZarnErr ResyncKVStream(RespCtx& ctx);
  // One packet: 0 at the end marker, TryAgain after a written batch, else
  // the failure (its acknowledgement sent when the batch was parsed).
  ZarnErr ApplySyncBatch(RespCtx& ctx);

 private:
  ZarnErr CheckRequest(RespCtx& ctx);
};
