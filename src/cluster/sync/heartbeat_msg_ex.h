// Handlers of the heartbeat (1020) and of the heartbeat request (1019). A
// heartbeat from a mgr address merges the node it describes into the mgr,
// mds or oss store; from any other address it adds nothing and moves
// nothing: it may only refresh a known node's liveness, version and feature
// flags, sent from that node's own address. A request is answered with this
// node's own heartbeat. Run on the UDP servers' threads and on workers,
// several at once; the stores lock themselves.
#pragma once

#include "cluster/sync/heartbeat_msg.h"
#include "net/message/request_msgs.h"

class NodeStoreServers;

class HeartbeatMsgEx : public HeartbeatMsg {
 public:
  bool Process(RespCtx& ctx) override;

 private:
  void MergeFromMgr(const RespCtx& ctx, NodeStoreServers& store);
  // False when the heartbeat may not refresh anything.
  bool RefreshFromNode(const RespCtx& ctx, NodeStoreServers& store);
};

class HeartbeatRequestMsgEx : public HeartbeatRequestMsg {
 public:
  bool Process(RespCtx& ctx) override;
  // The answer's header bits for a request's bits.
  static uint16_t AnswerFeatures(uint16_t request_features);
};
