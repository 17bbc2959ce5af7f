#include "storage/chunk/session_local_file.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/assert.h"
#include "common/local_fs.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"

SessionLocalFile::SessionLocalFile(const SessionEnv& env, std::string fh, uint16_t osd_id, std::string chunk_id,
                                   uint32_t open_flags, uint32_t session_type)
    : fh(std::move(fh)),
      osd_id(osd_id),
      chunk_id(std::move(chunk_id)),
      open_flags(open_flags),
      session_type(session_type),
      env(env) {
  if (env.settings != nullptr) dio_read = env.settings->enable_dio_read.load();
}

namespace {

// Ensures the erasure-coded layout attributes of a freshly opened block file:
// kept as they are when present, written from the request otherwise.
ZarnErr EnsureEcInfo(int fd, const std::string& file_path, int64_t block_size, uint32_t start_index) {
  int64_t eof = 0, bs = 0;
  uint32_t si = 0;
  const LocalFS::EcInfoResult loaded = LocalFS::LoadChunkEcInfo(fd, eof, bs, si);
  if (loaded.ok()) return ZarnErr_OK;
  if (loaded.err == ZarnErr_NoDataAvailable) {
    // An end of file the block already has is kept; 0 when it has none.
    int64_t had = 0;
    eof = fgetxattr(fd, LocalFS::kEcEofAttr, &had, sizeof(had)) == sizeof(had) ? had : 0;
    const LocalFS::Result saved = LocalFS::SaveChunkEcInfo(fd, eof, block_size, start_index);
    if (saved.ok()) return ZarnErr_OK;
    ZLOG_ERR(LogTopic::General,
             "Failed to set chunk ec block size or ec start index, chunk={} ec_block_size={} "
             "ec_start_index={} err={}",
             file_path, block_size, start_index, saved.err);
    return saved.err;
  }
  ZLOG_ERR(LogTopic::General, "Failed to get chunk xattr chunk={} err={} errno={}", file_path, loaded.err,
           loaded.sys_err);
  return loaded.err;
}

}  // namespace

ZarnErr SessionLocalFile::OpenFile(int dir_fd, const PathInfo* path_info, const SessionQuotaInfo* quota,
                                   bool create, int64_t ec_block_size, uint32_t ec_start_index) {
  // Also when a read already opened the one descriptor both use.
  if (create && !write_state.load(std::memory_order_relaxed)) write_state = true;
  std::atomic<int>& target = create ? write_fd : read_fd;
  if (target.load() != -1) return ZarnErr_OK;
  std::unique_lock<std::shared_mutex> g(lock);
  if (target.load() != -1) return ZarnErr_OK;

  // The one gate of request ids: a chunk path never leaves dir_fd.
  Path dir;
  std::string file_path;
  if (StorageTk::GetChunkDirChunkFilePath(path_info, chunk_id, dir, file_path) != ZarnErr_OK) {
    ZLOG_LIMITED(LogTopic::Sessions, LogWarn, "Refused chunk ids. fh={} osd_id={}", fh, osd_id);
    next_offset = 0;
    return ZarnErr_InvalidArgument;
  }

  ZarnErr result = ZarnErr_OK;
  int fd = -1;
  if (!create) {
    int flags = static_cast<int>(open_flags) | O_NOFOLLOW;
    if (dio_read) flags |= O_DIRECT;
    fd = env.ops->OpenAt(dir_fd, file_path.c_str(), flags, 0777);
    if (fd < 0) {
      int e = errno;
      if (env.ops->FaccessAt(dir_fd, file_path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) e = errno;
      result = SysErrToZarnErr(e);
      if (e != ENOENT)
        ZLOG_ERR(LogTopic::General, "Failed to open chunk={} flags={} err={}", file_path, open_flags, e);
    }
    read_fd = fd;
    if (fd >= 0 && write_fd.load() == -1 && (open_flags & O_ACCMODE) != 0 && !dio_read) write_fd = fd;
  } else {
    std::shared_ptr<const ExceededQuotaView> exceeded;
    if (env.exceeded_quota) exceeded = env.exceeded_quota(osd_id);
    int flags = static_cast<int>(open_flags) | O_CREAT;
    result = env.chunk_store->openChunkFile(dir_fd, &dir, file_path, flags, &fd, quota, exceeded);
    if (result == ZarnErr_NotOwner && quota != nullptr && quota->set_owner) {
      env.chunk_store->chmodV2ChunkDirPath(dir_fd, &dir, chunk_id);
      fd = -1;
      result = env.chunk_store->openChunkFile(dir_fd, &dir, file_path, flags, &fd, quota, exceeded);
    }
    if (result != ZarnErr_OK) fd = -1;
    if (result == ZarnErr_OK && ec_block_size > 0) {
      result = EnsureEcInfo(fd, file_path, ec_block_size, ec_start_index);
      if (result != ZarnErr_OK) {
        close(fd);
        fd = -1;
      }
    }
    if (result == ZarnErr_InternalError)
      ZLOG_WARN(LogTopic::Sessions, "Failed to open chunk. chunk_file_path={}", file_path);
    write_fd = fd;
    if (fd >= 0 && read_fd.load() == -1 && !dio_read && (open_flags & O_WRONLY) == 0) read_fd = fd;
  }
  next_offset = 0;
  return result;
}

std::shared_ptr<Node> SessionLocalFile::SetMirrorNodeExclusive(std::shared_ptr<Node> node) {
  std::unique_lock<std::shared_mutex> g(lock);
  if (!mirror_node) mirror_node = std::move(node);
  return mirror_node;
}

std::shared_ptr<Node> SessionLocalFile::GetMirrorNode() {
  std::shared_lock<std::shared_mutex> g(lock);
  return mirror_node;
}

void SessionLocalFile::InitLocalChunk() {
  Assert(!chunk_id.empty() && osd_id != 0, "");
  if (env.local_chunk) local_chunk = env.local_chunk(osd_id, chunk_id);
}

void SessionLocalFile::EncodeNodeID(SessionLocalFile* file, SessionDecoder& dec) {
  uint16_t id = dec.GetU16();
  if (!dec.ok() || id == 0) return;
  std::shared_ptr<Node> node;
  if (file->env.ref_oss_node) node = file->env.ref_oss_node(id);
  if (!node) {
    dec.Fail();
    return;
  }
  file->mirror_node = std::move(node);
}

void SessionLocalFile::CloseDescriptors() {
  int w, r;
  {
    std::shared_lock<std::shared_mutex> g(lock);
    w = write_fd.exchange(-1);
    r = read_fd.exchange(-1);
  }
  if (w != -1) close(w);
  if (r != -1 && r != w) close(r);
}
