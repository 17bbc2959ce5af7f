// Shares the S3 clients of the daemon: one AwsS3Client per distinct bucket
// configuration (the S3BucketCfg equality and hash), counted by reference,
// built on first use and dropped by Reclaim once nobody references it and
// nobody used it for 300000 ms of the pool's clock. One ActiveMap per bucket
// id lives as long as the pool. Any thread may call; the pool's lock guards
// the maps and counts and is never held while a client is built.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/clock.h"
#include "s3/aws_s3_client.h"

namespace s3 {

struct AwsS3ClientPoolSettings {
  bool use_bucket_settings = false;
  uint32_t file_executor_nr = 1;
  uint64_t sfile_size = 1;  // the single-request threshold the S3 I/O objects read
  uint64_t multi_buffer_size = 1;
  uint32_t multi_executor_nr = 1;
  uint32_t max_connections = 1;
  uint32_t request_timeout_ms = 300000;
};

class AwsS3ClientPool {
 public:
  static constexpr int64_t kIdleMs = 300000;
  static constexpr size_t kLogSize = 256;

  // Builds the client of one configuration; may throw, and then the
  // reference that asked for it throws the same.
  using Builder = std::function<std::shared_ptr<AwsS3Client>(const S3BucketCfg&, const AwsS3ClientPoolSettings&,
                                                             std::shared_ptr<ActiveMap>)>;
  static std::shared_ptr<AwsS3Client> BuildClient(const S3BucketCfg& cfg, const AwsS3ClientPoolSettings& s,
                                                  std::shared_ptr<ActiveMap> active);

  explicit AwsS3ClientPool(const AwsS3ClientPoolSettings& s, Clock* clock = &Clock::Steady(),
                           Builder build = nullptr);

  // With `touch` false: never builds, answers null when none exists, and
  // does not stamp the last use. A build that throws leaves no entry behind
  // and wakes the references that waited for it.
  std::shared_ptr<AwsS3Client> Reference(const S3BucketCfg& cfg, bool touch);
  void Release(const S3BucketCfg& cfg, bool touch);
  void Reclaim();

  const AwsS3ClientPoolSettings& settings() const { return s_; }
  size_t size() const;
  // Reference count of `cfg`; -1 when the pool holds no client for it.
  int64_t RefCount(const S3BucketCfg& cfg) const;

 private:
  struct Entry {
    uint64_t refs = 0;
    std::shared_ptr<AwsS3Client> client;  // null while it is being built
  };

  const AwsS3ClientPoolSettings s_;
  Clock* clock_;
  const Builder build_;
  mutable std::mutex lock_;
  std::condition_variable built_;
  std::unordered_map<S3BucketCfg, Entry, S3BucketCfgHash> clients_;
  std::unordered_map<uint32_t, std::shared_ptr<ActiveMap>> active_;
};

}  // namespace s3
