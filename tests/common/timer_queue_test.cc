#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/synchronized_counter.h"
#include "common/timer_queue.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/process/child_process.h"

using std::chrono::milliseconds;

namespace {

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

void Stop(TimerQueue& q) {
  q.TerminateSelf();
  q.Join();
}

}  // namespace

const milliseconds kIdle(10000);

TEST(TimerQueueTest, RunsInDueOrder) {
  ManualClock clock;
  TimerQueue q(1, 1, kIdle, clock);  // one worker: callbacks run in hand-over order
  std::mutex mu;
  std::vector<std::string> order;
  SynchronizedCounter done;
  auto rec = [&](const char* tag) {
    return [&, tag] {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(tag);
      done.IncCount();
    };
  };
  q.Enqueue(milliseconds(80), rec("late-a"));
  q.Enqueue(milliseconds(50), rec("soon"));
  q.Enqueue(milliseconds(45), rec("sooner"));
  q.Enqueue(milliseconds(80), rec("late-b"));
  // All four fall due in one step: the hand-over follows the due times,
  // equal ones in the order they were queued.
  clock.Advance(milliseconds(80));
  done.WaitForCount(4);
  EXPECT_EQ(order, (std::vector<std::string>{"sooner", "soon", "late-a", "late-b"}));
  SynchronizedCounter now;
  q.Enqueue(milliseconds(0), [&] { now.IncCount(); });
  q.Enqueue(milliseconds(-5), [&] { now.IncCount(); });
  now.WaitForCount(2);
  Stop(q);
}

TEST(TimerQueueTest, CancelRemovesOnlyThePendingEntry) {
  ManualClock clock;
  TimerQueue q(1, 1, kIdle, clock);
  std::atomic<int> cancelled_ran{0};
  SynchronizedCounter ran;
  auto h = q.Enqueue(milliseconds(100), [&] { cancelled_ran++; });
  q.Enqueue(milliseconds(100), [&] { ran.IncCount(); });
  q.cancel(h);
  clock.Advance(milliseconds(100));
  ran.WaitForCount(1);
  // A handle whose callback has already been handed over changes nothing.
  std::promise<void> p;
  auto h2 = q.Enqueue(milliseconds(0), [&] { p.set_value(); });
  p.get_future().wait();
  q.cancel(h2);
  Stop(q);
  EXPECT_EQ(cancelled_ran.load(), 0);
}

TEST(TimerQueueTest, ThrowingCallbackNeverEndsItsWorker) {
  LogCapture cap(LogErr);
  ManualClock clock;
  TimerQueue q(1, 1, kIdle, clock);
  SynchronizedCounter ran;
  q.Enqueue(milliseconds(0), [] { throw std::invalid_argument("bad LocalchunkBlockSize"); });
  q.Enqueue(milliseconds(1), [] { throw 7; });
  q.Enqueue(milliseconds(2), [&] { ran.IncCount(); });
  clock.Advance(milliseconds(2));
  ran.WaitForCount(1);
  Stop(q);
  EXPECT_EQ(q.nr_failed_callbacks(), 2u);
  EXPECT_TRUE(cap.Contains("Timer callback failed. exception=bad LocalchunkBlockSize"));
}

TEST(TimerQueueTest, PeriodicJobRunsAgainAfterAThrow) {
  LogCapture cap(LogErr);
  ManualClock clock;
  TimerQueue q(2, 2, kIdle, clock);
  SynchronizedCounter runs;
  q.EnqueuePeriodic(milliseconds(1), milliseconds(2), [&] {
    runs.IncCount();
    throw std::runtime_error("download failed");
  });
  // Each run is due `period` after the end of the one before: the timer
  // thread waits for exactly that moment, and reaching it runs the job.
  for (int run = 1; run <= 3; run++) {
    const milliseconds step(run == 1 ? 1 : 2);
    ASSERT_TRUE(clock.WaitForWaiterUntil(clock.Now() + step)) << run;
    clock.Advance(step);
    runs.WaitForCount(run);
  }
  Stop(q);
  EXPECT_GE(q.nr_failed_callbacks(), 3u);
}

TEST(TimerQueueTest, WorkersStartOnDemandAndRetireWhenIdle) {
  ManualClock clock;
  TimerQueue q(2, 3, milliseconds(50), clock);
  EXPECT_EQ(q.NrActiveWorkers(), 0u);
  SynchronizedCounter one;
  q.Enqueue(milliseconds(0), [&] { one.IncCount(); });
  one.WaitForCount(1);
  EXPECT_TRUE(WaitFor([&] { return q.NrActiveWorkers() >= 1; }, milliseconds(10000)));

  for (int round = 0; round < 2; round++) {
    Gate gate;
    SynchronizedCounter started;
    for (int i = 0; i < 3; i++) {
      q.Enqueue(milliseconds(0), [&] {
        started.IncCount();
        gate.Wait();
      });
    }
    started.WaitForCount(3);  // needs all three workers at once
    EXPECT_EQ(q.NrActiveWorkers(), 3u);
    gate.Open();
    // The timer thread and three idle workers sleep; after the idle spell
    // the non-permanent worker retires and the two permanent ones stay.
    ASSERT_TRUE(clock.WaitForWaiters(4));
    clock.Advance(milliseconds(50));
    EXPECT_TRUE(WaitFor([&] { return q.NrActiveWorkers() == 2; }, milliseconds(10000)));
    // Two more idle spells pass; both permanent workers sleep again after each.
    clock.Advance(milliseconds(60));
    ASSERT_TRUE(clock.WaitForWaiters(3));
    clock.Advance(milliseconds(60));
    ASSERT_TRUE(clock.WaitForWaiters(3));
    EXPECT_EQ(q.NrActiveWorkers(), 2u);
  }
  Stop(q);
}

TEST(TimerQueueTest, AfterTerminateLaterEntriesNeverRun) {
  ManualClock clock;
  auto q = std::make_unique<TimerQueue>(2, 3, kIdle, clock);
  std::atomic<int> ran{0};
  SynchronizedCounter early;
  q->Enqueue(milliseconds(0), [&] { early.IncCount(); });
  early.WaitForCount(1);
  q->Enqueue(milliseconds(200), [&] { ran++; });
  q->TerminateSelf();
  // The entry falls due while the queue stops.
  clock.Advance(milliseconds(250));
  EXPECT_TRUE(q->TimedJoin(1));
  q.reset();
  EXPECT_EQ(ran.load(), 0);
}

TEST(TimerQueueTest, StopOfANeverUsedQueue) {
  TimerQueue q(2, 2);
  Stop(q);
  EXPECT_EQ(q.NrActiveWorkers(), 0u);
}
