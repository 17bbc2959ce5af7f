// The dynamic-configuration and standby-tick jobs on a timer queue with a
// manual clock: a run that throws is logged by the job itself and the next
// run is still queued the period after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "cluster/sync/core_sync.h"
#include "cluster/sync/dynamic_config_host.h"
#include "common/abstract_app.h"
#include "common/synchronized_counter.h"
#include "common/timer_queue.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace {

using std::chrono::milliseconds;

class ThrowingApp : public AbstractApp, public DynamicConfigHost {
 public:
  explicit ThrowingApp(TimerQueue* q) : AbstractApp("app"), queue_(q) {}
  void StopModules() override {}
  TimerQueue* GetConfigQueue() override { return queue_; }
  void DownloadAndApplyDynamicConfig() override {
    runs.IncCount();
    throw std::invalid_argument("bad value from the mgr");
  }
  SynchronizedCounter runs;

 protected:
  void Run() override {}

 private:
  TimerQueue* queue_;
};

}  // namespace

TEST(DynamicConfigJob, AThrowingRunIsLoggedAndTheNextOneStillComes) {
  LogCapture cap(LogErr);
  ManualClock clock;
  TimerQueue q(2, 2, milliseconds(100000), clock);
  ThrowingApp app(&q);
  q.Enqueue(milliseconds(CoreSync::kDynamicConfigFirstMs),
            [&app] { CoreSync::DownloadAndApplyDynamicConfig(&app); });
  for (int run = 1; run <= 3; run++) {
    const milliseconds step(run == 1 ? CoreSync::kDynamicConfigFirstMs : CoreSync::kDynamicConfigPeriodMs);
    // The timer thread waits for exactly the due time of the next run.
    ASSERT_TRUE(clock.WaitForWaiterUntil(clock.Now() + step)) << run;
    clock.Advance(step);
    app.runs.WaitForCount(run);
  }
  q.TerminateSelf();
  q.Join();
  // The job caught each throw: none reached the timer worker.
  EXPECT_EQ(q.nr_failed_callbacks(), 0u);
  EXPECT_TRUE(cap.Contains("Config sync failed. exception=bad value from the mgr"));
}

// The standby tick: a run at once, then one every 5 s, a throwing run
// included; the job ends with its queue.
TEST(StandbyTickJob, RunsEveryFiveSecondsAlsoAfterAThrow) {
  LogCapture cap(LogErr);
  ManualClock clock;
  TimerQueue q(2, 2, milliseconds(100000), clock);
  SynchronizedCounter runs;
  auto tick = [&runs] {
    runs.IncCount();
    if (runs.count() == 2) throw std::runtime_error("map::at");
  };
  q.Enqueue(milliseconds(CoreSync::kStandbyTickMs), [&q, tick] { CoreSync::DecreaseStandbyTick(&q, tick); });
  for (int run = 1; run <= 3; run++) {
    const milliseconds step(CoreSync::kStandbyTickMs);
    ASSERT_TRUE(clock.WaitForWaiterUntil(clock.Now() + step)) << run;
    clock.Advance(step);
    runs.WaitForCount(run);
  }
  q.TerminateSelf();
  q.Join();
  EXPECT_EQ(q.nr_failed_callbacks(), 0u);
  EXPECT_TRUE(cap.Contains("Standby tick failed. exception=map::at"));
}

// The low-priority expiry job: first after 30 s, then every 15 s while
// multi-channel is on; the first run that finds it off is the last.
TEST(StreamExpiryJob, RunsWhileMultiChannelIsOnAndEndsWhenItIsOff) {
  ManualClock clock;
  TimerQueue q(1, 1, milliseconds(100000), clock);
  std::atomic<bool> multi{true};
  const ExpiryJobTimes t;
  CoreSync::expiry_runs = 0;
  auto runs = [] { return CoreSync::expiry_runs.load(); };
  CoreSync::StartLowPriorityStreamExpiry(
      q, [&multi] { return multi.load(); }, t);
  ASSERT_TRUE(clock.WaitForWaiterUntil(clock.Now() + milliseconds(t.first_ms)));
  clock.Advance(milliseconds(t.first_ms));
  ASSERT_TRUE(clock.WaitForWaiterUntil(clock.Now() + milliseconds(t.next_ms)));
  EXPECT_EQ(runs(), 1u);
  multi = false;
  clock.Advance(milliseconds(t.next_ms));
  // One worker runs the entries in the order they fall due: had the job
  // queued itself again, it would run before this later marker.
  SynchronizedCounter marker;
  q.Enqueue(milliseconds(4 * t.next_ms), [&marker] { marker.IncCount(); });
  ASSERT_TRUE(clock.WaitForWaiterUntil(clock.Now() + milliseconds(4 * t.next_ms)));
  clock.Advance(milliseconds(4 * t.next_ms));
  marker.WaitForCount(1);
  EXPECT_EQ(runs(), 2u);
  q.TerminateSelf();
  q.Join();
}
