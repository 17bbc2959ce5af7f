// The reads of s3::AwsIO: GetObject into a local file and
// GetObjectToBuffer into memory, each as one ranged GET or, above the
// single-request threshold, as a download by the host's transfer manager.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/assert.h"
#include "common/logger.h"
#include "common/string_tk.h"
#include "s3/aws_io.h"
#include "s3/aws_s3_client_pool.h"
#include "s3/s3_alloc.h"

namespace s3 {

namespace {

std::string Unquoted(std::string s) {
  StringTk::Strip(s);
  return s;
}

bool EtagTestPasses(const std::string& expect, const std::string& now, const std::string& expect_old,
                    const std::string& now_old) {
  return expect == "ETAG_INVALID" || expect.empty() || expect == now || now_old == expect_old;
}

std::string OldEtagEid(const std::map<std::string, std::string>& meta) {
  auto it = meta.find(AwsIO::kOldEtagEid);
  return it == meta.end() ? "" : it->second;
}

// Whether the object read is still the one the caller asked for: the same
// ETag, or the old-version value it was uploaded under.
bool SameObject(const std::string& key, const std::string& expect, const std::string& expect_old,
                const std::string& now_quoted, const std::map<std::string, std::string>& meta) {
  const std::string now = Unquoted(now_quoted);
  const std::string now_old = OldEtagEid(meta);
  if (EtagTestPasses(expect, now, expect_old, now_old)) return true;
  ZLOG_ERR(LogTopic::S3,
           "Failed to get object={} because of remote changed expect_etag={} now_etag={} now_zarn_meta={}", key,
           expect, now, now_old);
  return false;
}

std::string RangeText(uint64_t s3_off, uint64_t len) {
  return len != 0 ? "bytes=" + std::to_string(s3_off) + "-" + std::to_string(s3_off + len - 1)
                  : "bytes=" + std::to_string(s3_off) + "-";
}

// A local target that could not take the body.
S3Status LocalWriteStatus(int err) { return err == ENOSPC ? S3Status::LocalNoSpace : S3Status::LocalIoError; }

S3Status BufferFailure(const S3Error& e) {
  return (e.kind == kResourceNotFound || e.kind == kNoSuchKey) ? S3Status::S3NotFound : S3Status::S3Failed;
}

bool IsLocalFailure(const S3Error& e) { return e.name == "LocalWriteFailed"; }

}  // namespace

S3Status AwsIO::GetObject(Context& ctx) { return GetObjectToBuffer(ctx, nullptr); }

// Both reads share the steps; `buffer` null selects the file variant.
S3Status AwsIO::GetObjectToBuffer(Context& ctx, char** buffer) {
  const bool to_file = buffer == nullptr;
  ctx.bytes_read = 0;
  ClientRef ref(pool, bcfg);
  const bool whole = ctx.local_off == 0 && ctx.len == 0;
  if (!whole && ctx.len == 0) Assert(false, "");
  const uint64_t threshold = SingleThreshold(bcfg, pool);
  const bool single =
      whole ? (ctx.size_hint >= 1 && ctx.size_hint <= static_cast<int64_t>(threshold)) : ctx.len <= threshold;
  const std::string info =
      fmt::format("(localf={} s3key={} bid={} sizehint={} off={} len={} single={}", ctx.local_file, ctx.s3key,
                  bcfg.bucket_id, ctx.size_hint, ctx.local_off, ctx.len, single);
  ZLOG_DBG(LogTopic::S3, "Start to get info={}", info);
  if (std::string why = ref.refusal(); !why.empty()) {
    ZLOG_ERR(LogTopic::S3, "Refused s3 get info={} reason={}", info, why);
    return S3Status::S3Failed;
  }
  const std::string expect_old = ctx.etag + ctx.eid;
  Meta meta;
  uint64_t got = 0;
  S3Status st;
  if (to_file) {
    st = single ? SingleGetObjectSync(*ref.get(), ctx.local_file, bcfg.bucket_name, ctx.s3key, meta,
                                      ctx.local_off, ctx.len, ctx.s3_off, ctx.etag, expect_old, &got)
                : MultiGetObjectSync(*ref.get(), ctx.local_file, bcfg.bucket_name, ctx.s3key, meta, ctx.local_off,
                                     ctx.len, ctx.s3_off, ctx.etag, expect_old, &got);
  } else {
    st = single ? SingleGetObjectSyncToBuffer(*ref.get(), bcfg.bucket_name, ctx.s3key, meta, ctx.local_off,
                                              ctx.len, ctx.s3_off, ctx.etag, expect_old, buffer, &got)
                : MultiGetObjectToBufferSync(*ref.get(), bcfg.bucket_name, ctx.s3key, meta, ctx.local_off,
                                             ctx.len, ctx.s3_off, ctx.etag, expect_old, buffer, &got);
  }
  ctx.bytes_read = got;
  if (st != S3Status::Ok) {
    ZLOG_ERR(LogTopic::S3,
             "Aws s3 get err. err={}, file_path={}, s3_hostname={}, s3_bucket_name={}, key={}, size_hint={}, "
             "use_single={}",
             static_cast<int>(st.value), ctx.local_file, bcfg.host, bcfg.bucket_name, ctx.s3key, ctx.size_hint,
             single);
    return st;
  }
  if (!to_file) return st;
  int fd = open(ctx.local_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    ZLOG_ERR(LogTopic::S3, "Failed to open info={} err={}", info, std::strerror(err));
    return (err == EIO || err == EROFS) ? S3Status::LocalIoError : S3Status::LocalError;
  }
  if (fsync(fd) != 0) {
    ZLOG_ERR(LogTopic::S3, "Failed to fsync info={} err={}", info, std::strerror(errno));
    close(fd);
    return S3Status::LocalIoError;
  }
  if (close(fd) != 0) return S3Status::LocalIoError;
  return S3Status::Ok;
}

S3Status AwsIO::SingleGetObjectSync(AwsS3Client& client, const std::string& local_file, const std::string& bucket,
                                    const std::string& key, Meta& meta, uint64_t local_off, uint64_t len,
                                    uint64_t s3_off, const std::string& etag, const std::string& old_etag_eid,
                                    uint64_t* got) {
  // One open, never truncating: the file may hold blocks not uploaded yet.
  int fd = open(local_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    ZLOG_ERR(LogTopic::S3, "Failed to create+open chunk={}", local_file);
    return S3Status::LocalIoError;
  }
  const std::string range = RangeText(s3_off, len);
  S3Outcome o = RunRequestLoop(client, key, [&](S3HostClient& c) {
    FdSink sink(fd, local_off, len);
    return c.GetObject(bucket, key, range, &sink);
  });
  if (!o.ok) {
    close(fd);
    ZLOG_INFO(LogTopic::S3, "Failed to get obj={}, s3_hostname={}, err={} range={}", key, bcfg.host,
              o.error.message, range);
    if (o.error.name == "InvalidRange") return S3Status::Ok;  // nothing read: bytes_read stays 0
    if (IsLocalFailure(o.error)) return LocalWriteStatus(o.local_errno);
    if (o.sink_overflow) return S3Status::S3Failed;
    return S3Status::FromAwsS3Error(o.error);
  }
  *got = o.body_bytes;
  if (close(fd) != 0) return S3Status::LocalIoError;
  meta = o.UserMetadata();
  if (!SameObject(key, etag, old_etag_eid, o.ETag(), meta)) return S3Status::EtagChanged;
  ZLOG_DBG(LogTopic::S3, "Succeeded to get obj={}, range={}, s3_hostname={}", key, range, bcfg.host);
  return S3Status::Ok;
}

S3Status AwsIO::SingleGetObjectSyncToBuffer(AwsS3Client& client, const std::string& bucket,
                                            const std::string& key, Meta& meta, uint64_t, uint64_t len,
                                            uint64_t s3_off, const std::string& etag,
                                            const std::string& old_etag_eid, char** buffer, uint64_t* got) {
  if (*buffer == nullptr && len != 0) *buffer = S3Alloc::Malloc(kAllocationTag, len);
  const std::string range = RangeText(s3_off, len);
  S3Outcome o = RunRequestLoop(client, key, [&](S3HostClient& c) {
    BufferSink sink(*buffer, len);
    return c.GetObject(bucket, key, range, &sink);
  });
  if (!o.ok) {
    ZLOG_INFO(LogTopic::S3, "Failed to get obj={}, s3_hostname={}, err={} range={}", key, bcfg.host,
              o.error.message, range);
    if (o.error.name == "InvalidRange") return S3Status::Ok;
    return BufferFailure(o.error);
  }
  *got = o.body_bytes;
  meta = o.UserMetadata();
  if (!SameObject(key, etag, old_etag_eid, o.ETag(), meta)) return S3Status::EtagChanged;
  ZLOG_DBG(LogTopic::S3, "Succeeded to get obj={}, range={}, s3_hostname={}", key, range, bcfg.host);
  return S3Status::Ok;
}

S3Status AwsIO::MultiGetObjectSync(AwsS3Client& client, const std::string& local_file, const std::string& bucket,
                                   const std::string& key, Meta& meta, uint64_t local_off, uint64_t len,
                                   uint64_t s3_off, const std::string& etag, const std::string& old_etag_eid,
                                   uint64_t* got) {
  int fd = open(local_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    ZLOG_ERR(LogTopic::S3, "Failed to create+open chunk={}", local_file);
    return S3Status::LocalIoError;
  }
  S3Status st = MultiGet(client, local_file, fd, bucket, key, meta, local_off, len, s3_off, etag, old_etag_eid,
                         nullptr, got);
  if (close(fd) != 0 && st == S3Status::Ok) st = S3Status::LocalIoError;
  return st;
}

S3Status AwsIO::MultiGetObjectToBufferSync(AwsS3Client& client, const std::string& bucket, const std::string& key,
                                           Meta& meta, uint64_t local_off, uint64_t len, uint64_t s3_off,
                                           const std::string& etag, const std::string& old_etag_eid,
                                           char** buffer, uint64_t* got) {
  if (*buffer == nullptr && len != 0) *buffer = S3Alloc::Malloc(kAllocationTag, len);
  if (len == 0) {
    // A buffer read always has a length: nothing can be stored.
    ZLOG_ERR(LogTopic::S3, "Failed to download file={} err={}", key, "a read into memory needs a length");
    return S3Status::S3Failed;
  }
  return MultiGet(client, "", -1, bucket, key, meta, local_off, len, s3_off, etag, old_etag_eid, *buffer, got);
}

S3Status AwsIO::MultiGet(AwsS3Client& client, const std::string& local_file, int fd, const std::string& bucket,
                         const std::string& key, Meta& meta, uint64_t local_off, uint64_t len, uint64_t s3_off,
                         const std::string& etag, const std::string& old_etag_eid, char* buffer, uint64_t* got) {
  const bool to_file = buffer == nullptr;
  ClientManager* host = nullptr;
  bool any_up = client.FetchNextActive(&host);
  if (host == nullptr) return S3Status::S3Failed;
  ZLOG_DBG(LogTopic::S3, "Start to multiget s3_hostname={} obj={} bucket={} want={}-{}", bcfg.host, key, bucket,
           local_off, len);
  auto give_up = [&](const S3Error& e) {
    if (to_file)
      ZLOG_ERR(LogTopic::S3, "Failed to download file. Will not retry. file={}, err_msg={}", key, e.message);
    else
      ZLOG_ERR(LogTopic::S3, "Failed to download file={} err={}", key, e.message);
  };
  auto h = host->transfer_manager->DownloadFile(bucket, key, s3_off, len, fd, local_off, buffer);
  bool retried = false;
  while (h->status() == TransferStatus::FAILED) {
    const S3Error e = h->last_error();
    if (!ShouldRetry(e)) {
      give_up(e);
      break;
    }
    if (!retried) {
      ZLOG_WARN(LogTopic::S3, "Failed to download file. Will retry. file={}, err_msg={}, retry_chance={}", key,
                e.message, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(RetryDelayMs()));
      host->transfer_manager->RetryDownload(h);
      retried = true;
      continue;
    }
    if (!any_up) {
      give_up(e);
      break;
    }
    ZLOG_INFO(LogTopic::S3, "Retry index={} err={} key={}", host->index, e.message, key);
    client.SetDown(host);
    any_up = client.FetchNextActive(&host);
    retried = false;
  }
  const TransferStatus ts = h->status();
  *got = h->bytes_transferred();
  if (ts == TransferStatus::CANCELED || ts == TransferStatus::ABORTED) return S3Status::TransferAborted;
  if (ts != TransferStatus::COMPLETED) {
    const S3Error e = h->last_error();
    ZLOG_INFO(LogTopic::S3, "Failed to download file={} from s3_hostname={}, err={} want={}-{}", key, bcfg.host,
              e.message, local_off, len);
    if (e.name == "InvalidRange") return S3Status::S3InvalidRange;
    if (to_file && IsLocalFailure(e)) return S3Status::LocalIoError;
    return to_file ? S3Status::FromAwsS3Error(e) : BufferFailure(e);
  }
  if (h->bytes_transferred() != h->total_size()) {
    ZLOG_ERR(LogTopic::S3, "Failed to download file. s3_hostname={}, file={}, total_size={}, transfer_size={}",
             bcfg.host, key, h->total_size(), h->bytes_transferred());
    return S3Status::S3Failed;
  }
  meta = h->metadata();
  if (!SameObject(key, etag, old_etag_eid, meta["ETag"], meta)) return S3Status::EtagChanged;
  ZLOG_DBG(LogTopic::S3, "Succeeded to multiget s3_hostname={} obj={} bucket={} want={}-{} total={} rx={}",
           bcfg.host, key, bucket, local_off, len, h->total_size(), h->bytes_transferred());
  (void)local_file;
  return S3Status::Ok;
}

}  // namespace s3
