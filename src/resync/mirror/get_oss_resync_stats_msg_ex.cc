#include "resync/mirror/get_oss_resync_stats_msg_ex.h"

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "net/message/resync_msgs.h"
#include "resync/mirror/mirror_peer_env.h"

bool GetOssResyncStatsMsgEx::Process(RespCtx& ctx) {
  GetOssResyncStatsRespMsg resp;
  MirrorPeerEnv* env = MirrorPeerEnv::Current();
  if (env != nullptr && env->from_oss_or_mgr(ctx)) {
    (void)env->job_stats(value, &resp.stats);  // the record is filled either way
  } else {
    PeerName peer(ctx);
    ZLOG_LIMITED(LogTopic::General, LogWarn,
                 "Refuse resync stats for a sender that is neither oss nor mgr. osd_id={} from={}", value, peer);
  }
  ctx.SendResponse(resp);
  return true;
}
