#include "handlers/chunk/write_chunk_msg_ex.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/standby_mapper.h"
#include "common/high_resolution_stats.h"
#include "common/local_fs.h"
#include "common/time.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "handlers/chunk/msg_helpers.h"
#include "net/message/op_codes.h"
#include "net/sock/socket.h"
#include "stats/storage_node_op_stats.h"
#include "storage/chunk/chunk_lock_store.h"
#include "storage/chunk/chunk_range_lock_store.h"
#include "storage/chunk/session.h"
#include "storage/chunk/session_store.h"

namespace {

constexpr int kDirectSyncMask = O_DIRECT | O_SYNC | O_DSYNC;
constexpr int64_t kWholeChunkEnd = std::numeric_limits<int64_t>::max();

int64_t NegErr(int sys_err) {
  return sys_err > 130 ? -1 : -static_cast<int64_t>(SysErrToZarnErr(sys_err));
}

}  // namespace

ZarnErr WriteChunkMsgEx::PrepareMirroring(char*, uint32_t, SessionLocalFile* file) {
  if (!mirror_data_) return ZarnErr_OK;
  // Forwarding to the mirror slave is not part of this server yet: refuse
  // rather than acknowledge a write that reached one copy only.
  ZLOG_WARN(LogTopic::Mirroring, "Mirror forwarding not available fh={} osd={}", file->fh, file->osd_id);
  return ZarnErr_RpcSendFailed;
}

ZarnErr WriteChunkMsgEx::FinishMirroring(char*, uint32_t, SessionLocalFile*, uint32_t, bool) { return ZarnErr_OK; }

ZarnErr WriteChunkMsgEx::SendToMirror(const char*, int64_t, int64_t, int64_t, SessionLocalFile*) {
  return ZarnErr_OK;
}

void WriteChunkMsgEx::IncrementalRecvPaddingAndSendToMirror(RespCtx& ctx, int64_t n, SessionLocalFile*) {
  IncrementalRecvPaddingAndDropped(ctx, n);
}

int WriteChunkMsgEx::DataDeadlineLeftMs() {
  int64_t now = MonoNowMs();
  if (data_due_ms_ == 0) {
    int64_t base = env_ != nullptr ? env_->settings.data_base_deadline_ms.load() : 5000;
    uint32_t rate = env_ != nullptr ? env_->settings.data_bytes_per_ms.load() : 1024;
    data_due_ms_ = now + base + std::max<int64_t>(count, 0) / std::max<uint32_t>(rate, 1);
  }
  int64_t left = data_due_ms_ - now;
  if (left <= 0)
    throw SocketTimeoutException(fmt::format("Data of the write not received within its deadline. count={} from={}",
                                             count, sock_ != nullptr ? sock_->peer_name : std::string()));
  return static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

void WriteChunkMsgEx::IncrementalRecvPaddingAndDropped(RespCtx& ctx, int64_t n) {
  if (gds_write_ || sock_ == nullptr) return;  // nothing of a GDS write is on the connection
  int timeout = env_ != nullptr ? env_->settings.recv_timeout_ms.load() : 60000;
  while (n > 0) {
    uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(n), ctx.send_buf_size);
    int64_t got = sock_->RecvT(ctx.send_buf, want, 0, std::min(timeout, DataDeadlineLeftMs()));
    if (got <= 0) return;
    n -= got;
  }
}

int64_t WriteChunkMsgEx::DoWrite(int fd, const char* buf, uint64_t len, int64_t offset, int& sys_err) {
  int retries = 0;
  int64_t result = 0;
  for (;;) {
    Time t;
    result = LocalFS::Write(fd, buf, len, offset);
    uint32_t used = t.ElapsedMS();
    if (used > 1000)
      ZLOG_FN(LogTopic::Disk, LogInfo, "DoWrite", "Write used={}ms osd={} expect_write={} real_write={} off={}", used,
              osd, len, result, offset);
    if (result >= 0) {
      sys_err = 0;
      break;
    }
    sys_err = static_cast<int>(-result);
    if (sys_err != ENOSPC) break;
    if (++retries >= 9) break;
    struct statfs st {};
    uint64_t size = 0, free_bytes = 0;
    if (fstatfs(fd, &st) == 0) {
      size = static_cast<uint64_t>(st.f_blocks) * st.f_bsize;
      free_bytes = static_cast<uint64_t>(st.f_bfree) * st.f_bsize;
    }
    ZLOG_FN(LogTopic::General, LogWarn, "DoWrite",
            "Encountered ENOSPC. expect_write={} real_write={} oss_size={} free_size={} retried={} sys_err={}", len,
            result, size, free_bytes, retries, strerror(sys_err));
    if (free_bytes <= (1ull << 30)) break;
    int wait = env_ != nullptr ? env_->settings.enospc_wait_ms.load() : 2000;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  if (result >= 0 && static_cast<uint64_t>(result) == len) {
    if (retries > 0)
      ZLOG_FN(LogTopic::General, LogInfo, "DoWrite", "Write successfully after retry. total_bytes_written={}", result);
  } else if (result == -EINVAL) {
    ZLOG_FN(LogTopic::General, LogDbg, "DoWrite", "Direct write with unaligned io expect_write={}", len);
  } else {
    ZLOG_FN(LogTopic::General, LogWarn, "DoWrite", "Fail to write. expect_write={} real_write={} sys_err={}", len,
            result, strerror(sys_err));
  }
  return result;
}

UniqueFd WriteChunkMsgEx::RetryDirFd(SessionLocalFile* file) {
  // A session type beyond the four kinds is reported and written as mirror.
  OsdFDType kind = OsdFDTypeFromInt(static_cast<int>(file->session_type));
  return env_->osd.osd_fd ? env_->osd.osd_fd(file->osd_id, kind) : UniqueFd();
}

int64_t WriteChunkMsgEx::IncrementalRecvAndWriteStateful(RespCtx& ctx, SessionLocalFile* file) {
  const char* fn = "IncrementalRecvAndWriteStateful";
  int64_t next = file->next_offset.load();
  if (off == next && next >= 0) {
    int64_t seq = file->seq_write_bytes.fetch_add(count) + count;
    int64_t sync_size = env_->settings.file_write_sync_size.load();
    sync_due_ = !forward_only_ && sync_size != 0 && seq >= sync_size;
  } else {
    file->seq_write_bytes.store(0);
    sync_due_ = false;
  }
  uint64_t piece = ctx.send_buf_size;
  if ((file->open_flags & kDirectSyncMask) == 0)
    piece = std::min<uint64_t>(piece, static_cast<uint64_t>(std::max<int64_t>(1, env_->settings.file_write_size.load())));
  int fd = file->write_fd.load();
  if (fd == -1) {
    std::shared_lock lk(file->lock);
    fd = file->write_fd.load();
  }
  const std::string peer = ctx.peer_name();
  int timeout = env_->settings.recv_timeout_ms.load();
  int64_t remaining = count;
  int64_t position = off;
  int64_t total_written = 0;
  char* buf = ctx.send_buf;
  while (remaining > 0) {
    ZLOG_FN(LogTopic::General, LogCtx, fn, "Recv bytes remaining {}", remaining);
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(remaining), piece);
    sock_->RecvExactDeadline(buf, n, 0, timeout, DataDeadlineLeftMs());
    if (SendToMirror(buf, static_cast<int64_t>(n), position, remaining, file) != ZarnErr_OK) {
      IncrementalRecvPaddingAndDropped(ctx, remaining - static_cast<int64_t>(n));
      return -static_cast<int64_t>(ZarnErr_RpcSendFailed);
    }
    int sys_err = 0;
    int64_t written = static_cast<int64_t>(n);
    if (!forward_only_) {
      written = DoWrite(fd, buf, n, position, sys_err);
      if (written < 0 && sys_err == EINVAL && (file->open_flags & O_DIRECT)) {
        ZLOG_FN(LogTopic::General, LogDbg, fn,
                "Direct write with unaligned io. file={} fh_id={} fd={} open_flags={} bytes_received={} osd={} "
                "sys_ret={} from={} retry it with buff write",
                file->chunk_id, file->fh, fd, file->open_flags, n, file->osd_id, strerror(sys_err), peer);
        UniqueFd dir = RetryDirFd(file);
        Path dir_path;
        std::string file_path;
        int bfd = -1;
        int bflags = static_cast<int>(file->open_flags & ~static_cast<uint32_t>(O_DIRECT));
        if (dir.valid() &&
            StorageTk::GetChunkDirChunkFilePath(&path_info, file->chunk_id, dir_path, file_path) == ZarnErr_OK)
          bfd = ::openat(dir.get(), file_path.c_str(), bflags | O_NOFOLLOW | O_CLOEXEC, 0777);
        if (bfd >= 0) {
          written = DoWrite(bfd, buf, n, position, sys_err);
          if (written < 0)
            ZLOG_FN(LogTopic::General, LogWarn, fn,
                    "Failed to buff write file={} open_flags={} offset={} expect_write={} bytes_written={}",
                    file->chunk_id, bflags, position, n, written);
          if (::close(bfd) != 0) {
            sys_err = errno;
            ZLOG_FN(LogTopic::General, LogWarn, fn, "Failed to close file. file={} fh_id={} osd={} sys_err={}",
                    file->chunk_id, file->fh, file->osd_id, strerror(sys_err));
            written = -1;
          }
        }
      }
    }
    if (written == static_cast<int64_t>(n)) {
      remaining -= static_cast<int64_t>(n);
      position += static_cast<int64_t>(n);
      total_written += static_cast<int64_t>(n);
      continue;
    }
    if (written >= 0) {
      ZLOG_FN(LogTopic::General, LogWarn, fn,
              "Failed to write all of the received data. file={} fh_id={} fd={} open_flags={} bytes_written={} "
              "bytes_received={} offset={} osd={} sys_err={} from={}",
              file->chunk_id, file->fh, fd, file->open_flags, written, n, position, file->osd_id, strerror(sys_err),
              peer);
      IncrementalRecvPaddingAndSendToMirror(ctx, remaining - static_cast<int64_t>(n), file);
      return total_written + written;
    }
    ZLOG_FN(LogTopic::General, LogWarn, fn,
            "Failed to write. file={} fh_id={} fd={} open_flags={} bytes_written={} bytes_received={} offset={} "
            "osd={} sys_err={} from={}",
            file->chunk_id, file->fh, fd, file->open_flags, written, n, position, file->osd_id,
            strerror(sys_err ? sys_err : EIO), peer);
    IncrementalRecvPaddingAndSendToMirror(ctx, remaining - static_cast<int64_t>(n), file);
    return NegErr(sys_err ? sys_err : EIO);
  }
  ZLOG_FN(LogTopic::General, LogCtx, fn, "Received and wrote all the data");
  if (sync_due_ && !forward_only_) {
    int64_t seq = file->seq_write_bytes.load();
    (void)sync_file_range(fd, off + count - seq, seq, SYNC_FILE_RANGE_WRITE);
    file->seq_write_bytes.store(0);
  }
  if (!forward_only_ && (standby_ || env_->settings.enable_file_write_sync.load())) {
    // A failed flush means the data may not be on the disk: report it.
    if (::fsync(fd) != 0) {
      int e = errno;
      ZLOG_FN(LogTopic::General, LogWarn, fn, "Failed to fsync file={} fh_id={} osd={} sys_err={}", file->chunk_id,
              file->fh, file->osd_id, strerror(e));
      return NegErr(e);
    }
  }
  return count;
}

int64_t WriteChunkMsgEx::IncrementalRecvAndWriteStatefulRDMA(RespCtx&, SessionLocalFile* file) {
  if (sock_ == nullptr || sock_->nic_type != NICADDRTYPE_RDMA) {
    ZLOG_FN(LogTopic::General, LogWarn, "IncrementalRecvAndWriteStatefulRDMA",
            "Socket data transfer error occurred. fh={} osd={}", file->fh, file->osd_id);
    return -static_cast<int64_t>(ZarnErr_RpcSendFailed);
  }
  // RDMA connections do not exist in this build; the road is refused the
  // same way until they do.
  return -static_cast<int64_t>(ZarnErr_RpcSendFailed);
}

bool WriteChunkMsgEx::Process(RespCtx& ctx) {
  env_ = ChunkHandlerEnv::Current();
  sock_ = CtxSocket(ctx);
  uint16_t f = header.featureFlags;
  crash_check_ = f & kCrashCheck;
  owner_ids_ = f & kOwnerIds;
  forward_only_ = f & kForwardOnly;
  mirror_ = f & kMirror;
  forwarded_ = f & kForwarded;
  mirror_data_ = f & kMirrorData;
  standby_ = f & kStandby;
  gds_write_ = f & kGds;
  const std::string peer = ctx.peer_name();

  if ((f & kS3NoState) && s3.s3i.ons3 != 0 && s3.s3i.strip == 0)
    ZLOG_INFO(LogTopic::General, "Unexpected condition {}", ToStr());
  ZLOG_DBG(LogTopic::General, "Received {} msg={} from={}", gds_write_ ? "gds_write" : "write", ToStr(), peer);

  auto answer = [&](int64_t v) { ctx.SendResponse(WriteChunkRespMsg(v)); };
  auto iowarn = [&](int64_t v) {
    ZLOG(LogTopic::IoWarn, LogWarn, "IOWARN \"WriteLocalFile err={} msg=[{}] from={}\"", v, ToStr(),
         sock_ ? sock_->ToStr() : std::string());
  };

  if (gds_write_ && gds.dma_count <= gds_cursor_) {
    answer(-static_cast<int64_t>(ZarnErr_InternalError));
    return true;
  }
  // Lengths from the wire are checked before anything uses them. A negative
  // count leaves the amount of data on the connection unknown: drop it.
  if (count < 0) {
    iowarn(-static_cast<int64_t>(ZarnErr_InvalidArgument));
    answer(-static_cast<int64_t>(ZarnErr_InvalidArgument));
    return gds_write_;
  }
  range_start_ = off;
  range_end_ = off + (off >= 0 && off <= std::numeric_limits<int64_t>::max() - count ? count : 0);
  if (off < 0 || off > std::numeric_limits<int64_t>::max() - count || env_ == nullptr) {
    int64_t v = -static_cast<int64_t>(env_ == nullptr ? ZarnErr_RpcSendFailed : ZarnErr_InvalidArgument);
    IncrementalRecvPaddingAndDropped(ctx, count);
    iowarn(v);
    answer(v);
    return true;
  }
  // The file system keeps 32 bits of a project id (and a tiered chunk's id
  // gets 100000000 added): a wider one would silently land in another project.
  const bool tiered_project = s3.s3i.ons3 != 0 && !forward_only_ && !forwarded_;
  const uint64_t max_project = std::numeric_limits<uint32_t>::max() - (tiered_project ? 100000000ull : 0);
  if ((header.featureFlags & kProject) && proj > max_project) {
    ZLOG_WARN(LogTopic::General, "Refuse project id={} wider than the file system keeps from={}", proj, peer);
    IncrementalRecvPaddingAndDropped(ctx, count);
    int64_t v = -static_cast<int64_t>(ZarnErr_ArgumentTooLarge);
    iowarn(v);
    answer(v);
    return true;
  }
  if (s3.s3i.link != 0 && env_->link_blocked && env_->link_blocked(static_cast<uint32_t>(s3.s3i.link))) {
    ZLOG_INFO(LogTopic::S3, "Blocked io link={} msg={}", s3.s3i.link, OpCodes::ToStr(opcode()));
    // The data is consumed so it is never read as the next message.
    IncrementalRecvPaddingAndDropped(ctx, count);
    answer(-static_cast<int64_t>(ZarnErr_PermissionDenied));
    return true;
  }

  std::string fh_str(Fh());
  Session* session = env_->sessions->RefSession(client, true);
  if (session == nullptr) {
    // The session limit: the data is consumed so the connection stays aligned.
    IncrementalRecvPaddingAndDropped(ctx, count);
    answer(-static_cast<int64_t>(ZarnErr_QuantityExceeded));
    return true;
  }
  ScopeExit release_session([&] { env_->sessions->UnrefSession(session); });

  uint16_t local_osd = osd;
  uint32_t type = SessionLocalFileType_Plain;
  if (mirror_) {
    type = SessionLocalFileType_Mirror;
    OsdGroup g = env_->mirror_map ? env_->mirror_map->group(osd) : OsdGroup{};
    local_osd = forwarded_ ? g.slave : g.master;
    if (g.master == 0) {
      local_osd = 0;
      ZLOG_WARN(LogTopic::General, "Invalid group id. osd_id={}", osd);
    }
    bool refuse = false;
    if (!(env_->osd.is_local && env_->osd.is_local(local_osd))) {
      ZLOG_WARN(LogTopic::General, "Failed to check local osd, osd_id={}", local_osd);
      refuse = true;
    } else if (env_->osd.mirror_switch_in_progress && env_->osd.mirror_switch_in_progress(local_osd)) {
      ZLOG_WARN(LogTopic::General, "Group master is switching group. osd_id={}", local_osd);
      refuse = true;
    }
    if (refuse) {
      IncrementalRecvPaddingAndDropped(ctx, count);
      int64_t v = -static_cast<int64_t>(ZarnErr_RpcSendFailed);
      answer(v);
      iowarn(v);
      return true;
    }
  } else if (standby_) {
    type = SessionLocalFileType_Standby;
    local_osd = env_->standby_map ? env_->standby_map->group(osd).master : 0;
    if (local_osd == 0) ZLOG_WARN(LogTopic::Standby, "Invalid standby group. osd_id={}", osd);
  }

  ZLOG_CTX(LogTopic::General, "Start write fh={} osd={} off={} len={} from={}", fh_str, local_osd, off, count, peer);

  bool crash = false;
  SessionLocalFile* file = session->files.RefFile(fh_str, local_osd, type);
  if (file == nullptr) {
    crash = DoSessionCheck();
    int flags = (this->flags & kReadWriteIntent) ? O_RDWR : (this->flags & kWriteIntent) ? O_WRONLY : O_RDONLY;
    if (this->flags & kDirectIO) flags |= O_DIRECT;
    if (this->flags & kSyncIO) flags |= O_SYNC;
    if (env_->settings.enable_write_cache.load()) flags &= ~(O_DIRECT | O_SYNC);
    auto* made = new SessionLocalFile(env_->sessions->env(), fh_str, local_osd, ChunkIdOfFh(fh_str),
                                      static_cast<uint32_t>(flags), type);
    made->crash_suspected = crash;
    made->dio_read = env_->settings.enable_dio_read.load();
    file = session->files.AddAndRefFile(made);
  } else {
    crash = DoSessionCheck() && file->crash_suspected;
  }
  if (crash) ZLOG_WARN(LogTopic::General, "Detected server crash and cache may be lost for fh={}", fh_str);
  bool close_mark = false;
  // The file reference goes on every way out, exceptions included.
  ScopeExit release_file([&] { session->files.UnrefFile(file, close_mark); });
  const std::string chunk_id = file->chunk_id;

  bool chunk_locked = false, range_locked = false;
  auto unlock = [&] {
    if (range_locked) {
      env_->range_locks->Unlock(local_osd, chunk_id, range_start_);
      range_locked = false;
      ZLOG_DBG(LogTopic::General, "Range unlocked osd={} eid={} start={} end={}", local_osd, chunk_id, range_start_,
               range_end_);
    }
    if (chunk_locked) {
      env_->chunk_locks->unlockChunk(local_osd, chunk_id);
      chunk_locked = false;
      ZLOG_DBG(LogTopic::General, "Chunk unlocked osd={} eid={}", local_osd, chunk_id);
    }
  };
  ScopeExit unlock_guard(unlock);

  int64_t result = 0;
  bool done = false;  // a refusal set the result; skip to the end
  auto refuse = [&](int64_t v) {
    IncrementalRecvPaddingAndSendToMirror(ctx, count, file);
    result = v;
    done = true;
  };

  if (env_->osd.check_full && env_->osd.check_full(local_osd)) {
    ZLOG_WARN(LogTopic::General, "Osd is full by limit ratio. osd_id={}, space_ratio={}, inode_ratio={}", local_osd,
              env_->settings.space_full_ratio.load(), env_->settings.inode_full_ratio.load());
    refuse(-static_cast<int64_t>(ZarnErr_NoSpaceLeft));
  }
  bool quota_on = env_->quota_enforced && env_->quota_enforced();
  if (!done && owner_ids_ && quota_on) {
    auto store = env_->exceeded_quota ? env_->exceeded_quota(local_osd) : nullptr;
    if (!store) {
      ZLOG_WARN(LogTopic::General, "Could not access exceeded quota store osd={} fh={}", local_osd, fh_str);
      refuse(-static_cast<int64_t>(ZarnErr_UnknownOsd));
    } else {
      int q = store->IsQuotaExceeded(user, group);
      if (q == 1 || q == 3) {
        ZLOG_WARN(LogTopic::General, "user_id={}, group_id={}, err={} {}", user, group, ZarnErr_QuotaExceeded,
                  q == 1 ? "User size quota exceeded." : "Group size quota exceeded.");
        refuse(-static_cast<int64_t>(ZarnErr_QuotaExceeded));
      }
    }
  }
  UniqueFd dir_fd;
  if (!done) {
    bool need_dir;
    {
      std::shared_lock lk(file->lock);
      need_dir = file->write_fd.load() == -1;
    }
    if (need_dir) {
      uint32_t state = 0;
      bool known = env_->osd.consistency && env_->osd.consistency(local_osd, &state);
      if (known && env_->osd.osd_fd) dir_fd = env_->osd.osd_fd(local_osd, OsdFDTypeFromInt(static_cast<int>(type)));
      if (!dir_fd.valid()) {
        ZLOG_INFO(LogTopic::General, "Unknown osd={} fh={}", file->osd_id, file->fh);
        refuse(-static_cast<int64_t>(mirror_ || standby_ ? ZarnErr_RpcSendFailed : ZarnErr_UnknownOsd));
      } else if (mirror_ && !forwarded_ && state != 0) {
        ZLOG_INFO(LogTopic::General, "Unhealthy osd consistency osd={} fh={}", file->osd_id, file->fh);
        refuse(-static_cast<int64_t>(ZarnErr_RpcSendFailed));
      }
    }
  }
  if (!done && mirror_) {
    if (env_->osd.mirror_resync_in_progress && env_->osd.mirror_resync_in_progress(local_osd)) {
      env_->chunk_locks->lockChunk(local_osd, chunk_id);
      chunk_locked = true;
      ZLOG_DBG(LogTopic::General, "Chunk locked osd={} eid={}", local_osd, chunk_id);
      range_start_ = 0;
      range_end_ = kWholeChunkEnd;
    }
    if (!forwarded_) {
      env_->range_locks->Lock(local_osd, chunk_id, range_start_, range_end_);
      range_locked = true;
      ZLOG_DBG(LogTopic::General, "Range locked osd={} eid={} start={} end={}", local_osd, chunk_id, range_start_,
               range_end_);
    }
  }
  if (!done && s3.s3i.ons3 != 0 && !forward_only_ && !forwarded_) {
    // Tiered chunks need their range brought back from S3 first, which this
    // server cannot do yet: refuse instead of writing into a stale cache.
    ZLOG_WARN(LogTopic::General, "Failed to init local_chunk fh={} osd={} err_msg={}", file->fh, file->osd_id,
              ZarnErr_NotSupported);
    refuse(-static_cast<int64_t>(ZarnErr_NotSupported));
  }
  if (!done && s3.s3i.ons3 != 0 && proj != 0 && !forward_only_ && !forwarded_) proj += 100000000;

  if (!done) {
    try {
      SessionQuotaInfo quota;
      quota.set_owner = owner_ids_;
      quota.enforce_quota = quota_on;
      quota.uid = user;
      quota.gid = group;
      quota.set_project = true;
      quota.project_id = proj;
      ZarnErr e = ZarnErr_OK;
      if (file->write_fd.load() == -1) e = file->OpenFile(dir_fd.get(), &path_info, &quota, true, -1, 0);
      if (e != ZarnErr_OK) {
        refuse(-static_cast<int64_t>(e));
      } else {
        ZarnErr g = ZarnErr_OK;
        if (type == SessionLocalFileType_Mirror) g = PrepareMirroring(ctx.send_buf, ctx.send_buf_size, file);
        if (type == SessionLocalFileType_Standby) g = MsgHelperStandby::checkStandbyState(ctx, false, *env_);
        if (g != ZarnErr_OK) {
          refuse(-static_cast<int64_t>(g));
        } else {
          result = gds_write_ ? IncrementalRecvAndWriteStatefulRDMA(ctx, file)
                              : IncrementalRecvAndWriteStateful(ctx, file);
          if (result < 0) {
            file->next_offset.store(-1);
            close_mark = true;
          } else {
            file->next_offset.exchange(off + result);
            if (ctx.traffic != nullptr)
              static_cast<HighResolutionStats*>(ctx.traffic)->bytes_written += static_cast<uint64_t>(result);
          }
        }
      }
    } catch (const SocketException& e) {
      ZLOG_INFO(LogTopic::General, "SocketException occurred. session={}, fh_id={}, offset={}, count={}, err={}",
                client, file->fh, off, count, e.what());
      file->next_offset.store(-1);
      (void)FinishMirroring(ctx.send_buf, ctx.send_buf_size, file, type, false);
      close_mark = true;
      return false;
    }
  }
  if (result < 0) close_mark = true;
  ZarnErr fin = FinishMirroring(ctx.send_buf, ctx.send_buf_size, file, type, true);
  if (fin != ZarnErr_OK && result > 0) {
    result = -static_cast<int64_t>(fin);
    close_mark = true;
  }
  unlock_guard.Run();
  release_file.Run();

  auto fail_line = [&] {
    if (!forwarded_)
      ZLOG_WARN(LogTopic::General, "Failed to write err={} msg={} from={}", result,
                static_cast<ZarnErr>(-result), peer);
  };
  if (crash) {
    result = -static_cast<int64_t>(ZarnErr_PossibleServerCrashed);
    fail_line();
  } else if ((result == -static_cast<int64_t>(ZarnErr_IoError) ||
              result == -static_cast<int64_t>(ZarnErr_ReadonlyFilesystem)) &&
             (mirror_ || standby_)) {
    uint32_t state = 0;
    if (env_->osd.consistency && env_->osd.consistency(local_osd, &state) && state == 0) {
      if (env_->osd.set_state) env_->osd.set_state(local_osd, mirror_ ? 1 : 2);
      if (env_->force_map_download) env_->force_map_download();
    }
    if (!forwarded_) result = -static_cast<int64_t>(ZarnErr_RpcSendFailed);
  } else if (result == -static_cast<int64_t>(ZarnErr_NotDir) && standby_) {
    result = -static_cast<int64_t>(ZarnErr_RpcSendFailed);
  } else if (!forwarded_ && result < 0 && result != -static_cast<int64_t>(ZarnErr_RpcSendFailed)) {
    fail_line();
  }

  answer(result);
  if (result <= 0) {
    iowarn(result);
  } else if (!forwarded_ && env_->op_stats != nullptr) {
    env_->op_stats->updateNodeOp(sock_, StorageOpCounter_OpsWrite, header.aux32, static_cast<uint64_t>(result));
  }
  return true;
}
