// The local work of the truncate: the block file cut or created, and its
// attributes. Process is in trunc_local_file_msg_ex.cc.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/local_fs.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/unique_fd.h"
#include "ec/ec_io_helper.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/storage_tk_ex.h"
#include "handlers/chunk/trunc_local_file_msg_ex.h"
#include "storage/chunk/chunk_dir_ops.h"
#include "storage/chunk/chunk_store.h"
#include "storage/chunk/session_env.h"
#include "storage/chunk/session_store.h"
#include "storage/chunk/synced_storage_paths.h"
#include "tiering/local_chunk.h"

namespace {

// The EC attributes, then a sync; the first failure as a result code (a
// stale "user.zarn.eof" would make later stats report a wrong size).
ZarnErr SaveEcInfoAndSync(int fd, int64_t eof, int64_t block_size, uint32_t start_index,
                          const std::string& path) {
  if (const LocalFS::Result r = LocalFS::SaveChunkEcInfo(fd, eof, block_size, start_index); !r.ok()) {
    ZLOG_ERR(LogTopic::General, "Failed to set ec info of file {} err={}", path, strerror(r.sys_err));
    return r.err;
  }
  if (fsync(fd) != 0) {
    int e = errno;
    ZLOG_ERR(LogTopic::General, "Failed to sync file {} err={}", path, strerror(e));
    return SysErrToZarnErr(e);
  }
  return ZarnErr_OK;
}

}  // namespace

ZarnErr TruncLocalFileMsgEx::TruncFile(uint16_t local_osd, int dir_fd, const Path* chunk_dir_path,
                                       const std::string& chunk_file_path, const std::string& chunk_id) {
  const int64_t len = BlockFileLength();
  if (IsTiered()) return TruncTiered(local_osd, dir_fd, chunk_file_path, chunk_id, len);
  ZLOG_DBG(LogTopic::General, "Truncate file {} to {} osd={}", chunk_file_path, len, local_osd);
  ChunkDirOps& ops = *env_->sessions->env().ops;
  const int64_t ec_block = ec_ ? block_size : 0;
  const uint32_t ec_start = ec_ ? start_index : 0;
  int fd = ops.OpenAt(dir_fd, chunk_file_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd >= 0) {
    ZarnErr r = SaveEcInfoAndSync(fd, fsize, ec_block, ec_start, chunk_file_path);
    if (r == ZarnErr_OK && ftruncate(fd, len) != 0) {
      int e = errno;
      r = SysErrToZarnErr(e);
      if (r == ZarnErr_InternalError)
        ZLOG_ERR(LogTopic::General, "Failed to truncate file {} to {} err={}", chunk_file_path, len, strerror(e));
    }
    close(fd);
    return r;
  }
  int e = errno;
  if (e != ENOENT) {
    ZLOG_ERR(LogTopic::General, "Failed to truncate file {} to {} err={}", chunk_file_path, len, strerror(e));
    return SysErrToZarnErr(e);
  }
  if (len == 0 && !ec_) return ZarnErr_DontExist;

  SessionQuotaInfo quota;
  quota.set_owner = (header.featureFlags & kOwnerIds) != 0;
  quota.enforce_quota = env_->quota_enforced();
  quota.uid = user;
  quota.gid = group;
  quota.set_project = (header.featureFlags & kProject) != 0;
  quota.project_id = static_cast<uint64_t>(proj);
  std::shared_ptr<const ExceededQuotaView> exceeded = env_->exceeded_quota(local_osd);
  ChunkStore& store = *env_->sessions->env().chunk_store;
  const int flags = O_CREAT | O_WRONLY;
  fd = -1;
  ZarnErr r = store.openChunkFile(dir_fd, chunk_dir_path, chunk_file_path, flags, &fd, &quota, exceeded);
  if (r == ZarnErr_NotOwner && quota.set_owner) {
    store.chmodV2ChunkDirPath(dir_fd, chunk_dir_path, chunk_id);
    fd = -1;
    r = store.openChunkFile(dir_fd, chunk_dir_path, chunk_file_path, flags, &fd, &quota, exceeded);
  }
  if (r == ZarnErr_InternalError) {
    ZLOG_ERR(LogTopic::General, "Failed to create chunk={}", chunk_file_path);
    return r;
  }
  if (r != ZarnErr_OK) return r;
  if (ec_) r = SaveEcInfoAndSync(fd, fsize, ec_block, ec_start, chunk_file_path);
  if (r == ZarnErr_OK && ftruncate(fd, len) != 0) {
    e = errno;
    // Mapped like every other failure here, so a disk error on the new
    // file takes the disk-error rule too.
    r = SysErrToZarnErr(e);
    if (r == ZarnErr_InternalError)
      ZLOG_ERR(LogTopic::General, "Failed to truncate just-created file {} to {} err={}", chunk_file_path, len,
               strerror(e));
  }
  close(fd);
  return r;
}

ZarnErr TruncLocalFileMsgEx::CheckECLayout(int dir_fd) const {
  ChunkDirOps& ops = *env_->sessions->env().ops;
  UniqueFd fd(ops.OpenAt(dir_fd, chunk_file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd.valid()) {
    const int e = errno;
    // A missing chunk is created with the request's layout.
    if (e == ENOENT) return ZarnErr_OK;
    ZLOG_LIMITED(LogTopic::General, LogErr, "Failed to open file {} for its ec layout err={}", chunk_file_,
                 strerror(e));
    return SysErrToZarnErr(e);
  }
  const ECIOHelper::LayoutMatch m = ECIOHelper::MatchShareLayout(fd.get(), block_size, start_index);
  if (m.load_errno != 0) {
    ZLOG_LIMITED(LogTopic::General, LogErr, "Failed to get chunk xattr chunk={} err={} errno={}", chunk_file_,
                 m.answer, m.load_errno);
  } else if (m.answer != ZarnErr_OK) {
    ZLOG_LIMITED(LogTopic::Ec, LogWarn,
                 "Refuse ec truncate by another layout than the chunk's group={} eid={} slave={} block_size={} "
                 "start_index={} chunk_block_size={} chunk_start_index={}",
                 osd, eid, forwarded_, block_size, start_index, m.had.block_size, m.had.start_index);
  }
  return m.answer;
}

ZarnErr TruncLocalFileMsgEx::TruncTiered(uint16_t local_osd, int dir_fd, const std::string& chunk_file_path,
                                         const std::string& chunk_id, int64_t len) {
  std::shared_ptr<tiering::LocalChunk> lc = env_->LocalChunkOf(local_osd, chunk_id);
  if (!lc) return ZarnErr_InternalError;
  if (int e = lc->Init(&path_info, s3i, osd); e != 0) return SysErrToZarnErr(e);
  lc->SetEcInfo(static_cast<int>(block_size), start_index, fsize);
  (void)lc->SetChunkNeedUpload(true, false);  // logged
  // The cut is on record (the S3 bytes past the new size are never used
  // again) before the cache file is cut.
  if (ZarnErr r = lc->Truncate(len, fsize, (header.featureFlags & kProject) ? static_cast<uint64_t>(proj) : 0);
      r != ZarnErr_OK)
    return r;
  ChunkDirOps& ops = *env_->sessions->env().ops;
  int fd = ops.OpenAt(dir_fd, chunk_file_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    ZLOG_ERR(LogTopic::General, "Failed to truncate file {} to {} err={}", chunk_file_path, len, e);
    return SysErrToZarnErr(e);
  }
  (void)LocalFS::SaveChunkEcInfo(fd, fsize, block_size, start_index);  // best effort: the file is already cut
  (void)fsync(fd);  // best effort
  close(fd);
  return ZarnErr_OK;
}

bool TruncLocalFileMsgEx::TieredAttribs(uint16_t local_osd, const std::string& chunk_id,
                                        DynamicFileAttribs& out) {
  std::shared_ptr<tiering::LocalChunk> lc = env_->LocalChunkOf(local_osd, chunk_id);
  // A chunk that cannot be bound keeps the zero record.
  if (!lc || lc->Init(&path_info, s3i, osd) != 0) return false;
  lc->SetEcInfo(static_cast<int>(block_size), start_index, fsize);
  tiering::ChunkStatAttrs a;
  int64_t sum = 0;
  if (lc->Stat(a, sum, 0) != ZarnErr_OK) return false;
  out = a.ToDynAttribs();
  return true;
}

bool TruncLocalFileMsgEx::GetDynAttribs(int dir_fd, const std::string& chunk_file_path, uint16_t local_osd,
                                        const std::string& chunk_id, DynamicFileAttribs& out) {
  int64_t version = paths_->lockPath(chunk_id, local_osd, true);
  bool not_found = false;
  struct stat st {};
  ZarnErr r = StorageTkEx::GetDynAttribs(dir_fd, chunk_file_path, st, &not_found, ec_);
  paths_->unlockPath(chunk_id, local_osd);
  if (r != ZarnErr_OK) return false;
  if (not_found) {
    out = DynamicFileAttribs{};
    out.storage_version = version;
    return true;
  }
  out.storage_version = version;
  out.size = st.st_size;
  out.blocks = st.st_blocks;
  out.mtime_sec = st.st_mtim.tv_sec;
  out.mtime_nsec = st.st_mtim.tv_nsec;
  out.atime_sec = st.st_atim.tv_sec;
  out.atime_nsec = st.st_atim.tv_nsec;
  return true;
}

bool TruncLocalFileMsgEx::getFakeDynAttribs(uint16_t local_osd, const std::string& chunk_id,
                                            DynamicFileAttribs& out) {
  int64_t version = paths_->lockPath(chunk_id, local_osd, true);
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  out = DynamicFileAttribs{};
  out.storage_version = version;
  out.mtime_sec = now.tv_sec;
  out.mtime_nsec = now.tv_nsec;
  out.atime_sec = now.tv_sec;
  out.atime_nsec = now.tv_nsec;
  paths_->unlockPath(chunk_id, local_osd);
  return true;
}
