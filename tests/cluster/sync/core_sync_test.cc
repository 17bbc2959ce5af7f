#include "cluster/sync/core_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/sync/fake_mgr.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace {

using std::chrono::milliseconds;

// The loop's clock, which the test moves; each task moves it by its cost.
struct RecordingTasks : CoreSyncTasks {
  explicit RecordingTasks(ManualClock& c) : clock(c) {}
  bool RunTask(SyncTask t) override {
    std::lock_guard<std::mutex> lk(mu);
    ran.push_back(t);
    clock.Advance(milliseconds(cost_ms));
    cond.notify_all();
    return sweep_had_work;
  }
  std::vector<SyncTask> Take() {
    std::lock_guard<std::mutex> lk(mu);
    auto out = ran;
    ran.clear();
    return out;
  }
  ManualClock& clock;
  std::mutex mu;
  std::condition_variable cond;
  std::vector<SyncTask> ran;
  int64_t cost_ms = 0;
  bool sweep_had_work = false;
};

struct Loop : ::testing::Test {
  ManualClock clock{milliseconds(1000000)};
  RecordingTasks tasks{clock};
  CoreSyncSettings settings;
};

TEST_F(Loop, FirstPassRunsBucketReportMapsAndCapacities) {
  CoreSync sync(&tasks, settings, clock);
  SyncSchedule schedule(clock.NowMs());
  clock.Advance(milliseconds(3000));
  sync.RunPass(schedule, clock.NowMs());
  EXPECT_EQ(tasks.Take(), (std::vector<SyncTask>{SyncTask::S3BucketState, SyncTask::MapDownloads,
                                                 SyncTask::PublishCapacities}));
  // The next pass 3 s later: the bucket report, then the 5 s sweep and quota lists.
  clock.Advance(milliseconds(3000));
  sync.RunPass(schedule, clock.NowMs());
  EXPECT_EQ(tasks.Take(), (std::vector<SyncTask>{SyncTask::S3BucketState, SyncTask::CacheSweep,
                                                 SyncTask::ExceedSpaceProjQuota}));
}

TEST_F(Loop, FlagRaisedTwiceRunsOnceAndOneRaisedDuringAPassWaits) {
  CoreSync sync(&tasks, settings, clock);
  SyncSchedule schedule(clock.NowMs());
  sync.TakeFlags();
  sync.refresh_pools_.store(1);
  sync.refresh_pools_.store(1);
  sync.RunPass(schedule, clock.NowMs());
  EXPECT_EQ(tasks.Take(), (std::vector<SyncTask>{SyncTask::Pools}));
  sync.refresh_pools_.store(1);  // as if raised after the pass took the flags
  sync.RunPass(schedule, clock.NowMs());
  EXPECT_EQ(tasks.Take(), (std::vector<SyncTask>{SyncTask::Pools}));
  sync.RunPass(schedule, clock.NowMs());
  EXPECT_TRUE(tasks.Take().empty());
}

TEST_F(Loop, EveryFlagForcesItsTask) {
  CoreSync sync(&tasks, settings, clock);
  SyncSchedule schedule(clock.NowMs());
  sync.TakeFlags();
  sync.refresh_mgr_nics_ = true;
  sync.refresh_mds_nodes_ = true;
  sync.refresh_oss_nodes_ = true;
  sync.refresh_s3_info_ = 1;
  sync.refresh_osd_states_ = 1;
  sync.refresh_pools_ = 1;
  sync.publish_capacities_ = 1;
  sync.RunPass(schedule, clock.NowMs());
  EXPECT_EQ(tasks.Take(),
            (std::vector<SyncTask>{SyncTask::MgrNics, SyncTask::MdsNodes, SyncTask::OssNodes, SyncTask::S3Configs,
                                   SyncTask::MapDownloads, SyncTask::Pools, SyncTask::PublishCapacities}));
}

TEST_F(Loop, FlagTakenByAnotherThreadSkipsTheMapDownloads) {
  CoreSync sync(&tasks, settings, clock);
  SyncSchedule schedule(clock.NowMs());
  EXPECT_EQ(sync.refresh_osd_states_.exchange(0), 1);  // the osd-state thread won
  sync.RunPass(schedule, clock.NowMs() + 3000);
  for (SyncTask t : tasks.Take()) EXPECT_NE(t, SyncTask::MapDownloads);
}

TEST(SyncScheduleTest, PublishInterval) {
  struct Case {
    unsigned interval, down, expect;
  } cases[] = {{0, 30, 8000}, {2, 30, 8000}, {5, 30, 20000}, {0, 45, 12000}, {0, 0, 0}};
  for (auto& c : cases)
    EXPECT_EQ(SyncSchedule::PublishIntervalMs(c.interval, c.down), c.expect) << c.interval << " " << c.down;
}

TEST(SyncScheduleTest, IntervalsCountFromTheEndOfTheLastRunAndSweepFollowsItsWork) {
  SyncSchedule s(0);
  SyncFlags none;
  EXPECT_FALSE(s.Due(SyncTask::MdsNodes, none, 179999));
  EXPECT_TRUE(s.Due(SyncTask::MdsNodes, none, 180000));
  s.Ran(SyncTask::MdsNodes, 181000, false);
  EXPECT_FALSE(s.Due(SyncTask::MdsNodes, none, 360999));
  EXPECT_TRUE(s.Due(SyncTask::MdsNodes, none, 361000));
  s.Ran(SyncTask::CacheSweep, 5000, true);
  EXPECT_EQ(s.IntervalMs(SyncTask::CacheSweep), 2000u);
  s.Ran(SyncTask::CacheSweep, 7000, false);
  EXPECT_EQ(s.IntervalMs(SyncTask::CacheSweep), 5000u);
  // Tasks without a flag are never forced.
  SyncFlags all{true, true, true, true, true, true, true};
  EXPECT_FALSE(s.Due(SyncTask::DropIdleConns, all, 8000));
  EXPECT_FALSE(s.Due(SyncTask::ExceedSpaceProjQuota, all, 4999));
}

TEST_F(Loop, SlowPassLogsElapsedAtLaterCheckpoints) {
  CoreSync sync(&tasks, settings, clock);
  SyncSchedule schedule(clock.NowMs());
  tasks.cost_ms = 1500;
  LogCapture log(LogInfo);
  int64_t start = clock.NowMs();
  sync.RunPass(schedule, start);  // map downloads and capacities are forced
  EXPECT_TRUE(log.Contains("elapsed_ms=1500"));
  EXPECT_TRUE(log.Contains("elapsed_ms=3000"));
}

TEST(CoreSyncThread, RunsPassesAndStopsDuringTheWait) {
  ManualClock clock;
  RecordingTasks tasks(clock);
  CoreSyncSettings settings;
  // The thread reads the setting through its own copy of the settings, so
  // the test changes the value behind the function, not the function.
  std::atomic<unsigned> sleep_ms{10};
  int long_reads = 0;  // under tasks.mu
  settings.loop_sleep_ms = [&] {
    unsigned v = sleep_ms.load();
    if (v > 10) {
      std::lock_guard<std::mutex> lk(tasks.mu);
      long_reads++;
      tasks.cond.notify_all();
    }
    return v;
  };
  CoreSync sync(&tasks, settings, clock);
  sync.Start();
  // No pass before the loop's sleep has passed; then one, and the loop
  // sleeps again.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(milliseconds(9));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_TRUE(tasks.Take().empty());
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  {
    std::unique_lock<std::mutex> lk(tasks.mu);
    ASSERT_TRUE(tasks.cond.wait_for(lk, std::chrono::seconds(30), [&] {
      for (SyncTask t : tasks.ran)
        if (t == SyncTask::MapDownloads) return true;
      return false;
    }));
  }
  // Once the loop has taken the 10 minutes, its next wait is that long: only
  // the stop request can end it.
  sleep_ms = 600000;
  // End the short wait the loop is in, so its next round reads the new value.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(milliseconds(10));
  {
    std::unique_lock<std::mutex> lk(tasks.mu);
    ASSERT_TRUE(tasks.cond.wait_for(lk, std::chrono::seconds(30), [&] { return long_reads > 0; }));
  }
  sync.TerminateSelf();
  EXPECT_TRUE(sync.TimedJoin(10000));
  if (!sync.joined()) sync.Join();
}

// Task 8: every download runs in every round whatever the others returned;
// each failure is logged and fails the task.
TEST(CoreSyncMapDownloads, AllFiveRunAndEachFailureIsLogged) {
  const std::vector<const char*> names = {"nodes", "osd_map", "mirror", "standby", "ec"};
  struct Case {
    std::vector<bool> ok;
  };
  const std::vector<Case> cases = {
      {{true, true, true, true, true}},      {{false, true, true, true, true}},
      {{true, true, false, true, true}},     {{true, true, true, true, false}},
      {{false, false, false, false, false}}, {{true, false, true, false, true}},
  };
  for (const Case& c : cases) {
    LogCapture log(LogWarn);
    std::vector<const char*> ran;
    std::vector<CoreSync::MapDownloadStep> steps;
    for (size_t i = 0; i < names.size(); i++)
      steps.push_back({names[i], [&, i] {
                         ran.push_back(names[i]);
                         return c.ok[i];
                       }});
    bool all_ok = true;
    for (bool ok : c.ok) all_ok = all_ok && ok;
    SCOPED_TRACE(::testing::PrintToString(c.ok));
    EXPECT_EQ(CoreSync::RunMapDownloadSteps(steps), all_ok);
    EXPECT_EQ(ran, names);
    for (size_t i = 0; i < names.size(); i++)
      EXPECT_EQ(log.Contains(std::string("Map download failed step=") + names[i]), !c.ok[i]);
  }
}

TEST(CoreSyncThread, StopBeforeTheFirstWaitEndsWithoutAPass) {
  ManualClock clock;
  RecordingTasks tasks(clock);
  CoreSyncSettings settings;
  settings.loop_sleep_ms = [] { return 600000u; };
  CoreSync sync(&tasks, settings, clock);
  sync.Start();
  sync.TerminateSelf();
  sync.Join();
  EXPECT_TRUE(tasks.Take().empty());
}

TEST(CoreSyncStatics, WithoutContextEverythingFails) {
  ProcessRegistry::Get().sync_context = nullptr;
  EXPECT_FALSE(CoreSync::RegisterNode());
  EXPECT_FALSE(CoreSync::registerOsdMappings());
  EXPECT_FALSE(CoreSync::downloadAndSyncOsdMappings());
  EXPECT_FALSE(CoreSync::downloadAndSyncPool());
}

// A mgr whose standby groups are its current version; the first fetch waits,
// with the version it read, until the test lets it answer.
struct SlowFirstFetchMgr : FakeMgr {
  MgrCall FetchStandbyGroups(std::list<uint16_t>* i, std::list<uint16_t>* m, std::list<uint16_t>* s) override {
    std::unique_lock<std::mutex> lk(mu);
    const uint16_t read = version;
    if (calls++ == 0) {
      entered = true;
      cond.notify_all();
      cond.wait(lk, [this] { return open; });
    }
    *i = {read};
    *m = {1};
    *s = {2};
    return MgrCall::Ok;
  }
  std::mutex mu;
  std::condition_variable cond;
  uint16_t version = 1;
  int calls = 0;
  bool entered = false;
  bool open = false;
};

// The state exchange and this loop both download the standby groups after a
// refresh notice. A download that read the mgr before its change and is
// applied after one that read it afterwards must not leave the old groups.
TEST(CoreSyncStatics, OverlappingGroupDownloadsLeaveTheNewestAnswer) {
  SlowFirstFetchMgr mgr;
  SyncContext ctx;
  ctx.mgr = &mgr;
  std::mutex applied_mu;
  std::vector<uint16_t> applied;
  ctx.view.sync_osd_store_standby_groups = [&](const std::list<uint16_t>& ids, const std::list<uint16_t>&,
                                               const std::list<uint16_t>&) {
    std::lock_guard<std::mutex> lk(applied_mu);
    applied.push_back(ids.front());
  };
  ProcessRegistry::Get().sync_context = &ctx;
  std::thread first([] { EXPECT_TRUE(CoreSync::downloadAndSyncStandbyGroups()); });
  {
    std::unique_lock<std::mutex> lk(mgr.mu);
    mgr.cond.wait(lk, [&] { return mgr.entered; });
    mgr.version = 2;  // the mgr changes the groups and pushes its notice
  }
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    EXPECT_TRUE(CoreSync::downloadAndSyncStandbyGroups());
    second_done = true;
  });
  // The second download is given the chance to overtake the first.
  for (int i = 0; i < 200 && !second_done; ++i) std::this_thread::sleep_for(milliseconds(1));
  {
    std::lock_guard<std::mutex> lk(mgr.mu);
    mgr.open = true;
  }
  mgr.cond.notify_all();
  first.join();
  second.join();
  ProcessRegistry::Get().sync_context = nullptr;
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied.back(), 2) << "applied " << applied.front() << " then " << applied.back();
}

}  // namespace

// A refresh notice must reach the state exchange even when this loop's pass
// takes its flag first (with a long exchange interval it would otherwise
// wait that whole interval), and each notice forces one exchange.
TEST_F(Loop, RefreshNoticeReachesBothLoops) {
  CoreSync sync(&tasks, settings, clock);
  SyncSchedule schedule(clock.NowMs());
  sync.TakeFlags();
  EXPECT_TRUE(sync.TakeOsdExchangeRefresh());  // raised at start
  EXPECT_FALSE(sync.TakeOsdExchangeRefresh());
  sync.RaiseRefreshOsdStates();
  sync.RunPass(schedule, clock.NowMs());
  EXPECT_EQ(tasks.Take(), (std::vector<SyncTask>{SyncTask::MapDownloads}));
  EXPECT_TRUE(sync.TakeOsdExchangeRefresh());
  EXPECT_FALSE(sync.TakeOsdExchangeRefresh());
}

// A notice that arrives while the pass runs its map downloads (their answer
// may predate the change) brings another download in the next pass, and the
// state exchange still finds its own flag.
TEST_F(Loop, RefreshNoticeDuringTheMapDownloadsBringsOneMoreInTheNextPass) {
  struct NoticeDuringDownload : RecordingTasks {
    using RecordingTasks::RecordingTasks;
    bool RunTask(SyncTask t) override {
      if (t == SyncTask::MapDownloads && sync != nullptr) std::exchange(sync, nullptr)->RaiseRefreshOsdStates();
      return RecordingTasks::RunTask(t);
    }
    CoreSync* sync = nullptr;
  } notice_tasks{clock};
  CoreSync sync(&notice_tasks, settings, clock);
  SyncSchedule schedule(clock.NowMs());
  EXPECT_TRUE(sync.TakeOsdExchangeRefresh());  // raised at start
  notice_tasks.sync = &sync;
  sync.RunPass(schedule, clock.NowMs());
  EXPECT_EQ(notice_tasks.Take(), (std::vector<SyncTask>{SyncTask::MapDownloads, SyncTask::PublishCapacities}));
  sync.RunPass(schedule, clock.NowMs());
  EXPECT_EQ(notice_tasks.Take(), (std::vector<SyncTask>{SyncTask::MapDownloads}));
  sync.RunPass(schedule, clock.NowMs());
  EXPECT_TRUE(notice_tasks.Take().empty());
  EXPECT_TRUE(sync.TakeOsdExchangeRefresh());
}
