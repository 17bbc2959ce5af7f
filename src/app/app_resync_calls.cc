#include "app/app_resync_calls.h"

#include "common/zarn_err.h"
#include "net/message/plain_resp_msgs.h"
#include "net/rpc/msg_lib.h"
#include "nodes/node.h"
#include "resync/mirror/mirror_resync_env.h"

namespace app_resync {

RpcTimeoutCfg AnswerWait(int ms) {
  RpcTimeoutCfg cfg;
  cfg.timeout_ms = ms < 0 ? MsgLib::kDefaultWaitMs : ms;
  cfg.use_default = false;
  cfg.use_custom = true;
  return cfg;
}

PeerCall IntAnswer(const std::shared_ptr<Node>& node, NetMessage* req, uint32_t resp_op, int wait_ms) {
  MsgLib::RpcCtx ctx = MsgLib::SendReq(node, req, resp_op, AnswerWait(wait_ms));
  auto* answer = dynamic_cast<SimpleIntMsg*>(ctx.resp_msg);
  if (ctx.err != ZarnErr_OK) return PeerCall{ctx.err, 0};
  if (answer == nullptr) return PeerCall{ZarnErr_InternalError, 0};
  return PeerCall{ZarnErr_OK, answer->value};
}

}  // namespace app_resync
