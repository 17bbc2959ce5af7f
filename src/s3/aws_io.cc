#include "s3/aws_io.h"

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "s3/aws_s3_client_pool.h"
#include "s3/http_transport.h"

namespace s3 {

namespace {
std::atomic<uint32_t> g_retry_delay_ms{1000};
}  // namespace

void S3IO::InitForOsd(uint16_t mds_id, uint16_t osd, S3BucketCfg& cfg, AbortCheck check) {
  mds = mds_id;
  local_osd = osd;
  bcfg = cfg;
  abort_check = check;
}

S3Status S3IO::PutJointObjectFromBuffer(JointPutContext&, char*) { return S3Status::Ok; }
S3Status S3IO::GetObjectToBuffer(Context&, char**) { return S3Status::Ok; }

void S3IO::InitParser() { CurlHandlePool::GlobalInit(); }
void S3IO::CleanupParser() { CurlHandlePool::GlobalCleanup(); }

std::shared_ptr<S3IO> CreateS3IO(uint8_t, AwsS3ClientPool* pool) {
  if (pool == nullptr) Assert(false, "");
  return std::make_shared<AwsIO>(pool);
}

std::string ListObjectsContext::ToStr() const {
  return fmt::format("(bcfg={} prefix={} marker={} batch={})", bcfg.ToStr(), prefix, marker, batch);
}

void AwsIO::InitForOsd(uint16_t mds_id, uint16_t osd, S3BucketCfg& cfg, AbortCheck check) {
  mds = mds_id;
  local_osd = osd;
  bcfg = cfg;
  abort_check = check;
  ProcessRegistry::Get().aws_abort_check.store(std::make_shared<const AwsAbortCheck>(std::move(check)));
  if (!ShouldAbortAwsTask::Installed()) Assert(false, "ShouldAbortAwsTask not callable");
}

bool AwsIO::ShouldRetry(const S3Error& e) { return e.retryable || e.name == "IncompleteBody"; }

std::string AwsIO::StatusToStr(int s) {
  switch (s) {
    case 0: return "exact-object-already-exists";
    case 1: return "not-started";
    case 2: return "in-progress";
    case 3: return "canceled";
    case 4: return "failed";
    case 5: return "completed";
    case 6: return "aborted";
    default: return "unknown";
  }
}

std::string AwsIO::StatusToStr(TransferStatus s) { return StatusToStr(static_cast<int>(s)); }

uint64_t AwsIO::SingleThreshold(const S3BucketCfg& cfg, const AwsS3ClientPool* pool) {
  if (cfg.is_valid) return cfg.sfile_size;
  return pool != nullptr ? pool->settings().sfile_size : 0;
}

void AwsIO::SetRetryDelayMs(uint32_t ms) { g_retry_delay_ms.store(ms); }
uint32_t AwsIO::RetryDelayMs() { return g_retry_delay_ms.load(); }

ClientRef::ClientRef(AwsS3ClientPool* pool, const S3BucketCfg& cfg) : pool_(pool), cfg_(cfg) {
  if (pool_ == nullptr) return;
  try {
    client_ = pool_->Reference(cfg_, true);
  } catch (const std::exception& e) {
    // A client that cannot be built fails this request, never the daemon.
    failure_ = e.what();
    ZLOG_ERR(LogTopic::S3, "Failed to build aws s3 client bucket_id={} err={}", cfg_.bucket_id, failure_);
  }
}

ClientRef::~ClientRef() {
  if (pool_ != nullptr && client_ != nullptr) pool_->Release(cfg_, true);
}

std::string ClientRef::refusal() const {
  if (client_ == nullptr) return failure_.empty() ? "no client pool" : "failed to build the client: " + failure_;
  if (!client_->refusal().empty()) return client_->refusal();
  if (client_->host_count() == 0) return "no host";
  return "";
}

S3Outcome RunRequestLoop(AwsS3Client& client, const std::string& key,
                         const std::function<S3Outcome(S3HostClient&)>& send, bool abort_style, int quiet_kind) {
  // A quiet kind goes round without taking a host down; bound its passes.
  size_t quiet_passes = 0;
  for (;;) {
    ClientManager* host = nullptr;
    const bool any_up = client.FetchNextActive(&host);
    if (host == nullptr) {
      S3Outcome o;
      o.error = S3Error{kUnknown, "NoHost", "the bucket has no host", 0, false};
      return o;
    }
    S3Outcome o = send(*host->s3_client);
    if (!any_up || o.ok) return o;
    if (!AwsIO::ShouldRetry(o.error)) return o;
    if (quiet_kind >= 0 && o.error.kind == quiet_kind) {
      if (++quiet_passes > client.host_count()) return o;
      continue;
    }
    if (abort_style)
      ZLOG_INFO(LogTopic::S3, "Retry index={} key={} err={}", host->index, key, o.error.message);
    else
      ZLOG_INFO(LogTopic::S3, "Retry index={} err={} key={}", host->index, o.error.message, key);
    client.SetDown(host);
  }
}

}  // namespace s3
