#include "net/message/mirror_ping_msg_ex.h"

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "net/message/plain_resp_msgs.h"

bool MirrorPingMsgEx::Process(RespCtx& ctx) {
  // This daemon never holds a general mds map, so only the probe bit selects
  // the quiet line; the answer is the same either way.
  if (header.featureFlags & kProbeFlag)
    ZLOG_CTX(LogTopic::Mirroring, "Send pong. peer={}", ctx.peer_name());
  else
    ZLOG_LIMITED(LogTopic::Mirroring, LogInfo, "Mirror group not constructed yet");
  ctx.SendResponse(MirrorPongMsg(1));
  return true;
}
