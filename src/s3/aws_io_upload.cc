// The uploads of s3::AwsIO: PutObject (one PUT, or the transfer
// manager above the threshold) and the steps of a multipart upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/logger.h"
#include "common/string_tk.h"
#include "s3/aws_io.h"
#include "s3/aws_s3_client_pool.h"
#include "s3/s3_alloc.h"
#include "s3/sigv4_signer.h"

namespace s3 {

namespace {

std::string Unquoted(std::string s) {
  StringTk::Strip(s);
  return s;
}

S3Status OpenFailure(int err) {
  return (err == EIO || err == EROFS) ? S3Status::LocalIoError : S3Status::LocalError;
}

// Opens `path` for reading and checks that it holds at least `want` bytes
// (-1: any size); the status says why not. Nothing is sent before this.
S3Status OpenForUpload(const std::string& path, int64_t want, int* fd_out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OpenFailure(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return S3Status::LocalIoError;
  }
  if (want >= 0 && st.st_size < want) {
    close(fd);
    return S3Status::LocalError;
  }
  *fd_out = fd;
  return S3Status::Ok;
}

}  // namespace

S3Status AwsIO::PutObject(Context& ctx) {
  ClientRef ref(pool, bcfg);
  if (std::string why = ref.refusal(); !why.empty()) {
    ZLOG_ERR(LogTopic::S3, "Failed to upload file. s3_hostname={}, file={}, err_msg={}", bcfg.host, ctx.s3key,
             why);
    ctx.etag.clear();
    return S3Status::S3Failed;
  }
  const uint64_t threshold = SingleThreshold(bcfg, pool);
  Meta meta;
  if (static_cast<uint64_t>(ctx.s3_size) > threshold)
    return MultiPutObjectSync(*ref.get(), ctx.local_file, bcfg.bucket_name, ctx.s3key, meta, ctx.etag);
  return SinglePutObjectSync(*ref.get(), ctx.local_file, bcfg.bucket_name, ctx.s3key, meta, ctx.etag,
                             ctx.s3_size);
}

S3Status AwsIO::SinglePutObjectSync(AwsS3Client& client, const std::string& local_file, const std::string& bucket,
                                    const std::string& key, const Meta& meta, std::string& etag, int64_t size) {
  etag.clear();
  int fd = -1;
  if (S3Status st = OpenForUpload(local_file, size, &fd); st != S3Status::Ok) {
    ZLOG_ERR(LogTopic::S3, "Failed to upload file. s3_hostname={}, file={}, err_msg={}", bcfg.host, key,
             "the local file cannot be read in full");
    return st;
  }
  ZLOG_DBG(LogTopic::S3, "Begin to upload single file file={} hostname={} bucket_name={}", key, bcfg.host,
           bucket);
  HttpBody body;
  body.fd = fd;
  body.len = static_cast<uint64_t>(std::max<int64_t>(0, size));
  S3Outcome o =
      RunRequestLoop(client, key, [&](S3HostClient& c) { return c.PutObject(bucket, key, body, meta, ""); });
  close(fd);
  if (!o.ok) {
    ZLOG_ERR(LogTopic::S3, "Failed to upload file. s3_hostname={}, file={}, err_msg={}", bcfg.host, key,
             o.error.kind);
    if (o.upload_short) return S3Status::LocalIoError;
    return (o.error.kind == kResourceNotFound || o.error.kind == kNoSuchKey) ? S3Status::S3NotFound
                                                                             : S3Status::S3Failed;
  }
  etag = Unquoted(o.ETag());
  return S3Status::Ok;
}

S3Status AwsIO::MultiPutObjectSync(AwsS3Client& client, const std::string& local_file, const std::string& bucket,
                                   const std::string& key, const Meta& meta, std::string& etag) {
  etag.clear();
  int fd = -1;
  if (S3Status st = OpenForUpload(local_file, -1, &fd); st != S3Status::Ok) {
    ZLOG_ERR(LogTopic::S3, "Failed to upload file. file={}, s3_hostname={}, status={}", key, bcfg.host,
             "the local file cannot be opened");
    return st;
  }
  close(fd);
  ClientManager* host = nullptr;
  bool any_up = client.FetchNextActive(&host);
  if (host == nullptr) return S3Status::S3Failed;
  ZLOG_DBG(LogTopic::S3, "Begin to upload multipart file file={} hostname={} bucket_name={}", key, bcfg.host,
           bucket);
  auto h = host->transfer_manager->UploadFile(local_file, bucket, key, "text/plain", meta,
                                              std::make_shared<AwsAsyncContext>(mds, local_osd));
  ZLOG_DBG(LogTopic::S3, "Upload multipart file finished partly. file={}, hostname={}, bucket_name={}, status={}",
           key, bcfg.host, bucket, StatusToStr(h->status()));
  bool retried = false;
  while (h->status() == TransferStatus::FAILED) {
    const S3Error e = h->last_error();
    if (!ShouldRetry(e) || (retried && !any_up)) {
      ZLOG_ERR(LogTopic::S3, "Failed to upload file. Will not retry. s3_hostname={}, file={}, err_msg={}",
               bcfg.host, key, e.message);
      break;
    }
    if (!retried) {
      ZLOG_WARN(LogTopic::S3,
                "Failed to upload file. Will retry. s3_hostname={}, file={}, err_msg={}, retry_chance={}",
                bcfg.host, key, e.message, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(RetryDelayMs()));
      host->transfer_manager->RetryUpload(local_file, h);
      retried = true;
      continue;
    }
    ZLOG_INFO(LogTopic::S3, "Retry index={} err={} key={}", host->index, e.message, key);
    client.SetDown(host);
    any_up = client.FetchNextActive(&host);
    retried = false;
  }
  const TransferStatus ts = h->status();
  if (ts == TransferStatus::COMPLETED) {
    if (h->bytes_transferred() == h->total_size()) {
      auto m = h->metadata();
      etag = Unquoted(m["ETag"]);
      ZLOG_DBG(LogTopic::S3, "Upload file successfully. file={}, s3_hostname={}, s3_etag={}", key, bcfg.host,
               etag);
      return S3Status::Ok;
    }
    ZLOG_ERR(LogTopic::S3, "Failed to upload file. s3_hostname={}, file={}, total_size={}, transfer_size={}",
             bcfg.host, key, h->total_size(), h->bytes_transferred());
    return S3Status::S3Failed;
  }
  ZLOG_ERR(LogTopic::S3, "Failed to upload file. file={}, s3_hostname={}, status={}", key, bcfg.host,
           StatusToStr(ts));
  return (ts == TransferStatus::CANCELED || ts == TransferStatus::ABORTED) ? S3Status::TransferAborted
                                                                           : S3Status::S3Failed;
}

std::string AwsIO::CreateMultipartUploadID(const S3BucketCfg& cfg, const std::string& key,
                                           const std::string& old_etag_eid) {
  ClientRef ref(pool, cfg);
  if (std::string why = ref.refusal(); !why.empty()) {
    ZLOG_ERR(LogTopic::S3, "Refused multipart upload key={} reason={}", key, why);
    return "";
  }
  std::string upload_id;
  const Meta meta = {{kOldEtagEid, old_etag_eid}};
  S3Outcome o = RunRequestLoop(*ref.get(), key, [&](S3HostClient& c) {
    upload_id.clear();
    return c.CreateMultipartUpload(cfg.bucket_name, key, "text/plain", meta, &upload_id);
  });
  return o.ok ? upload_id : "";
}

S3Status AwsIO::UploadOnePart(AwsS3Client& client, JointPutContext& ctx, int32_t part_number, const char* data,
                              uint64_t len, std::string* err) {
  HttpBody body;
  body.data = data;
  body.len = len;
  const std::string md5 = SigV4Signer::Md5Base64(data, len);
  S3Outcome o = RunRequestLoop(client, ctx.key, [&](S3HostClient& c) {
    return c.UploadPart(ctx.bcfg.bucket_name, ctx.key, part_number, ctx.upload_id, body, md5);
  });
  if (!o.ok) {
    *err = o.error.message;
    return S3Status::S3Failed;
  }
  ctx.completed_parts.push_back(JointPutCompletedPart{part_number, o.ETag()});
  return S3Status::Ok;
}

S3Status AwsIO::PutJointObject(JointPutContext& ctx) {
  ClientRef ref(pool, ctx.bcfg);
  int32_t partno = ctx.part_index + 1;
  auto fail = [&](const std::string& err) {
    ZLOG_WARN(LogTopic::S3, "Failed to put local={} s3={}:{} partno={} err={}", ctx.local_file,
              ctx.bcfg.bucket_id, ctx.key, partno, err);
  };
  if (std::string why = ref.refusal(); !why.empty()) {
    fail(why);
    return S3Status::S3Failed;
  }
  if (ctx.part_size == 0) {
    fail("part size 0");
    return S3Status::S3Failed;
  }
  uint64_t offset = ctx.start_off;
  if (offset >= ctx.end_off) return S3Status::Ok;
  int fd = -1;
  if (S3Status st = OpenForUpload(ctx.local_file, static_cast<int64_t>(ctx.end_off), &fd); st != S3Status::Ok) {
    fail("the local file cannot be read up to the end offset");
    return st;
  }
  S3Status result = S3Status::Ok;
  while (offset < ctx.end_off) {
    const uint64_t len = std::min<uint64_t>(ctx.part_size, ctx.end_off - offset);
    char* buf = S3Alloc::Malloc(kAllocationTag, len);
    uint64_t got = 0;
    while (got < len) {
      ssize_t r = pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<uint64_t>(r);
    }
    if (got != len) {
      // Never a part of bytes that were not read.
      S3Alloc::Free(buf);
      fail("short read of the local file");
      result = S3Status::LocalIoError;
      break;
    }
    std::string err;
    S3Status st = UploadOnePart(*ref.get(), ctx, partno, buf, len, &err);
    S3Alloc::Free(buf);
    if (st != S3Status::Ok) {
      fail(err);
      result = st;
      break;
    }
    partno += ctx.part_step;
    offset += len;
  }
  close(fd);
  return result;
}

S3Status AwsIO::PutJointObjectFromBuffer(JointPutContext& ctx, char* buffer) {
  ZLOG_DBG(LogTopic::S3, "Start to put key={} id={} partno={} len={}", ctx.key, ctx.upload_id, ctx.part_index,
           ctx.part_size);
  ClientRef ref(pool, ctx.bcfg);
  const int32_t partno = ctx.part_index + 1;
  std::string err = ref.refusal();
  S3Status st = S3Status::S3Failed;
  if (err.empty()) st = UploadOnePart(*ref.get(), ctx, partno, buffer, ctx.part_size, &err);
  if (st != S3Status::Ok) {
    ZLOG_WARN(LogTopic::S3, "Failed to put local={} s3={}:{} partno={} err={}", ctx.local_file,
              ctx.bcfg.bucket_id, ctx.key, partno, err);
    return S3Status::S3Failed;
  }
  ZLOG_DBG(LogTopic::S3, "Finished to put key={} id={} partno={} len={} err={}", ctx.key, ctx.upload_id,
           ctx.part_index, ctx.part_size, "");
  return S3Status::Ok;
}

S3Status AwsIO::CompleteMultipartUpload(const S3BucketCfg& cfg, const std::string& key,
                                        const std::string& upload_id, std::list<JointPutCompletedPart>& parts,
                                        std::string& new_etag, std::string expected_old_etag_eid) {
  ClientRef ref(pool, cfg);
  parts.sort(JointPutCompletedPart::Compare);  // list::sort is stable
  if (std::string why = ref.refusal(); !why.empty()) {
    ZLOG_WARN(LogTopic::General, "Failed to complete multipart upload upload_id={} key={} err={}", upload_id, key,
              why);
    return S3Status::S3Failed;
  }
  std::vector<S3PartRef> refs;
  for (const auto& p : parts) refs.push_back({p.part_number, p.etag});
  std::string etag;
  S3Outcome o = RunRequestLoop(
      *ref.get(), key,
      [&](S3HostClient& c) {
        etag.clear();
        return c.CompleteMultipartUpload(cfg.bucket_name, key, upload_id, refs, &etag);
      },
      false, kNoSuchUpload);
  if (o.ok) {
    new_etag = Unquoted(etag);
    ZLOG_DBG(LogTopic::General, "Completed upload key={} new_etag={}", key, new_etag);
    return S3Status::Ok;
  }
  if (o.error.kind == kNoSuchUpload) {
    // An earlier attempt may have completed it and lost the answer.
    Context ctx;
    ctx.s3key = key;
    S3Status hs = HeadObject(ctx, false);
    if (hs == S3Status::Ok && ctx.old_etag_eid == expected_old_etag_eid) {
      new_etag = Unquoted(ctx.etag);
      ZLOG_DBG(LogTopic::General, "Completed upload key={} new_etag={}", key, new_etag);
      return S3Status::Ok;
    }
    ZLOG_WARN(LogTopic::General,
              "Failed to complete multipart upload upload_id={} key={} err={} old_s3_etag={} old_zarn_meta={}",
              upload_id, key, o.error.message, hs == S3Status::Ok ? ctx.old_etag_eid : "", expected_old_etag_eid);
    return S3Status::S3Failed;
  }
  ZLOG_WARN(LogTopic::General, "Failed to complete multipart upload upload_id={} key={} err={}", upload_id, key,
            o.error.message);
  return S3Status::S3Failed;
}

S3Status AwsIO::AbortMultipartUpload(const std::string& key, const std::string& upload_id) {
  ClientRef ref(pool, bcfg);
  std::string err = ref.refusal();
  if (err.empty()) {
    S3Outcome o = RunRequestLoop(
        *ref.get(), key,
        [&](S3HostClient& c) { return c.AbortMultipartUpload(bcfg.bucket_name, key, upload_id); }, true);
    if (!o.ok) err = o.error.message.empty() ? o.error.name : o.error.message;
  }
  if (!err.empty()) ZLOG_WARN(LogTopic::S3, "Failed to id={} abortkey={} err={}", upload_id, key, err);
  ZLOG_DBG(LogTopic::S3, "Abort upload key={} id={} err={}", key, upload_id, err);
  return err.empty() ? S3Status::Ok : S3Status::S3Failed;
}

}  // namespace s3
