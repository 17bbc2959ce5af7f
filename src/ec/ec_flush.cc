// The local osd's share of an erasure-coded write into its chunk file.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/err_text.h"
#include "common/fault_inject.h"
#include "common/local_fs.h"
#include "common/logger.h"
#include "common/string_tk.h"
#include "common/time.h"
#include "common/unique_fd.h"
#include "ec/ec_flush_job.h"
#include "ec/ec_io_helper.h"
#include "ec/open_beneath.h"
#include "storage/chunk/session_local_file.h"

namespace {

constexpr int kEnospcAttempts = 9;
constexpr uint64_t kEnospcMinFreeBytes = uint64_t{1} << 30;
constexpr uint32_t kSlowWriteMs = 1000;
// The smallest logical block of a disk: direct I/O needs offsets and lengths
// in its multiples.
constexpr int64_t kSectorBytes = 512;

// The share's bytes are there: the regions add up to `lcnt`, or the buffer
// holds `lcnt` bytes.
bool ShareBytesPresent(const ECFlushJob& job) {
  if (job.zcopy_iovs != nullptr) {
    uint64_t total = 0;
    for (const iovec& v : *job.zcopy_iovs) {
      if (v.iov_len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - total) return false;
      if (v.iov_len > 0 && v.iov_base == nullptr) return false;
      total += v.iov_len;
    }
    return total == static_cast<uint64_t>(job.lcnt);
  }
  return job.buf != nullptr && job.lcnt <= job.buf_len;
}

int WriteFd(SessionLocalFile& file) {
  int fd = file.write_fd.load();
  if (fd == -1) {
    // Another thread may be opening it.
    std::shared_lock lk(file.lock);
    fd = file.write_fd.load();
  }
  return fd;
}

void LogShortWrite(SessionLocalFile& file, int fd, int64_t written, const ECFlushJob& job, int err) {
  ZLOG_WARN(LogTopic::Ec,
            "Failed to write all of the received data. file={} fh_id={} fd={} open_flags={} bytes_written={} "
            "bytes_received={} osd={} sys_err={}",
            file.chunk_id, file.fh, fd, file.open_flags, written, job.lcnt, file.osd_id, ErrText(err));
}

void LogWriteFailure(SessionLocalFile& file, int fd, int64_t written, const ECFlushJob& job, int err) {
  ZLOG_WARN(LogTopic::Ec,
            "Failed to write. file={} fh_id={} fd={} open_flags={} bytes_written={} bytes_received={} osd={} "
            "sys_err={}",
            file.chunk_id, file.fh, fd, file.open_flags, written, job.lcnt, file.osd_id, ErrText(err));
}

}  // namespace

int64_t ECIOHelper::WriteZcopy(int fd, const std::vector<iovec>& iovs, int64_t off) {
  int64_t total = 0;
  for (const iovec& v : iovs) {
    ZLOG_CTX(LogTopic::General, "Write local fs len={} data={}", v.iov_len,
             StringTk::HexDumpBuffer(v.iov_base, static_cast<int64_t>(v.iov_len)));
    if (const LocalFS::Result w = LocalFS::Write(fd, v.iov_base, v.iov_len, off); !w.ok()) return -w.sys_err;
    total += static_cast<int64_t>(v.iov_len);
    off += static_cast<int64_t>(v.iov_len);
  }
  return total;
}

namespace {

// The non-zero 4096-byte runs of `buf` at `off` plus their position, after
// the file has grown to `off + cnt` so that trailing zero runs count; `cnt`
// or the negated errno of the first failure.
int64_t WriteSparse(int fd, const char* buf, int64_t cnt, int64_t off) {
  constexpr int64_t kRun = 4096;
  static const char kZeros[kRun] = {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -errno;
  if (st.st_size < off + cnt && ::ftruncate(fd, off + cnt) != 0) return -errno;
  for (int64_t done = 0; done < cnt;) {
    const int64_t run = std::min(cnt - done, kRun);
    if (std::memcmp(buf + done, kZeros, static_cast<size_t>(run)) != 0) {
      const LocalFS::Result w = LocalFS::Write(fd, buf + done, static_cast<uint64_t>(run), off + done);
      if (!w.ok()) return -w.sys_err;
    }
    done += run;
  }
  return cnt;
}

// The three writers share one form: the bytes, or the negated errno (which
// the answer's code and the log lines come from).
int64_t WritePlain(int fd, const char* buf, int64_t cnt, int64_t off) {
  const LocalFS::Result w = LocalFS::Write(fd, buf, static_cast<uint64_t>(cnt), off);
  return w.ok() ? cnt : -w.sys_err;
}

}  // namespace

int64_t ECIOHelper::DoWrite(const ECFlushJob& job, int fd, const char* buf, int64_t off, int64_t cnt, int& err) {
  int retries = 0;
  int64_t written = 0;
  for (;;) {
    Time t;
    written = job.zcopy_iovs != nullptr ? WriteZcopy(fd, *job.zcopy_iovs, off)
              : job.sparse              ? WriteSparse(fd, buf, cnt, off)
                                        : WritePlain(fd, buf, cnt, off);
    const uint32_t used = t.ElapsedMS();
    ZLOG(LogTopic::Disk, used > kSlowWriteMs ? LogInfo : LogDbg, "Write {}.{} off={} cnt={} written={} used={}ms",
         job.osd, job.eid, off, cnt, written, used);
    if (written >= 0) {
      err = 0;
      break;
    }
    err = static_cast<int>(-written);
    if (err != ENOSPC) break;
    if (++retries >= kEnospcAttempts) break;
    struct statfs st {};
    uint64_t size = 0, free_bytes = 0;
    if (FaultInject::Fstatfs(fd, &st) == 0) {
      size = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
      free_bytes = static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
    }
    ZLOG_WARN(LogTopic::General, "ENOSPC {}.{} off={} cnt={} written={} oss_size={} free={} retried={} err={}",
              job.osd, job.eid, off, cnt, written, size, free_bytes, retries, ErrText(err));
    // Space held back for others may come free; a disk that is really
    // full will not within a few seconds.
    if (free_bytes <= kEnospcMinFreeBytes) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(job.settings.enospc_wait_ms));
  }
  ZLOG_CTX(LogTopic::Ec, "DoWrite {} #{}# offset={} length={} buf={} hexdump={}", job.osd, job.eid, off, cnt,
           static_cast<const void*>(buf), StringTk::HexDumpBuffer(buf, cnt));
  if (written == cnt) {
    if (retries > 0)
      ZLOG_INFO(LogTopic::General, "Write ok after retry {}.{} off={} cnt={} total={}", job.osd, job.eid, off,
                written, written);
    return written;
  }
  ZLOG(LogTopic::General, err == EINVAL ? LogDbg : LogWarn,
       "Failed to write {}.{} off={} cnt={} written={} err={}", job.osd, job.eid, off, cnt, written,
       ErrText(err));
  return written;
}

ZarnErr ECIOHelper::FlushToFile(SessionLocalFile& file, const ECFlushJob& job) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The share has bytes for this file (a tier bypass writes none here).
  const bool writes = !job.tier_bypass && job.lcnt > 0;
  // Numbers from the wire are checked before any byte moves: a negative
  // count would pass the empty-share test and write heap memory.
  if (job.off < 0 || job.cnt < 0 || job.off > kMax - job.cnt || job.loff < 0 || job.lcnt < 0 ||
      job.loff > kMax - job.lcnt || (writes && !ShareBytesPresent(job))) {
    ZLOG_WARN(LogTopic::Ec, "Refused ec flush osd={} eid={} off={} cnt={} loff={} lcnt={} buf_len={}", job.osd,
              job.eid, job.off, job.cnt, job.loff, job.lcnt, job.buf_len);
    return ZarnErr_InvalidArgument;
  }
  if (job.range_locks == nullptr) {
    ZLOG_ERR(LogTopic::Ec, "No range lock store for ec flush osd={} eid={}", job.osd, job.eid);
    return ZarnErr_InternalError;
  }

  // Write-back accounting of sequential shares.
  bool sync_due = false;
  if (file.next_offset.load() == job.loff) {
    const int64_t seq = file.seq_write_bytes.fetch_add(job.lcnt) + job.lcnt;
    const int64_t sync_size = job.settings.file_write_sync_size;
    sync_due = !job.tier_bypass && sync_size != 0 && seq >= sync_size;
  } else {
    file.seq_write_bytes.store(0);
  }

  const int fd = WriteFd(file);
  if (writes) {
    int err = 0;
    // A direct write whose offset or length is off the 512-byte sector is
    // refused by every device: such a share (the head and tail of most
    // unaligned writes) goes to the buffered write at once, without the
    // system call that would only answer EINVAL.
    const bool direct = (file.open_flags & O_DIRECT) != 0;
    const bool off_sector = direct && job.zcopy_iovs == nullptr && !job.sparse &&
                            (job.loff % kSectorBytes != 0 || job.lcnt % kSectorBytes != 0);
    int64_t written = -EINVAL;
    if (off_sector)
      err = EINVAL;
    else
      written = DoWrite(job, fd, job.buf, job.loff, job.lcnt, err);
    if (written < 0 && err == EINVAL && direct) {
      ZLOG_DBG(LogTopic::Ec,
               "Failed to direct write with unaligned io. file={} fh_id={} fd={} open_flags={} bytes_received={} "
               "osd={} sys_err={} retry it with buff write",
               file.chunk_id, file.fh, fd, file.open_flags, job.lcnt, file.osd_id, ErrText(err));
      const int flags = static_cast<int>(file.open_flags) & ~(O_DIRECT | O_CREAT | O_EXCL | O_TRUNC);
      UniqueFd bfd(OpenBeneath(job.osd_dir_fd, job.chunk_path, flags, 0600));
      if (!bfd.valid()) {
        LogWriteFailure(file, fd, written, job, errno);
        return ZarnErr_InvalidArgument;
      }
      written = DoWrite(job, bfd.get(), job.buf, job.loff, job.lcnt, err);
      if (::close(bfd.release()) != 0) {
        err = errno;
        ZLOG_WARN(LogTopic::Ec, "Failed to close file. file={} fh_id={} osd={} sys_err={}", file.chunk_id,
                  file.fh, file.osd_id, ErrText(err));
        LogWriteFailure(file, fd, written, job, err);
        return SysErrToZarnErr(err);
      }
    }
    if (written != job.lcnt) {
      if (written >= 0) {
        LogShortWrite(file, fd, written, job, err);
        return ZarnErr_NoSpaceLeft;
      }
      LogWriteFailure(file, fd, written, job, err);
      return SysErrToZarnErr(err);
    }
  }

  ZLOG_CTX(LogTopic::General, "Wrote all the data");
  if (sync_due) {
    const int64_t counter = file.seq_write_bytes.exchange(0);
    const int64_t from = std::max<int64_t>(0, job.loff + job.lcnt - counter);
    if (sync_file_range(fd, from, counter, SYNC_FILE_RANGE_WRITE) != 0)
      ZLOG_WARN(LogTopic::Ec, "Failed to start write-back file={} osd={} off={} len={} sys_err={}", file.chunk_id,
                file.osd_id, from, counter, ErrText());
  }
  if (job.settings.enable_file_write_sync && FaultInject::Fsync(fd) != 0) {
    // The share is not known to be on the disk: not a success.
    int e = errno;
    ZLOG_WARN(LogTopic::Ec, "Failed to fsync file={} fh_id={} osd={} sys_err={}", file.chunk_id, file.fh,
              file.osd_id, ErrText(e));
    return SysErrToZarnErr(e);
  }
  // The fsync above holds what the sync flag asks for.
  if (job.settings.sync_asked && !job.settings.enable_file_write_sync && writes && !file.WritesThrough() &&
      FaultInject::Fdatasync(fd) != 0) {
    int e = errno;
    ZLOG_WARN(LogTopic::Ec, "Failed to fdatasync file={} fh_id={} osd={} sys_err={}", file.chunk_id, file.fh,
              file.osd_id, ErrText(e));
    return SysErrToZarnErr(e);
  }

  ZarnErr err = UpdateEOFPos(*job.range_locks, fd, job.osd, job.eid, job.off + job.cnt);
  if (err != ZarnErr_OK) return err;

  if (job.lcnt == 0 && futimens(fd, nullptr) != 0) {
    int e = errno;
    if (e != 0) {
      ZLOG_WARN(LogTopic::Ec, "Failed to utimensat chunk={} osd_id={} err={}", job.chunk_path, job.osd,
                ErrText(e));
      return SysErrToZarnErr(e);
    }
  }
  return ZarnErr_OK;
}
