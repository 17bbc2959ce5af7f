// The clients of one bucket configuration: one ClientManager (an S3 client
// and a transfer manager) per host of the host list, the two executors they
// share, and the up/down flag of each host with the rotation over the hosts
// that are up. Built and shared by AwsS3ClientPool; every member may be
// called from any thread. The client's lock guards the flags, cursors and
// the up count and is never held during a request; the ActiveMap, shared by
// every client of one bucket id, changes only under its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/message/catalogue/s3_config_records.h"
#include "s3/s3_host_client.h"
#include "s3/thread_executor.h"
#include "s3/transfer_manager.h"

namespace s3 {

// The host flags of one bucket id, shared by its clients in one pool.
class ActiveMap {
 public:
  // Adopts `host` with `n` hosts: when the host list differs, every flag
  // becomes up; answers false when the list is the same but `n` differs.
  bool Adopt(const std::string& host, size_t n);
  bool Get(size_t i) const;
  void Set(size_t i, bool up);
  std::string host() const;

 private:
  mutable std::mutex lock_;
  std::vector<bool> bits_;
  std::string host_;
};

struct ClientManager {
  std::shared_ptr<S3HostClient> s3_client;
  std::shared_ptr<TransferManager> transfer_manager;
  bool up = true;
  uint32_t index = 0;
};

// What a multipart upload carries for its progress callback.
class AwsAsyncContext : public AsyncCallerContext {
 public:
  AwsAsyncContext(uint16_t mds, uint16_t local_osd) : mds(mds), local_osd(local_osd) {}
  uint16_t mds;
  uint16_t local_osd;
};

using AwsAbortCheck = std::function<bool(uint16_t mds, uint16_t local_osd, bool)>;

// The process-wide abort check of running uploads, ProcessRegistry's
// aws_abort_check: putting one there replaces the check atomically; a
// callback that already read the old one finishes with it.
class ShouldAbortAwsTask {
 public:
  // False when no check is lent.
  static bool Ask(uint16_t mds, uint16_t local_osd, bool flag);
  static bool Installed();
};

class AwsS3Client {
 public:
  static constexpr size_t kMaxHosts = 10;

  // The most threads either executor of one client runs, whatever the bucket
  // record or the daemon's keys ask for (the daemon's own worker limit).
  static constexpr uint32_t kMaxExecutorThreads = 512;

  AwsS3Client(const S3BucketCfg& cfg, uint32_t file_executor_nr, uint64_t multi_buffer_size,
              uint32_t multi_executor_nr, uint32_t max_connections, uint32_t request_timeout_ms,
              bool use_bucket_settings, std::shared_ptr<ActiveMap> active);
  ~AwsS3Client();

  // The host to use; false when no host is up (the host is then the next in
  // plain rotation). False with `*out` null when the client has no host.
  bool FetchNextActive(ClientManager** out);
  void SetDown(ClientManager* host);
  void SetActive(ClientManager* host);
  ClientManager* FetchNextDown();

  size_t host_count() const { return hosts_.size(); }
  uint32_t up_count() const;
  // Why no request can be sent (an unusable protocol): empty when usable.
  const std::string& refusal() const { return refusal_; }
  uint64_t multi_buffer_size() const { return multi_buffer_size_; }
  uint32_t multi_executor_nr() const { return multi_executor_nr_; }
  uint32_t file_executor_nr() const { return file_executor_nr_; }
  uint32_t max_connections() const { return max_connections_; }
  const std::shared_ptr<ThreadExecutor>& multi_executor() const { return multi_executor_; }

  // Last use in ms of the pool's clock; written under the pool's lock.
  int64_t last_use_ms = 0;

 private:
  std::shared_ptr<ThreadExecutor> file_executor_;
  std::shared_ptr<ThreadExecutor> multi_executor_;
  uint64_t multi_buffer_size_;
  uint32_t multi_executor_nr_;
  uint32_t file_executor_nr_;
  uint32_t max_connections_;
  std::vector<ClientManager> hosts_;
  mutable std::mutex lock_;
  uint32_t next_ = 0;
  uint32_t next_down_ = 0;
  uint32_t up_count_ = 0;
  std::shared_ptr<ActiveMap> active_;
  std::string refusal_;
};

}  // namespace s3
