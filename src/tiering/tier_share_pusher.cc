#include "tiering/tier_share_pusher.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <list>
#include <vector>

#include "common/logger.h"
#include "common/time.h"
#include "ec/ec_io_helper.h"
#include "net/message/net_message_header.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/resync_msgs.h"
#include "net/rpc/msg_lib.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"
#include "tiering/tiering_env.h"

namespace {

// A piece send slower than this is logged.
constexpr uint32_t kSlowSendMs = 1000;

struct Peer {
  const tiering::SharePushJob::Member* m = nullptr;
  std::shared_ptr<Node> node;
  NodeConnPool* pool = nullptr;
  Socket* sock = nullptr;
  bool usable = false;
  bool conn_failed = false;
  ZarnErr err = ZarnErr_OK;

  void Invalidate() {
    if (sock != nullptr && pool != nullptr) pool->InvalidateSock(sock);
    sock = nullptr;
  }
  void Release() {
    if (sock != nullptr && pool != nullptr) pool->ReleaseSocket(sock);
    sock = nullptr;
  }
};

bool Acquire(Peer& p, const tiering::SharePushJob& job) {
  p.pool = p.node ? p.node->PeerPool() : nullptr;
  const std::string name = p.node ? p.node->ToStr() : std::string();
  if (p.pool == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to acquire availabe sock to peer={} eid={}", name, job.eid);
    return false;
  }
  const std::list<NicAddress> nics = NodeConnPoolEnv::Get().SyncOrLocalNics();
  try {
    p.sock = p.pool->AcquireSocket(nullptr, nics, false);
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::General, "Failed to connect peer={} err={}", name, e.what());
    p.sock = nullptr;
    p.conn_failed = true;
    return false;
  }
  if (p.sock == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to acquire availabe sock to peer={} eid={}", name, job.eid);
    return false;
  }
  return true;
}

ZarnErr SendPiece(Peer& p, const tiering::SharePushJob& job, int64_t sent, int64_t count, bool first, bool last) {
  const tiering::SharePushJob::Member& m = *p.m;
  ResyncLocalFileMsg msg;
  uint16_t f = ResyncLocalFileMsg::kFromIo | ResyncLocalFileMsg::kHasCacheBlockSize |
               ResyncLocalFileMsg::kEcTree | ResyncLocalFileMsg::kHasS3Meta;
  f |= job.clean ? ResyncLocalFileMsg::kSeekClean : ResyncLocalFileMsg::kSeekDirty;
  if (job.project_id != 0) f |= ResyncLocalFileMsg::kHasProjectId;
  // Without a known end of file the member's size would come out as 0 and
  // cut its earlier shares: the layout goes only when it is known.
  if (first && job.ec_eof > 0) {
    f |= ResyncLocalFileMsg::kHasEcInfo;
    msg.pos = job.ec_eof;
    msg.block_size = job.ec_block_size;
    msg.start_index = job.ec_start_index;
    msg.osd_size = ECIOHelper::GetECOsdSizeByEOF(job.ec_eof, job.ec_block_size, job.k, m.index);
  }
  if (last) {
    f |= ResyncLocalFileMsg::kHasAttrs;
    msg.mode = job.st.st_mode;
    msg.uid = job.st.st_uid;
    msg.gid = job.st.st_gid;
    msg.mtime_sec = job.st.st_mtim.tv_sec;
    msg.mtime_nsec = job.st.st_mtim.tv_nsec;
    msg.atime_sec = job.st.st_atim.tv_sec;
    msg.atime_nsec = job.st.st_atim.tv_nsec;
  }
  msg.header.featureFlags = f;
  msg.header.aux16 = m.osd;
  msg.path = job.chunk_path;
  msg.osd_id = m.osd;
  msg.offset = (m.off >= 0 ? m.off : job.share_off) + sent;
  msg.len = static_cast<uint32_t>(count);
  msg.data = m.data + sent;
  msg.project_id = job.project_id;
  msg.cache_block_size = static_cast<uint32_t>(job.block_size);
  msg.s3chunk_size = job.s3chunk_size;
  msg.need_upload = job.need_upload;
  ZLOG_DBG(LogTopic::S3, "Start resync chunk={} peer_osd_id={} off={} cnt={} peer_node={} eof_met={}", job.eid,
           m.osd, msg.offset, count, p.node ? p.node->ToStr() : std::string(), last);
  try {
    std::vector<char> buf = MsgLib::CreateMsgBuf(msg);
    Time t;
    p.sock->Send(buf.data(), buf.size(), 0);
    if (uint32_t used = t.ElapsedMS(); used > kSlowSendMs)
      ZLOG_INFO(LogTopic::General, "Send used={}ms to node={} msg_type=reync block", used, p.node->ToStr());
  } catch (const std::exception& e) {
    ZLOG_WARN(LogTopic::S3, "Exception=({}) off={} chunk={}", e.what(), msg.offset, job.eid);
    p.Invalidate();
    return ZarnErr_RpcSendFailed;
  }
  ZLOG_DBG(LogTopic::S3, "Succeeded to sync off={} chunk={} peer={}", msg.offset, job.eid, p.node->ToStr());
  return ZarnErr_OK;
}

ZarnErr RecvAnswer(Peer& p, const TierSharePushEnv& env, const tiering::SharePushJob& job) {
  int32_t code = 0;
  try {
    MsgLib::RecvBuf rb = MsgLib::RecvMsgBuf(p.sock, RpcTimeoutCfg{env.answer_wait_ms, false, true});
    NetMessageHeader h;
    const bool parsed = rb.buf != nullptr && NetMessageHeader::Parse(rb.buf, rb.len, &h);
    if (!parsed) {
      std::free(rb.buf);
      // A late answer would be read by the connection's next user.
      ZLOG_ERR(LogTopic::General, "Failed to recv msg buf from peer={}", p.sock->ToStr());
      p.Invalidate();
      return ZarnErr_InternalError;
    }
    ResyncLocalFileRespMsg a;
    a.header = h;
    const bool ok = h.opcode == ResyncLocalFileRespMsg::kOpcode &&
                    a.DecodePayload(rb.buf + NetMessageHeader::kLength, rb.len - NetMessageHeader::kLength);
    std::free(rb.buf);
    if (!ok) {
      ZLOG_WARN(LogTopic::General, "Receive invalid response msg_type={} expected_type={} peer={}", h.opcode,
                ResyncLocalFileRespMsg::kOpcode, p.sock->ToStr());
      p.Invalidate();
      return ZarnErr_InternalError;
    }
    code = a.value;
  } catch (const SocketException& e) {
    ZLOG_WARN(LogTopic::General, "Socket exception: {}, eid={} peer={}", e.what(), job.eid,
              p.node ? p.node->ToStr() : std::string());
    p.Invalidate();
    return ZarnErr_RpcSendFailed;
  }
  if (code == 0) return ZarnErr_OK;
  const ZarnErr e = static_cast<ZarnErr>(code);
  ZLOG_WARN(LogTopic::S3, "Failed to sync peer_node={} osd_id={} err={}", p.node->ToStr(), p.m->osd, e);
  if (e == ZarnErr_IoError || e == ZarnErr_ReadonlyFilesystem || e == ZarnErr_DontExist) {
    if (env.set_needs_resync && env.set_needs_resync(job.local_osd, p.m->osd)) {
      ZLOG_DBG(LogTopic::S3, "Marked peer needsresync chunk={}", job.eid);
      return ZarnErr_OK;
    }
    ZLOG_WARN(LogTopic::S3, "Failed to set peer needsresync chunk={}", job.eid);
    return ZarnErr_RpcSendFailed;
  }
  return e;
}

}  // namespace

ZarnErr PushTierShares(const TierSharePushEnv& env, const tiering::SharePushJob& job) {
  std::vector<Peer> peers(job.members.size());
  struct ReleaseAll {
    std::vector<Peer>& v;
    ~ReleaseAll() {
      for (Peer& p : v) p.Release();
    }
  } release{peers};
  uint32_t usable = job.usable;
  for (size_t i = 0; i < peers.size(); ++i) {
    Peer& p = peers[i];
    p.m = &job.members[i];
    p.usable = p.m->usable;
    ZarnErr err = ZarnErr_UknownNode;
    p.node = env.node_of_osd ? env.node_of_osd(p.m->osd, &err) : nullptr;
    if (!p.node) {
      ZLOG_ERR(LogTopic::General, "Failed to ref node peer_osd={} err={}", p.m->osd, err);
      return err == ZarnErr_OK ? ZarnErr_UknownNode : err;
    }
  }
  for (Peer& p : peers) {
    if (!Acquire(p, job)) {
      ZLOG_INFO(LogTopic::General, "Retrying rpc with node={}", p.node->ToStr());
      (void)Acquire(p, job);  // logged; the socket is checked next
    }
    if (p.sock != nullptr) {
      if (p.sock->first_used() && env.conn_err) {
        (void)env.conn_err(job.local_osd, p.m->osd, false);  // a reset; the count is not needed
        p.conn_failed = false;
      }
      continue;
    }
    if (!p.conn_failed) return ZarnErr_RpcSendFailed;
    const uint16_t fails = env.conn_err ? env.conn_err(job.local_osd, p.m->osd, true) : 0;
    if (fails < kTierPushConnErrLimit) return ZarnErr_RpcSendFailed;
    // Unreachable for too long: the push goes on without it.
    if (p.usable) {
      p.usable = false;
      --usable;
    }
  }
  if (usable < job.k) return ZarnErr_RpcSendFailed;

  const int64_t piece = std::max<int64_t>(job.piece, 1);
  bool first = true;
  for (int64_t sent = 0;; sent += piece) {
    std::vector<Peer*> round;
    for (Peer& p : peers) {
      if (p.sock == nullptr || (!first && sent >= p.m->len)) continue;
      const int64_t count = std::clamp<int64_t>(p.m->len - sent, 0, piece);
      ZarnErr e = SendPiece(p, job, sent, count, first, p.m->len <= sent + piece);
      if (e != ZarnErr_OK) {
        for (Peer* q : round) q->Invalidate();
        p.err = e;
        return e;
      }
      round.push_back(&p);
    }
    ZarnErr failed = ZarnErr_OK;
    for (Peer* p : round) {
      if (failed != ZarnErr_OK) {
        p->Invalidate();
        continue;
      }
      p->err = RecvAnswer(*p, env, job);
      failed = p->err;
    }
    if (failed != ZarnErr_OK) {
      ZLOG_INFO(LogTopic::General, "Failed to recv osd resps err={}", failed);
      return failed;
    }
    first = false;
    if (sent + piece >= job.per) break;
  }
  return ZarnErr_OK;
}
