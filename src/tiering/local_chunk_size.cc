// Size, truncation and range location of a tiered chunk.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/assert.h"
#include "common/local_fs.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/storage_tk.h"
#include "storage/chunk/project_quota_tk.h"
#include "tiering/local_chunk.h"
#include "tiering/share_rows.h"

namespace tiering {

ZarnErr LocalChunk::Stat(ChunkStatAttrs& attrs, int64_t& hot_size, int64_t old_size) {
  int64_t counter = env_ && env_->lock_path ? env_->lock_path(eid_, osd_) : 0;
  int64_t local_size = -1;
  ZarnErr result = ZarnErr_OK;
  {
    std::shared_lock<std::shared_mutex> g(chunk_lock_);
    auto no_size = [&] {
      attrs.storage_version = counter;
      attrs.size = -1;
      attrs.blocks = -1;
      attrs.mtime_sec = -1;
      attrs.mtime_nsec = -1;
    };
    struct stat st {};
    if (::stat(local_path_.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        no_size();
      } else {
        result = SysErrToZarnErr(errno);
      }
    } else {
      int64_t eof = -1;
      ssize_t n = ::getxattr(local_path_.c_str(), LocalFS::kEcEofAttr, &eof, sizeof(eof));
      if (n != static_cast<ssize_t>(sizeof(eof))) {
        int e = n < 0 ? errno : EINVAL;
        result = SysErrToZarnErr(e);
        ZLOG_WARN(LogTopic::General, "Failed to load eof of xattr path={} err={} errno={}", local_path_, result,
                  e);
      } else {
        local_size = eof;
        if ((meta_.flags.load() & details::Meta::kDirty) != 0) {
          int64_t size;
          if (meta_.s3valid >= 0) {
            size = std::max(meta_.s3valid, local_size);
          } else {
            Assert(local_size >= 0, meta_.key);
            size = std::max(local_size, old_size);
          }
          attrs.storage_version = counter;
          attrs.size = size;
          attrs.blocks = size / 512;
          attrs.mtime_sec = st.st_mtim.tv_sec;
          attrs.mtime_nsec = st.st_mtim.tv_nsec;
          attrs.atime_sec = st.st_atim.tv_sec;
          attrs.atime_nsec = st.st_atim.tv_nsec;
        } else {
          Assert(meta_.s3valid == -1, meta_.key);
          no_size();
        }
      }
    }
  }
  ZLOG_DBG(LogTopic::S3, "key={} hotsize={} localsize={} old_size={}", meta_.key, hot_size, local_size, old_size);
  if (env_ && env_->unlock_path) env_->unlock_path(eid_, osd_);
  return result;
}

ZarnErr LocalChunk::Truncate(int64_t length, int64_t s3valid, uint64_t project_id) {
  std::unique_lock<std::shared_mutex> g(chunk_lock_);
  {
    std::unique_lock<std::shared_mutex> m(meta_lock_);
    if (meta_.s3valid == -1 || s3valid < meta_.s3valid) meta_.s3valid = s3valid;
  }
  BlockMapTrunc(AlignEndOffset(s3valid));
  // The recorded valid length is what hides the S3 bytes past it after a
  // restart: a cut that is not on record must not be reported done.
  if (int r = MetaSave(true, false); r != 0) {
    ZLOG_ERR(LogTopic::S3, "Failed to save meta of truncate to {} s3valid={} chunk={} err={}", length, s3valid,
             ToStr(), r);
    return SysErrToZarnErr(r);
  }
  struct stat st {};
  if (::stat(local_path_.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      ZLOG_ERR(LogTopic::S3, "Failed to stat chunk={} err={}", ToStr(), std::strerror(errno));
      return ZarnErr_IoError;
    }
    Path dir = Path(local_path_).dirname();
    unsigned mode = 0777;
    if (!StorageTk::CreatePathOnDisk(dir, false, &mode)) {
      ZLOG_ERR(LogTopic::S3, "Failed to create dir={} err={}", dir.str(), std::strerror(errno));
      return ZarnErr_DontExist;
    }
    int fd = ::open(local_path_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
      ZLOG_ERR(LogTopic::S3, "Failed to create chunk={} err={}", ToStr(), std::strerror(errno));
      return ZarnErr_DontExist;
    }
    if (project_id != 0 && !ProjectQuotaTk::SetPathXAttrProjID(fd, project_id)) {
      int e = errno;
      ZLOG_ERR(LogTopic::General, "Failed to set projid on path={}", local_path_);
      ::close(fd);
      if (e == EIO) return ZarnErr_IoError;
      if (e == EROFS) return ZarnErr_ReadonlyFilesystem;
      return ZarnErr_PermissionDenied;
    }
    ::close(fd);
    st.st_size = 0;
  }
  if (::truncate(local_path_.c_str(), length) != 0) {
    int e = errno;
    ZLOG_WARN(LogTopic::S3, "Failed to truncate from={} to={} err=({}) chunk={}", st.st_size, length,
              std::strerror(e), ToStr());
    return SysErrToZarnErr(e);
  }
  ZLOG_INFO(LogTopic::S3, "Truncated to {} s3valid={} chunk={}", length, meta_.s3valid, ToStr());
  return ZarnErr_OK;
}

int64_t LocalChunk::CacEofByWidth(int64_t width, int64_t s3_offset) const {
  int64_t s = meta_.s3chunk_size.load();
  int64_t b = meta_.block_size;
  if (s <= 0 || width <= 0 || b <= 0) return -1;
  int64_t stripe = width * b;
  int64_t column = (s3_offset % stripe) / b;
  int64_t last_column = (s % stripe) / b;
  int64_t base = (s / stripe) * b;
  if (column < last_column) return base + b;
  if (column == last_column) return base + s % b;
  int64_t valid = meta_.s3valid;
  return valid >= 0 && valid < base ? valid : base;
}

ZarnErr LocalChunk::EnsureS3Size() {
  if (meta_.s3chunk_size.load() != -1) return ZarnErr_OK;
  // The HEAD reads the binding (route, key, placement), which a new binding
  // after a reset replaces under the chunk lock.
  std::shared_lock<std::shared_mutex> c(chunk_lock_);
  std::unique_lock<std::shared_mutex> g(size_lock_);
  if (meta_.s3chunk_size.load() != -1) return ZarnErr_OK;
  return RawS3Head();
}

ZarnErr LocalChunk::CheckRangeLocation(int64_t offset, int64_t length, int64_t s3_offset, uint16_t width,
                                       bool write, uint32_t* block_out) {
  Assert(width != 0 && offset >= 0 && length >= 0, meta_.key);
  if (ZarnErr e = EnsureS3Size(); e != ZarnErr_OK) return e;
  std::shared_lock<std::shared_mutex> g(chunk_lock_);
  const int64_t share_off = offset;
  const int64_t e = meta_.ec_block_size;
  // Blocks that start and end inside stripe rows: a column read is local
  // only when every block its rows touch is, a row two blocks share
  // belonging to both.
  const bool split_rows =
      !write && width > 1 && e > 0 && meta_.block_size > 0 && meta_.block_size % (width * e) != 0;
  if (!write) {
    // A column offset needs the member's layout; without it the offset is
    // taken as it is (the read handler sets the layout first).
    if (e > 0) offset = (offset / e) * e * width + offset % e;
  }
  int64_t first = AlignStartOffset(offset);
  int64_t last = AlignEndOffset(offset + length);
  int64_t s3first = AlignStartOffset(s3_offset);
  int64_t s3last = AlignEndOffset(s3_offset + length);
  int64_t size = meta_.s3chunk_size.load();
  if (size >= 0) {
    if (s3first >= size) return ZarnErr_OK;
    s3last = std::min(s3last, size - 1);
  }
  int64_t valid = meta_.s3valid;
  if (valid >= 0) {
    if (first >= valid) return ZarnErr_OK;
    last = std::min(last, valid - 1);
  }
  if (split_rows) {
    const int64_t b = meta_.block_size;
    const BlockSpan s = BlocksOfShareRows(share_off, length, e, width, b, size);
    if (block_out) *block_out = static_cast<uint32_t>(s.first);
    for (int64_t i = s.first; i <= s.last; ++i)
      if (valid < 0 || i * b < valid)
        if (!BlockIsFilled(BlockMapQuery(static_cast<uint32_t>(i), true))) return kNotLocal;
    return ZarnErr_OK;
  }
  Assert(BlockIndex(first) == BlockIndex(last), meta_.key);
  uint32_t idx = static_cast<uint32_t>(BlockIndex(first));
  if (block_out) *block_out = idx;
  BlockStatus* bs = BlockMapQuery(idx, true);
  int64_t n = s3last - s3first + 1;
  if (valid >= 0 && last - first <= s3last - s3first) n = last - first + 1;
  if (n >= 1 && !BlockIsFilled(bs)) return kNotLocal;
  return ZarnErr_OK;
}

}  // namespace tiering
