#include "stats/storage_stats_collector.h"

#include "common/multi_work_queue.h"

StorageStatsCollector::StorageStatsCollector(uint32_t period_ms, uint32_t max_samples, QueueSource source)
    : StatsCollector(period_ms, max_samples, nullptr), source_(std::move(source)) {}

void StorageStatsCollector::CollectStatUnlocked(const OsdQueues& queues, HighResolutionCidrStatsMap& sum) {
  for (const auto& [osd, q] : queues) {
    if (!q) continue;
    HighResolutionCidrStatsMap part = q->TakeStatsSample();
    for (const auto& [cidr, s] : part.raw_vals) {
      HighResolutionStats& e = sum.raw_vals[cidr];
      e.busy_workers = s.busy_workers;
      e.pending_works = s.pending_works;
      e.AddTraffic(s);
    }
  }
}

void StorageStatsCollector::GatherStats() {
  Queues q = source_ ? source_() : Queues{};
  std::lock_guard<std::mutex> lk(stats_mutex_);
  {
    HighResolutionCidrStatsMap sum;
    for (const auto& [index, map] : q.requests) CollectStatUnlocked(map, sum);
    sum.time_ms = WallClockMs();
    AddStatsUnlock(sum, history_);
  }
  const OsdQueues* groups[3] = {&q.unlink, &q.s3_get, &q.s3_put};
  for (size_t g = 0; g < 3; g++) {
    HighResolutionCidrStatsMap sum;
    CollectStatUnlocked(*groups[g], sum);
    sum.time_ms = WallClockMs();
    AddStatsUnlock(sum, more_[g]);
  }
}

void StorageStatsCollector::GatherStatsSince(uint64_t since_ms, std::vector<History>& out) {
  std::lock_guard<std::mutex> lk(stats_mutex_);
  History first;
  GetStatsUnlock(since_ms, first, history_);
  out.push_back(std::move(first));
  for (const History& h : more_) {
    History list;
    GetStatsUnlock(since_ms, list, h);
    out.push_back(std::move(list));
  }
}
