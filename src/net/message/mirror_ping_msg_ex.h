// Handler of the mirror ping: every ping is answered with a pong carrying 1,
// on the connection it came in on or to the UDP sender. Stateless; runs on
// the receiving thread.
#pragma once

#include "net/message/request_msgs.h"

class MirrorPingMsgEx : public MirrorPingMsg {
 public:
  // Feature bit of a probe ping from a peer's connection pool.
  static constexpr uint16_t kProbeFlag = 0x1;
  bool Process(RespCtx& ctx) override;
};
