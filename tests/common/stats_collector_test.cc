#include <gtest/gtest.h>

#include <thread>

#include "common/multi_work_queue.h"
#include "common/stats_collector.h"
#include "engine_test_util.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"

namespace {

// Adds samples with chosen time stamps, so history order is checkable.
class ManualCollector : public StatsCollector {
 public:
  ManualCollector(uint32_t max_samples) : StatsCollector(1000, max_samples, nullptr) {}
  void Add(uint64_t time_ms) {
    HighResolutionCidrStatsMap s;
    s.time_ms = time_ms;
    std::lock_guard<std::mutex> lk(stats_mutex_);
    AddStatsUnlock(s, history_);
  }
  std::vector<uint64_t> Since(uint64_t since) {
    std::vector<History> out;
    GatherStatsSince(since, out);
    EXPECT_EQ(out.size(), 1u);
    std::vector<uint64_t> t;
    for (const auto& s : out.at(0)) t.push_back(s.time_ms);
    return t;
  }
};

const HighResolutionCidrStatsMap kNoStats;

}  // namespace

TEST(StatsCollectorTest, HistoryIsBoundedNewestFirst) {
  ManualCollector c(60);
  for (uint64_t t = 1; t <= 61; t++) c.Add(t);
  auto all = c.Since(0);
  ASSERT_EQ(all.size(), 60u);
  EXPECT_EQ(all.front(), 61u);
  EXPECT_EQ(all.back(), 2u);  // the first sample is gone
  EXPECT_TRUE(c.Since(61).empty());
  EXPECT_EQ(c.Since(58), (std::vector<uint64_t>{61, 60, 59}));
}

TEST(StatsCollectorTest, ZeroSamplesMeansOne) {
  ManualCollector c(0);
  c.Add(1);
  c.Add(2);
  EXPECT_EQ(c.Since(0), (std::vector<uint64_t>{2}));
}

TEST(StatsCollectorTest, SamplesPendingAndEmptiesTraffic) {
  MultiWorkQueue q(0, 1000);
  PersonalWorkQueue mine;
  StatsCollector c(1000, 60, &q);
  q.AddDirectWork(new TagWork("a", 5), 0);
  c.GatherStats();
  delete q.FetchWork(kNoStats, -1, &mine);
  HighResolutionCidrStatsMap finished;
  finished.raw_vals[5].work_reqs = 1;
  finished.raw_vals[5].bytes_written = 512;
  q.AddDirectWork(new TagWork("b", 6), 0);
  delete q.FetchWork(finished, 5, &mine);
  c.GatherStats();
  c.GatherStats();
  std::vector<StatsCollector::History> out;
  c.GatherStatsSince(0, out);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 3u);
  auto it = out[0].begin();
  const auto& third = *it++;
  const auto& second = *it++;
  const auto& first = *it;
  EXPECT_EQ(first.raw_vals.at(5).pending_works, 1u);
  EXPECT_EQ(first.raw_vals.at(5).work_reqs, 0u);
  EXPECT_GT(first.time_ms, 0u);
  EXPECT_EQ(second.raw_vals.at(5).pending_works, 0u);  // back to 0, still listed
  EXPECT_EQ(second.raw_vals.at(5).work_reqs, 1u);
  EXPECT_EQ(second.raw_vals.at(5).bytes_written, 512u);
  EXPECT_EQ(second.raw_vals.at(6).busy_workers, 1u);
  EXPECT_EQ(third.raw_vals.at(5).work_reqs, 0u);  // not counted twice
  EXPECT_EQ(third.raw_vals.at(6).busy_workers, 0u);
}

TEST(StatsCollectorTest, GathersEachPeriodAndStopsAtOnce) {
  LogCapture cap(LogDbg);
  MultiWorkQueue q(0, 1000);
  StatsCollector c(5, 60, &q);
  EXPECT_EQ(c.name(), "stats");
  c.Start();
  (void)WaitFor(  // the samples are counted after the stop
      [&] {
        std::vector<StatsCollector::History> out;
        c.GatherStatsSince(0, out);
        return out[0].size() >= 2;
      },
      std::chrono::seconds(2));
  c.TerminateSelf();
  c.Join();
  std::vector<StatsCollector::History> out;
  c.GatherStatsSince(0, out);
  EXPECT_GE(out[0].size(), 2u);
  EXPECT_TRUE(cap.Contains("Module stopped."));
}

TEST(StatsCollectorTest, StopWhileWaitingGathersNothing) {
  LogCapture cap(LogDbg);
  MultiWorkQueue q(0, 1000);
  StatsCollector c(60000, 60, &q);
  c.Start();
  c.TerminateSelf();
  c.Join();
  std::vector<StatsCollector::History> out;
  c.GatherStatsSince(0, out);
  EXPECT_TRUE(out[0].empty());
  EXPECT_TRUE(cap.Contains("Module stopped."));
}
