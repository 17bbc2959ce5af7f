#include <errno.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/local_fs.h"
#include "common/logger.h"
#include "ec/ec_io_helper.h"
#include "storage/chunk/chunk_range_lock_store.h"

namespace {

// Reads `user.zarn.eof` into `eof`: -1 when it is missing, and also when
// it does not have its 8 bytes (a damaged value is replaced by the raise
// rather than blocking every later raise). 0, or the errno of the read.
int ReadEof(int fd, int64_t& eof) {
  eof = -1;
  int64_t value = -1;
  ssize_t n = fgetxattr(fd, LocalFS::kEcEofAttr, &value, sizeof(value));
  if (n < 0) return errno == ENODATA ? 0 : errno;
  if (n == static_cast<ssize_t>(sizeof(value))) eof = value;
  return 0;
}

// Reads attribute `name` of exactly its width into `out`; `has` false when
// it is missing. 0, EINVAL for a value of another width, or the errno.
template <typename T>
int ReadExact(int fd, const char* name, T& out, bool& has) {
  has = false;
  unsigned char buf[sizeof(T) + 8];
  const ssize_t n = fgetxattr(fd, name, buf, sizeof(buf));
  if (n < 0) return errno == ENODATA ? 0 : errno == ERANGE ? EINVAL : errno;
  if (static_cast<size_t>(n) != sizeof(T)) return EINVAL;
  memcpy(&out, buf, sizeof(T));
  has = true;
  return 0;
}

// Holds the chunk's end-of-file range for one raise.
class EofRangeLock {
 public:
  EofRangeLock(ChunkRangeLockStore& locks, uint16_t osd, const std::string& eid)
      : locks_(locks), osd_(osd), eid_(eid) {
    locks_.Lock(osd_, eid_, kEofRangeStart, std::numeric_limits<int64_t>::max());
  }
  ~EofRangeLock() { locks_.Unlock(osd_, eid_, kEofRangeStart); }
  EofRangeLock(const EofRangeLock&) = delete;
  EofRangeLock& operator=(const EofRangeLock&) = delete;

 private:
  ChunkRangeLockStore& locks_;
  const uint16_t osd_;
  const std::string& eid_;
};

}  // namespace

int64_t ECIOHelper::GetEOFPos(const std::string& redo_key) {
  size_t dot = redo_key.find('.');
  if (dot == std::string::npos) return -1;
  // Leading digits of each part, as strtoll reads them; the sum wraps
  // rather than overflowing for keys that are not the write path's own.
  const int64_t off = strtoll(redo_key.c_str(), nullptr, 10);
  const int64_t cnt = strtoll(redo_key.c_str() + dot + 1, nullptr, 10);
  return static_cast<int64_t>(static_cast<uint64_t>(off) + static_cast<uint64_t>(cnt));
}

int ECIOHelper::LoadShareLayout(int fd, ShareLayout* out) {
  *out = ShareLayout{};
  int64_t bs = 0;
  bool has = false;
  if (int e = ReadExact(fd, LocalFS::kEcBlockSizeAttr, bs, has); e != 0 || !has) return e;
  uint32_t start = 0;
  bool has_start = false;
  if (int e = ReadExact(fd, LocalFS::kEcStartIndexAttr, start, has_start); e != 0) return e;
  out->block_size = bs;
  out->has_start = has_start;
  out->start_index = start;
  return 0;
}

ECIOHelper::LayoutMatch ECIOHelper::MatchShareLayout(int fd, int64_t block_size, uint32_t start_index) {
  LayoutMatch m;
  if (const int e = LoadShareLayout(fd, &m.had); e != 0) {
    m.load_errno = e;
    m.answer = SysErrToZarnErr(e);
  } else if (!m.had.Agrees(block_size, start_index)) {
    m.answer = ZarnErr_InvalidArgument;
  }
  return m;
}

ZarnErr ECIOHelper::UpdateEOFPos(ChunkRangeLockStore& locks, int fd, uint16_t osd, const std::string& eid,
                                 int64_t new_eof) {
  int64_t eof = -1;
  if (int e = ReadEof(fd, eof); e != 0) {
    ZarnErr err = SysErrToZarnErr(e);
    ZLOG_ERR(LogTopic::General, "Failed to load eof xattr osd={} eid={} err={} errno={}", osd, eid, err, e);
    return err;
  }
  if (eof >= new_eof) return ZarnErr_OK;

  EofRangeLock lock(locks, osd, eid);
  if (int e = ReadEof(fd, eof); e != 0) {
    ZarnErr err = SysErrToZarnErr(e);
    ZLOG_ERR(LogTopic::General, "Failed to load eof xattr osd_id={} eid={} err={}", osd, eid, err);
    return err;
  }
  if (eof >= new_eof) return ZarnErr_OK;
  ZLOG_DBG(LogTopic::Ec, "EC write update eof {}.{} from={} to={}", osd, eid, eof, new_eof);
  if (fsetxattr(fd, LocalFS::kEcEofAttr, &new_eof, sizeof(new_eof), 0) != 0) {
    ZarnErr err = SysErrToZarnErr(errno);
    ZLOG_ERR(LogTopic::General, "Failed to save eof xattr osd={} eid={} old_eof={} new_eof={} err={}", osd, eid,
             eof, new_eof, err);
    return err;
  }
  return ZarnErr_OK;
}
