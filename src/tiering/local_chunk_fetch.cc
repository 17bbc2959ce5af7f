// Fetching blocks of a tiered chunk from S3: the object's size, one filler
// per block with a bounded wait for the others, the reads into memory, and
// the write of fetched bytes into the cache file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/assert.h"
#include "common/local_fs.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/storage_tk.h"
#include "ec/ec_io_helper.h"
#include "s3/s3_alloc.h"
#include "storage/chunk/project_quota_tk.h"
#include "tiering/local_chunk.h"
#include "tiering/share_rows.h"

namespace tiering {

using s3::S3Status;

namespace {

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

ZarnErr HeadFailure(uint8_t status) {
  return status == S3Status::S3Transient || status == S3Status::S3Timeout ? ZarnErr_RpcSendFailed
                                                                          : ZarnErr_S3Error;
}

// The bucket whose answer counts: the second one whenever the chunk has one.
uint8_t Counting(const RouteIO::Result& r, bool has_second) {
  return has_second ? r.second_status : r.default_status;
}

// The default bucket failed (or was down) and only the second one was left.
bool DefaultFailed(const RouteIO::Result& r) { return r.default_status != S3Status::Ok; }

}  // namespace

ZarnErr LocalChunk::HeadForSize(int64_t* size, std::string* etag, uint8_t* status) {
  s3::Context ctx;
  ctx.s3key = s3_key_;
  ctx.local_file = local_path_;
  RouteIO::Result r = route_.HeadObject(ctx, false);
  bool second = s3i_.buckets.second_bucket_id != 0;
  *status = Counting(r, second);
  if (*status == S3Status::Ok) {
    *size = ctx.s3_size;
    *etag = ctx.etag;
    return ZarnErr_OK;
  }
  // A not-found that a failed default bucket left to the second bucket says
  // nothing about the object: the chunk's data may well be in the default.
  if (*status == S3Status::S3NotFound && second && DefaultFailed(r)) return ZarnErr_RpcSendFailed;
  return ZarnErr_OK;
}

ZarnErr LocalChunk::RawS3Head() {
  if (s3i_.link != 0 && s3i_.key.empty()) {
    meta_.s3chunk_size.store(0);
    return ZarnErr_OK;
  }
  int64_t size = 0;
  std::string etag;
  uint8_t st = S3Status::Ok;
  ZarnErr e = HeadForSize(&size, &etag, &st);
  if (e != ZarnErr_OK) {
    ZLOG_WARN(LogTopic::S3, "Failed to head chunk={} err={}", ToStr(), st);
    return e;
  }
  if (st == S3Status::S3NotFound) {
    // Only a chunk never uploaded (no ETag, no size from its sender) may be
    // taken for an empty object; anything else lost its object.
    bool never_uploaded = s3i_.link == 0 && s3i_.etag.empty() && s3i_.s3size < 0;
    if (!never_uploaded) {
      ZLOG_WARN(LogTopic::S3, "Object is not on S3 at the first head chunk={} err={}", ToStr(), st);
      return ZarnErr_RemoteChanged;
    }
    size = 0;
  } else if (st != S3Status::Ok) {
    ZLOG_WARN(LogTopic::S3, "Failed to head chunk={} err={}", ToStr(), st);
    return HeadFailure(st);
  }
  meta_.s3chunk_size.store(size);
  (void)MetaSave(false, false);  // logged
  ZLOG_DBG(LogTopic::S3, "Got s3size={} s3st={} chunk={}", size, st, ToStr());
  return ZarnErr_OK;
}

ZarnErr LocalChunk::CheckS3FileChanged(bool& changed) {
  if (s3i_.etag.empty() || s3i_.etag == "ETAG_INVALID") {
    changed = false;
    return ZarnErr_OK;
  }
  int64_t size = 0;
  std::string etag;
  uint8_t st = S3Status::Ok;
  ZarnErr e = HeadForSize(&size, &etag, &st);
  if (e != ZarnErr_OK || (st != S3Status::Ok && st != S3Status::S3NotFound)) {
    ZLOG_WARN(LogTopic::S3, "Failed to head chunk={} err={}", ToStr(), st);
    return e != ZarnErr_OK ? e : HeadFailure(st);
  }
  if (st == S3Status::Ok && etag == s3i_.etag) {
    changed = false;
  } else {
    ZLOG_ERR(LogTopic::S3, "Remote data changed, local_etag={} s3_etag={} chunk={}", s3i_.etag,
             st == S3Status::S3NotFound ? std::string("null") : etag, ToStr());
    changed = true;
  }
  ZLOG_DBG(LogTopic::S3, "Got s3_etag={} local_etag={} s3st={} chunk={}", etag, s3i_.etag, st, ToStr());
  return ZarnErr_OK;
}

ZarnErr LocalChunk::RawS3GetToBuffer(const std::string& local_file, int64_t local_off, int64_t s3_off,
                                     int64_t len, char** out, uint64_t* bytes_read) {
  s3::Context ctx;
  ctx.etag = s3i_.etag;
  ctx.size_hint = -1;
  ctx.local_off = static_cast<uint64_t>(local_off);
  ctx.s3_off = static_cast<uint64_t>(s3_off);
  ctx.len = static_cast<uint64_t>(len);
  ctx.s3key = s3_key_;
  ctx.local_file = local_path_;
  ctx.eid = eid_;
  ctx.path_info = path_info_;
  const int64_t start = NowMs();
  RouteIO::Result r = route_.GetObjectToBuffer(ctx, out);
  const int64_t used = NowMs() - start;
  if (used > 1000) {
    ZLOG_INFO(LogTopic::General, "S3Get used={}ms local={} local_off={} s3_off={} get_len={}", used, local_file,
              local_off, s3_off, len);
  }
  if (used > 10000) {
    ZLOG_INFO(LogTopic::S3, "S3Get used={}ms chunk={} off={} len={} s3_off={} ior={}", used, ToStr(), local_off,
              len, s3_off, r.ToStr());
  }
  if (bytes_read) *bytes_read = ctx.bytes_read;
  if (r.default_status == S3Status::Ok || r.second_status == S3Status::Ok) return ZarnErr_OK;
  auto is_missing = [](uint8_t s) { return s == S3Status::S3NotFound || s == S3Status::S3InvalidRange; };
  if (!is_missing(r.default_status) && r.default_status != RouteIO::kNotAsked) {
    ZLOG_WARN(LogTopic::S3, "S3Get got is_default={} err=({}) off={} len={} s3_off={} chunk={}", true,
              r.default_status, local_off, len, s3_off, ToStr());
  }
  if (!is_missing(r.second_status) && r.second_status != RouteIO::kNotAsked) {
    ZLOG_WARN(LogTopic::S3, "S3Get got is_default={} err=({}) off={} len={} s3_off={} chunk={}", false,
              r.second_status, local_off, len, s3_off, ToStr());
  }
  bool second = s3i_.buckets.second_bucket_id != 0;
  uint8_t st = Counting(r, second);
  // The default bucket failed (or is down) and the second one has no such
  // bytes: no byte was read, and the default's failure is the one to report
  // (a down default reads as "try again later", never as a changed object).
  if (second && is_missing(r.second_status) && r.default_status != S3Status::Ok &&
      !is_missing(r.default_status)) {
    st = r.default_status;
  }
  switch (st) {
    case S3Status::LocalIoError: return ZarnErr_IoError;
    case S3Status::LocalNoSpace: return ZarnErr_NoSpaceLeft;
    case S3Status::S3Transient: return ZarnErr_RpcSendFailed;
    case RouteIO::kNotAsked: return ZarnErr_RpcSendFailed;
    case S3Status::TransferAborted: return ZarnErr_Interrupted;
    case S3Status::S3NotFound:
      ZLOG_ERR(LogTopic::S3, "Failed to get s3 file, no such file. chunk={}", ToStr());
      return ZarnErr_RemoteChanged;
    case S3Status::S3InvalidRange: {
      bool changed = false;
      ZarnErr e = CheckS3FileChanged(changed);
      if (e != ZarnErr_OK) {
        ZLOG_ERR(LogTopic::S3, "Failed to check s3 file changed, chunk={} res={}", ToStr(), e);
        return e;
      }
      if (changed) return ZarnErr_RemoteChanged;
      ZLOG_INFO(LogTopic::S3, "Treat err={} as ok chunk={} off={} len={} s3_off={} ior={}", st, ToStr(),
                local_off, len, s3_off, r.ToStr());
      return ZarnErr_OK;
    }
    case S3Status::EtagChanged: return ZarnErr_RemoteChanged;
    default: return ZarnErr_S3Error;
  }
}

ZarnErr LocalChunk::FlushBufToDisk(const char* buf, uint64_t len, int64_t off, struct stat& st) {
  int fd = ::open(local_path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    Path dir = Path(local_path_).dirname();
    unsigned mode = 0777;
    if (!StorageTk::CreatePathOnDisk(dir, false, &mode)) {
      ZLOG_ERR(LogTopic::S3, "Failed to create dir={} err={}", dir.str(), std::strerror(errno));
      return ZarnErr_DontExist;
    }
    fd = ::open(local_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    int e = errno;
    ZLOG_ERR(LogTopic::S3, "Failed to open file full_file_path={}, sys_err={}", local_path_, e);
    return SysErrToZarnErr(e);
  }
  int64_t ec_eof = meta_.ec_eof;
  if (ec_eof > 0) {
    int64_t eof = -1, bs = -1;
    uint32_t start = 0;
    if (!LocalFS::LoadChunkEcInfo(fd, eof, bs, start).ok() || eof < 0)
      // Best effort.
      (void)LocalFS::SaveChunkEcInfo(fd, ec_eof, meta_.ec_block_size, meta_.ec_start_index);
  }
  ZarnErr result = ZarnErr_OK;
  if (const LocalFS::Result w = LocalFS::Write(fd, buf, len, off); !w.ok()) {
    ZLOG_ERR(LogTopic::S3, "Failed to write file full_file_path={}, sys_err={}", local_path_, w.sys_err);
    result = w.err;
  } else if (::fstat(fd, &st) != 0) {
    ZLOG_ERR(LogTopic::S3, "Failed to stat file full_file_path={}, sys_err={}", local_path_, errno);
    result = SysErrToZarnErr(errno);
  }
  uint64_t projid = meta_.project_id.load();
  if (projid != 0 && !ProjectQuotaTk::SetPathXAttrProjID(fd, projid + kTieredProjectBase)) {
    ZLOG_ERR(LogTopic::General, "Failed to set projid path={} project_id={} err={}", local_path_,
             projid + kTieredProjectBase, SysErrToZarnErr(errno));
  }
  ::close(fd);
  return result;
}

int64_t LocalChunk::GetHotSize() {
  std::shared_lock<std::shared_mutex> g(chunk_lock_);
  struct stat st {};
  if (::stat(local_path_.c_str(), &st) != 0) {
    if (errno != ENOENT) ZLOG_WARN(LogTopic::S3, "Failed to stat chunk={} err={}", ToStr(), std::strerror(errno));
    return 0;
  }
  return 512 * static_cast<int64_t>(st.st_blocks);
}

// The range's block and byte counts, shared by the fetches: false when the
// range holds no S3 bytes (the answer is then 0 with nothing fetched).
bool LocalChunk::ClipRange(int64_t off, int64_t len, int64_t s3_off, RangeClip& c) {
  c.a = AlignStartOffset(off);
  c.bl = AlignEndOffset(off + len);
  c.c = AlignStartOffset(s3_off);
  c.d = AlignEndOffset(s3_off + len);
  int64_t size = meta_.s3chunk_size.load();
  int64_t valid = meta_.s3valid;
  if (size >= 0) {
    if (c.c < size) {
      c.d = std::min(c.d, size - 1);
    } else {
      if (valid < 0) return false;
      c.d = -1;
    }
  }
  if (valid >= 0) {
    if (c.a >= valid) return false;
    c.bl = std::min(c.bl, valid - 1);
  }
  if (c.d == -1 || c.bl == -1) return false;
  c.idx = BlockIndex(c.a);
  Assert(BlockIndex(c.bl) == c.idx, meta_.key);
  c.n = c.d - c.c + 1;
  if (valid >= 0 && c.bl - c.a <= c.d - c.c) c.n = c.bl - c.a + 1;
  return true;
}

ZarnErr LocalChunk::GetRange(int64_t off, int64_t len, int64_t s3_off, bool from_write, bool preload, bool io_ctl,
                             ReadFromS3Info* info) {
  Assert(off >= 0 && len >= 0, meta_.key);
  if (env_ && env_->osd_full && env_->osd_full(osd_)) return ZarnErr_NoSpaceLeft;
  if (ZarnErr e = EnsureS3Size(); e != ZarnErr_OK) return e;
  std::shared_lock<std::shared_mutex> g(chunk_lock_);
  if (!from_write && !preload && !(info && info->want_buf)) {
    Assert(info != nullptr, "");
    int64_t e = meta_.ec_block_size;
    if (info && e > 0) off = (off / e) * e * info->width + off % e;
  }
  RangeClip c;
  if (!ClipRange(off, len, s3_off, c)) return ZarnErr_OK;
  if (info) {
    info->block_idx = c.idx;
    info->buf_len = c.n;
    info->buf_s3_off = c.c;
  }
  char** out = info && info->want_buf ? &info->buf : nullptr;
  return GetBlock(static_cast<uint32_t>(c.idx), c.c, c.n, false, preload, io_ctl, out);
}

ZarnErr LocalChunk::GetBlock(uint32_t b, int64_t s3_off, int64_t s3_len, bool write, bool, bool io_ctl,
                             char** out) {
  BlockStatus* bs = BlockMapQuery(b, true);
  auto master = [this] { return OsdIsECMaster(); };
  auto [fill, wait] = bs->TrySetFilling(write, master);
  ZLOG_DBG(LogTopic::S3, "b={} bctl=(fill={} wait={}) write={} chunk={} s3off={} s3len={}", bs->ToStr(), fill,
           wait, write, ToStr(), s3_off, s3_len);
  if (!fill && !wait) return ZarnErr_OK;
  if (wait) {
    bool waited = false;
    for (;;) {
      std::tie(fill, wait) = bs->TrySetFilling(write, master);
      ZLOG_DBG(LogTopic::S3, "b={} bctl=(fill={} wait={}) write={} chunk={} s3_off={}", bs->ToStr(), fill, wait,
               write, ToStr(), s3_off);
      if (fill) {
        // The filler gave the block up; this request does not take it over.
        BlockSetErased(bs);
        return ZarnErr_RpcSendFailed;
      }
      if (!wait) return ZarnErr_OK;
      if (waited || (env_ && env_->thread_stopping && env_->thread_stopping())) {
        ZLOG_DBG(LogTopic::S3, "Retry if wait by me b={} bctl=(fill=0 wait=1) write={} chunk={} s3_off={}",
                 bs->ToStr(), write, ToStr(), s3_off);
        return ZarnErr_RpcSendFailed;
      }
      std::unique_lock<std::mutex> lk(bs->mu);
      const uint8_t seen = bs->flags.load();
      int wait_ms = env_ ? env_->block_wait_ms : 5000;
      if (!bs->cv.wait_for(lk, std::chrono::milliseconds(wait_ms), [&] { return bs->flags.load() != seen; }))
        ZLOG_INFO(LogTopic::S3, "Wait timeout write={} b={} chunk={} s3_off={}", write, bs->ToStr(), ToStr(),
                  s3_off);
      waited = true;
    }
  }
  TieringIOControl* ctl = io_ctl && env_ && env_->io_control ? env_->io_control(osd_) : nullptr;
  if (ctl && !ctl->enabled) ctl = nullptr;
  if (ctl) {
    uint32_t before = ctl->getting.fetch_add(1);
    if (before >= ctl->get_limit) {
      ctl->getting.fetch_sub(1);
      ZLOG_DBG(LogTopic::S3, "Set retry for control b={} bctl=(fill=1 wait=0) write={} chunk={} s3_off={}",
               bs->ToStr(), write, ToStr(), s3_off);
      BlockSetErased(bs);
      return ZarnErr_RpcSendFailed;
    }
  }
  Assert(meta_.block_size > 0, meta_.key);
  char* buf = nullptr;
  uint64_t got = 0;
  ZarnErr e =
      RawS3GetToBuffer(local_path_, static_cast<int64_t>(b) * meta_.block_size, s3_off, s3_len, &buf, &got);
  if (ctl) ctl->getting.fetch_sub(1);
  if (e == ZarnErr_OK && got != static_cast<uint64_t>(s3_len)) e = ShortRead(got, s3_len);
  if (e == ZarnErr_OK) e = ECResyncBlock(bs, !write, buf, s3_len, s3_off);
  if (e == ZarnErr_OK) {
    if (out) {
      *out = buf;
      buf = nullptr;
    }
    S3Free(buf);
    BlockSetFilled(bs, write);
    (void)MetaSave(write, false);  // logged
    return ZarnErr_OK;
  }
  BlockSetErased(bs);
  S3Free(buf);
  return e;
}

// A read that answered success with fewer bytes than asked (the object
// shrank, or the range lay past its end): the missing bytes were never read,
// so nothing is filled from them. The object is asked again: a change
// answers RemoteChanged, anything else "try again later".
ZarnErr LocalChunk::ShortRead(uint64_t got, int64_t want) {
  bool changed = false;
  ZarnErr e = CheckS3FileChanged(changed);
  int64_t size = 0;
  std::string etag;
  uint8_t st = S3Status::Ok;
  if (e == ZarnErr_OK && !changed && HeadForSize(&size, &etag, &st) == ZarnErr_OK && st == S3Status::Ok &&
      size != meta_.s3chunk_size.load())
    changed = true;
  ZLOG_WARN(LogTopic::S3, "Short S3 read got={} want={} changed={} err={} chunk={}", got, want, changed, e,
            ToStr());
  if (e != ZarnErr_OK) return e;
  return changed ? ZarnErr_RemoteChanged : ZarnErr_RpcSendFailed;
}

ZarnErr LocalChunk::GetBlockToBuffer(uint32_t b, int64_t s3_off, int64_t& len, char** out, bool from_cache) {
  BlockStatus* bs = BlockMapQuery(b, true);
  ZLOG_DBG(LogTopic::S3, "b={} chunk={} s3off={} s3len={}", bs->ToStr(), ToStr(), s3_off, len);
  if (from_cache) {
    std::lock_guard<std::mutex> g(bs->mu);
    uint8_t f = bs->flags.load();
    if (f == BlockStatus::kFilled || f == BlockStatus::kFilledDirty) {
      len = -1;
      return ZarnErr_OK;
    }
  }
  Assert(meta_.block_size > 0, meta_.key);
  uint64_t got = 0;
  ZarnErr e = RawS3GetToBuffer(local_path_, static_cast<int64_t>(b) * meta_.block_size, s3_off, len, out, &got);
  if (e == ZarnErr_OK && got != static_cast<uint64_t>(len)) {
    S3Free(*out);
    *out = nullptr;
    return ShortRead(got, len);
  }
  return e;
}

ZarnErr LocalChunk::GetRangeToBuffer(int64_t off, int64_t len, int64_t s3_off, char** out, int64_t& out_len) {
  Assert(off >= 0 && len >= 0, meta_.key);
  if (ZarnErr e = EnsureS3Size(); e != ZarnErr_OK) return e;
  std::shared_lock<std::shared_mutex> g(chunk_lock_);
  RangeClip c;
  if (!ClipRange(off, len, s3_off, c)) return ZarnErr_OK;
  out_len = meta_.s3valid >= 0 ? c.bl - c.a + 1 : c.d - c.c + 1;
  return GetBlockToBuffer(static_cast<uint32_t>(c.idx), c.c, out_len, out);
}

ZarnErr LocalChunk::GetRealRangeToBuffer(int64_t off, int64_t len, int64_t s3_off, char** out, int64_t& out_len,
                                         uint32_t ec_index, uint16_t width, bool ec_read, bool stripe_read) {
  Assert(off >= 0 && len >= 0, meta_.key);
  if (ZarnErr e = EnsureS3Size(); e != ZarnErr_OK) return e;
  std::shared_lock<std::shared_mutex> g(chunk_lock_);
  const int64_t E = meta_.ec_block_size;
  const int64_t k = width;
  const int64_t S = k * E;
  const bool plain = ec_read && !stripe_read;
  if (!plain && (E <= 0 || k <= 0)) return ZarnErr_InvalidArgument;
  int64_t boff = plain ? off : (off / E) * E * k + off % E;
  RangeClip c;
  if (!ClipRange(boff, len, s3_off, c)) {
    out_len = 0;
    return ZarnErr_OK;
  }
  // Blocks that start and end inside stripe rows: the column's rows are
  // local only when every block they touch is, a row two blocks share
  // belonging to both, and a read from the object takes what the rows
  // need, up to the object's end rather than the block's.
  const bool split = !plain && meta_.block_size % S != 0;
  const int64_t size = meta_.s3chunk_size.load();
  const int64_t valid = meta_.s3valid;
  auto avail = [&](int64_t x) {
    if (!split || size < 0) return c.n - (x - c.c);
    return std::min(size, valid >= 0 ? valid : size) - x;
  };
  int64_t start = s3_off;
  int64_t amount;
  int64_t r = 0, L = 0;
  if (plain) {
    amount = std::min(c.n - (s3_off - c.c), len);
  } else if (stripe_read) {
    start = (s3_off / S) * S;
    const int64_t rows = (off + std::max<int64_t>(len, 1) - 1) / E - off / E + 1;
    amount = std::min(avail(start), rows * S);
  } else {
    r = off % E;
    L = (k - static_cast<int64_t>(ec_index)) * E - r;
    int64_t need = E - r >= len ? len : ((len - (E - r) + E - 1) / E) * E * k + L;
    amount = std::min(avail(s3_off), need);
  }
  if (amount <= 0) {
    out_len = 0;
    return ZarnErr_OK;
  }
  bool from_cache = true;
  if (split) {
    const BlockSpan span = BlocksOfShareRows(off, len, E, k, meta_.block_size, size);
    bool local = !span.empty();
    bool dirty = false;
    for (int64_t i = span.first; i <= span.last; ++i) {
      BlockStatus* nb = BlockMapQuery(static_cast<uint32_t>(i), true);
      local = local && BlockIsFilled(nb);
      dirty = dirty || nb->flags.load() == BlockStatus::kFilledDirty;
    }
    if (local) {
      out_len = -1;
      return ZarnErr_OK;
    }
    // The object's copy of a block not yet uploaded is old: the rows wait
    // until it is uploaded or every block they touch is local.
    if (dirty) return kNotLocal;
    from_cache = false;
  }
  out_len = amount;
  ZarnErr e = GetBlockToBuffer(static_cast<uint32_t>(BlockIndex(c.a)), start, out_len, out, from_cache);
  if (e == ZarnErr_OK && !plain && out_len != -1 && *out != nullptr) {
    if (stripe_read) {
      // Whole stripe rows from a row boundary: this member's bytes of each
      // row, from the read's offset in its block on.
      const int64_t skip = off % E;
      int64_t kept = 0;
      for (int64_t r = 0; r * S < out_len && kept < len; ++r) {
        int64_t from = r * S + static_cast<int64_t>(ec_index) * E + (r == 0 ? skip : 0);
        if (from >= out_len) break;
        int64_t n = std::min({E - (r == 0 ? skip : 0), out_len - from, len - kept});
        std::memmove(*out + kept, *out + from, static_cast<size_t>(n));
        kept += n;
      }
      out_len = kept;
    } else {
      out_len =
          ECIOHelper::CalcDataOsdBuf(reinterpret_cast<uint8_t*>(*out), out_len, 0, ec_index, E, S, len, L, off);
    }
  }
  return e;
}

ZarnErr LocalChunk::GetRealRangeToBuffer(int64_t off, int64_t len, int64_t s3_off, char** out, int64_t& out_len) {
  Assert(off >= 0 && len >= 0, meta_.key);
  if (ZarnErr e = EnsureS3Size(); e != ZarnErr_OK) return e;
  std::shared_lock<std::shared_mutex> g(chunk_lock_);
  RangeClip c;
  if (!ClipRange(off, len, s3_off, c)) {
    out_len = 0;
    return ZarnErr_OK;
  }
  int64_t n = c.n - s3_off % meta_.block_size;
  out_len = std::min(len, n);
  if (out_len <= 0) {
    out_len = 0;
    return ZarnErr_OK;
  }
  return GetBlockToBuffer(static_cast<uint32_t>(c.idx), s3_off, out_len, out);
}

}  // namespace tiering
