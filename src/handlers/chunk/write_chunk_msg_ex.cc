#include "handlers/chunk/write_chunk_msg_ex.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_state.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/standby_mapper.h"
#include "common/fault_inject.h"
#include "common/high_resolution_stats.h"
#include "common/local_fs.h"
#include "common/log_rate_limit.h"
#include "common/time.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "handlers/chunk/gds_list.h"
#include "handlers/chunk/msg_helpers.h"
#include "net/message/catalogue/quota_msgs.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"
#include "net/server/msg_buf.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"
#include "stats/storage_node_op_stats.h"
#include "storage/chunk/chunk_lock_store.h"
#include "storage/chunk/chunk_range_lock_store.h"
#include "storage/chunk/session.h"
#include "storage/chunk/session_store.h"
#include "storage/osd/osd_consistency_state.h"
#include "tiering/local_chunk.h"

namespace {

// Open flags that make every write go to the disk at once; files without
// them are written in pieces of at most `file_write_size`.
constexpr int kDirectSyncMask = O_DIRECT | O_SYNC | O_DSYNC;
// The range of the whole-chunk lock.
constexpr int64_t kWholeChunkEnd = std::numeric_limits<int64_t>::max();
// Error numbers above this have no ZarnErr of their own.
constexpr int kMaxMappedErrno = 130;
// A disk write slower than this is logged.
constexpr uint32_t kSlowWriteMs = 1000;
// A full disk is tried this many times, and only while more than
// kEnospcMinFreeBytes stay free (space a cleanup may still hand back).
constexpr int kEnospcAttempts = 9;
constexpr uint64_t kEnospcMinFreeBytes = 1ull << 30;
// The file system keeps 32 bits of a project id, and a tiered chunk's id is
// raised by kTieredProjectBase.
constexpr uint64_t kMaxProjectId = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kTieredProjectBase = 100000000;

// The slave node's feature bit that lets the forwarded copy carry the short
// S3 block.
constexpr unsigned kPeerS3ShortFeature = 9;
// A forwarded copy resent on a new connection is encoded into a buffer of
// this size first (larger only for long S3 keys and paths).
constexpr size_t kFirstCopyBuf = 4096;
// A resent copy slower than this is logged.
constexpr uint32_t kSlowSendMs = 1000;
// The slave's answer is one small message; anything longer is refused.
constexpr uint32_t kMaxMirrorAnswer = 4096;
// Slave answers below minus this are not error codes.
constexpr int64_t kMaxPeerErr = 0xffff;
// Connection failures towards the slave tolerated before the master is
// marked for resync.
constexpr uint16_t kMirrorConnErrLimit = 9;

// An error number past the mapped ones answers -1, which is InternalError.
CountOrErr NegErr(int sys_err) {
  return CountOrErr::Err(sys_err > kMaxMappedErrno ? ZarnErr_InternalError : SysErrToZarnErr(sys_err));
}

// A write's outcome as the log lines print it: the bytes, or the negated
// error number.
int64_t WrittenOrNegErrno(const LocalFS::Result& w, uint64_t len) {
  return w.ok() ? static_cast<int64_t>(len) : -static_cast<int64_t>(w.sys_err);
}

}  // namespace

struct WriteChunkMsgEx::WriteState {
  std::string fh;
  Session* session = nullptr;
  SessionLocalFile* file = nullptr;
  uint16_t local_osd = 0;
  uint32_t type = SessionLocalFileType_Plain;
  std::string chunk_id;  // the file's, once it is referenced
  // The osd directory to open in; invalid when the file's write_fd is open.
  UniqueFd dir_fd;
  bool chunk_locked = false;
  bool range_locked = false;
  bool crash = false;  // a crash check found the session's cache lost
  bool close_mark = false;  // handed to UnrefFile: close when the last holder goes
  CountOrErr result = CountOrErr::Count(0);  // the answer
};

void WriteChunkMsgEx::AcquireMirrorSock() {
  NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
  std::list<NicAddress> nics = pools.sync_nics ? *pools.sync_nics : *pools.local_nics;
  const ConnPoolOwner* local = ProcessRegistry::Get().local_node.load(std::memory_order_acquire);
  mirror_sock_ = mirror_pool_->AcquireSocket(local, nics, true);
  if (mirror_sock_ == nullptr) throw SocketConnectException("No connection to the mirror peer");
  // A reset; the count is not needed.
  if (mirror_sock_->first_used()) (void)env_->osd.mirror_conn_err(mirror_master_, false);
}

void WriteChunkMsgEx::DropMirrorSock(bool only_this) {
  if (mirror_sock_ == nullptr) return;
  if (only_this)
    mirror_pool_->InvalidateThisSock(mirror_sock_);
  else
    mirror_pool_->InvalidateSock(mirror_sock_);
  mirror_sock_ = nullptr;
}

uint32_t WriteChunkMsgEx::EncodeForwardedCopy(char* buf, uint32_t buf_size, int64_t at, int64_t n,
                                              bool first) const {
  WriteChunkMsg copy;
  const uint16_t f = header.featureFlags;
  uint16_t cf = kMirror | kForwarded | kProject;
  if (mirror_node_->HasFeature(kPeerS3ShortFeature)) cf |= kS3Short;
  if (first && (f & kS3NoState)) cf |= kS3NoState;
  if (first && (f & kS3NoState) && (f & kS3Etag)) cf |= kS3Etag;
  if ((f & kCrashCheck) && !(f & (kMirror | kStandby))) cf |= kCrashCheck;
  if (f & kForwardOnly) cf |= kForwardOnly;
  if (f & kOwnerIds) {
    cf |= kOwnerIds;
    copy.user = user;
    copy.group = group;
  }
  copy.header.featureFlags = cf;
  copy.header.aux16 = first ? mirror_slave_ : 0;
  copy.s3 = s3;
  copy.off = at;
  copy.count = n;
  copy.flags = flags;
  copy.SetFh(fh_owned_);
  copy.client = client;
  copy.osd = osd;
  copy.proj = proj;
  copy.path_info = path_info;
  uint32_t len = copy.MeasureMessage();
  if (len > buf_size) return 0;
  copy.EncodeMessage(buf, buf_size);
  return len;
}

ZarnErr WriteChunkMsgEx::PrepareMirroring(char* buf, uint32_t buf_size, SessionLocalFile* file) {
  // A forwarded copy is the slave's own write: forwarding it again would
  // send the data back towards the group (a copy never asks for it).
  if (!mirror_data_ || forwarded_) return ZarnErr_OK;
  OsdGroup g = env_->mirror_map ? env_->mirror_map->group(osd) : OsdGroup{};
  mirror_master_ = g.master;
  mirror_slave_ = g.slave;
  if (g.slave == 0) {
    ZLOG_LIMITED(LogTopic::General, LogErr, "Invalid group={} fh={}", osd, file->fh);
    return ZarnErr_UnknownOsd;
  }
  CombinedOsdState peer;
  if (env_->osd_states == nullptr || !env_->osd_states->GetState(g.slave, peer)) return ZarnErr_RpcSendFailed;
  if (peer.consistencyState == OsdConsistencyState_Warning) {
    // A slave in warning takes writes only while the master resyncs it.
    if (peer.reachState != OsdReachState_Up || !env_->osd.mirror_resync_in_progress(g.master)) return ZarnErr_OK;
    ZLOG_INFO(LogTopic::General, "Write set state of peer={} saved in local from warning to dirty fh={}", g.slave,
              file->fh);
    env_->osd.set_state(g.slave, OsdConsistencyState_Dirty);
  } else if (peer.reachState == OsdReachState_Down) {
    // Going on alone is only safe once the master is marked for resync.
    return env_->osd.set_mirror_needs_resync(g.master) ? ZarnErr_OK : ZarnErr_RpcSendFailed;
  }
  std::shared_ptr<Node> node = file->GetMirrorNode();
  if (!node) {
    ZarnErr err = ZarnErr_UknownNode;
    node = env_->node_of_osd(g.slave, &err);
    if (!node) {
      if (err == ZarnErr_OK) err = ZarnErr_UknownNode;
      ZLOG_ERR(LogTopic::General, "Failed to forward to mirror. peer_osd={}, err={}", g.slave, err);
      return err;
    }
    node = file->SetMirrorNodeExclusive(std::move(node));
  }
  mirror_node_ = node;
  mirror_pool_ = node->PeerPool();
  if (mirror_pool_ == nullptr) {
    // The daemon's own node has no pools: a group with both osds here.
    ZLOG_ERR(LogTopic::General, "Failed to forward to mirror. peer_osd={}, err={}", g.slave, ZarnErr_UknownNode);
    return ZarnErr_UknownNode;
  }
  for (;;) {
    try {
      AcquireMirrorSock();
      uint32_t len = EncodeForwardedCopy(buf, buf_size, off, count, true);
      if (len == 0) {
        ZLOG_ERR(LogTopic::General, "Forwarded copy does not fit the buffer fh={} size={}", file->fh, buf_size);
        DropMirrorSock(true);
        return ZarnErr_RpcSendFailed;
      }
      mirror_sock_->Send(buf, len, 0);
      return ZarnErr_OK;
    } catch (const SocketConnectException& e) {
      ZLOG_WARN(LogTopic::General, "Failed to connect. peer={}, err={}", node->ToStr(), e.what());
      mirror_connect_failed_ = true;
    } catch (const SocketException& e) {
      ZLOG_WARN(LogTopic::General, "Failed to send. peer={}, err={}", node->ToStr(), e.what());
      DropMirrorSock(false);
    }
    if (mirror_retries_ == 0) return ZarnErr_RpcSendFailed;
    --mirror_retries_;
    ZLOG_INFO(LogTopic::General, "Retrying rpc with node. node={}", node->ToStr());
  }
}

ZarnErr WriteChunkMsgEx::SendToMirror(const char* buf, int64_t n, int64_t position, int64_t remaining,
                                      SessionLocalFile*) {
  if (mirror_sock_ == nullptr) return ZarnErr_OK;
  bool reconnect = false;
  for (;;) {
    try {
      if (reconnect) {
        AcquireMirrorSock();
        // The piece is in the caller's buffer: the copy gets its own.
        std::vector<char> copy(kFirstCopyBuf);
        uint32_t len =
            EncodeForwardedCopy(copy.data(), static_cast<uint32_t>(copy.size()), position, remaining, false);
        if (len == 0) {
          copy.resize(1u << 20);
          len = EncodeForwardedCopy(copy.data(), static_cast<uint32_t>(copy.size()), position, remaining, false);
        }
        if (len == 0) {
          DropMirrorSock(true);
          return ZarnErr_RpcSendFailed;
        }
        Time t;
        mirror_sock_->Send(copy.data(), len, 0);
        uint32_t used = t.ElapsedMS();
        if (used > kSlowSendMs)
          ZLOG_INFO(LogTopic::General, "Send used={}ms to={} msg={} msglen={}", used, mirror_node_->ToStr(),
                    OpCodes::ToStr(opcode()), n);
      }
      mirror_sock_->Send(buf, static_cast<uint64_t>(n), 0);
      return ZarnErr_OK;
    } catch (const SocketConnectException& e) {
      ZLOG_WARN(LogTopic::General, "Failed to connect. peer={}, err={}", mirror_node_->ToStr(), e.what());
      mirror_connect_failed_ = true;
    } catch (const SocketException& e) {
      ZLOG_WARN(LogTopic::General, "Failed to send. peer={}, err={}", mirror_node_->ToStr(), e.what());
      DropMirrorSock(false);
    }
    // Only the first piece can start the slave's request afresh.
    if (mirror_retries_ == 0 || remaining != count) return ZarnErr_RpcSendFailed;
    --mirror_retries_;
    ZLOG_INFO(LogTopic::General, "Retrying rpc with node. node={}", mirror_node_->ToStr());
    reconnect = true;
  }
}

void WriteChunkMsgEx::IncrementalRecvPaddingAndSendToMirror(RespCtx& ctx, int64_t n, SessionLocalFile* file) {
  if (mirror_sock_ == nullptr) {
    IncrementalRecvPaddingAndDropped(ctx, n);
    return;
  }
  if (gds_write_) {
    GdsDrain(ctx, n, file);
    return;
  }
  if (sock_ == nullptr) return;
  int timeout = env_->settings.recv_timeout_ms.load();
  int64_t drained = count - n;
  while (n > 0) {
    uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(n), ctx.send_buf_size);
    int64_t got = sock_->RecvT(ctx.send_buf, want, 0, std::min(timeout, DataDeadlineLeftMs()));
    if (got <= 0) return;
    // Logged; the client's bytes are drained either way.
    (void)SendToMirror(ctx.send_buf, got, off + drained, n, file);
    n -= got;
    drained += got;
  }
}

ZarnErr WriteChunkMsgEx::FinishMirroring(char* buf, uint32_t buf_size, SessionLocalFile* file, uint32_t type,
                                         bool wait) {
  if (mirror_sock_ != nullptr) {
    std::shared_ptr<Node> node = mirror_node_;
    if (!wait) {
      DropMirrorSock(true);
      return ZarnErr_RpcSendFailed;
    }
    const std::string peer = mirror_sock_->peer_name;
    uint32_t len = 0;
    try {
      len = MsgBuf::RecvMsgBuf(mirror_sock_, buf, std::min<uint32_t>(buf_size, kMaxMirrorAnswer),
                               env_->settings.mirror_resp_timeout_ms.load());
    } catch (const SocketException& e) {
      ZLOG_FN(LogTopic::General, LogWarn, "FinishMirroring", "Socket exception: {}, fh_id={}, peer={}", e.what(),
              file->fh, node->ToStr());
      DropMirrorSock(false);
      return ZarnErr_RpcSendFailed;
    }
    NetMessageHeader h;
    if (len < NetMessageHeader::kLength || !NetMessageHeader::Parse(buf, len, &h)) {
      ZLOG_FN(LogTopic::General, LogWarn, "FinishMirroring", "Failed to receive response. from={}", peer);
      DropMirrorSock(false);
      return ZarnErr_RpcSendFailed;
    }
    WriteChunkRespMsg resp;
    resp.header = h;
    if (h.opcode != WriteChunkRespMsg::kOpcode ||
        !resp.DecodePayload(buf + NetMessageHeader::kLength, len - NetMessageHeader::kLength)) {
      ZLOG_FN(LogTopic::General, LogWarn, "FinishMirroring",
              "Receive invalid response. msg_type={}, expected_type={}, peer={}", h.opcode,
              WriteChunkRespMsg::kOpcode, peer);
      DropMirrorSock(false);
      return ZarnErr_RpcSendFailed;
    }
    mirror_pool_->ReleaseSocket(mirror_sock_);
    mirror_sock_ = nullptr;
    const CountOrErr v = CountOrErr::FromWire(resp.value);
    if (v == CountOrErr::Count(count)) return ZarnErr_OK;
    if (v.ok()) {
      ZLOG_FN(LogTopic::General, LogWarn, "FinishMirroring", "Peer did not write all data group={} fh={}", osd,
              file->fh);
      return ZarnErr_NoSpaceLeft;
    }
    if (v.Is(ZarnErr_UnknownOsd)) {
      ZLOG_FN(LogTopic::General, LogWarn, "FinishMirroring", "Peer reports unknown osd group. group={}", osd);
      return env_->osd.set_mirror_needs_resync(mirror_master_) ? ZarnErr_OK : ZarnErr_RpcSendFailed;
    }
    if (v.Is(ZarnErr_IoError) || v.Is(ZarnErr_ReadonlyFilesystem)) {
      ZLOG_FN(LogTopic::General, LogWarn, "FinishMirroring", "Peer reports disk error. group={}", osd);
      if (env_->abort_mirror_resync(mirror_master_, v.err())) return ZarnErr_OK;
      return env_->osd.set_mirror_needs_resync(mirror_master_) ? ZarnErr_OK : ZarnErr_RpcSendFailed;
    }
    if (v.Is(ZarnErr_PossibleServerCrashed)) {
      ZLOG_FN(LogTopic::General, LogWarn, "FinishMirroring", "Detected server crash fh={} peer={}", file->fh,
              node->ToStr());
      return ZarnErr_PossibleServerCrashed;
    }
    // An error beyond the known codes is not passed on as one.
    if (v.ToWire() < -kMaxPeerErr) return ZarnErr_RpcSendFailed;
    return v.err();
  }
  if (!mirror_connect_failed_ || type != SessionLocalFileType_Mirror || !mirror_data_) return ZarnErr_OK;
  // The slave's node cannot be reached: from the tenth failure in a row, a
  // node with two client networks has the master marked for resync.
  uint16_t master = mirror_master_;
  if (master == 0 && env_->mirror_map != nullptr) master = env_->mirror_map->group(osd).master;
  if (env_->osd.mirror_conn_err(master, true) > kMirrorConnErrLimit && env_->cidr_count() > 1 &&
      !env_->osd.set_mirror_needs_resync(master))
    return ZarnErr_RpcSendFailed;
  return ZarnErr_OK;
}

int WriteChunkMsgEx::DataDeadlineLeftMs() {
  int64_t now = MonoNowMs();
  if (data_due_ms_ == 0) {
    int64_t base =
        env_ != nullptr ? env_->settings.data_base_deadline_ms.load() : ChunkDataSettings::kDataBaseDeadlineMs;
    uint32_t rate =
        env_ != nullptr ? env_->settings.data_bytes_per_ms.load() : ChunkDataSettings::kDataBytesPerMs;
    data_due_ms_ = now + base + std::max<int64_t>(count, 0) / std::max<uint32_t>(rate, 1);
  }
  int64_t left = data_due_ms_ - now;
  if (left <= 0)
    throw SocketTimeoutException(
        fmt::format("Data of the write not received within its deadline. count={} from={}", count,
                    sock_ != nullptr ? sock_->peer_name : std::string()));
  return static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

void WriteChunkMsgEx::IncrementalRecvPaddingAndDropped(RespCtx& ctx, int64_t n) {
  if (gds_write_) {
    GdsDrain(ctx, n, nullptr);
    return;
  }
  if (sock_ == nullptr) return;
  int timeout = env_ != nullptr ? env_->settings.recv_timeout_ms.load() : ChunkDataSettings::kRecvTimeoutMs;
  while (n > 0) {
    uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(n), ctx.send_buf_size);
    int64_t got = sock_->RecvT(ctx.send_buf, want, 0, std::min(timeout, DataDeadlineLeftMs()));
    if (got <= 0) return;
    n -= got;
  }
}

LocalFS::Result WriteChunkMsgEx::DoWrite(int fd, const char* buf, uint64_t len, int64_t offset) {
  int retries = 0;
  LocalFS::Result w;
  int64_t result = 0;  // as the log lines print it: `len` or the negated errno
  for (;;) {
    Time t;
    w = LocalFS::Write(fd, buf, len, offset);
    result = WrittenOrNegErrno(w, len);
    uint32_t used = t.ElapsedMS();
    if (used > kSlowWriteMs)
      ZLOG_FN(LogTopic::Disk, LogInfo, "DoWrite", "Write used={}ms osd={} expect_write={} real_write={} off={}",
              used, osd, len, result, offset);
    if (w.sys_err != ENOSPC) break;
    if (++retries >= kEnospcAttempts) break;
    struct statfs st {};
    uint64_t size = 0, free_bytes = 0;
    if (FaultInject::Fstatfs(fd, &st) == 0) {
      size = static_cast<uint64_t>(st.f_blocks) * st.f_bsize;
      free_bytes = static_cast<uint64_t>(st.f_bfree) * st.f_bsize;
    }
    ZLOG_FN(LogTopic::General, LogWarn, "DoWrite",
            "Encountered ENOSPC. expect_write={} real_write={} oss_size={} free_size={} retried={} sys_err={}",
            len, result, size, free_bytes, retries, strerror(w.sys_err));
    if (free_bytes <= kEnospcMinFreeBytes) break;
    int wait = env_ != nullptr ? env_->settings.enospc_wait_ms.load() : ChunkDataSettings::kEnospcWaitMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  if (w.ok()) {
    if (retries > 0)
      ZLOG_FN(LogTopic::General, LogInfo, "DoWrite", "Write successfully after retry. total_bytes_written={}",
              result);
  } else if (w.sys_err == EINVAL) {
    ZLOG_FN(LogTopic::General, LogDbg, "DoWrite", "Direct write with unaligned io expect_write={}", len);
  } else {
    ZLOG_FN(LogTopic::General, LogWarn, "DoWrite", "Fail to write. expect_write={} real_write={} sys_err={}", len,
            result, strerror(w.sys_err));
  }
  return w;
}

UniqueFd WriteChunkMsgEx::RetryDirFd(SessionLocalFile* file) {
  // A session type beyond the four kinds is reported and written as mirror.
  OsdFDType kind = OsdFDTypeFromInt(static_cast<int>(file->session_type));
  return env_->osd.osd_fd(file->osd_id, kind);
}

int WriteChunkMsgEx::StartStatefulWrite(const RespCtx& ctx, SessionLocalFile* file, uint64_t* piece) {
  int64_t next = file->next_offset.load();
  if (off == next && next >= 0) {
    int64_t seq = file->seq_write_bytes.fetch_add(count) + count;
    int64_t sync_size = env_->settings.file_write_sync_size.load();
    sync_due_ = !forward_only_ && sync_size != 0 && seq >= sync_size;
  } else {
    file->seq_write_bytes.store(0);
    sync_due_ = false;
  }
  // The write cache setting is read per request, as when a file entry is made.
  sync_asked_ = (flags & kSyncIO) != 0 && !env_->settings.enable_write_cache.load();
  *piece = ctx.send_buf_size;
  if ((file->open_flags & kDirectSyncMask) == 0)
    *piece = std::min<uint64_t>(
        *piece, static_cast<uint64_t>(std::max<int64_t>(1, env_->settings.file_write_size.load())));
  int fd = file->write_fd.load();
  if (fd == -1) {
    std::shared_lock lk(file->lock);
    fd = file->write_fd.load();
  }
  return fd;
}

CountOrErr WriteChunkMsgEx::FinishStatefulWrite(SessionLocalFile* file, int fd, const char* fn) {
  ZLOG_FN(LogTopic::General, LogCtx, fn, "Received and wrote all the data");
  if (sync_due_ && !forward_only_) {
    int64_t seq = file->seq_write_bytes.load();
    (void)sync_file_range(fd, off + count - seq, seq, SYNC_FILE_RANGE_WRITE);  // a hint
    file->seq_write_bytes.store(0);
  }
  if (!forward_only_ && (standby_ || env_->settings.enable_file_write_sync.load())) {
    // A failed flush means the data may not be on the disk: report it.
    if (FaultInject::Fsync(fd) != 0) {
      int e = errno;
      ZLOG_FN(LogTopic::General, LogWarn, fn, "Failed to fsync file={} fh_id={} osd={} sys_err={}",
              file->chunk_id, file->fh, file->osd_id, strerror(e));
      return NegErr(e);
    }
    // The fsync holds what the sync flag asks for.
    return CountOrErr::Count(count);
  }
  return FlushAsked(file, fd, fn, CountOrErr::Count(count));
}

CountOrErr WriteChunkMsgEx::FlushAsked(SessionLocalFile* file, int fd, const char* fn, CountOrErr answer) {
  if (!sync_asked_ || forward_only_ || !answer.ok() || answer.count() == 0 || file->WritesThrough())
    return answer;
  // The inode's pages: this covers pieces a buffered retry wrote through a
  // descriptor of its own.
  if (FaultInject::Fdatasync(fd) == 0) return answer;
  int e = errno;
  ZLOG_FN(LogTopic::General, LogWarn, fn, "Failed to fdatasync file={} fh_id={} osd={} sys_err={}",
          file->chunk_id, file->fh, file->osd_id, strerror(e));
  return NegErr(e);
}

CountOrErr WriteChunkMsgEx::IncrementalRecvAndWriteStateful(RespCtx& ctx, SessionLocalFile* file) {
  const char* fn = "IncrementalRecvAndWriteStateful";
  uint64_t piece = 0;
  const int fd = StartStatefulWrite(ctx, file, &piece);
  const PeerName peer(ctx);
  int timeout = env_->settings.recv_timeout_ms.load();
  int64_t remaining = count;
  int64_t position = off;
  char* buf = ctx.send_buf;
  while (remaining > 0) {
    ZLOG_FN(LogTopic::General, LogCtx, fn, "Recv bytes remaining {}", remaining);
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(remaining), piece);
    sock_->RecvExactDeadline(buf, n, 0, timeout, DataDeadlineLeftMs());
    if (SendToMirror(buf, static_cast<int64_t>(n), position, remaining, file) != ZarnErr_OK) {
      IncrementalRecvPaddingAndDropped(ctx, remaining - static_cast<int64_t>(n));
      return CountOrErr::Err(ZarnErr_RpcSendFailed);
    }
    LocalFS::Result w;
    // As the log lines print it; -1 after a failed close.
    int64_t written = static_cast<int64_t>(n);
    if (!forward_only_) {
      w = DoWrite(fd, buf, n, position);
      written = WrittenOrNegErrno(w, n);
      if (w.sys_err == EINVAL && (file->open_flags & O_DIRECT)) {
        ZLOG_FN(LogTopic::General, LogDbg, fn,
                "Direct write with unaligned io. file={} fh_id={} fd={} open_flags={} bytes_received={} osd={} "
                "sys_ret={} from={} retry it with buff write",
                file->chunk_id, file->fh, fd, file->open_flags, n, file->osd_id, strerror(w.sys_err), peer);
        UniqueFd dir = RetryDirFd(file);
        Path dir_path;
        std::string file_path;
        int bfd = -1;
        int bflags = static_cast<int>(file->open_flags & ~static_cast<uint32_t>(O_DIRECT));
        if (dir.valid() &&
            StorageTk::GetChunkDirChunkFilePath(&path_info, file->chunk_id, dir_path, file_path) == ZarnErr_OK)
          bfd = ::openat(dir.get(), file_path.c_str(), bflags | O_NOFOLLOW | O_CLOEXEC, 0777);
        if (bfd >= 0) {
          w = DoWrite(bfd, buf, n, position);
          written = WrittenOrNegErrno(w, n);
          if (!w.ok())
            ZLOG_FN(LogTopic::General, LogWarn, fn,
                    "Failed to buff write file={} open_flags={} offset={} expect_write={} bytes_written={}",
                    file->chunk_id, bflags, position, n, written);
          if (::close(bfd) != 0) {
            const int e = errno;
            ZLOG_FN(LogTopic::General, LogWarn, fn, "Failed to close file. file={} fh_id={} osd={} sys_err={}",
                    file->chunk_id, file->fh, file->osd_id, strerror(e));
            w = LocalFS::Result::FromSysErr(e);
            written = -1;
          }
        }
      }
    }
    if (written == static_cast<int64_t>(n)) {
      remaining -= static_cast<int64_t>(n);
      position += static_cast<int64_t>(n);
      continue;
    }
    ZLOG_FN(LogTopic::General, LogWarn, fn,
            "Failed to write. file={} fh_id={} fd={} open_flags={} bytes_written={} bytes_received={} offset={} "
            "osd={} sys_err={} from={}",
            file->chunk_id, file->fh, fd, file->open_flags, written, n, position, file->osd_id,
            strerror(w.sys_err), peer);
    IncrementalRecvPaddingAndSendToMirror(ctx, remaining - static_cast<int64_t>(n), file);
    return CountOrErr::Err(w.err);
  }
  return FinishStatefulWrite(file, fd, fn);
}

CountOrErr WriteChunkMsgEx::IncrementalRecvAndWriteStatefulRDMA(RespCtx& ctx, SessionLocalFile* file) {
  const char* fn = "IncrementalRecvAndWriteStatefulRDMA";
  uint64_t piece = 0;
  const int fd = StartStatefulWrite(ctx, file, &piece);
  const uint64_t entries = gds::Count(gds);
  if (gds_cursor_ >= entries) {
    ZLOG_FN(LogTopic::General, LogErr, fn, "No entities in RDMA buffers");
    return CountOrErr::Err(ZarnErr_RpcSendFailed);
  }
  uint64_t e = gds_cursor_++;
  uint64_t point = gds.gds_third[e];
  int64_t remaining = count;
  int64_t position = off;
  char* buf = ctx.send_buf;
  int64_t got = 0;
  int64_t written = 0;  // as the log lines print it
  LocalFS::Result w;
  while (remaining > 0) {
    ZLOG_FN(LogTopic::General, LogCtx, fn, "Recv bytes remaining {}", remaining);
    uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(remaining), piece, gds.gds_second[e] - point});
    got = 0;
    if (n > 0) {
      got = sock_->read(buf, buf, n, LocalKey(ctx), gds.gds_first[e] + point, static_cast<uint32_t>(gds.key));
      if (got != static_cast<int64_t>(n)) {
        ZLOG_FN(LogTopic::General, LogWarn, fn, "Socket data transfer error occurred.");
        return CountOrErr::Err(ZarnErr_RpcSendFailed);
      }
    }
    const int64_t before = remaining;
    remaining -= got;
    if (got > 0 && SendToMirror(buf, got, position, before, file) != ZarnErr_OK) {
      GdsDrain(ctx, remaining, nullptr);
      return CountOrErr::Err(ZarnErr_RpcSendFailed);
    }
    w = {};
    written = got;
    if (!forward_only_ && got > 0) {
      w = DoWrite(fd, buf, static_cast<uint64_t>(got), position);
      written = WrittenOrNegErrno(w, static_cast<uint64_t>(got));
    }
    if (written < 0) {
      ZLOG_FN(LogTopic::General, LogWarn, fn,
              "Failed to write. file={} fh_id={} fd={} open_flags={} bytes_written={} bytes_received={} osd={} "
              "sys_err={}",
              file->chunk_id, file->fh, fd, file->open_flags, written, got, file->osd_id, strerror(w.sys_err));
      GdsDrain(ctx, remaining, file);
      return CountOrErr::Err(w.err);
    }
    position += written;
    point += static_cast<uint64_t>(got);
    if (remaining == 0) break;
    if (point >= gds.gds_second[e]) {
      if (gds_cursor_ >= entries) {
        ZLOG_FN(LogTopic::General, LogWarn, fn,
                "RDMA buffers expended but not all data received. bytes_remaining={}file={} fh_id={} fd={} "
                "open_flags={} bytes_written={} bytes_received={} osd={} sys_err={}",
                remaining, file->chunk_id, file->fh, fd, file->open_flags, written, got, file->osd_id,
                strerror(w.sys_err));
        // The slave was told `count` bytes and would wait for the rest:
        // its copy ends with the bytes written here.
        DropMirrorSock(true);
        return FlushAsked(file, fd, fn, CountOrErr::Count(count - remaining));
      }
      e = gds_cursor_++;
      point = gds.gds_third[e];
    }
  }
  return FinishStatefulWrite(file, fd, fn);
}

uint32_t WriteChunkMsgEx::LocalKey(const RespCtx&) const {
  // Never the request's tag: the verbs layer keys the daemon's own buffer.
  return 0;
}

void WriteChunkMsgEx::GdsDrain(RespCtx& ctx, int64_t n, SessionLocalFile* file) {
  if (sock_ == nullptr) return;
  const uint64_t entries = gds::Count(gds);
  int64_t at = off + (count - n);
  while (n > 0) {
    // Each entry serves one read, from its start.
    if (gds_cursor_ >= entries) break;
    const uint64_t e = gds_cursor_++;
    const uint64_t want = std::min<uint64_t>({static_cast<uint64_t>(n), ctx.send_buf_size, gds::Size(gds, e)});
    if (want == 0) continue;
    int64_t got = sock_->read(ctx.send_buf, ctx.send_buf, want, LocalKey(ctx), gds::Remote(gds, e),
                              static_cast<uint32_t>(gds.key));
    if (got < 0) break;
    // Logged; the answer is already an error.
    if (file != nullptr && mirror_sock_ != nullptr) (void)SendToMirror(ctx.send_buf, got, at, n, file);
    n -= got;
    at += got;
  }
  // A slave that was promised more than the list held would wait for it.
  if (n > 0 && file != nullptr) DropMirrorSock(true);
}

ZarnErr WriteChunkMsgEx::OpenFile(SessionLocalFile* file, bool, int dir_fd) {
  if (file->write_fd.load() != -1) return ZarnErr_OK;
  {
    std::shared_lock lk(file->lock);
    if (file->write_fd.load() != -1) return ZarnErr_OK;
  }
  SessionQuotaInfo quota;
  quota.set_owner = owner_ids_;
  quota.enforce_quota = quota_on_;
  quota.uid = user;
  quota.gid = group;
  quota.set_project = true;
  quota.project_id = proj;
  return file->OpenFile(dir_fd, &path_info, &quota, true, -1, 0);
}

void WriteChunkMsgEx::IoWarn(CountOrErr answer) {
  ZLOG_LIMITED(LogTopic::IoWarn, LogWarn, "IOWARN \"WriteLocalFile err={} msg=[{}] from={}\"", answer.ToWire(),
               ToStr(), sock_ ? sock_->ToStr() : std::string());
}

void WriteChunkMsgEx::DecodeFlags() {
  uint16_t f = header.featureFlags;
  crash_check_ = f & kCrashCheck;
  owner_ids_ = f & kOwnerIds;
  forward_only_ = f & kForwardOnly;
  mirror_ = f & kMirror;
  forwarded_ = f & kForwarded;
  mirror_data_ = f & kMirrorData;
  standby_ = f & kStandby;
  gds_write_ = f & kGds;
  // A negative or overflowing range is refused by Validate before anything
  // locks it; the conditions keep the sum itself from overflowing.
  range_start_ = off;
  range_end_ = off + (count >= 0 && off >= 0 && off <= std::numeric_limits<int64_t>::max() - count ? count : 0);
}

// Lengths and ids from the wire are checked before anything uses them; the
// blocked-link check needs no session either.
std::optional<WriteChunkMsgEx::EarlyAnswer> WriteChunkMsgEx::Validate(const PeerName& peer) {
  if (gds_write_ && gds.dma_count <= gds_cursor_)
    return EarlyAnswer{CountOrErr::Err(ZarnErr_InternalError), false, false, true};
  // A list the verbs cannot carry is refused before anything is posted;
  // none of its data is on the connection.
  if (const char* why = gds_write_ ? gds::ListFault(gds) : nullptr) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Refuse rdma buffers why={} sgl={} msg={} from={}", why,
                 gds.dma_count, ToStr(), peer);
    return EarlyAnswer{CountOrErr::Err(ZarnErr_InvalidArgument), false, true, true};
  }
  // A negative count leaves the amount of data on the connection unknown:
  // drop the connection (a GDS write has none on it).
  if (count < 0) return EarlyAnswer{CountOrErr::Err(ZarnErr_InvalidArgument), false, true, gds_write_};
  if (off < 0 || off > std::numeric_limits<int64_t>::max() - count || env_ == nullptr)
    return EarlyAnswer{CountOrErr::Err(env_ == nullptr ? ZarnErr_RpcSendFailed : ZarnErr_InvalidArgument), true,
                       true, true};
  // A project id wider than the file system keeps would silently land in
  // another project.
  const bool tiered_project = s3.s3i.ons3 != 0 && !forward_only_ && !forwarded_;
  const uint64_t max_project = kMaxProjectId - (tiered_project ? kTieredProjectBase : 0);
  if ((header.featureFlags & kProject) && proj > max_project) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Refuse project id={} wider than the file system keeps from={}",
                 proj, peer);
    return EarlyAnswer{CountOrErr::Err(ZarnErr_ArgumentTooLarge), true, true, true};
  }
  if (s3.s3i.link != 0 && env_->link_blocked(static_cast<uint32_t>(s3.s3i.link))) {
    ZLOG_LIMITED(LogTopic::S3, LogInfo, "Blocked io link={} msg={}", s3.s3i.link, OpCodes::ToStr(opcode()));
    // The data is consumed so it is never read as the next message.
    return EarlyAnswer{CountOrErr::Err(ZarnErr_PermissionDenied), true, false, true};
  }
  return std::nullopt;
}

bool WriteChunkMsgEx::AnswerEarly(RespCtx& ctx, const EarlyAnswer& early) {
  if (early.drain) IncrementalRecvPaddingAndDropped(ctx, count);
  if (early.iowarn) IoWarn(early.answer);
  ctx.SendResponse(WriteChunkRespMsg(early.answer.ToWire()));
  return early.keep_connection;
}

// The local osd of the write and the session file type; false refuses a
// mirror write whose master or slave is not here or is switching.
bool WriteChunkMsgEx::ResolveLocalOsd(WriteState& st) {
  st.local_osd = osd;
  st.type = SessionLocalFileType_Plain;
  if (mirror_) {
    st.type = SessionLocalFileType_Mirror;
    OsdGroup g = env_->mirror_map ? env_->mirror_map->group(osd) : OsdGroup{};
    st.local_osd = forwarded_ ? g.slave : g.master;
    if (g.master == 0) {
      st.local_osd = 0;
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Invalid group id. osd_id={}", osd);
    }
    if (!env_->osd.is_local(st.local_osd)) {
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Failed to check local osd, osd_id={}", st.local_osd);
      return false;
    }
    if (env_->osd.mirror_switch_in_progress(st.local_osd)) {
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Group master is switching group. osd_id={}", st.local_osd);
      return false;
    }
  } else if (standby_) {
    st.type = SessionLocalFileType_Standby;
    // An unknown group goes on with osd 0, which the directory step refuses.
    st.local_osd = env_->standby_map ? env_->standby_map->group(osd).master : 0;
    if (st.local_osd == 0) ZLOG_LIMITED(LogTopic::Standby, LogWarn, "Invalid standby group. osd_id={}", osd);
  }
  return true;
}

// The session's file of the chunk, made when the session has none; a crash
// check that finds the cache lost marks it (the write still runs).
void WriteChunkMsgEx::ReferenceFile(WriteState& st) {
  st.file = st.session->files.RefFile(st.fh, st.local_osd, st.type);
  if (st.file == nullptr) {
    st.crash = DoSessionCheck();
    int flags = (this->flags & kReadWriteIntent) ? O_RDWR : (this->flags & kWriteIntent) ? O_WRONLY : O_RDONLY;
    if (this->flags & kDirectIO) flags |= O_DIRECT;
    if (this->flags & kSyncIO) flags |= O_SYNC;
    if (env_->settings.enable_write_cache.load()) flags &= ~(O_DIRECT | O_SYNC);
    auto* made = new SessionLocalFile(env_->sessions->env(), st.fh, st.local_osd, ChunkIdOfFh(st.fh),
                                      static_cast<uint32_t>(flags), st.type);
    made->crash_suspected = st.crash;
    made->dio_read = env_->settings.enable_dio_read.load();
    st.file = st.session->files.AddAndRefFile(made);
  } else {
    st.crash = DoSessionCheck() && st.file->crash_suspected;
  }
  if (st.crash) ZLOG_WARN(LogTopic::General, "Detected server crash and cache may be lost for fh={}", st.fh);
  st.chunk_id = st.file->chunk_id;
}

void WriteChunkMsgEx::Refuse(RespCtx& ctx, WriteState& st, CountOrErr answer) {
  IncrementalRecvPaddingAndSendToMirror(ctx, count, st.file);
  st.result = answer;
}

// Space and quota.
bool WriteChunkMsgEx::Admit(RespCtx& ctx, WriteState& st) {
  if (env_->osd.check_full(st.local_osd)) {
    ZLOG_LIMITED(LogTopic::General, LogWarn,
                 "Osd is full by limit ratio. osd_id={}, space_ratio={}, inode_ratio={}", st.local_osd,
                 env_->settings.space_full_ratio.load(), env_->settings.inode_full_ratio.load());
    Refuse(ctx, st, CountOrErr::Err(ZarnErr_NoSpaceLeft));
    return false;
  }
  quota_on_ = env_->quota_enforced();
  if (!owner_ids_ || !quota_on_) return true;
  std::shared_ptr<const ExceededQuotaView> store = env_->exceeded_quota(st.local_osd);
  if (!store) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Could not access exceeded quota store osd={} fh={}", st.local_osd,
                 st.fh);
    Refuse(ctx, st, CountOrErr::Err(ZarnErr_UnknownOsd));
    return false;
  }
  // The space limits alone: a user over its inode quota must not hide its
  // group over the space quota.
  // Any code refuses: a store that answers another limit's code still means
  // the write must not land.
  int q = store->IsQuotaExceeded(user, group, QuotaLimitType_SIZE);
  if (q != ExceededQuotaView::kNone) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "user_id={}, group_id={}, err={} {}", user, group,
                 ZarnErr_QuotaExceeded, QuotaExceededText(q));
    Refuse(ctx, st, CountOrErr::Err(ZarnErr_QuotaExceeded));
    return false;
  }
  return true;
}

// The osd directory to open a file in whose write descriptor is not open;
// a mirror master must be clean to take a client's write.
bool WriteChunkMsgEx::ResolveDirectory(RespCtx& ctx, WriteState& st) {
  {
    std::shared_lock lk(st.file->lock);
    if (st.file->write_fd.load() != -1) return true;
  }
  uint32_t state = OsdConsistencyState_Clean;
  bool known = env_->osd.consistency(st.local_osd, &state);
  if (known) st.dir_fd = env_->osd.osd_fd(st.local_osd, OsdFDTypeFromInt(static_cast<int>(st.type)));
  if (!st.dir_fd.valid()) {
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Unknown osd={} fh={}", st.file->osd_id, st.file->fh);
    Refuse(ctx, st, CountOrErr::Err(mirror_ || standby_ ? ZarnErr_RpcSendFailed : ZarnErr_UnknownOsd));
    return false;
  }
  if (mirror_ && !forwarded_ && state != OsdConsistencyState_Clean) {
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Unhealthy osd consistency osd={} fh={}", st.file->osd_id,
                 st.file->fh);
    Refuse(ctx, st, CountOrErr::Err(ZarnErr_RpcSendFailed));
    return false;
  }
  return true;
}

// Mirror writes only: the whole chunk while a mirror resync of the osd runs,
// then the written range at the master.
void WriteChunkMsgEx::Lock(WriteState& st) {
  if (!mirror_) return;
  if (env_->osd.mirror_resync_in_progress(st.local_osd)) {
    env_->chunk_locks->lockChunk(st.local_osd, st.chunk_id);
    st.chunk_locked = true;
    ZLOG_DBG(LogTopic::General, "Chunk locked osd={} eid={}", st.local_osd, st.chunk_id);
    range_start_ = 0;
    range_end_ = kWholeChunkEnd;
  }
  if (!forwarded_) {
    env_->range_locks->Lock(st.local_osd, st.chunk_id, range_start_, range_end_);
    st.range_locked = true;
    ZLOG_DBG(LogTopic::General, "Range locked osd={} eid={} start={} end={}", st.local_osd, st.chunk_id,
             range_start_, range_end_);
  }
}

// Range first, then chunk; a second call finds nothing to release.
void WriteChunkMsgEx::Unlock(WriteState& st) {
  if (st.range_locked) {
    env_->range_locks->Unlock(st.local_osd, st.chunk_id, range_start_);
    st.range_locked = false;
    ZLOG_DBG(LogTopic::General, "Range unlocked osd={} eid={} start={} end={}", st.local_osd, st.chunk_id,
             range_start_, range_end_);
  }
  if (st.chunk_locked) {
    env_->chunk_locks->unlockChunk(st.local_osd, st.chunk_id);
    st.chunk_locked = false;
    ZLOG_DBG(LogTopic::General, "Chunk unlocked osd={} eid={}", st.local_osd, st.chunk_id);
  }
}

// The block of a tiered chunk that the write lands in is brought back from
// S3 first, so the write never lands in a cache block that is not filled.
bool WriteChunkMsgEx::FetchTieredRange(RespCtx& ctx, WriteState& st) {
  if (s3.s3i.ons3 == 0 || forward_only_ || forwarded_) return true;
  SessionLocalFile* file = st.file;
  if (!file->local_chunk && env_->local_chunk)
    file->local_chunk = env_->local_chunk(file->osd_id, file->chunk_id);
  if (!file->local_chunk) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Failed to init local_chunk fh={} osd={} err_msg={}", file->fh,
                 file->osd_id, ZarnErr_RpcSendFailed);
    Refuse(ctx, st, CountOrErr::Err(ZarnErr_RpcSendFailed));
    return false;
  }
  std::shared_ptr<tiering::LocalChunk> lc = file->local_chunk;
  if (int e = lc->Init(&path_info, s3.s3i, osd); e != 0) {
    ZarnErr z = SysErrToZarnErr(e);
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Failed to init local_chunk fh={} osd={} err_msg={}", file->fh,
                 file->osd_id, z);
    Refuse(ctx, st, CountOrErr::Err(z));
    return false;
  }
  if (ZarnErr e = lc->GetRange(off, count, s3.s3off, true, false, true, nullptr); e != ZarnErr_OK) {
    ZLOG(LogTopic::General, e == ZarnErr_RedirtyData ? LogDbg : LogWarn,
         "Failed to GetRange local_chunk fh={} osd={} err_msg={}", file->fh, file->osd_id, e);
    Refuse(ctx, st, CountOrErr::Err(e));
    return false;
  }
  // Validate left room for the raise.
  if (proj != 0) proj += kTieredProjectBase;
  return true;
}

// Open, prepare the mirror peer or pass the standby gate, then receive and
// write the data. False after a socket failure: nothing is answered then.
bool WriteChunkMsgEx::Transfer(RespCtx& ctx, WriteState& st) {
  try {
    ZarnErr e = OpenFile(st.file, st.chunk_locked, st.dir_fd.get());
    if (e != ZarnErr_OK) {
      Refuse(ctx, st, CountOrErr::Err(e));
      return true;
    }
    ZarnErr g = ZarnErr_OK;
    if (st.type == SessionLocalFileType_Mirror) g = PrepareMirroring(ctx.send_buf, ctx.send_buf_size, st.file);
    if (st.type == SessionLocalFileType_Standby) g = MsgHelperStandby::checkStandbyState(ctx, false, *env_);
    if (g != ZarnErr_OK) {
      Refuse(ctx, st, CountOrErr::Err(g));
      return true;
    }
    st.result = gds_write_ ? IncrementalRecvAndWriteStatefulRDMA(ctx, st.file)
                           : IncrementalRecvAndWriteStateful(ctx, st.file);
    if (!st.result.ok()) {
      st.file->next_offset.store(-1);
      st.close_mark = true;
    } else {
      st.file->next_offset.exchange(off + st.result.count());
      if (ctx.traffic != nullptr)
        static_cast<HighResolutionStats*>(ctx.traffic)->bytes_written += static_cast<uint64_t>(st.result.count());
    }
    return true;
  } catch (const SocketException& e) {
    ZLOG_INFO(LogTopic::General, "SocketException occurred. session={}, fh_id={}, offset={}, count={}, err={}",
              client, st.file->fh, off, count, e.what());
    st.file->next_offset.store(-1);
    // Logged; the answer is already an error.
    (void)FinishMirroring(ctx.send_buf, ctx.send_buf_size, st.file, st.type, false);
    st.close_mark = true;
    return false;
  }
}

// What the client is told: a suspected crash above all, disk errors of a
// mirror or standby copy as a failed peer (after marking the osd).
void WriteChunkMsgEx::MapResult(WriteState& st, const PeerName& peer) {
  auto fail_line = [&] {
    if (!forwarded_)
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Failed to write err={} msg={} from={}", st.result.ToWire(),
                   st.result.err(), peer);
  };
  const CountOrErr rpc_failed = CountOrErr::Err(ZarnErr_RpcSendFailed);
  if (st.crash) {
    st.result = CountOrErr::Err(ZarnErr_PossibleServerCrashed);
    fail_line();
  } else if ((st.result.Is(ZarnErr_IoError) || st.result.Is(ZarnErr_ReadonlyFilesystem)) &&
             (mirror_ || standby_)) {
    uint32_t state = OsdConsistencyState_Clean;
    if (env_->osd.consistency(st.local_osd, &state) && state == OsdConsistencyState_Clean) {
      env_->osd.set_state(st.local_osd, mirror_ ? OsdConsistencyState_Dirty : OsdConsistencyState_Warning);
      env_->force_map_download();
    }
    if (!forwarded_) st.result = rpc_failed;
  } else if (st.result.Is(ZarnErr_NotDir) && standby_) {
    st.result = rpc_failed;
  } else if (!forwarded_ && !st.result.ok() && !(st.result == rpc_failed)) {
    fail_line();
  }
}

// The one answer, then its IOWARN line or the operation count.
void WriteChunkMsgEx::Answer(RespCtx& ctx, CountOrErr result) {
  ctx.SendResponse(WriteChunkRespMsg(result.ToWire()));
  // A zero count is warned about too: the write stored nothing.
  if (!result.ok() || result.count() == 0) {
    IoWarn(result);
  } else if (!forwarded_ && env_->op_stats != nullptr) {
    env_->op_stats->updateNodeOp(sock_, StorageOpCounter_OpsWrite, header.aux32,
                                 static_cast<uint64_t>(result.count()));
  }
}

bool WriteChunkMsgEx::Process(RespCtx& ctx) {
  env_ = ChunkHandlerEnv::Current();
  sock_ = CtxSocket(ctx);
  DecodeFlags();
  const PeerName peer(ctx);
  if ((header.featureFlags & kS3NoState) && s3.s3i.ons3 != 0 && s3.s3i.strip == 0)
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Unexpected condition {}", ToStr());
  ZLOG_DBG(LogTopic::General, "Received {} msg={} from={}", gds_write_ ? "gds_write" : "write", ToStr(), peer);

  if (std::optional<EarlyAnswer> early = Validate(peer)) return AnswerEarly(ctx, *early);
  // A forwarded copy skips the range lock and the consistency check: only
  // a storage server may send one.
  if (forwarded_ && !env_->is_from_oss(ctx)) {
    ZLOG_LIMITED(LogTopic::General, LogWarn,
                 "Refused forwarded write copy from a sender that is not a storage server. fh={} from={}", Fh(),
                 peer);
    return AnswerEarly(ctx, EarlyAnswer{CountOrErr::Err(ZarnErr_PermissionDenied), true, true, true});
  }

  WriteState st;
  fh_owned_ = std::string(Fh());
  st.fh = fh_owned_;
  st.session = RefRequestSession(*env_, ctx, client);
  if (st.session == nullptr) {
    // The session limit: the data is consumed so the connection stays aligned.
    IncrementalRecvPaddingAndDropped(ctx, count);
    ctx.SendResponse(WriteChunkRespMsg(CountOrErr::Err(ZarnErr_QuantityExceeded).ToWire()));
    return true;
  }
  ScopeExit release_session([&] { env_->sessions->UnrefSession(st.session); });
  if (!ResolveLocalOsd(st)) {
    IncrementalRecvPaddingAndDropped(ctx, count);
    Answer(ctx, CountOrErr::Err(ZarnErr_RpcSendFailed));
    return true;
  }
  ZLOG_CTX(LogTopic::General, "Start write fh={} osd={} off={} len={} from={}", st.fh, st.local_osd, off, count,
           peer);

  ReferenceFile(st);
  // The file reference and the locks go on every way out, exceptions
  // included: the locks first, then the file, then the session.
  ScopeExit release_file([&] { st.session->files.UnrefFile(st.file, st.close_mark); });
  ScopeExit unlock_guard([&] { Unlock(st); });

  if (Admit(ctx, st) && ResolveDirectory(ctx, st)) {
    Lock(st);
    if (FetchTieredRange(ctx, st) && !Transfer(ctx, st)) return false;
  }
  // Every failure closes the file once no other request holds it.
  if (!st.result.ok()) st.close_mark = true;
  ZarnErr fin = FinishMirroring(ctx.send_buf, ctx.send_buf_size, st.file, st.type, true);
  if (fin != ZarnErr_OK && st.result.ok() && st.result.count() > 0) {
    st.result = CountOrErr::Err(fin);
    st.close_mark = true;
  }
  unlock_guard.Run();
  release_file.Run();

  MapResult(st, peer);
  Answer(ctx, st.result);
  return true;
}
