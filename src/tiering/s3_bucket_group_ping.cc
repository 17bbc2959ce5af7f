#include "tiering/s3_bucket_group_ping.h"

#include <exception>
#include <list>

#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "s3/aws_s3_client_pool.h"
#include "s3/s3_io.h"
#include "s3/s3_store.h"

namespace tiering {

void PingPass::Done() {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++done_;
  }
  cv_.notify_all();
}

bool PingPass::WaitFor(uint32_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, timeout, [&] { return done_ >= n; });
  return done_ >= n;
}

void S3PingWork::Process(char*, uint32_t, char*, uint32_t) {
  {
    std::shared_ptr<s3::S3IO> io = s3::CreateS3IO(bcfg_.type, pool_);
    s3::TestBucketResult r = io ? io->TestBucket(bcfg_, false) : s3::TestBucketResult{};
    if (store_) store_->UpdateS3BucketState(bcfg_.bucket_id, r.ok ? S3BucketState_Up : S3BucketState_Down);
    if (pool_) pool_->Reclaim();
  }
  pass_->Done();
}

void S3BucketGroupPing::Run() {
  ZLOG_DBG(LogTopic::General, "S3 bucket ping thread running");
  try {
    Loop();
  } catch (const std::exception& e) {
    ZLOG_WARN(LogTopic::General, "S3 bucket ping thread got exception={}", e.what());
  }
  ZLOG_DBG(LogTopic::General, "S3 bucket ping thread exiting");
}

void S3BucketGroupPing::Loop() {
  for (;;) {
    if (WaitForTerminate(interval_)) return;
    std::list<S3BucketCfg> cfgs;
    if (store_) store_->ListS3BucketCfg(&cfgs);
    auto pass = std::make_shared<PingPass>();
    uint32_t n = 0;
    for (const S3BucketCfg& c : cfgs) {
      queue_->AddIndirectWork(new S3PingWork(pass, c, store_, pool_), 0xffffffffu);
      ++n;
    }
    // Each second the stop flag is read again: works still queued when the
    // workers stopped never finish.
    while (!pass->WaitFor(n, std::chrono::seconds(1))) {
      if (WaitForTerminate(std::chrono::milliseconds(0))) break;
    }
    if (n != 0) ZLOG_INFO(LogTopic::General, "All S3 buckets ping test once, bucket_num={}", n);
  }
}

}  // namespace tiering
