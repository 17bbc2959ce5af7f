#include "s3/aws_s3_client_pool.h"

#include <fmt/format.h>

#include "common/logger.h"

namespace s3 {

std::shared_ptr<AwsS3Client> AwsS3ClientPool::BuildClient(const S3BucketCfg& cfg,
                                                          const AwsS3ClientPoolSettings& s,
                                                          std::shared_ptr<ActiveMap> active) {
  return std::make_shared<AwsS3Client>(cfg, s.file_executor_nr, s.multi_buffer_size, s.multi_executor_nr,
                                       s.max_connections, s.request_timeout_ms, s.use_bucket_settings,
                                       std::move(active));
}

AwsS3ClientPool::AwsS3ClientPool(const AwsS3ClientPoolSettings& s, Clock* clock, Builder build)
    : s_(s), clock_(clock), build_(build ? std::move(build) : Builder(&BuildClient)) {}

std::shared_ptr<AwsS3Client> AwsS3ClientPool::Reference(const S3BucketCfg& cfg, bool touch) {
  std::unique_lock g(lock_);
  if (clients_.size() > kLogSize) ZLOG_INFO(LogTopic::S3, "Pool size reach max size. size={}", clients_.size());
  for (;;) {
    auto it = clients_.find(cfg);
    if (it == clients_.end()) break;
    if (it->second.client == nullptr) {
      // Another thread builds this one; a request of another bucket is not held up.
      if (!touch) return nullptr;
      built_.wait(g);
      continue;
    }
    ++it->second.refs;
    if (touch) it->second.client->last_use_ms = clock_->NowMs();
    return it->second.client;
  }
  if (!touch) return nullptr;
  clients_[cfg] = Entry{1, nullptr};
  auto& am = active_[cfg.bucket_id];
  if (!am) am = std::make_shared<ActiveMap>();
  std::shared_ptr<ActiveMap> active = am;
  g.unlock();

  std::shared_ptr<AwsS3Client> client;
  try {
    client = build_(cfg, s_, std::move(active));
  } catch (...) {
    // The placeholder goes, or every later reference of this configuration
    // would wait for a client that never comes; the waiters then build anew.
    g.lock();
    clients_.erase(cfg);
    built_.notify_all();
    throw;
  }
  g.lock();
  client->last_use_ms = clock_->NowMs();
  clients_[cfg].client = client;
  built_.notify_all();
  return client;
}

void AwsS3ClientPool::Release(const S3BucketCfg& cfg, bool touch) {
  std::lock_guard g(lock_);
  auto it = clients_.find(cfg);
  if (it == clients_.end() || it->second.client == nullptr) {
    ZLOG_WARN(LogTopic::S3, "Failed to find aws s3 client. bucket_cfg={}", cfg.ToStr());
    return;
  }
  if (it->second.refs == 0) {
    // An unmatched Release: the count stays 0 so the client stays reclaimable.
    ZLOG_WARN(LogTopic::S3, "Release of an unreferenced aws s3 client. bucket_cfg={}", cfg.ToStr());
  } else {
    --it->second.refs;
  }
  if (touch) it->second.client->last_use_ms = clock_->NowMs();
}

void AwsS3ClientPool::Reclaim() {
  std::vector<std::shared_ptr<AwsS3Client>> dropped;
  {
    std::lock_guard g(lock_);
    const int64_t now = clock_->NowMs();
    for (auto it = clients_.begin(); it != clients_.end();) {
      const Entry& e = it->second;
      if (e.client != nullptr && e.refs == 0 && now - e.client->last_use_ms > kIdleMs - 1) {
        if (LogEnabled(LogTopic::S3, LogDbg))
          ZLOG_DBG(
              LogTopic::S3, "Release s3 client bucket={} cfg={}", it->first.ToStr(),
              fmt::format(
                  "(is_valid={},sfile_size={},file_executor_nr={}sfile_buffer_size={},multi_executor_nr={}"
                  ", client_max_connections={})",
                  it->first.is_valid, it->first.sfile_size, it->first.file_executor_nr,
                  it->first.sfile_buffer_size, it->first.multi_executor_nr, it->first.client_max_connections));
        dropped.push_back(e.client);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The clients end here, outside the lock: their executors join.
}

size_t AwsS3ClientPool::size() const {
  std::lock_guard g(lock_);
  return clients_.size();
}

int64_t AwsS3ClientPool::RefCount(const S3BucketCfg& cfg) const {
  std::lock_guard g(lock_);
  auto it = clients_.find(cfg);
  return it == clients_.end() ? -1 : static_cast<int64_t>(it->second.refs);
}

}  // namespace s3
