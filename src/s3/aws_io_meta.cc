// The heads, deletes, listing and bucket test of s3::AwsIO.
#include "common/assert.h"
#include "common/logger.h"
#include "common/string_tk.h"
#include "s3/aws_io.h"
#include "s3/aws_s3_client_pool.h"

namespace s3 {

namespace {

std::string Unquoted(std::string s) {
  StringTk::Strip(s);
  return s;
}

}  // namespace

S3Status AwsIO::HeadObject(Context& ctx, bool) {
  ClientRef ref(pool, bcfg);
  if (std::string why = ref.refusal(); !why.empty()) {
    ZLOG_ERR(LogTopic::S3, "Failed to head object={} err={} msg={}", ctx.s3key, kUnknown, why);
    return S3Status::S3Failed;
  }
  S3Outcome o = RunRequestLoop(*ref.get(), ctx.s3key,
                               [&](S3HostClient& c) { return c.HeadObject(bcfg.bucket_name, ctx.s3key); });
  if (!o.ok) {
    if (o.error.kind == kResourceNotFound || o.error.kind == kNoSuchKey) return S3Status::S3NotFound;
    if (o.error.kind == kNetworkConnection) return S3Status::S3Transient;
    ZLOG_ERR(LogTopic::S3, "Failed to head object={} err={} msg={}", ctx.s3key, o.error.kind, o.error.message);
    return S3Status::S3Failed;
  }
  auto meta = o.UserMetadata();
  auto it = meta.find(kOldEtagEid);
  ctx.old_etag_eid = it == meta.end() ? "" : it->second;
  auto len = o.headers.find("content-length");
  ctx.s3_size = len == o.headers.end() ? 0 : std::strtoll(len->second.c_str(), nullptr, 10);
  ctx.etag = Unquoted(o.ETag());
  auto lm = o.headers.find("last-modified");
  ctx.mtime_ms = lm == o.headers.end() ? 0 : S3Xml::TimeToMs(lm->second);
  return S3Status::Ok;
}

S3Status AwsIO::DelObject(Context& ctx) {
  ClientRef ref(pool, bcfg);
  if (std::string why = ref.refusal(); !why.empty()) {
    ZLOG_ERR(LogTopic::S3, "Failed to delete. key={} from s3_hostname={}, exception={}, err_msg={}", ctx.s3key,
             bcfg.host, "Refused", why);
    return S3Status::S3Failed;
  }
  S3Outcome o = RunRequestLoop(*ref.get(), ctx.s3key,
                               [&](S3HostClient& c) { return c.DeleteObject(bcfg.bucket_name, ctx.s3key); });
  if (!o.ok) {
    ZLOG_ERR(LogTopic::S3, "Failed to delete. key={} from s3_hostname={}, exception={}, err_msg={}", ctx.s3key,
             bcfg.host, o.error.name, o.error.message);
    return S3Status::FromAwsS3Error(o.error);
  }
  ZLOG_DBG(LogTopic::S3, "Deleted key. key={} from s3_hostname={}", ctx.s3key, bcfg.host);
  return S3Status::Ok;
}

S3Status AwsIO::ListObjects(ListObjectsContext& ctx) {
  if (pool == nullptr) Assert(false, "");
  ClientRef ref(pool, ctx.bcfg);
  if (std::string why = ref.refusal(); !why.empty()) {
    ZLOG_WARN(LogTopic::S3, "Failed to list objects req={} err={}", ctx.ToStr(), why);
    return S3Status::S3Failed;
  }
  XmlListing listing;
  const std::string text = ctx.ToStr();
  S3Outcome o = RunRequestLoop(*ref.get(), text, [&](S3HostClient& c) {
    listing = XmlListing();
    return c.ListObjects(ctx.bcfg.bucket_name, ctx.prefix, ctx.marker, ctx.batch, &listing);
  });
  if (!o.ok) {
    ZLOG_WARN(LogTopic::S3, "Failed to list objects req={} err={}", text, o.error.message);
    return S3Status::S3Failed;
  }
  ctx.objects.clear();
  for (const auto& x : listing.objects)
    ctx.objects.push_back(ListedObject{x.key, x.size, "", S3Xml::TimeToMs(x.last_modified), Unquoted(x.etag), 0});
  ctx.marker = listing.next_marker;
  ctx.truncated = listing.truncated;
  ZLOG_DBG(LogTopic::S3, "Listed objects nr={} marker={} truncated={}", ctx.objects.size(), ctx.marker,
           ctx.truncated);
  return S3Status::Ok;
}

TestBucketResult AwsIO::TestBucket(const S3BucketCfg& cfg, bool fail_fast) {
  TestBucketResult r;
  std::vector<std::string> hosts;
  StringTk::explode(cfg.host, ',', &hosts);
  if (hosts.size() > AwsS3Client::kMaxHosts) {
    r.err = "Host nums must not exceed 10";
    return r;
  }
  if (cfg.protocol == 255) {
    r.err = "Refused bucket without protocol";
    ZLOG_ERR(LogTopic::S3, "Test hostname={}, bucket={}, err={}", cfg.host, cfg.bucket_name, r.err);
    return r;
  }
  std::string last_err;
  for (const auto& host : hosts) {
    if (host.empty()) continue;
    S3EndpointSettings s;
    s.host = host;
    s.https = cfg.protocol == 0;
    s.virtual_hosted = cfg.uri == 0;
    s.region = cfg.region;
    s.access = cfg.access;
    s.secret = cfg.secret;
    s.request_timeout_ms = pool != nullptr ? pool->settings().request_timeout_ms : 300000;
    S3HostClient client(s);
    // Up to 3 attempts, the retries only for retryable failures.
    S3Outcome o;
    for (int attempt = 0; attempt < 3; ++attempt) {
      o = client.HeadBucket(cfg.bucket_name);
      if (o.ok || !o.error.retryable) break;
    }
    if (o.ok) {
      r.ok = true;
      continue;
    }
    last_err = o.error.message;
    if (fail_fast) {
      ZLOG_WARN(LogTopic::S3, "Test hostname={}, bucket={}, err={}", cfg.host, cfg.bucket_name, last_err);
      r.err = host + "  " + last_err;
      r.ok = false;
      return r;
    }
  }
  ZLOG_DBG(LogTopic::S3, "Test hostname={}, bucket={}, err={}", cfg.host, cfg.bucket_name, last_err);
  r.err = last_err;
  return r;
}

}  // namespace s3
