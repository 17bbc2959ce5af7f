// The "stats" thread: samples the per-network statistics of work queues once
// per period and keeps a bounded history, newest first. Owned and joined by
// the app. GatherStatsSince may be called from any thread; the history lives
// under `stats_mutex_`, taken before any queue's mutex, never after.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "common/high_resolution_stats.h"
#include "common/thread.h"

class MultiWorkQueue;

class StatsCollector : public Thread {
 public:
  using History = std::list<HighResolutionCidrStatsMap>;

  // `queue` (not owned, may be null) is what the base GatherStats samples; a
  // collector without one overrides the gathering. `max_samples` is at least 1.
  StatsCollector(uint32_t period_ms, uint32_t max_samples, MultiWorkQueue* queue);
  ~StatsCollector() override = default;

  // Appends one list with the samples newer than `since_ms`, newest first.
  virtual void GatherStatsSince(uint64_t since_ms, std::vector<History>& out);
  // Takes one sample and adds it to the history.
  virtual void GatherStats();

  // Both need the caller to hold `stats_mutex_`.
  void AddStatsUnlock(const HighResolutionCidrStatsMap& sample, History& history);
  void GetStatsUnlock(uint64_t since_ms, History& out, const History& history);

  static uint64_t WallClockMs();

 protected:
  void Run() override;
  void GatherLoop();

  std::mutex stats_mutex_;
  History history_;
  const uint32_t period_ms_;
  const uint32_t max_samples_;
  MultiWorkQueue* queue_;
};
