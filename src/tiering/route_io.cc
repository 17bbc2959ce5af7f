#include "tiering/route_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/storage_tk.h"
#include "s3/s3_store.h"

namespace tiering {

using s3::Context;
using s3::S3IO;
using s3::S3Status;

namespace {

constexpr uint8_t kAwsLibraryType = 2;

// Never the keys or the token.
std::string DescribeCfg(const S3BucketCfg& c) {
  return fmt::format("(host={} bid={} bucket={} protocol={} uri={} region={} type={} state={} ver={})", c.host,
                     c.bucket_id, c.bucket_name, c.protocol, c.uri, c.region, c.type, c.state, c.ver);
}

}  // namespace

std::string RouteIO::Result::ToStr() const {
  return fmt::format("({},{},{})", default_status, second_status, is_default ? "default" : "backup");
}

bool RouteIO::LoadBucket(uint32_t id, bool is_default) {
  if (id == 0) {
    ZLOG_LIMITED(LogTopic::S3, LogWarn, "Invalid bucket id={} is_default={}", 0, is_default);
    return false;
  }
  S3BucketCfg& cfg = is_default ? default_bcfg_ : second_bcfg_;
  cfg = env_ && env_->store ? env_->store->GetS3BucketCfg(id) : S3BucketCfg{};
  if (cfg.bucket_id == 0) {
    ZLOG_LIMITED(LogTopic::S3, LogWarn, "Invalid bcfg bid={} mds={} local_osd={} binfo={}", id, mds_, local_osd_,
                 binfo_.ToStr());
    return false;
  }
  if (cfg.type != kAwsLibraryType) {
    ZLOG_LIMITED(LogTopic::S3, LogErr,
                 "Invalid default bid={} type={} is_default={} mds={} local_osd={} binfo={}", id, cfg.type,
                 is_default, mds_, local_osd_, binfo_.ToStr());
    return false;
  }
  ZLOG_DBG(LogTopic::S3, "is_default={} bcfg={}", is_default, DescribeCfg(cfg));
  return true;
}

std::shared_ptr<S3IO> RouteIO::MakeIO(const S3BucketCfg& cfg) {
  s3::AwsS3ClientPool* pool = env_ && cfg.type == kAwsLibraryType ? env_->pool : nullptr;
  std::shared_ptr<S3IO> io =
      env_ && env_->make_io ? env_->make_io(cfg.type, pool) : s3::CreateS3IO(cfg.type, pool);
  S3BucketCfg copy = cfg;
  if (io) io->InitForOsd(mds_, local_osd_, copy, abort_check_);
  return io;
}

bool RouteIO::Init(uint16_t mds, uint16_t local_osd, const S3BucketInfo& binfo) {
  mds_ = mds;
  local_osd_ = local_osd;
  binfo_ = binfo;
  // The S3 objects may outlive the route: the check holds the environment,
  // never the route.
  const RouteEnv* env = env_;
  abort_check_ = [env](uint16_t m, uint16_t osd, bool skip) { return CheckAbort(env, m, osd, skip); };
  if (!LoadBucket(binfo.default_bucket_id, true)) return false;
  if (binfo.second_bucket_id != 0 && !LoadBucket(binfo.second_bucket_id, false)) return false;
  default_io_ = MakeIO(default_bcfg_);
  if (binfo.second_bucket_id != 0) second_io_ = MakeIO(second_bcfg_);
  return true;
}

bool RouteIO::ShouldAbort(uint16_t mds, uint16_t local_osd, bool skip) const {
  return CheckAbort(env_, mds, local_osd, skip);
}

bool RouteIO::CheckAbort(const RouteEnv* env_, uint16_t mds, uint16_t local_osd, bool skip) {
  if (skip) return false;
  if (env_ && env_->is_ec_master && !env_->is_ec_master(local_osd)) {
    ZLOG_WARN(LogTopic::S3, "Not master local_osd={}", local_osd);
    return true;
  }
  if (env_ && env_->is_up_clean && !env_->is_up_clean(local_osd)) {
    ZLOG_WARN(LogTopic::S3, "Bad state local_osd={}", local_osd);
    return true;
  }
  if (env_ && env_->mds_mirror_role && env_->mds_mirror_role(mds) == 2) {
    ZLOG_WARN(LogTopic::S3, "slave_mds={}", mds);
    return true;
  }
  return false;
}

bool RouteIO::IsDefaultBucketDown() const {
  if (!env_ || !env_->store) return false;
  S3BucketCfg cfg = env_->store->GetS3BucketCfg(binfo_.default_bucket_id);
  if (cfg.bucket_id == 0) return false;
  return cfg.state == S3BucketState_ManuallyDown || cfg.state == S3BucketState_Down;
}

RouteIO::Result RouteIO::RouteRead(const std::function<S3Status(S3IO&)>& op) {
  Result r;
  if (IsDefaultBucketDown()) {
    r.default_status = kNotAsked;
    if (has_second() && second_io_) {
      r.is_default = false;
      r.second_status = op(*second_io_);
    } else {
      r.second_status = kNotAsked;
    }
    return r;
  }
  r.default_status = default_io_ ? static_cast<uint8_t>(op(*default_io_)) : kNotAsked;
  uint8_t s = r.default_status;
  if (!has_second()) {
    r.second_status = kNotAsked;
  } else if (s == S3Status::Ok) {
    r.second_status = S3Status::Ok;
  } else if (s == S3Status::LocalError || s == S3Status::LocalIoError || s == S3Status::LocalNoSpace) {
    // A local failure is not the bucket's: the second would fail the same.
    r.second_status = s;
  } else {
    r.is_default = false;
    r.second_status = second_io_ ? static_cast<uint8_t>(op(*second_io_)) : kNotAsked;
  }
  return r;
}

RouteIO::Result RouteIO::HeadObject(Context& ctx, bool unused) {
  Result r = RouteRead([&](S3IO& io) { return io.HeadObject(ctx, unused); });
  ZLOG_DBG(LogTopic::S3, "Finished HEAD f={},binfo={},ior={}", ctx.local_file, binfo_.ToStr(), r.ToStr());
  return r;
}

RouteIO::Result RouteIO::GetObjectToBuffer(Context& ctx, char** buffer) {
  Result r = RouteRead([&](S3IO& io) {
    ctx.bytes_read = 0;
    return io.GetObjectToBuffer(ctx, buffer);
  });
  ZLOG_DBG(LogTopic::S3, "Finished GET f={} off={} len={} binfo={} ior={}", ctx.local_file, ctx.local_off,
           ctx.len, binfo_.ToStr(), r.ToStr());
  return r;
}

RouteIO::Result RouteIO::GetObject(Context& ctx) {
  Result r = RouteRead([&](S3IO& io) { return io.GetObject(ctx); });
  ZLOG_DBG(LogTopic::S3, "Finished GET f={} off={} len={} binfo={} ior={}", ctx.local_file, ctx.local_off,
           ctx.len, binfo_.ToStr(), r.ToStr());
  return r;
}

RouteIO::Result RouteIO::GetBackupObject(Context& ctx) {
  Result r{kNotAsked, kNotAsked, false};
  if (has_second() && second_io_) r.second_status = second_io_->GetObject(ctx);
  ZLOG_DBG(LogTopic::S3, "Finished GET Public f={},binfo={},ior={}", ctx.local_file, binfo_.ToStr(), r.ToStr());
  return r;
}

RouteIO::Result RouteIO::HeadBackupObject(Context& ctx, bool unused) {
  Result r{kNotAsked, kNotAsked, false};
  if (has_second() && second_io_) r.second_status = second_io_->HeadObject(ctx, unused);
  ZLOG_DBG(LogTopic::S3, "Finished HEAD public f={},binfo={},ior={}", ctx.local_file, binfo_.ToStr(), r.ToStr());
  return r;
}

RouteIO::Result RouteIO::PutObject(Context& ctx) {
  Result r;
  r.second_status = kNotAsked;
  if (has_second() && second_io_) {
    r.second_status = second_io_->PutObject(ctx);
    if (r.second_status > 1) {
      r.default_status = kNotAsked;
      ZLOG_DBG(LogTopic::S3, "Finished PUT f={},binfo={},ior={}", ctx.local_file, binfo_.ToStr(), r.ToStr());
      return r;
    }
  }
  r.default_status = PutToDefault(ctx);
  ZLOG_DBG(LogTopic::S3, "Finished PUT f={},binfo={},ior={}", ctx.local_file, binfo_.ToStr(), r.ToStr());
  return r;
}

uint8_t RouteIO::PutToDefault(Context& ctx) {
  if (IsDefaultBucketDown()) {
    ZLOG_INFO(LogTopic::S3, "Ignore PUT to default bucket binfo={}", binfo_.ToStr());
    return kNotAsked;
  }
  return default_io_ ? static_cast<uint8_t>(default_io_->PutObject(ctx)) : kNotAsked;
}

RouteIO::Result RouteIO::PutDefaultObject(Context& ctx) {
  Result r;
  r.default_status = PutToDefault(ctx);
  ZLOG_DBG(LogTopic::S3, "Finished PUT Default f={},binfo={},ior={}", ctx.local_file, binfo_.ToStr(), r.ToStr());
  return r;
}

RouteIO::Result RouteIO::DelObject(Context& ctx) {
  Result r;
  if (IsDefaultBucketDown()) {
    ZLOG_INFO(LogTopic::S3, "Ignore DELETE in default bucket binfo={}", binfo_.ToStr());
    r.default_status = kNotAsked;
  } else {
    r.default_status = default_io_ ? static_cast<uint8_t>(default_io_->DelObject(ctx)) : kNotAsked;
    if (r.default_status == S3Status::S3NotFound) {
      r.default_status = S3Status::Ok;
      ZLOG_DBG(LogTopic::S3, " local s3 has no obj, f={}", ctx.local_file);
    }
  }
  if (has_second() && second_io_) {
    r.second_status = second_io_->DelObject(ctx);
    if (r.second_status == S3Status::S3NotFound) {
      r.second_status = S3Status::Ok;
      ZLOG_WARN(LogTopic::S3, " public s3 has no obj, f={}", ctx.local_file);
    }
  } else {
    r.second_status = kNotAsked;
  }
  ZLOG_DBG(LogTopic::S3, "Finished DELETE f={},binfo={},ior={}", ctx.local_file, binfo_.ToStr(), r.ToStr());
  return r;
}

RouteIO::Result RouteIO::DelDefaultObject(Context& ctx) {
  Result r;
  if (IsDefaultBucketDown()) {
    ZLOG_INFO(LogTopic::S3, "Ignore DELETE in default bucket binfo={}", binfo_.ToStr());
    r.default_status = kNotAsked;
  } else {
    r.default_status = default_io_ ? static_cast<uint8_t>(default_io_->DelObject(ctx)) : kNotAsked;
  }
  ZLOG_DBG(LogTopic::S3, "Finished DELETE Default f={},binfo={},ior={}", ctx.local_file, binfo_.ToStr(),
           r.ToStr());
  return r;
}

int RouteIO::PrepareCompressPath(Context& ctx) {
  int fd = ::open(ctx.local_file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  // The directory part: runs of '/' count as one, a trailing '/' is ignored.
  std::string norm;
  for (char c : ctx.local_file) {
    if (c == '/' && !norm.empty() && norm.back() == '/') continue;
    norm += c;
  }
  while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  size_t slash = norm.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : norm.substr(0, slash);
  unsigned mode = 0777;
  if (!dir.empty() && !StorageTk::CreatePathOnDisk(Path(dir), false, &mode)) {
    int e = errno;
    ZLOG_ERR(LogTopic::S3, "Failed to create chunk dir. full_file_path={}, sys_err={}", ctx.local_file,
             std::strerror(e));
    return e;
  }
  return 0;
}

}  // namespace tiering
