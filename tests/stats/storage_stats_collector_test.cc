#include "stats/storage_stats_collector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/engine_test_util.h"
#include "common/multi_work_queue.h"

namespace {

using Queues = StorageStatsCollector::Queues;
using QueuePtr = std::shared_ptr<MultiWorkQueue>;

const HighResolutionCidrStatsMap kNoStats;

// One finished work of network `cidr` that wrote `bytes`, counted in `q`.
void Finish(MultiWorkQueue& q, int cidr, uint64_t bytes) {
  PersonalWorkQueue mine;
  q.AddDirectWork(new TagWork("done", cidr), 0);
  delete q.FetchWork(kNoStats, -1, &mine);
  HighResolutionCidrStatsMap finished;
  finished.raw_vals[cidr].work_reqs = 1;
  finished.raw_vals[cidr].bytes_written = bytes;
  // The next fetch folds the finished work in; nothing is left to fetch.
  q.AddDirectWork(new TagWork("next", cidr), 0);
  delete q.FetchWork(finished, cidr, &mine);
}

}  // namespace

// Each group adds up its own queues only, every work is counted in one
// sample, and a waiting work shows as queued in its group.
TEST(StorageStatsCollectorTest, SamplesTheFourGroupsOfQueues) {
  struct Case {
    const char* name;
    size_t group;  // where the traffic goes
  };
  const std::vector<Case> cases = {{"request", 0}, {"unlink", 1}, {"s3 get", 2}, {"s3 put", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QueuePtr> a, b;
    Queues q;
    for (size_t g = 0; g < 4; g++) {
      a.push_back(std::make_shared<MultiWorkQueue>(1, 1000));
      b.push_back(std::make_shared<MultiWorkQueue>(2, 1000));
    }
    // Group 0 spreads over two work-queue indexes.
    q.requests[0][1] = a[0];
    q.requests[1][2] = b[0];
    q.unlink = {{1, a[1]}, {2, b[1]}};
    q.s3_get = {{1, a[2]}, {2, b[2]}};
    q.s3_put = {{1, a[3]}, {2, b[3]}};
    Finish(*a[c.group], 5, 100);
    Finish(*b[c.group], 5, 50);
    b[c.group]->AddDirectWork(new TagWork("waiting", 6), 0);

    StorageStatsCollector collector(1000, 60, [&] { return q; });
    collector.GatherStats();
    collector.GatherStats();
    std::vector<StatsCollector::History> out;
    collector.GatherStatsSince(0, out);
    ASSERT_EQ(out.size(), 4u);
    for (size_t g = 0; g < 4; g++) {
      ASSERT_EQ(out[g].size(), 2u) << g;
      const HighResolutionCidrStatsMap& first = out[g].back();
      const HighResolutionCidrStatsMap& second = out[g].front();
      EXPECT_GT(first.time_ms, 0u);
      if (g != c.group) {
        EXPECT_TRUE(first.raw_vals.empty()) << g;
        continue;
      }
      ASSERT_EQ(first.raw_vals.count(5), 1u);
      EXPECT_EQ(first.raw_vals.at(5).bytes_written, 150u);
      EXPECT_EQ(first.raw_vals.at(5).work_reqs, 2u);
      ASSERT_EQ(first.raw_vals.count(6), 1u);
      EXPECT_EQ(first.raw_vals.at(6).pending_works, 1u);
      // Taken once: the next period starts from nothing.
      EXPECT_EQ(second.raw_vals.count(5) ? second.raw_vals.at(5).bytes_written : 0u, 0u);
      EXPECT_EQ(second.raw_vals.at(6).pending_works, 1u);
    }
  }
}

TEST(StorageStatsCollectorTest, NoQueuesStillGivesFourHistories) {
  StorageStatsCollector collector(1000, 60, [] { return Queues{}; });
  EXPECT_EQ(collector.name(), "stats");
  collector.GatherStats();
  std::vector<StatsCollector::History> out;
  collector.GatherStatsSince(0, out);
  ASSERT_EQ(out.size(), 4u);
  for (const auto& h : out) EXPECT_EQ(h.size(), 1u);
}
