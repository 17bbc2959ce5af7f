#include "resync/mirror/oss_resync_started_msg_ex.h"

#include <string>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/storage_tk_osd.h"
#include "common/zarn_err.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "net/message/plain_resp_msgs.h"
#include "resync/mirror/mirror_peer_env.h"
#include "storage/chunk/session_local_file.h"

bool OssResyncStartedMsgEx::Process(RespCtx& ctx) {
  OssResyncStartedRespMsg resp(Run(ctx));
  ctx.SendResponse(resp);
  return true;
}

int32_t OssResyncStartedMsgEx::Run(RespCtx& ctx) {
  PeerName peer(ctx);
  ZLOG_LIMITED(LogTopic::States, LogInfo, "Received a osd resync started msg. from={}, osd_id={}", peer, osd_id);
  MirrorPeerEnv* env = MirrorPeerEnv::Current();
  if (env == nullptr) return ZarnErr_InternalError;
  const bool from_ec = (header.featureFlags & kFromEC) != 0;
  // The notice closes client files and lifts the epoch guard of the state
  // handler: only the master of the osd's group may send it.
  if (!env->from_group_master(ctx, osd_id, from_ec)) {
    ZLOG_LIMITED(LogTopic::States, LogWarn,
                 "Refuse resync started msg from a sender that is not the group master. "
                 "osd_id={} ec={} from={}",
                 osd_id, from_ec, peer);
    return ZarnErr_PermissionDenied;
  }
  std::string path;
  if (!env->osd_path(osd_id, &path)) {
    // The sender would push data to a host that cannot take it.
    ZLOG_ERR(LogTopic::General, "Failed to get osd id path osd_id={}", osd_id);
    ZLOG_WARN(LogTopic::States, "Not local osd. osd_ID={}", osd_id);
    return ZarnErr_UnknownOsd;
  }
  // Until the osd knows whether it is to be rebuilt in full, a run from the
  // master's old time would pass for its resync: the master tries again.
  if (env->new_osd_check_open(osd_id)) {
    ZLOG_LIMITED(LogTopic::States, LogWarn,
                 "Refuse resync started msg while the new osd check is open. osd_id={} ec={} from={}", osd_id,
                 from_ec, peer);
    return ZarnErr_TryAgain;
  }
  int probe = env->detect_fs ? env->detect_fs(path) : StorageTk::DetectFileSystem(path, nullptr, 4096);
  if (probe != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to detect filesystem osd_id={}", osd_id);
    return ZarnErr_IoError;
  }
  env->close_session_files(osd_id, from_ec ? SessionLocalFileType_EC : SessionLocalFileType_Mirror);
  (void)env->increase_epoch(osd_id);  // best effort
  return ZarnErr_OK;
}
