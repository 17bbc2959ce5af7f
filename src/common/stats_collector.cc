#include "common/stats_collector.h"

#include <chrono>

#include "common/abstract_app.h"
#include "common/logger.h"
#include "common/multi_work_queue.h"

StatsCollector::StatsCollector(uint32_t period_ms, uint32_t max_samples, MultiWorkQueue* queue)
    : Thread("stats"), period_ms_(period_ms), max_samples_(max_samples == 0 ? 1 : max_samples), queue_(queue) {}

uint64_t StatsCollector::WallClockMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

void StatsCollector::Run() {
  try {
    RegSignalHandler();
    GatherLoop();
    ZLOG_DBG(LogTopic::General, "Module stopped.");
  } catch (std::exception& e) {
    HandleRunException(e);
  }
}

void StatsCollector::GatherLoop() {
  for (;;) {
    bool stop = false;
    {
      std::unique_lock<std::mutex> lk(mutex_);
      if (!terminating_) {
        // One wait: the first wake-up or the deadline ends it.
        cond_.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(period_ms_));
      }
      stop = terminating_;
    }
    if (stop) return;
    GatherStats();
  }
}

void StatsCollector::GatherStats() {
  std::lock_guard<std::mutex> lk(stats_mutex_);
  if (queue_ == nullptr) return;
  HighResolutionCidrStatsMap sample = queue_->TakeStatsSample();
  sample.time_ms = WallClockMs();
  AddStatsUnlock(sample, history_);
}

void StatsCollector::AddStatsUnlock(const HighResolutionCidrStatsMap& sample, History& history) {
  while (history.size() >= max_samples_) history.pop_back();
  history.push_front(sample);
}

void StatsCollector::GetStatsUnlock(uint64_t since_ms, History& out, const History& history) {
  for (const auto& s : history) {
    if (s.time_ms <= since_ms) break;
    out.push_back(s);
  }
}

void StatsCollector::GatherStatsSince(uint64_t since_ms, std::vector<History>& out) {
  History list;
  {
    std::lock_guard<std::mutex> lk(stats_mutex_);
    GetStatsUnlock(since_ms, list, history_);
  }
  out.push_back(std::move(list));
}
