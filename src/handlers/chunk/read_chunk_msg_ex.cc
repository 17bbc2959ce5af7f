#include "handlers/chunk/read_chunk_msg_ex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/standby_mapper.h"
#include "common/fault_inject.h"
#include "common/high_resolution_stats.h"
#include "common/log_rate_limit.h"
#include "common/string_tk.h"
#include "common/time.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "handlers/chunk/gds_list.h"
#include "handlers/chunk/msg_helpers.h"
#include "net/message/op_codes.h"
#include "net/sock/socket.h"
#include "stats/storage_node_op_stats.h"
#include "storage/chunk/chunk_range_lock_store.h"
#include "storage/chunk/project_quota_tk.h"
#include "storage/chunk/session.h"
#include "storage/chunk/session_store.h"
#include "storage/osd/osd_consistency_state.h"
#include "tiering/local_chunk.h"

namespace {

// Open flags that bypass or flush the page cache; files without them are
// read in pieces of `file_read_size` once a sequential read grows long.
constexpr int kDirectSyncMask = O_DIRECT | O_SYNC | O_DSYNC;
// The sequential run (just under 4 MiB) after which buffered reads use
// pieces of `file_read_size`.
constexpr int64_t kSeqCut = 4194303;
// How long the client may take to grant a request to send.
constexpr int kRtsWaitMs = 10000;
// Every word of the stream: a length, the end code or an error.
constexpr int64_t kWordBytes = sizeof(int64_t);
// Read-ahead is asked for in steps of this size.
constexpr int64_t kReadaheadStep = 2097152;
// A disk read slower than this is logged at INFO, else at DBG.
constexpr uint64_t kSlowReadMicros = 1000000;

// A tiered chunk's project id on disk is raised by this unless the chunk is
// linked to a bucket; the file system keeps 32 bits of it.
constexpr uint64_t kTieredProjectBase = 100000000;
constexpr uint64_t kMaxProjectId = std::numeric_limits<uint32_t>::max();

void AddRead(const NetMessage::RespCtx& ctx, uint64_t n) {
  if (ctx.traffic != nullptr) static_cast<HighResolutionStats*>(ctx.traffic)->bytes_read += n;
}

}  // namespace

struct ReadChunkMsgEx::ReadState {
  std::string fh;
  std::string chunk_name;  // the chunk id of `fh`
  uint32_t type = SessionLocalFileType_Plain;
  uint16_t serve = 0;  // the local osd that serves the data
  uint16_t other = 0;  // the group's other copy
  bool dio = false;
  bool read_cache = true;
  int64_t result = 0;  // bytes delivered, or negative
  ZarnErr open_err = ZarnErr_OK;
  // A sessionless or gather read's own file, closed at the end.
  std::unique_ptr<SessionLocalFile> own_file;
  // The tiered step: whether it ran, a range fetched into memory (freed at
  // the end with the S3 layer's free), the read's first byte in it and the
  // bytes to stream (0: nothing of the range exists), the project id of
  // the chunk's record and the block GetRange fetched for the EC branch.
  bool tiered = false;
  char* s3_buf = nullptr;
  int64_t s3_start = 0;
  int64_t s3_len = -1;
  uint64_t tier_project = 0;
  int64_t tier_block = -1;
};

int64_t ReadChunkMsgEx::HeadRoom() {
  static const int64_t h = std::max<int64_t>(sysconf(_SC_PAGESIZE), kWordBytes);
  return h;
}

void ReadChunkMsgEx::RequestToSend(Socket* s, int64_t len) {
  if (s == nullptr) return;
  s->Send(&len, sizeof(len), 0);
  char reply[8];
  s->RecvExactT(reply, sizeof(reply), 0, kRtsWaitMs);
  rts_pending_ = false;
}

void ReadChunkMsgEx::SendData(Socket* s, int64_t len, char* slot, bool final, int line) {
  if (s == nullptr) return;
  if (rts_pending_) RequestToSend(s, len);
  std::memcpy(slot, &len, kWordBytes);
  int64_t zero = 0;
  if (final) std::memcpy(slot + kWordBytes + len, &zero, kWordBytes);
  s->Send(slot, static_cast<uint64_t>(len + (final ? 2 : 1) * kWordBytes), 0);
  ZLOG_FN(LogTopic::General, LogDbg, "SendData", "Sent len={} final={} peer={} line={}", len, final, s->ToStr(),
          line);
}

void ReadChunkMsgEx::SendErrCode(Socket* s, CountOrErr code, int line, int err_line) {
  if (s == nullptr) return;
  const int64_t word = code.ToWire();
  s->Send(&word, sizeof(word), 0);
  ZLOG_FN(LogTopic::General, LogDbg, "SendErrCode", "Sent err={} peer={} line={} err_line={}", word, s->ToStr(),
          line, err_line);
}

void ReadChunkMsgEx::SendEofCode(Socket* s, int line) {
  if (s == nullptr) return;
  if (rts_pending_) RequestToSend(s, 0);
  int64_t zero = 0;
  s->Send(&zero, sizeof(zero), 0);
  ZLOG_FN(LogTopic::General, LogDbg, "SendEofCode", "Sent err={} peer={} line={} err_line={}", 0, s->ToStr(),
          line, -1);
}

void ReadChunkMsgEx::ReleaseFile(bool close) {
  if (file_ == nullptr) return;
  if (file_from_store_ && session_ != nullptr) {
    session_->files.UnrefFile(file_, close);
    file_ = nullptr;
    file_from_store_ = false;
  }
}

int64_t ReadChunkMsgEx::Read(SessionLocalFile* file, char* buf, uint64_t size, int64_t offset) {
  Time t;
  int fd = file->read_fd.load();
  int64_t result;
  if (prepared_buf_ != nullptr && file == prepared_file_ && buf == prepared_buf_ && offset == off &&
      static_cast<int64_t>(size) == len &&
      (file->dio_read ? aligned_read_ && prepared_sector_ == sector_ : prepared_sector_ == 0)) {
    // PrepareNonBlocking put the whole range here already.
    prepared_buf_ = nullptr;
    result = len;
  } else if (file->dio_read && aligned_read_) {
    if (size == 0) return 0;
    int64_t s = sector_;
    int64_t shift = offset % s;
    int64_t start = offset - shift;
    int64_t end = offset + static_cast<int64_t>(size);
    if (end % s) end += s - end % s;
    int64_t got = 0;
    result = 0;
    while (start + got < end) {
      ssize_t r = FaultInject::Pread(fd, buf + got, static_cast<size_t>(end - start - got), start + got);
      if (r < 0) {
        result = -errno;
        break;
      }
      if (r == 0) break;
      got += r;
      if (r % s) break;
    }
    if (result == 0) result = got > 0 ? std::min<int64_t>(size, std::max<int64_t>(0, got - shift)) : 0;
  } else {
    ssize_t r = FaultInject::Pread(fd, buf, size, offset);
    result = r < 0 ? -errno : r;
    if (result == -EINVAL && (file->open_flags & O_DIRECT)) {
      ZLOG_FN(
          LogTopic::General, LogDbg, "Read",
          "Retry as buff read for direct read with unaligned io file={} fh={} fd={} openflags={} osd={} err={}",
          file->chunk_id, file->fh, fd, file->open_flags, file->osd_id, strerror(EINVAL));
      // A session type beyond the four kinds is reported and read as mirror.
      OsdFDType kind = OsdFDTypeFromInt(static_cast<int>(file->session_type));
      UniqueFd dir = env_->osd.osd_fd(file->osd_id, kind);
      Path dir_path;
      std::string path;
      if (dir.valid() &&
          StorageTk::GetChunkDirChunkFilePath(&path_info, file->chunk_id, dir_path, path) == ZarnErr_OK) {
        int bfd = ::openat(
            dir.get(), path.c_str(),
            static_cast<int>(file->open_flags & ~static_cast<uint32_t>(O_DIRECT)) | O_NOFOLLOW | O_CLOEXEC, 0777);
        if (bfd >= 0) {
          ssize_t r2 = FaultInject::Pread(bfd, buf, size, offset);
          int64_t res2 = r2 < 0 ? -errno : r2;
          if (r2 < 0)
            ZLOG_FN(LogTopic::General, LogWarn, "Read",
                    "Failed to buff read file={} offset={} expect_read={} real_read={}", file->chunk_id, offset,
                    size, res2);
          if (::close(bfd) != 0) {
            ZLOG_FN(LogTopic::General, LogWarn, "Read", "Failed to close file={} fh={} osd={} sys_err={}",
                    file->chunk_id, file->fh, file->osd_id, strerror(errno));
          } else {
            result = res2;
          }
        }
      }
    }
  }
  uint64_t used = t.ElapsedMicro();
  ZLOG_FN(LogTopic::Disk, used > kSlowReadMicros ? LogInfo : LogDbg, "Read",
          "Read fh={} used={}us osd={} expect_read={} real_read={} off={}", Fh(), used, osd, size, result,
          offset);
  return result;
}

ReadChunkMsgEx::~ReadChunkMsgEx() { ReleasePrepared(); }

void ReadChunkMsgEx::ReleasePrepared() {
  prepared_buf_ = nullptr;
  prepared_direct_buf_ = nullptr;
  prepared_sector_ = 0;
  if (prepared_file_held_)
    (prepared_session_ != nullptr ? prepared_session_ : session_)->files.UnrefFile(prepared_file_, false);
  prepared_file_held_ = false;
  prepared_file_ = nullptr;
  if (prepared_session_ != nullptr) env_->sessions->UnrefSession(prepared_session_);
  prepared_session_ = nullptr;
}

bool ReadChunkMsgEx::RefFastFile(RespCtx& ctx, int64_t reserve, Session** session_out,
                                 SessionLocalFile** file_out) {
  if (prepared_session_ != nullptr) return false;
  env_ = ChunkHandlerEnv::Current();
  if (env_ == nullptr || env_->sessions == nullptr || !env_->ready_for_io()) return false;
  // Only the plain road of a client's read: every other bit brings a step
  // that may wait (a peer, a lock, S3, the client's go-ahead) or a road of
  // its own.
  constexpr uint16_t kPlainBits = kCrashCheck | kProject;
  if ((header.featureFlags & ~kPlainBits) != 0 || rts != 0 || s3.s3i.ons3 != 0 || s3.s3i.link != 0 ||
      dest_buf_ != nullptr)
    return false;
  // One piece of the send buffer, as the stream loop would cut it.
  const int64_t piece = static_cast<int64_t>(ctx.send_buf_size) - reserve;
  if (ctx.send_buf == nullptr || off < 0 || len <= 0 || len > piece ||
      off > std::numeric_limits<int64_t>::max() - len)
    return false;
  uint32_t state = OsdConsistencyState_Dirty;
  if (env_->osd_states == nullptr || !env_->osd_states->IsStateUpClean(osd) || !env_->osd.is_local(osd) ||
      !env_->osd.consistency(osd, &state) || state != OsdConsistencyState_Clean)
    return false;
  Session* session = env_->sessions->RefSession(session_id, false);
  if (session == nullptr) return false;
  SessionLocalFile* file = session->files.RefFile(std::string(Fh()), osd, SessionLocalFileType_Plain);
  if (file == nullptr || file->close_pending.load() || file->read_fd.load() == -1 ||
      ((header.featureFlags & kCrashCheck) && file->crash_suspected)) {
    if (file != nullptr) session->files.UnrefFile(file, false);
    env_->sessions->UnrefSession(session);
    return false;
  }
  *session_out = session;
  *file_out = file;
  return true;
}

bool ReadChunkMsgEx::PrepareNonBlocking(RespCtx& ctx) {
  Session* session = nullptr;
  SessionLocalFile* file = nullptr;
  if (!RefFastFile(ctx, 2 * HeadRoom(), &session, &file)) return false;
  auto refuse = [&] {
    session->files.UnrefFile(file, false);
    env_->sessions->UnrefSession(session);
    return false;
  };
  if (file->dio_read || (file->open_flags & kDirectSyncMask) != 0) return refuse();
  const int fd = file->read_fd.load();
  const int64_t next = file->next_offset.load();
  const int64_t seq = (next < 0 || next != off ? 0 : file->seq_read_bytes.load()) + len;
  if (seq - len > kSeqCut && len > std::max<int64_t>(1, env_->settings.file_read_size.load())) return refuse();
  // A read-ahead that falls due asks the disk for more: the worker's.
  if (const int64_t ahead = env_->settings.file_readahead_size.load(); ahead > 0) {
    const int64_t trigger = file->readahead_mark == 0 ? env_->settings.file_readahead_trigger_size.load()
                                                      : file->readahead_mark + ahead;
    if (seq >= trigger) return refuse();
  }
  char* data = ctx.send_buf + HeadRoom();
  if (FaultInject::PreadNowait(fd, data, static_cast<size_t>(len), off) != len) return refuse();
  prepared_session_ = session;
  prepared_file_ = file;
  prepared_file_held_ = true;
  prepared_buf_ = data;
  return true;
}

bool ReadChunkMsgEx::PrepareDirectRead(RespCtx& ctx, Request* req) {
  // The fault layer's rules see the reads of the worker road only.
  if (FaultInject::Armed()) return false;
  const ChunkHandlerEnv* env = ChunkHandlerEnv::Current();
  const int64_t s = env != nullptr ? static_cast<int64_t>(env->settings.sector_size.load()) : 0;
  if (s <= 0 || HeadRoom() % s != 0) return false;
  Session* session = nullptr;
  SessionLocalFile* file = nullptr;
  // The stream loop keeps two sectors of the piece for the aligned ends.
  if (!RefFastFile(ctx, 2 * HeadRoom() + 2 * s, &session, &file)) return false;
  // A file read aligned has its range widened to whole sectors, as Read
  // does, landing at the head room so the wanted bytes start `off % s`
  // after it. Any other direct file is read as asked, which the disk takes
  // in whole sectors only: the rest is the worker's, whose read falls back
  // to the page cache.
  int64_t start = off, end = off + len;
  if (file->dio_read) {
    start -= off % s;
    if (end % s != 0) end += s - end % s;
  }
  if ((file->open_flags & O_DIRECT) == 0 || start % s != 0 || end % s != 0) {
    session->files.UnrefFile(file, false);
    env_->sessions->UnrefSession(session);
    return false;
  }
  req->fd = file->read_fd.load();
  req->buf = ctx.send_buf + HeadRoom();
  req->len = static_cast<uint32_t>(end - start);
  req->offset = start;
  prepared_session_ = session;
  prepared_file_ = file;
  prepared_file_held_ = true;
  prepared_sector_ = file->dio_read ? s : 0;
  prepared_direct_len_ = end - start;
  prepared_direct_buf_ = req->buf;
  return true;
}

bool ReadChunkMsgEx::DirectReadDone(int64_t result) {
  if (prepared_direct_buf_ == nullptr) return false;
  // Anything short of the whole widened range (an error, the end of the
  // file) is the worker's to read and answer as it always does.
  if (result != prepared_direct_len_) {
    ReleasePrepared();
    return false;
  }
  prepared_buf_ = prepared_direct_buf_;
  prepared_direct_buf_ = nullptr;
  return true;
}

void ReadChunkMsgEx::CheckAndStartReadAhead(SessionLocalFile* file, int64_t trigger, int64_t offset,
                                            int64_t size) {
  if (size <= 0) return;
  int64_t t = file->readahead_mark == 0 ? trigger : file->readahead_mark + size;
  int64_t seq = file->seq_read_bytes.load();
  if (seq < t) return;
  int fd = file->read_fd.load();
  for (int64_t done = 0; done < size; done += kReadaheadStep) {
    int64_t n = std::min(kReadaheadStep, size - done);
    if (posix_fadvise(fd, offset + done, n, POSIX_FADV_WILLNEED) != 0) break;
  }
  file->readahead_mark = seq;
}

int64_t ReadChunkMsgEx::IncrementalReadStatefulAndSend(RespCtx& ctx, SessionLocalFile* file) {
  const int64_t h = HeadRoom();
  const int64_t b = ctx.send_buf_size;
  const bool aligned = file->dio_read && aligned_read_;
  int64_t reserve = 2 * h + (aligned ? 2 * static_cast<int64_t>(sector_) : 0);
  if (reserve >= b) {
    SendErrCode(sock_, CountOrErr::Err(ZarnErr_InternalError), __LINE__, __LINE__);
    return kReadFailed;
  }
  int64_t next = file->next_offset.load();
  if (next < 0 || next != off) file->seq_read_bytes.store(0);
  int64_t piece = b - reserve;
  bool buffered = (file->open_flags & kDirectSyncMask) == 0;
  if (buffered && file->seq_read_bytes.load() > kSeqCut)
    piece = std::min<int64_t>(piece, std::max<int64_t>(1, env_->settings.file_read_size.load()));
  int64_t ahead = env_->settings.file_readahead_size.load();
  if (network_only_ || !buffered) ahead = 0;
  int64_t trigger = env_->settings.file_readahead_trigger_size.load();

  char* data = ctx.send_buf + h;
  int64_t position = off;
  int64_t remaining = len;
  if (remaining == 0) {
    // An empty range closes with the end code alone, as every other road does.
    ReleaseFile(false);
    SendEofCode(sock_, __LINE__);
    return 0;
  }
  for (;;) {
    int64_t n = std::min(piece, remaining);
    // Only a direct disk read starts at the sector below `position`; the
    // piece is sent from data + shift.
    int64_t shift = aligned && !network_only_ ? position % sector_ : 0;
    int64_t got;
    if (network_only_) {
      // Network-only reads send zeros, never what another request left here.
      std::memset(data, 0, static_cast<size_t>(n));
      got = n;
    } else {
      got = Read(file, data, static_cast<uint64_t>(n), position);
    }
    if (got != n) {
      if (got < 0) {
        int e = static_cast<int>(-got);
        ZLOG_WARN(LogTopic::General, "Failed to read fh={} off={} expect={} got={} err={}", Fh(), position, n,
                  got, strerror(e));
        file->next_offset.store(-1);
        ReleaseFile(true);
        if (e == EIO) {
          SendErrCode(sock_, CountOrErr::Err(ZarnErr_RpcSendFailed), __LINE__, __LINE__);
          return kReadDiskError;
        }
        if (e == EINVAL) {
          SendErrCode(sock_, CountOrErr::Err(ZarnErr_InvalidArgument), __LINE__, __LINE__);
          return kReadInvalid;
        }
        SendErrCode(sock_, CountOrErr::Err(ZarnErr_InternalError), __LINE__, __LINE__);
        return kReadFailed;
      }
      file->next_offset.store(off + len - remaining + got);
      file->seq_read_bytes.fetch_add(got);
      AddRead(ctx, static_cast<uint64_t>(got));
      ReleaseFile(false);
      if (got > 0)
        SendData(sock_, got, data + shift - kWordBytes, true, __LINE__);
      else
        SendEofCode(sock_, __LINE__);
      return len - remaining + got;
    }
    position += n;
    remaining -= n;
    file->next_offset.exchange(off + len - remaining);
    file->seq_read_bytes.fetch_add(n);
    AddRead(ctx, static_cast<uint64_t>(n));
    if (LogEnabled(LogTopic::General, LogCtx))
      ZLOG_CTX(LogTopic::General, "read resp msg={} to peer={} {}", ToStr(), ctx.peer_name(),
               StringTk::HexDumpBuffer(data + shift, n));
    SendData(sock_, n, data + shift - kWordBytes, remaining == 0, __LINE__);
    if (ahead > 0) CheckAndStartReadAhead(file, trigger, file->next_offset.load(), ahead);
    if (remaining == 0) {
      ReleaseFile(false);
      return len;
    }
  }
}

void ReadChunkMsgEx::SendDone(Socket* s, int64_t total, int line) {
  if (s == nullptr) return;
  // A receiver that asked for the handshake reads the first word as the
  // announcement and answers it: an empty transfer announces 0 first, so
  // the total never lands in that slot.
  if (rts_pending_) RequestToSend(s, 0);
  ZLOG_FN(LogTopic::General, LogDbg, "SendDone", "Sent len={} peer={} line={}", total, s->ToStr(), line);
  s->Send(&total, sizeof(total), 0);
}

bool ReadChunkMsgEx::TakeOverGdsList(int64_t piece) {
  if (gds_taken_ != 0 || gds_taken_ >= gds.dma_count) {
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Failed to handle entities in RDMA buffers sgl={} current={}",
                 gds.dma_count, gds.dma_count - gds_taken_);
    SendErrCode(sock_, CountOrErr::Err(ZarnErr_InternalError), __LINE__, __LINE__);
    return false;
  }
  // A buffer larger than a batch can hold would never be taken: refuse the
  // list rather than loop without progress.
  if (uint64_t largest = gds::Largest(gds); largest > static_cast<uint64_t>(piece)) {
    ZLOG_LIMITED(LogTopic::General, LogInfo,
                 "Refuse RDMA buffer larger than the piece size size={} piece={} msg={}", largest, piece,
                 ToStr());
    SendErrCode(sock_, CountOrErr::Err(ZarnErr_InternalError), __LINE__, __LINE__);
    return false;
  }
  gds_taken_ = gds.dma_count;
  return true;
}

uint32_t ReadChunkMsgEx::LocalKey(const RespCtx&) const {
  // Never the request's tag: the verbs layer keys the daemon's own buffer.
  return 0;
}

int64_t ReadChunkMsgEx::WriteBatch(const gds::Scatter& sg, RespCtx& ctx, int64_t got) {
  if (got == 0 || sg.count == 0) return 0;
  if (rts_pending_) RequestToSend(sock_, got);
  Time t;
  int r = static_cast<int>(sock_->writev(ctx.send_buf, sg.count, sg.local, sg.lens, LocalKey(ctx), sg.remote,
                                         static_cast<uint32_t>(gds.key)));
  if (r != 0) {
    ZLOG_ERR(LogTopic::General, "Failed to writev num_sgl={} err={}", sg.count, r);
    return -1;
  }
  ZLOG_DBG(LogTopic::General, "RDMA WRITE size={} num_sgl={} elapsed_us={}", got, sg.count, t.ElapsedMicro());
  return 0;
}

int64_t ReadChunkMsgEx::IncrementalReadStatefulAndSendRDMA(RespCtx& ctx, SessionLocalFile* file) {
  const int64_t h = HeadRoom();
  const int64_t b = ctx.send_buf_size;
  const bool aligned = file->dio_read && aligned_read_;
  int64_t next = file->next_offset.load();
  if (next < 0 || next != off) {
    file->seq_read_bytes.store(0);
    file->readahead_mark = 0;
  }
  const int64_t slack = aligned ? 2 * static_cast<int64_t>(sector_) : 0;
  if (2 * h + slack >= b || sock_ == nullptr) {
    SendErrCode(sock_, CountOrErr::Err(ZarnErr_InternalError), __LINE__, __LINE__);
    return kReadFailed;
  }
  int64_t piece = b - slack;
  const int64_t full_piece = piece;
  if ((file->open_flags & kDirectSyncMask) == 0 && file->seq_read_bytes.load() > kSeqCut) {
    // Long sequential reads use shorter pieces, but never shorter than the
    // client's largest buffer: a batch takes whole buffers only.
    int64_t cut = std::max<int64_t>(1, env_->settings.file_read_size.load());
    piece = std::min(
        piece,
        std::max(cut, static_cast<int64_t>(std::min<uint64_t>(gds::Largest(gds), static_cast<uint64_t>(piece)))));
  }
  if (!TakeOverGdsList(full_piece)) return kReadGdsRefused;

  char* buf = ctx.send_buf;
  int64_t remaining = len;
  int64_t position = off;
  uint64_t i = 0;
  gds::Scatter sg;
  while (remaining > 0) {
    gds::Batch batch = gds::FileBatch(gds, i, std::min(remaining, piece));
    const int64_t m = batch.bytes;
    const int64_t shift = aligned && !network_only_ ? position % sector_ : 0;
    int64_t got;
    if (network_only_) {
      // Network-only reads write zeros, never what another request left here.
      std::memset(buf, 0, static_cast<size_t>(m));
      got = m;
    } else {
      got = m == 0 ? 0 : Read(file, buf, static_cast<uint64_t>(m), position);
    }
    if (got < 0) {
      int e = static_cast<int>(-got);
      ZLOG_WARN(LogTopic::General,
                "Failed to read file data. file={} offset={} expect_read={} sys_err={} from={}", file->chunk_id,
                position, m, strerror(e), ctx.peer_name());
      file->next_offset.store(-1);
      ReleaseFile(true);
      if (e == EIO) {
        SendErrCode(sock_, CountOrErr::Err(ZarnErr_RpcSendFailed), __LINE__, __LINE__);
        return kReadDiskError;
      }
      SendErrCode(sock_, CountOrErr::Err(e == EINVAL ? ZarnErr_InvalidArgument : ZarnErr_InternalError), __LINE__,
                  __LINE__);
      return kReadFailed;
    }
    position += got;
    remaining -= got;
    const bool last = got < m || remaining == 0;
    file->next_offset.exchange(off + len - remaining);
    file->seq_read_bytes.fetch_add(got);
    AddRead(ctx, static_cast<uint64_t>(got));
    gds::BuildScatter(gds, i, batch.end, got, buf + shift, sg);
    if (WriteBatch(sg, ctx, got) != 0) {
      file->next_offset.store(-1);
      ReleaseFile(false);
      SendErrCode(sock_, CountOrErr::Err(ZarnErr_RpcSendFailed), __LINE__, __LINE__);
      return kReadFailed;
    }
    if (last || batch.end == i) break;
    i = batch.end;
  }
  ReleaseFile(false);
  SendDone(sock_, len - remaining, __LINE__);
  return len - remaining;
}

int64_t ReadChunkMsgEx::SendBuffer(RespCtx& ctx, SessionLocalFile* file, const char* data, int64_t data_len) {
  const int64_t h = HeadRoom();
  const int64_t b = ctx.send_buf_size;
  if (b <= 2 * h) {
    SendErrCode(sock_, CountOrErr::Err(ZarnErr_InternalError), __LINE__, __LINE__);
    return kReadFailed;
  }
  int64_t next = file->next_offset.load();
  if (next < 0 || next != off) file->seq_read_bytes.store(0);
  const int64_t piece = b - 2 * h;
  char* slot = ctx.send_buf + h;
  int64_t remaining = len;
  int64_t sent = 0;
  for (;;) {
    int64_t n = std::min({piece, remaining, data_len - sent});
    if (network_only_)
      std::memset(slot, 0, static_cast<size_t>(n));
    else
      std::memcpy(slot, data + sent, static_cast<size_t>(n));
    sent += n;
    file->next_offset.store(off + len - remaining + n);
    remaining -= n;
    file->seq_read_bytes.fetch_add(n);
    AddRead(ctx, static_cast<uint64_t>(n));
    const bool final = remaining == 0 || sent >= data_len;
    Time t;
    SendData(sock_, n, slot - kWordBytes, final, __LINE__);
    if (uint64_t used = t.ElapsedMicro() / 1000; used > 1000)
      ZLOG_INFO(LogTopic::General, "Send msgsz={} to peer={} used={}ms", n, ctx.peer_name(), used);
    if (final) {
      ReleaseFile(false);
      return sent;
    }
  }
}

int64_t ReadChunkMsgEx::SendBufferRDMAWrite(RespCtx& ctx, SessionLocalFile* file, const char* data,
                                            int64_t data_len) {
  const int64_t h = HeadRoom();
  const int64_t b = ctx.send_buf_size;
  if (b <= 2 * h || data_len <= 0 || len <= 0 || sock_ == nullptr) {
    SendErrCode(sock_, CountOrErr::Err(ZarnErr_InternalError), __LINE__, __LINE__);
    return kReadFailed;
  }
  int64_t next = file->next_offset.load();
  if (next < 0 || next != off) file->seq_read_bytes.store(0);
  if (!TakeOverGdsList(b)) return kReadGdsRefused;

  char* buf = ctx.send_buf;
  int64_t sent = 0;
  int64_t unsent = len;
  uint64_t i = 0;
  gds::Scatter sg;
  for (;;) {
    const int64_t left = data_len - sent;
    gds::Batch batch = gds::MemoryBatch(gds, i, std::min(unsent, b), left);
    const int64_t n = batch.bytes;
    if (n <= 0) {
      // Only a list that does not match the range gets here (the sizes add
      // up to `len` and none is larger than B): refuse, never spin.
      ZLOG_WARN(LogTopic::General, "Failed to form RDMA batch entry={} sgl={} data_left={} msg={}", i,
                gds.dma_count, left, ToStr());
      file->next_offset.store(-1);
      ReleaseFile(false);
      SendErrCode(sock_, CountOrErr::Err(ZarnErr_InternalError), __LINE__, __LINE__);
      return kReadFailed;
    }
    if (network_only_)
      std::memset(buf, 0, static_cast<size_t>(n));
    else
      std::memcpy(buf, data + sent, static_cast<size_t>(n));
    sent += n;
    unsent -= n;
    const bool last = sent >= data_len || n == left || unsent == 0;
    file->next_offset.store(off + sent);
    file->seq_read_bytes.fetch_add(n);
    gds::BuildScatter(gds, i, batch.end, n, buf, sg);
    if (WriteBatch(sg, ctx, n) != 0) {
      file->next_offset.store(-1);
      ReleaseFile(false);
      SendErrCode(sock_, CountOrErr::Err(ZarnErr_RpcSendFailed), __LINE__, __LINE__);
      return kReadFailed;
    }
    if (last) break;
    i = batch.end;
  }
  SendDone(sock_, sent, __LINE__);
  ReleaseFile(false);
  return sent;
}

bool ReadChunkMsgEx::GetOsdBySessionType(RespCtx& ctx, uint32_t type, uint16_t& serve, uint16_t& other) {
  uint16_t f = header.featureFlags;
  if (type == SessionLocalFileType_Mirror) {
    OsdGroup g = env_->mirror_map ? env_->mirror_map->group(osd) : OsdGroup{};
    serve = g.master;
    other = g.slave;
    if (f & kSecondCopy) std::swap(serve, other);
    if (g.master == 0 || serve == 0) {
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Invalid mirror group id. osd_id={}", osd);
      return false;
    }
  } else if (type == SessionLocalFileType_Standby) {
    uint16_t m = env_->standby_map ? env_->standby_map->group(osd).master : 0;
    serve = other = m;
    if (m != 0) {
      if (MsgHelperStandby::checkStandbyState(ctx, false, *env_) != ZarnErr_OK) return false;
    } else {
      ZLOG_LIMITED(LogTopic::Standby, LogWarn, "Invalid standby group. osd_id={}", osd);
    }
  } else if (type == SessionLocalFileType_EC && !(f & kSecondCopy)) {
    ECGroup g;
    if (env_->ec_map == nullptr || !env_->ec_map->GetGroup(osd, &g)) g = ECGroup{};
    serve = other = g.master;
    ec_group_ = g;
    if (!env_->osd.is_local(g.master)) {
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Failed to check local osd, osd_id={} ec_group_id={}", g.master,
                   osd);
      return false;
    }
  } else if (type == SessionLocalFileType_EC) {
    // A peer's read of one block: the group that holds the osd, for the
    // tiered step's stripe arithmetic.
    bool is_master = false;
    uint16_t gid = env_->ec_map != nullptr ? env_->ec_map->group_id(osd, &is_master) : 0;
    ECGroup g;
    if (gid != 0 && env_->ec_map->GetGroup(gid, &g)) ec_group_ = g;
  }
  bool up_clean = env_->osd_states != nullptr && env_->osd_states->IsStateUpClean(serve);
  uint32_t state = OsdConsistencyState_Dirty;  // not clean until read
  bool local = env_->osd.is_local(serve) && env_->osd.consistency(serve, &state) && state == 0;
  if (!up_clean || !local) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Refuse req as state not up clean osd_id={}", serve);
    return false;
  }
  return true;
}

ZarnErr ReadChunkMsgEx::OpenFile(SessionLocalFile* file) {
  if (file->read_fd.load() != -1) return ZarnErr_OK;
  {
    std::shared_lock lk(file->lock);
    if (file->read_fd.load() != -1) return ZarnErr_OK;
  }
  uint32_t type = file->session_type;
  UniqueFd dir = env_->osd.osd_fd(file->osd_id, OsdFDTypeFromInt(static_cast<int>(type)));
  if (!dir.valid()) {
    bool typed = type != SessionLocalFileType_Plain;
    ZLOG_LIMITED(LogTopic::General, LogWarn,
                 "Refuse req fh={} osd_fd=-1 group={} osd={} use_second={} treat_as_comm_err={}", file->fh, osd,
                 file->osd_id, (header.featureFlags & kSecondCopy) != 0, typed);
    return typed ? ZarnErr_RpcSendFailed : ZarnErr_UnknownOsd;
  }
  return file->OpenFile(dir.get(), &path_info, nullptr, false, -1, 0);
}

void ReadChunkMsgEx::CheckFlags() {
  uint16_t f = header.featureFlags;
  network_only_ = f & kNetworkOnly;
  sessionless_ = f & kSessionless;
  gather_ = f & kGather;
  rts_pending_ = rts != 0;
}

uint32_t ReadChunkMsgEx::GetSessionType() const {
  uint16_t f = header.featureFlags;
  return (f & kMirror)    ? SessionLocalFileType_Mirror
         : (f & kStandby) ? SessionLocalFileType_Standby
         : (f & kEC)      ? SessionLocalFileType_EC
                          : SessionLocalFileType_Plain;
}

int ReadChunkMsgEx::OpenFlags(bool read_cache, bool dio) const {
  int flags = (access_flags & kReadWriteIntent) ? O_RDWR : (access_flags & kWriteIntent) ? O_WRONLY : O_RDONLY;
  if (access_flags & kDirectIO) flags |= O_DIRECT;
  if (access_flags & kSyncIO) flags |= O_SYNC;
  if (read_cache && !dio && (flags & O_ACCMODE) == O_RDONLY) flags &= ~kDirectSyncMask;
  if (gather_) flags |= O_NOATIME;
  return flags;
}

void ReadChunkMsgEx::SendError(CountOrErr code, int line) {
  if (sock_ == nullptr) return;
  try {
    SendErrCode(sock_, code, line, line);
  } catch (const SocketException& e) {
    ZLOG_FN(LogTopic::General, LogWarn, "SendErrCode",
            "SocketException occurred sock={} err={} line={} err_line={} reason={}", sock_->ToStr(),
            code.ToWire(), line, line, e.what());
    send_ok_ = false;
  }
}

void ReadChunkMsgEx::IoWarn(CountOrErr word) {
  ZLOG_LIMITED(LogTopic::IoWarn, LogWarn, "IOWARN \"ReadChunk err={} msg=[{}] from={}\"", word.ToWire(), ToStr(),
               sock_ ? sock_->ToStr() : std::string());
}

// The range, the gather bit and the GDS buffer list are checked before they
// reach the disk or the buffer arithmetic.
bool ReadChunkMsgEx::Validate(const PeerName& peer) {
  if (off < 0 || len < 0 || off > std::numeric_limits<int64_t>::max() - len) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Refuse read range off={} len={} from={}", off, len, peer);
    SendError(CountOrErr::Err(ZarnErr_InvalidArgument), __LINE__);
    return false;
  }
  // The gather read skips the blocked-link check and the session; it is for
  // the daemon's own bucket-link export and never comes from a connection.
  if (gather_ && (sock_ != nullptr || dest_buf_ == nullptr)) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Refuse gather read from peer={}", peer);
    SendError(CountOrErr::Err(ZarnErr_PermissionDenied), __LINE__);
    return false;
  }
  // The stripe arithmetic needs a positive block size; refuse before any
  // lock is taken.
  if (IsClientStripeRead() && ec_block_size <= 0) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Refuse ec read block_size={} msg={} from={}", ec_block_size, ToStr(),
                 peer);
    SendError(CountOrErr::Err(ZarnErr_InvalidArgument), __LINE__);
    return false;
  }
  if (header.featureFlags & kGds) {
    gds.dump_all();
    // A list the verbs cannot carry is refused before anything is posted.
    if (const char* why = gds::ListFault(gds)) {
      ZLOG_LIMITED(LogTopic::General, LogInfo, "Refuse rdma buffers why={} sgl={} msg={} from={}", why,
                   gds.dma_count, ToStr(), peer);
      SendError(CountOrErr::Err(ZarnErr_InvalidArgument), __LINE__);
      return false;
    }
    uint64_t total = gds.total_size();
    if (gds.dma_count > GdsInfo::kMaxBuffers || total != static_cast<uint64_t>(len)) {
      ZLOG_LIMITED(LogTopic::General, LogInfo, "Failed to handle rdma size={} expect={}", total, len);
      SendError(CountOrErr::Err(ZarnErr_InternalError), __LINE__);
      ZLOG_CTX(LogTopic::General, "Handled read msg={} got={} from={}", ToStr(), 0, peer);
      return false;
    }
  }
  return true;
}

// The serving osd, the blocked link and the reads this server cannot serve.
bool ReadChunkMsgEx::Admit(RespCtx& ctx, ReadState& st) {
  uint16_t f = header.featureFlags;
  // A peer's read of one block skips the stripe lock and the rebuild: only
  // the group's master, a storage server, sends it.
  if ((f & kEC) && (f & kSecondCopy) && !env_->is_from_oss(ctx)) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Refuse ec peer read from non-oss peer={} msg={}", PeerName(ctx),
                 ToStr());
    SendError(CountOrErr::Err(ZarnErr_PermissionDenied), __LINE__);
    return false;
  }
  if (!GetOsdBySessionType(ctx, st.type, st.serve, st.other)) {
    ZLOG_LIMITED(LogTopic::S3, LogInfo, "Failed to read msg={}", OpCodes::ToStr(opcode()));
    SendError(CountOrErr::Err(ZarnErr_RpcSendFailed), __LINE__);
    return false;
  }
  if (s3.s3i.link != 0 && !gather_ && env_->link_blocked(static_cast<uint32_t>(s3.s3i.link))) {
    ZLOG_LIMITED(LogTopic::S3, LogInfo, "Blocked io link={} msg={}", s3.s3i.link, OpCodes::ToStr(opcode()));
    SendError(CountOrErr::Err(ZarnErr_PermissionDenied), __LINE__);
    IoWarn(CountOrErr::Err(ZarnErr_PermissionDenied));
    return false;
  }
  if (IsClientStripeRead()) {
    std::string why;
    if (!ec_group_.IsValid(&why) ||
        static_cast<int64_t>(ec_block_size) * ec_group_.k > std::numeric_limits<int32_t>::max()) {
      ZLOG_LIMITED(LogTopic::Ec, LogWarn, "Refuse ec read group={} {} block_size={} why={}", osd,
                   ec_group_.ToStr(), ec_block_size, why);
      SendError(CountOrErr::Err(ZarnErr_InvalidArgument), __LINE__);
      return false;
    }
  }
  return true;
}

bool ReadChunkMsgEx::IsClientStripeRead() const {
  uint16_t f = header.featureFlags;
  return (f & kEC) && (f & kStripe) && !(f & kSecondCopy);
}

// The group master's gather of this osd's block for a rebuild: the
// sessionless peer read by the "ecfakefh#" handle.
bool ReadChunkMsgEx::IsMasterGatherRead() const {
  constexpr uint16_t kBits = kEC | kStripe | kSecondCopy | kSessionless;
  return (header.featureFlags & kBits) == kBits && Fh().starts_with("ecfakefh#");
}

// An erasure-coded chunk whose prepared writes await redo holds no settled
// content: a client is told to come back (RedirtyData) and the redo is
// queued at the end; the group master's peer read (0x2000 with 0x8) gets
// TryAgain, which its own read or write turns into a retry.
bool ReadChunkMsgEx::NoPendingRedo(ReadState& st) {
  uint16_t f = header.featureFlags;
  if (!(f & kEC) || !env_->ec_redo_pending(st.serve, st.chunk_name)) return true;
  ZLOG_DBG(LogTopic::Ec, "Chunk need redo osd={} eid={}", st.serve, st.chunk_name);
  bool peer = (f & kStripe) && (f & kSecondCopy);
  const CountOrErr word = CountOrErr::Err(peer ? ZarnErr_TryAgain : ZarnErr_RedirtyData);
  SendError(word, __LINE__);
  IoWarn(word);
  st.result = kReadNeedsRedo;
  return false;
}

// A client's stripe read keeps EC writes out of every stripe row it
// touches, in this osd's block-file offsets, until the read ends.
bool ReadChunkMsgEx::LockStripes(ReadState& st) {
  if (!IsClientStripeRead() || env_->range_locks == nullptr) return true;
  const int64_t bs = ec_block_size;
  const int64_t stripe = bs * ec_group_.k;
  const int64_t lo = off / stripe * bs;
  const int64_t hi = len == 0 ? lo : ((off + len - 1) / stripe + 1) * bs;
  env_->range_locks->Lock(st.serve, st.chunk_name, lo, hi);
  stripe_locked_ = true;
  stripe_lock_start_ = lo;
  return true;
}

// Holds the session's file of the chunk, made when the session has none, or
// a file of this request's own; a plain crash-checked read refuses a file
// the session lost or suspects.
bool ReadChunkMsgEx::ReferenceFile(ReadState& st) {
  const int open_flags = OpenFlags(st.read_cache, st.dio);
  if (sessionless_ || gather_) {
    st.own_file = std::make_unique<SessionLocalFile>(env_->sessions->env(), st.fh, st.serve, st.chunk_name,
                                                     static_cast<uint32_t>(open_flags), st.type);
    st.own_file->dio_read = st.dio;
    file_ = st.own_file.get();
    return true;
  }
  const bool crash_check = (header.featureFlags & kCrashCheck) && st.type == SessionLocalFileType_Plain;
  auto refuse_crashed = [&] {
    ZLOG_WARN(LogTopic::General, "Detected server crash and potential cache loss osd={} fh={}", st.serve, st.fh);
    SendError(CountOrErr::Err(ZarnErr_PossibleServerCrashed), __LINE__);
    IoWarn(CountOrErr::Err(ZarnErr_PossibleServerCrashed));
    return false;
  };
  if (prepared_file_held_ && prepared_session_ == nullptr && prepared_file_->fh == st.fh &&
      prepared_file_->osd_id == st.serve && prepared_file_->session_type == st.type) {
    // The very entry the lookup below would find, already referenced.
    file_ = prepared_file_;
    prepared_file_held_ = false;
  } else {
    file_ = session_->files.RefFile(st.fh, st.serve, st.type);
  }
  if (file_ == nullptr && crash_check) return refuse_crashed();
  if (file_ == nullptr) {
    auto* made = new SessionLocalFile(env_->sessions->env(), st.fh, st.serve, st.chunk_name,
                                      static_cast<uint32_t>(open_flags), st.type);
    made->dio_read = st.dio;
    file_ = session_->files.AddAndRefFile(made);
  }
  file_from_store_ = true;
  if (crash_check && file_->crash_suspected) return refuse_crashed();
  return true;
}

bool ReadChunkMsgEx::TreatAsCommErr(const ReadState& st) const {
  const uint32_t type = st.type;
  const bool typed = type != SessionLocalFileType_Plain;
  uint32_t state = OsdConsistencyState_Dirty;
  const bool known = env_->osd.consistency(file_->osd_id, &state);
  if (!known || !env_->osd.osd_fd(file_->osd_id, OsdFDTypeFromInt(static_cast<int>(type))).valid()) return typed;
  if (state != OsdConsistencyState_Clean) return false;
  return type == SessionLocalFileType_Mirror || type == SessionLocalFileType_EC;
}

// Makes the range of a chunk tiered to S3 local, or brings it into memory
// when the local cache must not grow (a full osd, a linked project over its
// space quota) or when a client's stripe read meets a block not yet local.
bool ReadChunkMsgEx::FetchTieredRange(ReadState& st) {
  if (s3.s3i.ons3 == 0 || network_only_ || gather_) return true;
  st.tiered = true;
  uint16_t f = header.featureFlags;
  if (!file_->local_chunk) {
    if (env_->local_chunk) file_->local_chunk = env_->local_chunk(file_->osd_id, file_->chunk_id);
    if (!file_->local_chunk) {
      ZLOG_LIMITED(LogTopic::S3, LogWarn, "Failed to init local_chunk fh={} osd={} treat_as_comm_err={} err={}",
                   file_->fh, file_->osd_id, true, "no tiering");
      SendError(CountOrErr::Err(ZarnErr_RpcSendFailed), __LINE__);
      return false;
    }
  }
  std::shared_ptr<tiering::LocalChunk> lc = file_->local_chunk;
  const bool comm = TreatAsCommErr(st);
  ZarnErr c = ZarnErr_OK;
  if (f & kTierCheck) {
    if (lc->InitMeta(nullptr, 0, 0, -1) != 0) {
      c = ZarnErr_RedirtyData;
    } else {
      lc->SetMetaS3ChunkSize(s3.s3i.s3size);
      int64_t k = ec_group_.k > 0 ? ec_group_.k : 1;
      if (lc->CheckShareRowEmpty(off, k)) c = ZarnErr_RedirtyData;
    }
  } else {
    bool is_master = false;
    const uint16_t group = env_->ec_map != nullptr ? env_->ec_map->group_id(file_->osd_id, &is_master) : 0;
    if (int e = lc->Init(&path_info, s3.s3i, group); e != 0) {
      ZLOG_LIMITED(LogTopic::S3, LogWarn, "Failed to init local_chunk fh={} osd={} treat_as_comm_err={} err={}",
                   file_->fh, file_->osd_id, comm, e);
      SendError(comm ? CountOrErr::Err(ZarnErr_RpcSendFailed) : CountOrErr::Err(SysErrToZarnErr(e)), __LINE__);
      return false;
    }
    if (s3.s3i.s3size >= 0) lc->SetMetaS3ChunkSize(s3.s3i.s3size);
    lc->SetEcInfo(ec_block_size, ec_start_index, lc->CacEofByWidth(stripe_width, s3.s3off));
    lc->SetMetaProjquotaID(projid);
    const uint32_t index = ec_group_.index_of_osd(file_->osd_id, ec_start_index);
    const bool stripe = f & kStripe;
    const bool second = f & kSecondCopy;
    const bool over_quota = s3.s3i.link != 0 && projid != 0 && env_->project_over_space_quota(projid);
    if (over_quota || env_->osd_full(file_->osd_id)) {
      c = lc->GetRealRangeToBuffer(off, len, s3.s3off, &st.s3_buf, st.s3_len, index, ec_group_.k, stripe, second);
      st.s3_start = 0;
    } else if (IsClientStripeRead()) {
      tiering::ReadFromS3Info info;
      info.ec_index = index;
      info.width = ec_group_.k;
      info.want_buf = true;
      c = lc->GetRange(off, len, s3.s3off, false, false, true, &info);
      st.tier_block = info.block_idx;
      st.s3_buf = info.buf;
      if (c == ZarnErr_OK && info.buf != nullptr) {
        // The buffer holds the block's bytes from its start offset on; a
        // request offset in front of it or past its end has nothing there.
        const int64_t start = s3.s3off - info.buf_s3_off;
        if (info.buf_s3_off < 0 || start < 0 || start >= info.buf_len) {
          ZLOG_WARN(LogTopic::S3, "Refuse tiered read s3off={} buffer_off={} buffer_len={} fh={} osd={}",
                    s3.s3off, info.buf_s3_off, info.buf_len, file_->fh, file_->osd_id);
          SendError(CountOrErr::Err(ZarnErr_RpcSendFailed), __LINE__);
          return false;
        }
        st.s3_start = start;
        st.s3_len = std::min(info.buf_len - start, static_cast<int64_t>(len));
      }
    } else {
      c = lc->CheckRangeLocation(off, len, s3.s3off, ec_group_.k, false, nullptr);
    }
  }
  if (c != ZarnErr_OK) {
    const bool as_comm = comm && c != ZarnErr_RemoteChanged && c != ZarnErr_RedirtyData;
    ZLOG(LogTopic::S3, c == ZarnErr_RedirtyData ? LogDbg : LogWarn,
         "Failed to GetRange local_chunk fh={} osd={} treat_as_comm_err={} err_msg={}", file_->fh, file_->osd_id,
         as_comm, c);
    SendError(as_comm ? CountOrErr::Err(ZarnErr_RpcSendFailed) : CountOrErr::Err(c), __LINE__);
    return false;
  }
  st.tier_project = lc->project_id();
  ZLOG_DBG(LogTopic::Quota, "eid={}, project_id={}", st.chunk_name, st.tier_project);
  return true;
}

// A tiered chunk's project id goes onto its open file: the request's, else
// the one of the chunk's record; raised by the tiered base unless linked.
bool ReadChunkMsgEx::SetProjectId(ReadState& st) {
  if (!st.tiered) return true;
  uint64_t id = projid != 0 ? projid : st.tier_project;
  if (id == 0) return true;
  if (s3.s3i.link == 0) id += kTieredProjectBase;
  int fd = file_->read_fd.load();
  if (id > kMaxProjectId || !ProjectQuotaTk::SetPathXAttrProjID(fd, id)) {
    ZarnErr e = id > kMaxProjectId ? ZarnErr_InvalidArgument : SysErrToZarnErr(errno);
    ZLOG_ERR(LogTopic::S3, "Failed to set proj={} s3i={} err={}", id, s3.s3i.ToStr(), e);
  }
  return true;
}

// A chunk file that does not exist reads as empty; a disk that fails the
// open makes a typed read look like a failed peer. The master's gather is
// told DontExist instead: every member of an EC chunk holds a block file,
// an empty one for an empty share, so a missing one is a lost block, and
// taken as empty it would be rebuilt into the peer as zeros.
bool ReadChunkMsgEx::OpenHeldFile(ReadState& st) {
  st.open_err = OpenFile(file_);
  if (st.open_err == ZarnErr_DontExist) {
    ReleaseFile(true);
    if (IsMasterGatherRead())
      SendError(CountOrErr::Err(ZarnErr_DontExist), __LINE__);
    else
      SendEofCode(sock_, __LINE__);
    ZLOG_DBG(LogTopic::General, "Failed to open file fh={} msg={} err={}", st.fh, OpCodes::ToStr(opcode()),
             st.open_err);
    st.result = kReadFailed;
    return false;
  }
  if (st.open_err != ZarnErr_OK) {
    ReleaseFile(true);
    bool comm = st.open_err == ZarnErr_IoError || st.open_err == ZarnErr_ReadonlyFilesystem ||
                st.open_err == ZarnErr_NotDir;
    SendError(comm ? CountOrErr::Err(ZarnErr_RpcSendFailed) : CountOrErr::Err(st.open_err), __LINE__);
    ZLOG_WARN(LogTopic::S3, "Failed to read msg={} byte={}", OpCodes::ToStr(opcode()), kReadFailed);
    st.result = kReadFailed;
    return false;
  }
  std::shared_lock lk(file_->lock);
  if (file_->read_fd.load() != -1) return true;
  lk.unlock();
  SendEofCode(sock_, __LINE__);
  ZLOG_WARN(LogTopic::S3, "Failed to read msg={} byte={}", OpCodes::ToStr(opcode()), kReadFailed);
  st.result = kReadFailed;
  return false;
}

void ReadChunkMsgEx::Dispatch(RespCtx& ctx, ReadState& st) {
  const bool gds = header.featureFlags & kGds;
  if (IsClientStripeRead())
    st.result = gds ? ECFailoverReadRdma(ctx, st.tier_block) : ECFailoverRead(ctx, st.tier_block);
  else
    st.result = gds ? IncrementalReadStatefulAndSendRDMA(ctx, file_) : IncrementalReadStatefulAndSend(ctx, file_);
}

// Runs on every way out once the session step ran: the file, the counters,
// the osd mark after a disk error, the kept result, the session.
void ReadChunkMsgEx::End(ReadState& st, const PeerName& peer) {
  uint16_t f = header.featureFlags;
  if (file_ != nullptr && file_from_store_) ReleaseFile(true);
  if (st.own_file) {
    int fd = st.own_file->read_fd.load();
    if (fd != -1 && ::close(fd) != 0) ZLOG_ERR(LogTopic::General, "Failed to close fh={} err={}", st.fh, errno);
    st.own_file->local_chunk.reset();
    st.own_file.reset();
    file_ = nullptr;
  }
  tiering::S3Free(st.s3_buf);
  st.s3_buf = nullptr;
  if (st.result > 0 && sock_ != nullptr && !((f & kStripe) && (f & kSecondCopy)) && env_->op_stats != nullptr)
    env_->op_stats->updateNodeOp(sock_, StorageOpCounter_OpsRead, header.aux32, static_cast<uint64_t>(st.result));
  const bool eio = st.result == kReadDiskError || st.open_err == ZarnErr_IoError;
  if ((eio || st.open_err == ZarnErr_ReadonlyFilesystem) && st.type != SessionLocalFileType_Plain) {
    uint32_t state = OsdConsistencyState_Dirty;  // not clean until read
    if (env_->osd.consistency(st.serve, &state) && state == OsdConsistencyState_Clean) {
      env_->osd.set_state(st.serve, st.type == SessionLocalFileType_Standby ? OsdConsistencyState_Warning
                                                                            : OsdConsistencyState_Dirty);
      env_->force_map_download();
    }
    if (eio && !env_->override_ec_last_ping(st.serve))
      ZLOG_WARN(LogTopic::General, "Failed to override ec ping osd={}", st.serve);
  }
  if (st.result == kReadNeedsRedo && (f & kEC) && !(f & kSecondCopy)) {
    Path dir;
    std::string path;
    if (StorageTk::GetChunkDirChunkFilePath(&path_info, st.chunk_name, dir, path) == ZarnErr_OK)
      // Best effort: the next read asks again.
      (void)env_->redo_prepare_data_async(st.serve, st.chunk_name, dir.str(), true);
  }
  result_ = st.result;
  if (dest_buf_ != nullptr) delivered_ = st.result;
  if (stripe_locked_) {
    env_->range_locks->Unlock(st.serve, st.chunk_name, stripe_lock_start_);
    stripe_locked_ = false;
  }
  ReleasePrepared();  // its file may be of `session_`
  if (session_ != nullptr) env_->sessions->UnrefSession(session_, session_created_);
  session_ = nullptr;
  ZLOG_CTX(LogTopic::General, "Handled read msg={} got={} from={}", ToStr(), st.result, peer);
}

bool ReadChunkMsgEx::Process(RespCtx& ctx) {
  env_ = ChunkHandlerEnv::Current();
  sock_ = CtxSocket(ctx);
  send_ok_ = true;
  const PeerName peer(ctx);
  if (env_ == nullptr || !env_->ready_for_io()) {
    SendError(CountOrErr::Err(ZarnErr_RpcSendFailed), __LINE__);
    ZLOG_LIMITED(LogTopic::General, LogWarn, "App service not ready and retry readchunk msg={} from={}", ToStr(),
                 peer);
    return send_ok_;
  }
  CheckFlags();
  uint16_t f = header.featureFlags;
  if ((f & kEC) && ec_block_size == 0)
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Unexpected condition {}",
                 fmt::format("msg={} block_size={}", ToStr(), ec_block_size));
  ZLOG_DBG(LogTopic::General, "Received {} msg={} from={}",
           (f & kGds) ? "gds_read"
           : gather_  ? "gather_read"
                      : "read",
           ToStr(), peer);
  if (!Validate(peer)) return send_ok_;

  ReadState st;
  st.fh = Fh();
  st.chunk_name = ChunkIdOfFh(st.fh);
  sector_ = env_->settings.sector_size.load();
  st.dio = env_->settings.enable_dio_read.load();
  st.read_cache = env_->settings.enable_read_cache.load();
  if (!sessionless_ && !gather_) {
    if (prepared_session_ != nullptr) {
      session_ = std::exchange(prepared_session_, nullptr);  // the same session_id, found already
      session_created_ = false;
    } else {
      session_ = RefRequestSession(*env_, ctx, session_id, &session_created_);
    }
  }
  st.type = GetSessionType();
  st.serve = st.other = osd;
  ScopeExit end_guard([&] { End(st, peer); });
  if (!sessionless_ && !gather_ && session_ == nullptr) {
    SendError(CountOrErr::Err(ZarnErr_QuantityExceeded), __LINE__);
    return send_ok_;
  }

  if (Admit(ctx, st) && NoPendingRedo(st) && ReferenceFile(st) && LockStripes(st) && FetchTieredRange(st)) {
    if (st.s3_len > 0) {
      const bool gds = f & kGds;
      st.result = gds ? SendBufferRDMAWrite(ctx, file_, st.s3_buf + st.s3_start, st.s3_len)
                      : SendBuffer(ctx, file_, st.s3_buf + st.s3_start, st.s3_len);
      ZLOG_CTX(LogTopic::General, "ECfailover read byte={}", st.result);
    } else if (st.s3_len == 0) {
      SendEofCode(sock_, __LINE__);
    } else if (OpenHeldFile(st) && SetProjectId(st)) {
      Dispatch(ctx, st);
    }
  }
  return send_ok_;
}
