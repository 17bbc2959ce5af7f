#include "resync/mirror/resync_peer_calls.h"

#include "common/zarn_err.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/resync_msgs.h"
#include "net/rpc/msg_lib.h"
#include "nodes/node.h"
#include "resync/mirror/mirror_resync_env.h"

namespace resync_calls {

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

PeerCall SendPiece(const std::shared_ptr<Node>& node, const ResyncPiece& p, int wait_ms) {
  ResyncLocalFileMsg msg;
  msg.header.featureFlags = p.features;
  msg.header.aux16 = p.osd;
  msg.path = p.path;
  msg.osd_id = p.osd;
  msg.offset = p.offset;
  msg.len = p.len;
  msg.data = p.data;
  msg.project_id = p.project_id;
  msg.recreate = p.recreate != 0;
  msg.trunc = p.trunc;
  msg.block_status = p.block_status;
  msg.cache_block_size = p.cache_block_size;
  msg.pos = p.pos;
  msg.osd_size = p.osd_size;
  msg.block_size = p.block_size;
  msg.start_index = p.start_index;
  msg.mode = p.mode;
  msg.uid = p.uid;
  msg.gid = p.gid;
  msg.mtime_sec = p.mtime_sec;
  msg.mtime_nsec = p.mtime_nsec;
  msg.atime_sec = p.atime_sec;
  msg.atime_nsec = p.atime_nsec;
  msg.s3chunk_size = p.s3chunk_size;
  msg.need_upload = p.need_upload != 0;
  return IntAnswer(node, &msg, OpCodes::kResyncLocalFileResp, wait_ms);
}

}  // namespace resync_calls
