#include "s3/aws_s3_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logger.h"
#include "common/process_registry.h"

namespace s3 {

bool ActiveMap::Adopt(const std::string& host, size_t n) {
  std::lock_guard g(lock_);
  if (host_ != host) {
    host_ = host;
    bits_.assign(n, true);
    return true;
  }
  if (bits_.size() != n) {
    bits_.resize(n, true);
    return false;
  }
  return true;
}

bool ActiveMap::Get(size_t i) const {
  std::lock_guard g(lock_);
  return i < bits_.size() ? bits_[i] : true;
}

void ActiveMap::Set(size_t i, bool up) {
  std::lock_guard g(lock_);
  if (i < bits_.size()) bits_[i] = up;
}

std::string ActiveMap::host() const {
  std::lock_guard g(lock_);
  return host_;
}

bool ShouldAbortAwsTask::Ask(uint16_t mds, uint16_t local_osd, bool flag) {
  std::shared_ptr<const AwsAbortCheck> p = ProcessRegistry::Get().aws_abort_check.load();
  return p && *p && (*p)(mds, local_osd, flag);
}

bool ShouldAbortAwsTask::Installed() {
  std::shared_ptr<const AwsAbortCheck> p = ProcessRegistry::Get().aws_abort_check.load();
  return p && *p;
}

namespace {

void UploadProgress(TransferManager* tm, const std::shared_ptr<TransferHandle>& h) {
  auto ctx = std::dynamic_pointer_cast<const AwsAsyncContext>(h->context());
  if (!ctx) return;
  if (ShouldAbortAwsTask::Ask(ctx->mds, ctx->local_osd, false)) tm->AbortMultipartUpload(h);
}

std::vector<std::string> SplitHosts(const std::string& host) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= host.size()) {
    size_t comma = host.find(',', start);
    if (comma == std::string::npos) comma = host.size();
    if (comma > start) out.push_back(host.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

AwsS3Client::AwsS3Client(const S3BucketCfg& cfg, uint32_t file_executor_nr, uint64_t multi_buffer_size,
                         uint32_t multi_executor_nr, uint32_t max_connections, uint32_t request_timeout_ms,
                         bool use_bucket_settings, std::shared_ptr<ActiveMap> active)
    : multi_buffer_size_(multi_buffer_size),
      multi_executor_nr_(multi_executor_nr),
      file_executor_nr_(file_executor_nr),
      max_connections_(max_connections),
      active_(std::move(active)) {
  if (use_bucket_settings && cfg.is_valid) {
    if (LogEnabled(LogTopic::S3, LogInfo))
      ZLOG_INFO(
          LogTopic::S3, "S3 client use bucket config, bucket_id={}, cfg={}", cfg.bucket_id,
          fmt::format("(is_valid={},sfile_size={},file_executor_nr={}sfile_buffer_size={},multi_executor_nr={}, "
                      "client_max_connections={})",
                      cfg.is_valid, cfg.sfile_size, cfg.file_executor_nr, cfg.sfile_buffer_size,
                      cfg.multi_executor_nr, cfg.client_max_connections));
    // A value the bucket record leaves at 0 keeps the daemon's own: no
    // executors, no connections or a part size of 0 would stall every
    // transfer of the bucket.
    if (cfg.file_executor_nr != 0) file_executor_nr_ = cfg.file_executor_nr;
    if (cfg.sfile_buffer_size != 0) multi_buffer_size_ = cfg.sfile_buffer_size;
    if (cfg.multi_executor_nr != 0) multi_executor_nr_ = cfg.multi_executor_nr;
    if (cfg.client_max_connections != 0) max_connections_ = cfg.client_max_connections;
  }
  // A bad record (or key) must not start tens of thousands of threads at the
  // first transfer: both counts are cut like the daemon's worker count.
  if (file_executor_nr_ > kMaxExecutorThreads || multi_executor_nr_ > kMaxExecutorThreads) {
    ZLOG_WARN(LogTopic::S3,
              "Cut S3 executor threads bucket_id={} file_executor_nr={} multi_executor_nr={} max={}",
              cfg.bucket_id, file_executor_nr_, multi_executor_nr_, kMaxExecutorThreads);
    file_executor_nr_ = std::min(file_executor_nr_, kMaxExecutorThreads);
    multi_executor_nr_ = std::min(multi_executor_nr_, kMaxExecutorThreads);
  }
  file_executor_ = std::make_shared<ThreadExecutor>(file_executor_nr_, "s3file");
  multi_executor_ = std::make_shared<ThreadExecutor>(multi_executor_nr_, "s3multi");

  // 0 is HTTPS; 255 is a record the mgr never set, which must not fall back
  // to plaintext; any other value asks for HTTP on purpose.
  bool https = true;
  if (cfg.protocol == 255) {
    refusal_ = "unset protocol 255";
    ZLOG_ERR(LogTopic::S3, "Refused S3 client of a bucket without protocol bucket_id={} cfg={}", cfg.bucket_id,
             cfg.ToStr());
  } else if (cfg.protocol != 0) {
    https = false;
    ZLOG_WARN(LogTopic::S3, "S3 client without TLS bucket_id={} protocol={}", cfg.bucket_id, cfg.protocol);
  }

  std::vector<std::string> hosts = refusal_.empty() ? SplitHosts(cfg.host) : std::vector<std::string>{};
  if (refusal_.empty() && (hosts.empty() || hosts.size() > kMaxHosts)) {
    refusal_ = hosts.empty() ? "no host" : "more than 10 hosts";
    ZLOG_ERR(LogTopic::S3, "Refused S3 client of a bucket with {} hosts bucket_id={} cfg={}", hosts.size(),
             cfg.bucket_id, cfg.ToStr());
    hosts.clear();
  }
  if (active_ && !active_->Adopt(cfg.host, hosts.size())) Assert(false, "");
  for (size_t i = 0; i < hosts.size(); ++i) {
    S3EndpointSettings s;
    s.host = hosts[i];
    s.https = https;
    s.virtual_hosted = cfg.uri == 0;
    s.region = cfg.region;
    s.access = cfg.access;
    s.secret = cfg.secret;
    s.max_connections = max_connections_;
    s.request_timeout_ms = request_timeout_ms;
    ClientManager m;
    m.s3_client = std::make_shared<S3HostClient>(s);
    m.transfer_manager = std::make_shared<TransferManager>(
        m.s3_client, multi_executor_, multi_buffer_size_,
        static_cast<uint64_t>(multi_executor_nr_) * multi_buffer_size_, &UploadProgress);
    m.index = static_cast<uint32_t>(i);
    m.up = active_ ? active_->Get(i) : true;
    if (m.up) ++up_count_;
    hosts_.push_back(std::move(m));
  }
}

AwsS3Client::~AwsS3Client() {
  // Transfer managers and clients first, then the executors they ran on.
  hosts_.clear();
}

uint32_t AwsS3Client::up_count() const {
  std::lock_guard g(lock_);
  return up_count_;
}

bool AwsS3Client::FetchNextActive(ClientManager** out) {
  std::lock_guard g(lock_);
  const uint32_t n = static_cast<uint32_t>(hosts_.size());
  if (n == 0) {
    *out = nullptr;
    return false;
  }
  if (up_count_ == 0) {
    *out = &hosts_[next_ % n];
    next_ = next_ + 1;
    return false;
  }
  for (uint32_t looked = 0; looked <= n; ++looked) {
    ClientManager& h = hosts_[next_ % n];
    if (h.up) break;
    next_ = next_ + 1;
  }
  *out = &hosts_[next_ % n];
  next_ = next_ + 1;
  return true;
}

void AwsS3Client::SetDown(ClientManager* host) {
  std::lock_guard g(lock_);
  if (host == nullptr || !host->up) return;
  ZLOG_INFO(LogTopic::S3, "Bucket stat DOWN id={} uri={}", host->index, host->s3_client->host());
  if (active_) active_->Set(host->index, false);
  host->up = false;
  --up_count_;
}

void AwsS3Client::SetActive(ClientManager* host) {
  std::lock_guard g(lock_);
  if (host == nullptr || host->up) return;
  ZLOG_INFO(LogTopic::S3, "Bucket stat UP id={} uri={}", host->index, host->s3_client->host());
  if (active_) active_->Set(host->index, true);
  host->up = true;
  ++up_count_;
}

ClientManager* AwsS3Client::FetchNextDown() {
  std::lock_guard g(lock_);
  const uint32_t n = static_cast<uint32_t>(hosts_.size());
  if (n == 0 || up_count_ == n) return nullptr;
  for (uint32_t looked = 0; looked < n; ++looked) {
    ClientManager& h = hosts_[next_down_ % n];
    next_down_ = (next_down_ + 1) % n;
    if (!h.up) return &h;
  }
  return nullptr;
}

}  // namespace s3
