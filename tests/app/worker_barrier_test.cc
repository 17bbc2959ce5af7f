// Barriers over running worker pools built without an App: who must pass,
// two barriers started on two workers at once, and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "app/worker_barrier.h"
#include "app/worker_pools.h"
#include "common/multi_work_queue.h"
#include "common/work.h"
#include "common/work_settings.h"
#include "common/worker.h"
#include "support/daemon/daemon_fixture.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;

namespace {

using QueueMap = WorkerPools::QueueMap;

class FnWork : public Work {
 public:
  explicit FnWork(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Process(char*, uint32_t, char*, uint32_t) override { fn_(); }

 private:
  std::function<void()> fn_;
};

// A gate a work waits at until the test opens it.
struct Gate {
  void Wait() {
    std::unique_lock<std::mutex> lk(mutex);
    entered = true;
    cond.notify_all();
    cond.wait(lk, [this] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mutex);
    open = true;
    cond.notify_all();
  }
  bool Entered() {
    std::lock_guard<std::mutex> lk(mutex);
    return entered;
  }
  std::mutex mutex;
  std::condition_variable cond;
  bool entered = false;
  bool open = false;
};

// Osds 1 and 2, one request queue with one normal and one direct worker per
// osd, one unlink worker per osd; nothing else. Gates belong to the fixture:
// a worker let through one may still be leaving its wait when the test body
// ends, and a test that fails with a gate closed must not leave its worker
// waiting there while the workers are joined.
class WorkerBarrierTest : public ::testing::Test {
 protected:
  WorkerBarrierTest() {
    for (uint16_t osd : {1, 2}) {
      requests_[0][osd] = New(osd);
      unlink_[osd] = New(osd);
    }
    WorkerPoolCounts c;
    c.nr_work_queues = 1;
    c.nr_workers = 1;
    c.nr_threads_unlink = 1;
    c.worker_bufsize = 4096;
    pools_.Create(c, {requests_, unlink_, none_, none_, none_, none_, control_, s3ping_});
  }
  ~WorkerBarrierTest() override {
    for (Gate& g : gates_) g.Open();
    stopping_ = true;
    if (pools_.workers().front()->handle() != 0) {
      pools_.StopAll();
      pools_.JoinAll([](Thread* t) { t->Join(); });
    }
  }
  std::shared_ptr<MultiWorkQueue> New(uint16_t osd) {
    return std::make_shared<MultiWorkQueue>(osd, 1000, &settings_);
  }
  Worker* Named(const std::string& name) {
    for (Worker* w : pools_.workers())
      if (w->name() == name) return w;
    ADD_FAILURE() << name;
    return nullptr;
  }
  // Runs `fn` on the worker (its personal queue, ahead of requests).
  void On(Worker* w, std::function<void()> fn) {
    pools_.QueueOf(w)->AddPersonalWork(new FnWork(std::move(fn)), w->personal_works());
  }
  Gate& NewGate() { return gates_.emplace_back(); }
  void StartAndSettle() {
    pools_.StartAll(false);
    // Every worker has run a marker: their work records exist.
    barrier_.BlockAll();
  }

  std::list<Gate> gates_;
  LogCapture log_{LogInfo};
  WorkSettings settings_;
  std::map<uint16_t, QueueMap> requests_;
  QueueMap unlink_, none_;
  std::shared_ptr<MultiWorkQueue> control_ = New(0);
  std::shared_ptr<MultiWorkQueue> s3ping_ = New(0);
  WorkerPools pools_;
  std::atomic<bool> stopping_{false};
  WorkerBarrier barrier_{pools_, [this] { return stopping_.load(); }};
};

TEST_F(WorkerBarrierTest, AnOsdBarrierWaitsForThatOsdsWorkersOnly) {
  StartAndSettle();
  EXPECT_TRUE(log_.Contains("Block notify work complete")) << log_.Text();
  // Osd 2's normal worker and osd 1's unlink worker are busy: neither holds
  // up osd 1's barrier.
  Gate& busy2 = NewGate();
  Gate& busy_unlink = NewGate();
  On(Named("w0-1-2"), [&] { busy2.Wait(); });
  On(Named("unlinkw1-1"), [&] { busy_unlink.Wait(); });
  ASSERT_TRUE(WaitFor([&] { return busy2.Entered() && busy_unlink.Entered(); }, 10s));
  EXPECT_EQ(barrier_.Run(
                [](Worker* w) {
                  return w->work_info()->queue_id() == 1 && w->name().find("unlink") == std::string::npos;
                },
                true),
            BarrierEnd::kComplete);
  barrier_.BlockOsd(1);
  EXPECT_TRUE(log_.Contains("Block notify work complete osd=1")) << log_.Text();
  // Osd 2's barrier waits until its worker is free again.
  std::atomic<bool> done{false};
  std::thread t([&] {
    barrier_.BlockOsd(2);
    done = true;
  });
  EXPECT_FALSE(WaitFor([&] { return done.load(); }, 300ms));
  busy2.Open();
  busy_unlink.Open();
  t.join();
  EXPECT_TRUE(log_.Contains("Block notify work complete osd=2")) << log_.Text();
}

// A worker waiting in its own barrier runs no request, so a barrier started
// on another worker at the same time counts it as passed.
TEST_F(WorkerBarrierTest, TwoBarriersOnTwoWorkersDoNotWaitForEachOther) {
  StartAndSettle();
  std::atomic<int> done{0};
  for (const char* name : {"w0-1-1", "w0-1-2"})
    On(Named(name), [&] {
      barrier_.BlockAll();
      done++;
    });
  EXPECT_TRUE(WaitFor([&] { return done.load() == 2; }, 20s));
}

TEST_F(WorkerBarrierTest, TheStopEndsTheWaitsOfWorkersThatNeverRun) {
  // Workers never started: no marker can run.
  stopping_ = true;
  barrier_.BlockAll();
  EXPECT_TRUE(log_.Contains("Block notify work exit as app is shutting down"));
  barrier_.Resync(1);  // before the start: nothing posted, nothing logged
  EXPECT_FALSE(log_.Contains("] nr_workers="));
}

TEST_F(WorkerBarrierTest, AResyncBarrierCountsTheOsdsWorkers) {
  StartAndSettle();
  barrier_.Resync(2);
  // The normal, direct and unlink workers of osd 2.
  EXPECT_TRUE(log_.Contains("] nr_workers=3")) << log_.Text();
  EXPECT_FALSE(log_.Contains("Resync notify work exit"));
}

}  // namespace

TEST_F(WorkerBarrierTest, ABlockBarrierEndsWhenAWorkerLeftThePoolBeforeItsMarker) {
  StartAndSettle();
  Worker* leaving = Named("w0-1-1");
  Worker* later = Named("dw0-1-1");
  Gate& busy = NewGate();
  On(leaving, [&] { busy.Wait(); });
  ASSERT_TRUE(WaitFor([&] { return busy.Entered(); }, 10s));
  // Asked to finish, as a shrinking pool does: it stops after the work in
  // hand, and the marker queued behind that work never runs.
  ASSERT_TRUE(leaving->FinishAndTerminal());
  const uint64_t later_done = later->nr_done_works();
  std::atomic<bool> done{false};
  std::thread t([&] {
    barrier_.BlockAll();
    done = true;
  });
  // Markers are posted in list order: once a later worker ran its own, the
  // leaving worker has one queued.
  ASSERT_TRUE(WaitFor([&] { return later->nr_done_works() > later_done; }, 10s));
  busy.Open();
  leaving->Join();
  EXPECT_FALSE(done.load());
  {
    std::unique_lock lk(pools_.lock());
    pools_.WorkersUnlocked().remove(leaving);
    pools_.ForgetUnlocked({leaving});
  }
  delete leaving;
  t.join();
  EXPECT_TRUE(log_.Contains("The number of workers has been reduced")) << log_.Text();
}
