// The storage server's statistics collector: once a period it samples the
// per-network figures of the application's per-osd work queues in four
// groups (0 the request queues of every work-queue index, 1 the unlink, 2 the
// S3 get, 3 the S3 put queues), adds each group up into one sample and keeps
// the last samples of each group, newest first. Owned by the application;
// the thread is the only writer of the histories, queries on any thread read
// them under `stats_mutex_`, which is taken before any queue's mutex.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/stats_collector.h"

class MultiWorkQueue;

class StorageStatsCollector : public StatsCollector {
 public:
  using OsdQueues = std::map<uint16_t, std::shared_ptr<MultiWorkQueue>>;
  // The queues of the four groups at one moment; group 0 by work-queue index.
  struct Queues {
    std::map<uint16_t, OsdQueues> requests;
    OsdQueues unlink;
    OsdQueues s3_get;
    OsdQueues s3_put;
  };
  using QueueSource = std::function<Queues()>;

  StorageStatsCollector(uint32_t period_ms, uint32_t max_samples, QueueSource source);

  // Four lists, groups 0 to 3, each with the samples newer than `since_ms`.
  void GatherStatsSince(uint64_t since_ms, std::vector<History>& out) override;
  // One sample of each group.
  void GatherStats() override;

  // Adds the current period of every queue into `sum` and starts a new
  // period in each: busy and queued counts come from the last queue that has
  // the network, the traffic adds up.
  static void CollectStatUnlocked(const OsdQueues& queues, HighResolutionCidrStatsMap& sum);

 private:
  QueueSource source_;
  // Groups 1 to 3; group 0 is the base class's history.
  std::array<History, 3> more_;
};
