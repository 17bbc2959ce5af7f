// The two S3 timer jobs of CoreSync: bringing down S3 hosts back and
// dropping S3 clients that nobody used for a while.
#include <list>

#include "cluster/sync/core_sync.h"
#include "common/logger.h"
#include "common/timer_queue.h"
#include "s3/aws_reconnect.h"
#include "s3/aws_s3_client_pool.h"
#include "s3/s3_store.h"

std::atomic<uint32_t> CoreSync::reconnect_aws_runs{0};
std::atomic<uint32_t> CoreSync::drop_idle_aws_runs{0};

void CoreSync::ReConnectAwsDown(TimerQueue* queue, s3::S3Store* store, s3::AwsS3ClientPool* pool,
                                AwsJobTimes times) {
  const uint32_t run = reconnect_aws_runs.fetch_add(1) + 1;
  bool probed = false;
  try {
    std::list<S3BucketCfg> cfgs;
    if (store != nullptr) store->ListS3BucketCfg(&cfgs);
    if (pool != nullptr && !cfgs.empty()) probed = s3::ReconnectAwsDownPass(cfgs, *pool);
    ZLOG_DBG(LogTopic::S3, "Reconnect down S3 hosts run={} buckets={} probed={}", run, cfgs.size(), probed);
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::S3, "Failed to reconnect down S3 hosts. exception={}", e.what());
  }
  if (queue == nullptr || queue->IsTerminating()) return;
  try {
    const uint32_t next = probed ? times.reconnect_probed_ms : times.reconnect_next_ms;
    queue->Enqueue(std::chrono::milliseconds(next),
                   [queue, store, pool, times] { ReConnectAwsDown(queue, store, pool, times); });
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::S3, "Failed to schedule the next S3 host reconnection. exception={}", e.what());
  }
}

void CoreSync::DropIdleAwsS3Clients(TimerQueue* next_queue, s3::AwsS3ClientPool* pool, AwsJobTimes times) {
  const uint32_t run = drop_idle_aws_runs.fetch_add(1) + 1;
  try {
    if (pool != nullptr) pool->Reclaim();
    ZLOG_DBG(LogTopic::S3, "Drop idle S3 clients run={} clients={}", run, pool != nullptr ? pool->size() : 0);
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::S3, "Failed to drop idle S3 clients. exception={}", e.what());
  }
  if (next_queue == nullptr || next_queue->IsTerminating()) return;
  try {
    next_queue->Enqueue(std::chrono::milliseconds(times.drop_idle_next_ms),
                        [next_queue, pool, times] { DropIdleAwsS3Clients(next_queue, pool, times); });
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::S3, "Failed to schedule the next idle S3 client drop. exception={}", e.what());
  }
}

void CoreSync::StartAwsJobs(TimerQueue& aws, TimerQueue* timer, s3::S3Store* store, s3::AwsS3ClientPool* pool,
                            AwsJobTimes times) {
  TimerQueue* q = &aws;
  aws.Enqueue(std::chrono::milliseconds(times.drop_idle_first_ms),
              [timer, pool, times] { DropIdleAwsS3Clients(timer, pool, times); });
  aws.Enqueue(std::chrono::milliseconds(times.reconnect_first_ms),
              [q, store, pool, times] { ReConnectAwsDown(q, store, pool, times); });
}
