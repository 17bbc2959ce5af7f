// Handlers of the heartbeat (1020) and of the heartbeat request (1019). A
// heartbeat merges the node it describes into the mgr, mds or oss store; one
// that would make a node the master mgr, or change the addresses of a node
// the store knows, is taken only from a mgr address. A request is answered
// with this node's own heartbeat. Run on the UDP servers' threads and on
// workers, several at once; the stores lock themselves.
#pragma once

#include "cluster/sync/heartbeat_msg.h"
#include "net/message/request_msgs.h"

class HeartbeatMsgEx : public HeartbeatMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

class HeartbeatRequestMsgEx : public HeartbeatRequestMsg {
 public:
  bool Process(RespCtx& ctx) override;
  // The answer's header bits for a request's bits.
  static uint16_t AnswerFeatures(uint16_t request_features);
};
