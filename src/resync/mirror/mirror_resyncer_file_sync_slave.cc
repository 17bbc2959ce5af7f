#include "resync/mirror/mirror_resyncer_file_sync_slave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/err_text.h"
#include "common/logger.h"
#include "common/storage_tk.h"
#include "common/time.h"
#include "common/unique_fd.h"
#include "resync/mirror/mirror_resync_env.h"
#include "resync/mirror/mirror_resync_limiters.h"
#include "tiering/local_chunk.h"

namespace {

constexpr size_t kSlice = 4096;

// The chunk lock of one piece, released by its owner or at the end.
class ChunkHold {
 public:
  ChunkHold(const MirrorResyncEnv* env, uint16_t osd, const std::string& chunk)
      : env_(env), osd_(osd), chunk_(chunk) {
    if (env_->lock_chunk) env_->lock_chunk(osd_, chunk_);
    held_ = true;
  }
  ~ChunkHold() { Release(); }
  ChunkHold(const ChunkHold&) = delete;
  ChunkHold& operator=(const ChunkHold&) = delete;
  void Release() {
    if (!held_) return;
    held_ = false;
    if (env_->unlock_chunk) env_->unlock_chunk(osd_, chunk_);
  }

 private:
  const MirrorResyncEnv* env_;
  uint16_t osd_;
  const std::string& chunk_;
  bool held_ = false;
};

// How the zero scan judged a piece.
struct ZeroScan {
  bool all_zero = false;
  bool sparse = false;
};

ZeroScan ScanZeros(const char* buf, size_t n) {
  static const char kZero[kSlice] = {};
  ZeroScan out;
  bool seen_data = false;
  bool last_zero = false;
  out.all_zero = true;
  for (size_t at = 0; at < n; at += kSlice) {
    const size_t len = std::min(kSlice, n - at);
    const bool zero = std::memcmp(buf + at, kZero, len) == 0;
    if (zero && seen_data) {
      // A hole after data: the mirror writes the piece sparse.
      out.sparse = true;
      out.all_zero = false;
      return out;
    }
    if (!zero) {
      seen_data = true;
      out.all_zero = false;
    }
    last_zero = zero;
  }
  out.sparse = last_zero;
  return out;
}

// Reads up to `len` bytes at the current position; short only at the end.
ssize_t ReadFull(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t r = ::read(fd, buf + got, len - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

MirrorResyncerFileSyncSlave::MirrorResyncerFileSyncSlave(uint16_t osd,
                                                         ManyWriteManyReadQueue<ForSyncFile>* file_queue,
                                                         uint8_t index, const MirrorResyncEnv* env,
                                                         MirrorResyncLimiters* limiters,
                                                         std::function<void()> abort_job)
    : MirrorResyncSlave("filesync" + std::to_string(osd) + "-" + std::to_string(index)),
      local_osd_(osd),
      file_queue_(file_queue),
      env_(env),
      limiters_(limiters),
      abort_job_(std::move(abort_job)) {}

void MirrorResyncerFileSyncSlave::Work() {
  files_synced = 0;
  files_failed = 0;
  syncLoop();
}

void MirrorResyncerFileSyncSlave::syncLoop() {
  for (;;) {
    if (StopNow()) return;
    if (file_queue_->Size() == 0 && IsTerminating()) return;
    std::optional<ForSyncFile> item = file_queue_->Take(this);
    if (!item) continue;
    if (item->local_osd == 0) continue;
    const uint16_t mirror = env_->mirror_peer ? env_->mirror_peer(item->local_osd) : 0;
    const ZarnErr rc = DoResync(item->rel_path, item->local_osd, mirror);
    if (rc == ZarnErr_OK) {
      files_synced++;
    } else if (rc != ZarnErr_Interrupted) {
      files_failed++;
      ZLOG_WARN(LogTopic::Mirroring, "Abort at sync file local_osd={} mirror_osd={}", item->local_osd, mirror);
      if (abort_job_) abort_job_();
    }
  }
}

bool MirrorResyncerFileSyncSlave::MirrorReachable(uint16_t mirror_osd) {
  OsdPeerState st;
  if (!env_->cluster_state || !env_->cluster_state(mirror_osd, &st)) return false;
  return st.reach != OsdReachState_Down;
}

bool MirrorResyncerFileSyncSlave::RetryWait() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(env_->retry_wait_ms);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return StopNow();
    if (WaitForTerminate(deadline - now)) {
      if (StopNow()) return true;
      // Asked to finish its queue: the wait runs its course.
      std::this_thread::sleep_until(deadline);
    }
  }
}

ZarnErr MirrorResyncerFileSyncSlave::SendPiece(const std::shared_ptr<Node>& node, uint16_t mirror_osd,
                                               const ResyncPiece& piece, const std::string& rel_path) {
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!MirrorReachable(mirror_osd)) {
      ZLOG_WARN(LogTopic::Mirroring, "Failed to rpc with peer={}", mirror_osd);
      return ZarnErr_RpcSendFailed;
    }
    const PeerCall c = env_->send_piece ? env_->send_piece(node, piece) : PeerCall{};
    if (c.err == ZarnErr_OK) {
      if (c.result != 0) {
        ZLOG_WARN(LogTopic::Mirroring, "Failed to sync chunk={} local={} peer={}_{} err={}", rel_path, local_osd_,
                  mirror_osd, piece.offset, static_cast<ZarnErr>(c.result));
        return static_cast<ZarnErr>(c.result);
      }
      return ZarnErr_OK;
    }
    ZLOG_INFO(LogTopic::Mirroring, "Failed to rpc to up osd local={} peer={}", local_osd_, mirror_osd);
    // A piece is sent at most twice: after the second failure there is
    // nothing left to wait for.
    if (attempt == 1 || RetryWait()) break;
  }
  ZLOG_WARN(LogTopic::Mirroring, "Failed to rpc with peer={}", mirror_osd);
  return ZarnErr_RpcSendFailed;
}

bool MirrorResyncerFileSyncSlave::removeMirrorChunkUnlocked(const std::shared_ptr<Node>& node,
                                                            uint16_t mirror_osd, const std::string& rel_path) {
  for (;;) {
    if (!MirrorReachable(mirror_osd)) {
      ZLOG_WARN(LogTopic::Mirroring, "Failed to comm with oss node. node={}", mirror_osd);
      return false;
    }
    std::vector<std::string> not_removed;
    const PeerCall c =
        env_->remove_on_mirror ? env_->remove_on_mirror(node, mirror_osd, rel_path, &not_removed) : PeerCall{};
    if (c.err == ZarnErr_OK) {
      for (const std::string& p : not_removed)
        ZLOG_WARN(LogTopic::Mirroring, "Failed to del chunk. path={}, osd_id={}, node={}", p, local_osd_,
                  mirror_osd);
      return not_removed.empty() && c.result == 0;
    }
    if (RetryWait()) {
      ZLOG_WARN(LogTopic::Mirroring, "Failed to comm with oss node. node={}", mirror_osd);
      return false;
    }
  }
}

ZarnErr MirrorResyncerFileSyncSlave::DoResync(const std::string& rel_path, uint16_t local_osd,
                                              uint16_t mirror_osd) {
  const Time start;
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = env_->node_of_osd ? env_->node_of_osd(mirror_osd, &node_id) : nullptr;
  if (!node) {
    ZLOG_WARN(LogTopic::Mirroring, "Storage node does not exist peer_node_id={}", node_id);
    return ZarnErr_UknownNode;
  }
  UniqueFd dir(env_->replica_fd ? env_->replica_fd(local_osd) : -1);
  const std::string name = StorageTk::GetPathBasename(rel_path);
  // A chunk with a tiering record keeps only some of its blocks in the
  // local file: the rest lives in S3 and the file's bytes there are stale.
  // Its pieces follow the block map, so that the mirror gets the local
  // blocks with their statuses and fetches the others itself.
  std::shared_ptr<tiering::LocalChunk> tiered = env_->local_chunk ? env_->local_chunk(local_osd, name) : nullptr;
  const bool s3seek = tiered && tiered->InitMeta(nullptr, 0, 0, -1) == 0;
  ZLOG_DBG(LogTopic::Mirroring, "Start to sync chunk={} local={} peer={} s3seek={}", name, local_osd, mirror_osd,
           s3seek);
  const int64_t cache_block = s3seek ? tiered->block_size() : 0;
  if (s3seek && cache_block <= 0) {
    // Without a block size the map cannot say which bytes are local, and a
    // plain copy would hand the mirror stale bytes as the chunk's data.
    ZLOG_ERR(LogTopic::S3, "Failed to resync tiered chunk without block size chunk={} local={}", name, local_osd);
    return ZarnErr_InternalError;
  }
  bool first_tiered = true;
  auto settings = [this] { return env_->settings ? env_->settings() : MirrorResyncSettings{}; };
  int64_t offset = 0;
  ZarnErr rc = ZarnErr_OK;
  for (;;) {
    if (StopNow()) {
      rc = ZarnErr_Interrupted;
      break;
    }
    ChunkHold hold(env_, local_osd, name);
    std::unique_ptr<char[]> buf(new char[kPiece]);
    int flags = O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(dir.get(), rel_path.c_str(), flags));
    if (!fd.valid() && errno == EPERM) fd.reset(::openat(dir.get(), rel_path.c_str(), flags & ~O_NOATIME));
    if (!fd.valid()) {
      const int err = errno;
      if (err == ENOENT) {
        if (removeMirrorChunkUnlocked(node, mirror_osd, rel_path)) {
          rc = ZarnErr_OK;
        } else {
          ZLOG_WARN(LogTopic::Mirroring, "Stop resync chunk={} local={} peer={}", rel_path, local_osd,
                    mirror_osd);
          rc = ZarnErr_InternalError;
        }
      } else {
        ZLOG_ERR(LogTopic::Mirroring, "Failed to open chunk={} local={} err={}", rel_path, local_osd,
                 ErrText(err));
        rc = ZarnErr_InternalError;
      }
      break;
    }
    // The piece's length: a tiered piece stays inside its cache block, as
    // the status it carries is that block's alone.
    size_t want = kPiece;
    uint8_t block_status = 0;
    if (s3seek) {
      const uint16_t where = tiered->MetaPrepareRecoveryResync(offset, 1);
      block_status = static_cast<uint8_t>(where & 0xff);
      if ((where >> 8) != 0) {
        ZLOG_DBG(LogTopic::S3, "Skip empty or erased block off={} chunk={} local={}", offset, name, local_osd);
        // On to the next block's start, also from inside a block.
        offset = (offset / cache_block + 1) * cache_block;
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
          ZLOG_ERR(LogTopic::Mirroring, "Failed to stat chunk={} local={} peer={}_{} err={}", rel_path, local_osd,
                   mirror_osd, offset, ErrText(errno));
          rc = ZarnErr_InternalError;
          break;
        }
        if (st.st_size < offset) {
          ZLOG_DBG(LogTopic::S3, "Skip file block off={} size={} local={}", offset, st.st_size, local_osd);
          offset = st.st_size;
        }
        // Past the last block the piece at the end carries the attributes.
        if (offset < st.st_size) continue;
      }
      want = static_cast<size_t>(std::min<int64_t>(kPiece, cache_block - offset % cache_block));
    }
    if (::lseek(fd.get(), offset, SEEK_SET) < 0) {
      const int err = errno;
      ZLOG_ERR(LogTopic::Mirroring, "Failed to seek chunk={} local={} off={} err={}", rel_path, local_osd, offset,
               ErrText(err));
      rc = SysErrToZarnErr(err);
      break;
    }
    const ssize_t n = ReadFull(fd.get(), buf.get(), want);
    if (n < 0) {
      ZLOG_ERR(LogTopic::Mirroring, "Failed to read chunk={} local={} peer={}_{} err={}", rel_path, local_osd,
               mirror_osd, offset, ErrText(errno));
      rc = ZarnErr_InternalError;
      break;
    }
    const bool last = static_cast<size_t>(n) < want;
    ResyncPiece piece;
    if (!s3seek && n > 0) {
      const ZeroScan scan = ScanZeros(buf.get(), static_cast<size_t>(n));
      if (scan.all_zero && offset != 0 && n == kPiece) {
        // Not sent: the mirror's copy keeps a hole here. The limiters still
        // count it, outside the chunk lock.
        hold.Release();
        offset += kPiece;
        limiters_->Pass(settings(), kPiece);
        continue;
      }
      if (scan.sparse) piece.features |= ResyncPiece::kSparse;
    }
    piece.osd = mirror_osd;
    piece.path = rel_path;
    piece.offset = offset;
    piece.data = buf.get();
    piece.len = static_cast<uint32_t>(n);
    if (s3seek) {
      const bool dirty = (block_status & tiering::LocalChunk::BlockStatus::kDirtyBit) != 0;
      piece.features |= dirty ? ResyncPiece::kSeekDirty : ResyncPiece::kSeekClean;
      {
        std::shared_lock<std::shared_mutex> g(tiered->chunk_lock());
        piece.trunc = tiered->s3valid();
      }
      piece.recreate = first_tiered ? 1 : 0;
      first_tiered = false;
      piece.block_status = block_status;
      piece.cache_block_size = static_cast<uint32_t>(cache_block);
    }
    ZLOG_CTX(LogTopic::Mirroring, "To sync f={} off={} len={} 32Ms={} s3seek={}", rel_path, offset, n,
             offset / 33554432, s3seek);
    if (last) {
      struct stat st;
      if (::fstat(fd.get(), &st) == 0) {
        if (st.st_size < offset) {
          offset = st.st_size;
          piece.offset = offset;
        } else if (offset != 0 && n == 0) {
          piece.features |= ResyncPiece::kTruncate;
        }
        piece.features |= ResyncPiece::kHasAttrs;
        piece.mode = st.st_mode;
        piece.uid = st.st_uid;
        piece.gid = st.st_gid;
        piece.mtime_sec = st.st_mtim.tv_sec;
        piece.mtime_nsec = st.st_mtim.tv_nsec;
        piece.atime_sec = st.st_atim.tv_sec;
        piece.atime_nsec = st.st_atim.tv_nsec;
      } else {
        ZLOG_ERR(LogTopic::Mirroring, "Failed to stat chunk={} local={} peer={}_{} err={}", rel_path, local_osd,
                 mirror_osd, offset, ErrText(errno));
      }
    }
    piece.features |= ResyncPiece::kHasCacheBlockSize;
    uint64_t project = 0;
    if (!env_->project_id || !env_->project_id(dir.get(), StorageTk::GetPathDirname(rel_path), &project)) {
      ZLOG_WARN(LogTopic::Mirroring, "Failed to getxattr dir={} chunk={}", StorageTk::GetPathDirname(rel_path),
                name);
      rc = ZarnErr_InternalError;
      break;
    }
    if (project != 0) {
      piece.project_id = project;
      piece.features |= ResyncPiece::kHasProjectId;
    }
    rc = SendPiece(node, mirror_osd, piece, rel_path);
    if (rc != ZarnErr_OK) break;
    hold.Release();
    offset += n;
    limiters_->Pass(settings(), n);
    fd.reset();
    if (last) break;
  }
  ZLOG_DBG(LogTopic::Mirroring, "Synced chunk={} err={}", name, rc);
  const uint32_t used = start.ElapsedMS();
  if (used > 60000) ZLOG_INFO(LogTopic::Mirroring, "Synced chunk={} err={} used={}ms", name, rc, used);
  return rc;
}
