#include "resync/mirror/resync_kv_msg_ex.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/thread.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "net/message/plain_resp_msgs.h"
#include "net/sock/socket.h"
#include "resync/mirror/mirror_peer_env.h"
#include "storage/kv/osd_kv.h"

namespace {
constexpr LogTopic kTopic = LogTopic::Kv;
}  // namespace

ZarnErr ResyncKVMsgEx::CheckRequest(RespCtx& ctx) {
  PeerName peer(ctx);
  MirrorPeerEnv* env = MirrorPeerEnv::Current();
  if (env == nullptr) return ZarnErr_InternalError;
  // Without the osd field every batch would go to osd 0 and be
  // acknowledged without being written.
  if ((header.featureFlags & kHasOsd) == 0) {
    ZLOG_LIMITED(kTopic, LogWarn, "Refuse kv resync without an osd. flags={:#x} from={}", header.featureFlags,
                 peer);
    return ZarnErr_UnknownOsd;
  }
  // A rogue sender could overwrite any family, the prepared EC writes that
  // redo applies included.
  if (!env->from_group_master(ctx, osd_id, false)) {
    ZLOG_LIMITED(kTopic, LogWarn,
                 "Refuse kv resync from a sender that is not the mirror master. osd_id={} from={}", osd_id, peer);
    return ZarnErr_PermissionDenied;
  }
  // Likewise for an osd that is not here.
  OsdKVRegistry* reg = OsdKV::Registry();
  if (reg == nullptr || !reg->FindOsdKV(osd_id)) {
    ZLOG_LIMITED(kTopic, LogWarn, "Refuse kv resync for an osd that is not local. osd_id={} from={}", osd_id,
                 peer);
    return ZarnErr_UnknownOsd;
  }
  if (cf_type < 0 || cf_type >= kv::kOssCfCount) {
    ZLOG_LIMITED(kTopic, LogWarn, "Refuse kv resync of an unknown family. cf_type={} from={}", cf_type, peer);
    return ZarnErr_InvalidArgument;
  }
  return ZarnErr_OK;
}

bool ResyncKVMsgEx::Process(RespCtx& ctx) {
  PeerName peer(ctx);
  ZLOG_DBG(kTopic, "Received a ResyncKVMsg. from={}, cf_type={}", peer, cf_type);
  ZarnErr r = CheckRequest(ctx);
  if (r == ZarnErr_OK) r = ResyncKVStream(ctx);
  if (r != ZarnErr_OK) ZLOG_LIMITED(kTopic, LogErr, "Failed to resync the kv stream. err={}", r);
  ResyncKVRespMsg resp(r);
  ctx.SendResponse(resp);
  return r == ZarnErr_OK;
}

ZarnErr ResyncKVMsgEx::ResyncKVStream(RespCtx& ctx) {
  while (true) {
    Thread* self = Thread::CurrentThread();
    if (self != nullptr && self->IsTerminating()) {
      ZLOG_WARN(kTopic, "Abort reysnc kv because of teminating worker");
      return ZarnErr_InvalidArgument;
    }
    ZarnErr r = ApplySyncBatch(ctx);
    if (r != ZarnErr_TryAgain) return r;
  }
}

ZarnErr ResyncKVMsgEx::ApplySyncBatch(RespCtx& ctx) {
  Socket* sock = CtxSocket(ctx);
  MirrorPeerEnv* env = MirrorPeerEnv::Current();
  if (sock == nullptr || env == nullptr) return ZarnErr_InternalError;
  const int timeout = env->kv_recv_timeout_ms.load();
  uint32_t len = 0;
  // A stalled sender ends the stream by the socket's time-out exception
  // instead of pinning this worker.
  sock->RecvExactT(&len, sizeof(len), 0, timeout);
  if (len == 0) return ZarnErr_OK;
  if (len > kMaxPacketLen) {
    ZLOG_ERR(kTopic, "Received bad data from master");
    return ZarnErr_InvalidArgument;
  }
  std::unique_ptr<char[]> buf(new (std::nothrow) char[len]);
  if (!buf) return ZarnErr_OutOfMemory;
  sock->RecvExactDeadline(buf.get(), len, 0, timeout, timeout);
  kv_packet::Pairs pairs;
  if (!kv_packet::Parse(buf.get(), len, &pairs)) {
    ZLOG_ERR(kTopic, "Received bad data from master");
    return ZarnErr_InternalError;
  }
  ZLOG_CTX(kTopic, "Received data successfully. cf_type={}, pack_len={}", cf_type, len);
  ZarnErr e = pairs.empty() ? ZarnErr_OK : OsdKV::WriteBatch(osd_id, static_cast<kv::OssCf>(cf_type), pairs);
  ResyncKVRespMsg ack(e);
  ctx.SendResponse(ack);
  return e != ZarnErr_OK ? e : ZarnErr_TryAgain;
}
