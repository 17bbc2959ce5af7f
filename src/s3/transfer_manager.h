// The per-host transfer manager: a parallel ranged downloader and a part
// uploader on the client's multipart executor. A transfer is described by
// its handle (status, last error, bytes moved against the total, the
// object's metadata); the caller waits on it and may hand a failed one to
// the manager of another host to retry the parts that did not finish.
// Transfer buffers are taken from S3Alloc and never exceed the heap limit
// (parts in flight × buffer size). Any thread may call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "s3/s3_error.h"
#include "s3/s3_host_client.h"
#include "s3/thread_executor.h"

namespace s3 {

enum class TransferStatus : int {
  EXACT_OBJECT_ALREADY_EXISTS = 0,
  NOT_STARTED = 1,
  IN_PROGRESS = 2,
  CANCELED = 3,
  FAILED = 4,
  COMPLETED = 5,
  ABORTED = 6,
};

// Base of what a caller hangs on a transfer for the progress callback.
class AsyncCallerContext {
 public:
  virtual ~AsyncCallerContext() = default;
};

class TransferManager;

class TransferHandle {
 public:
  TransferStatus status() const { return status_.load(); }
  S3Error last_error() const;
  uint64_t bytes_transferred() const { return transferred_.load(); }
  uint64_t total_size() const { return total_; }
  std::map<std::string, std::string> metadata() const;
  const std::shared_ptr<const AsyncCallerContext>& context() const { return context_; }
  const std::string& key() const { return key_; }
  void WaitUntilFinished() const;
  void Cancel() { cancel_.store(true); }

 private:
  friend class TransferManager;
  struct Part {
    uint64_t off = 0;  // in the object
    uint64_t len = 0;
    int32_t number = 0;
    bool done = false;
    std::string etag;
  };

  void Finish(TransferStatus s);

  bool upload_ = false;
  std::string bucket_;
  std::string key_;
  std::shared_ptr<const AsyncCallerContext> context_;
  // Download: the target is a file descriptor at local_off_ or a buffer.
  int fd_ = -1;
  uint64_t local_off_ = 0;
  char* buffer_ = nullptr;
  uint64_t s3_off_ = 0;
  // Upload.
  std::string content_type_;
  std::map<std::string, std::string> user_metadata_;
  std::string upload_id_;
  bool single_put_ = false;

  uint64_t total_ = 0;
  std::vector<Part> parts_;
  std::atomic<TransferStatus> status_{TransferStatus::NOT_STARTED};
  std::atomic<uint64_t> transferred_{0};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> abort_{false};
  mutable std::mutex lock_;
  mutable std::condition_variable cond_;
  S3Error last_error_;
  std::map<std::string, std::string> metadata_;
};

class TransferManager {
 public:
  using ProgressCallback = std::function<void(TransferManager*, const std::shared_ptr<TransferHandle>&)>;

  TransferManager(std::shared_ptr<S3HostClient> client, std::shared_ptr<ThreadExecutor> executor,
                  uint64_t buffer_size, uint64_t max_heap, ProgressCallback upload_progress);

  // Bytes [s3_off, s3_off + len) of the object (len 0: to its end) into
  // `fd` at `local_off`, or into `buffer` (which holds at least len bytes).
  // Waits until the transfer ended.
  std::shared_ptr<TransferHandle> DownloadFile(const std::string& bucket, const std::string& key, uint64_t s3_off,
                                               uint64_t len, int fd, uint64_t local_off, char* buffer);
  void RetryDownload(const std::shared_ptr<TransferHandle>& h);
  // The whole local file as `key`. Waits until the transfer ended.
  std::shared_ptr<TransferHandle> UploadFile(const std::string& local_file, const std::string& bucket,
                                             const std::string& key, const std::string& content_type,
                                             const std::map<std::string, std::string>& metadata,
                                             std::shared_ptr<const AsyncCallerContext> context);
  void RetryUpload(const std::string& local_file, const std::shared_ptr<TransferHandle>& h);
  // Stops the upload at its next part and aborts it in the store.
  void AbortMultipartUpload(const std::shared_ptr<TransferHandle>& h);

  uint64_t buffer_size() const { return buffer_size_; }
  uint64_t max_heap() const { return max_heap_; }

 private:
  void RunDownloadParts(const std::shared_ptr<TransferHandle>& h);
  void RunUploadParts(const std::shared_ptr<TransferHandle>& h, int fd);
  uint32_t PartsInFlight() const;

  std::shared_ptr<S3HostClient> client_;
  std::shared_ptr<ThreadExecutor> executor_;
  const uint64_t buffer_size_;
  const uint64_t max_heap_;
  ProgressCallback upload_progress_;
};

}  // namespace s3
