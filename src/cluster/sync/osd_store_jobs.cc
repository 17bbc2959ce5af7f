#include "cluster/sync/osd_store_jobs.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>

#include "cluster/sync/core_sync.h"
#include "common/config/config.h"
#include "common/logger.h"
#include "common/timer_queue.h"
#include "storage/osd/fs_detector.h"
#include "storage/osd/osd_store.h"

std::unique_ptr<FileSystemDetector> StartOsdStoreJobs(OsdStore& store, const Config& c, TimerQueue& timer,
                                                      TimerQueue* detector, uint32_t fs_detect_ms) {
  OsdStore* s = &store;
  const Config* cfg = &c;
  TimerQueue* q = &timer;
  q->Enqueue(std::chrono::milliseconds(CoreSync::kStandbyTickMs),
             [q, s] { CoreSync::DecreaseStandbyTick(q, [s] { s->tickCount(); }); });
  q->EnqueuePeriodic(std::chrono::milliseconds(1000), std::chrono::milliseconds(5000), [s, cfg] {
    try {
      s->SetSpaceFullRatio(cfg->space_full_ratio.Val());
      s->SetInodeFullRatio(cfg->inode_full_ratio.Val());
      s->UpdateOsdCapacity();
    } catch (const std::exception& e) {
      ZLOG_ERR(LogTopic::General, "Failed to update osd capacity. exception={}", e.what());
    }
  });
  // Each due check waits a few seconds at most for its peer: the pass never
  // holds the queue long, and it ends between two osds at the stop.
  q->EnqueuePeriodic(
      std::chrono::milliseconds(kNewOsdRetryPeriodMs), std::chrono::milliseconds(kNewOsdRetryPeriodMs), [q, s] {
        try {
          (void)s->RetryNewOsdChecks([q] { return q->IsTerminating(); });
        } catch (const std::exception& e) {
          ZLOG_ERR(LogTopic::General, "Failed to retry the new osd checks. exception={}", e.what());
        }
      });
  if (detector == nullptr) return nullptr;
  FileSystemDetector::Periods periods;
  if (fs_detect_ms != 0)
    periods.first_ms = periods.next_ms = static_cast<int>(std::min<uint32_t>(fs_detect_ms, INT_MAX));
  return FileSystemDetector::StartOnTimerQueues(s, *detector, timer, periods);
}
