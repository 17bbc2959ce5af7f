// S3BucketGroupPing, the thread "s3ping": once per interval (60 s) it puts
// one bucket test per configured bucket on the ping work queue, waits for
// the pass, and the tests record each bucket as up (3) or down (4) in the S3
// store, from where the states reach the mgr. Owned by the App, which starts
// it with its modules and stops it (TerminateSelf, then Join) at shutdown;
// the works run on the queue's workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/thread.h"
#include "common/work.h"
#include "net/message/catalogue/s3_config_records.h"

class TCPServerWorkQueue;
namespace s3 {
class AwsS3ClientPool;
class S3Store;
}  // namespace s3

namespace tiering {

// The tests of one pass count down here; shared by the thread and every
// work of the pass.
class PingPass {
 public:
  void Done();
  // True once `n` tests are done; waits at most `timeout`.
  bool WaitFor(uint32_t n, std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t done_ = 0;
};

class S3PingWork : public Work {
 public:
  S3PingWork(std::shared_ptr<PingPass> pass, S3BucketCfg bcfg, s3::S3Store* store, s3::AwsS3ClientPool* pool)
      : pass_(std::move(pass)), bcfg_(std::move(bcfg)), store_(store), pool_(pool) {}
  void Process(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout) override;

 private:
  std::shared_ptr<PingPass> pass_;
  S3BucketCfg bcfg_;
  s3::S3Store* store_;
  s3::AwsS3ClientPool* pool_;
};

class S3BucketGroupPing : public Thread {
 public:
  S3BucketGroupPing(TCPServerWorkQueue* queue, s3::S3Store* store, s3::AwsS3ClientPool* pool,
                    std::chrono::milliseconds interval = std::chrono::seconds(60))
      : Thread("s3ping"), queue_(queue), store_(store), pool_(pool), interval_(interval) {}

 protected:
  void Run() override;

 private:
  void Loop();

  TCPServerWorkQueue* queue_;
  s3::S3Store* store_;
  s3::AwsS3ClientPool* pool_;
  std::chrono::milliseconds interval_;
};

}  // namespace tiering
