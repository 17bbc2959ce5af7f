#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/multi_work_queue.h"
#include "common/synchronized_counter.h"
#include "common/worker.h"
#include "engine_test_util.h"
#include "support/log_capture.h"

namespace {

// Stops a started worker: the stop flag, then a do-nothing work to wake it.
void StopWorker(MultiWorkQueue& q, Worker& w) {
  w.TerminateSelf();
  auto* wake = new DummyWork();
  wake->set_timed(false);  // keeps the timing lines to the works under test
  q.AddPersonalWork(wake, w.personal_works());
  w.Join();
}

class FailingAllocWorker : public Worker {
 public:
  using Worker::Worker;
  std::atomic<int> allocs{0};

 protected:
  char* AllocBuffer(uint64_t len) override {
    // The output buffer (second allocation) cannot be had.
    if (allocs.fetch_add(1) == 1) return nullptr;
    return Worker::AllocBuffer(len);
  }
};

struct Fixture {
  RecordingApp app;
  std::shared_ptr<MultiWorkQueue> queue = std::make_shared<MultiWorkQueue>(9, 1000);
};

}  // namespace

TEST(WorkerTest, InvalidWorkTypeFailsTheStart) {
  LogCapture cap(LogErr);
  Fixture f;
  ScopedApp scoped(&f.app);
  Worker w("w0-1", f.queue, static_cast<QueueWorkType>(2));
  w.Start();
  w.Join();
  ASSERT_EQ(f.app.Messages().size(), 1u);
  EXPECT_EQ(f.app.Messages()[0], "Invalid worktype=2");
  EXPECT_EQ(f.app.stops.load(), 1);
}

TEST(WorkerTest, MissingBufferFailsTheStartAndRunsNoWork) {
  LogCapture cap(LogWarn);
  Fixture f;
  ScopedApp scoped(&f.app);
  std::atomic<int> ran{0};
  f.queue->AddDirectWork(new TagWork("never", -1, [&](TagWork&) { ran++; }), 0);
  FailingAllocWorker w("w0-1", f.queue, QueueWorkType_General, WorkerBufSizes{8192, 8192, 0});
  w.Start();
  w.Join();
  ASSERT_EQ(f.app.Messages().size(), 1u);
  EXPECT_EQ(f.app.Messages()[0], "Failed to posix_memalign bufout_len=8192");
  EXPECT_TRUE(cap.Contains("[WARN]"));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(f.queue->NrPending(), 1u);
  EXPECT_EQ(f.queue->TakeStatsSample().raw_vals[-1].busy_workers, 0u);  // never announced itself
}

TEST(WorkerTest, ThrowingWorkIsLoggedAndTheWorkerGoesOn) {
  LogCapture cap(LogErr);
  Fixture f;
  ScopedApp scoped(&f.app);
  std::atomic<int> destroyed{0};
  SynchronizedCounter done;
  f.queue->AddDirectWork(
      new TagWork(
          "bad-request", -1, [](TagWork&) { throw std::invalid_argument("parent id starts with /"); },
          &destroyed),
      0);
  f.queue->AddDirectWork(new TagWork(
                             "odd", -1, [](TagWork&) { throw 42; }, &destroyed),
                         0);
  f.queue->AddDirectWork(new TagWork(
                             "good", -1, [&](TagWork&) { done.IncCount(); }, &destroyed),
                         0);
  Worker w("w0-1", f.queue, QueueWorkType_General);
  w.Start();
  done.WaitForCount(1);
  StopWorker(*f.queue, w);
  EXPECT_EQ(w.nr_failed_works(), 2u);
  EXPECT_EQ(destroyed.load(), 3);
  EXPECT_EQ(f.app.stops.load(), 0);
  EXPECT_TRUE(cap.Contains("Work failed. work=TagWork details=bad-request exception=parent id starts with /"));
  EXPECT_TRUE(cap.Contains("details=odd exception=unknown"));
}

TEST(WorkerTest, GeneralWorkerAlternatesWithRealThreads) {
  Fixture f;
  std::mutex mu;
  std::vector<std::string> order;
  SynchronizedCounter done;
  auto record = [&](TagWork& t) {
    std::lock_guard<std::mutex> lk(mu);
    order.push_back(t.tag());
    done.IncCount();
  };
  for (int i = 0; i < 3; i++) {
    f.queue->AddIndirectWork(new TagWork("i" + std::to_string(i), -1, record), 0);
    f.queue->AddDirectWork(new TagWork("d" + std::to_string(i), -1, record), 0);
  }
  Worker w("w0-1", f.queue, QueueWorkType_General);
  f.queue->AddPersonalWork(new TagWork("p", -1, record), w.personal_works());
  w.Start();
  done.WaitForCount(7);
  StopWorker(*f.queue, w);
  EXPECT_EQ(order, (std::vector<std::string>{"p", "i0", "d0", "i1", "d1", "i2", "d2"}));
}

TEST(WorkerTest, DirectWorkerRunsNoIndirectWork) {
  Fixture f;
  std::atomic<int> indirect_ran{0};
  SynchronizedCounter done;
  f.queue->AddIndirectWork(new TagWork("i", -1, [&](TagWork&) { indirect_ran++; }), 0);
  f.queue->AddDirectWork(new TagWork("d", -1, [&](TagWork&) { done.IncCount(); }), 0);
  Worker w("w0-1", f.queue, QueueWorkType_Direct);
  w.Start();
  done.WaitForCount(1);
  StopWorker(*f.queue, w);
  EXPECT_EQ(indirect_ran.load(), 0);
  EXPECT_EQ(f.queue->NrPending(), 1u);
}

TEST(WorkerTest, FinishAndResumeAnswers) {
  Fixture f;
  Worker w("w0-1", f.queue, QueueWorkType_General);
  EXPECT_TRUE(w.FinishAndTerminal());
  EXPECT_FALSE(w.FinishAndTerminal());
  EXPECT_TRUE(w.ResumeFinishAndTerminal());
  EXPECT_FALSE(w.ResumeFinishAndTerminal());
  EXPECT_TRUE(w.FinishAndTerminal());
  Worker stopping("w0-2", f.queue, QueueWorkType_General);
  stopping.TerminateSelf();
  EXPECT_FALSE(stopping.FinishAndTerminal());
  EXPECT_FALSE(stopping.ResumeFinishAndTerminal());
}

TEST(WorkerTest, FinishingIdleWorkerStopsAfterTheNextWork) {
  Fixture f;
  SynchronizedCounter ran;
  Worker w("w0-1", f.queue, QueueWorkType_General);
  w.Start();
  f.queue->AddDirectWork(new TagWork("first", -1, [&](TagWork&) { ran.IncCount(); }), 0);
  ran.WaitForCount(1);
  ASSERT_TRUE(w.FinishAndTerminal());
  EXPECT_FALSE(w.IsTerminating());  // idle: nothing woke it
  f.queue->AddPersonalWork(new DummyWork(), w.personal_works());
  w.Join();  // returns: the worker stopped itself after the wake-up work
  EXPECT_TRUE(w.IsTerminating());
}

TEST(WorkerTest, WorkSeesBuffersRecordAndSettings) {
  Fixture f;
  WorkSettings settings;
  settings.queue_threshold_ms = 77;
  settings.calc_threshold_ms = 88;
  auto queue = std::make_shared<MultiWorkQueue>(9, 1000, &settings);
  ScopedApp scoped(&f.app);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::promise<std::string> seen;
  queue->AddDirectWork(new TagWork("probe", -1,
                                   [&](TagWork& t) {
                                     std::string s;
                                     s += t.queue_threshold_ms() == 77 ? "q" : "-";
                                     s += t.calc_threshold_ms() == 88 ? "c" : "-";
                                     s += t.extra_buf() && t.extra_buf_len() == 3 * page ? "x" : "-";
                                     s += reinterpret_cast<uintptr_t>(t.extra_buf()) % page == 0 ? "a" : "-";
                                     auto infos = f.app.LiveWorkInfos();
                                     std::string name, op, det, client;
                                     TimeFine start;
                                     if (infos.size() == 1 && infos[0]->GetInfo(name, op, det, start, client) &&
                                         name == "w0-1" && op == "TagWork" && det == "probe" &&
                                         infos[0]->queue_id() == 9)
                                       s += "r";
                                     seen.set_value(s);
                                   }),
                       0);
  struct BufCheck : Work {
    uint64_t page;
    std::promise<bool>* ok;
    void Process(char* in, uint32_t lenin, char* out, uint32_t lenout) override {
      ok->set_value(lenin == 2 * page && lenout == 2 * page && reinterpret_cast<uintptr_t>(in) % page == 0 &&
                    reinterpret_cast<uintptr_t>(out) % page == 0);
    }
  };
  std::promise<bool> bufs_ok;
  auto* check = new BufCheck();
  check->page = page;
  check->ok = &bufs_ok;
  queue->AddDirectWork(check, 0);
  Worker w("w0-1", queue, QueueWorkType_General, WorkerBufSizes{2 * page, 2 * page, 3 * page});
  w.Start();
  EXPECT_EQ(seen.get_future().get(), "qcxar");
  EXPECT_TRUE(bufs_ok.get_future().get());
  StopWorker(*queue, w);
}

TEST(WorkerTest, TimingLineLevels) {
  struct Case {
    const char* name;
    int sleep_ms;
    bool clear_timed;
    const char* want;  // level tag of the line, or "" for no line
  };
  const Case cases[] = {
      {"fast work at CTX", 0, false, "[CTX]"},
      {"work over two seconds at INFO", 2100, false, "[INFO]"},
      {"untimed work has no line", 0, true, ""},
  };
  for (const auto& c : cases) {
    LogCapture cap(LogCtx);
    Fixture f;
    SynchronizedCounter done;
    f.queue->AddDirectWork(new TagWork("t", -1,
                                       [&](TagWork& t) {
                                         if (c.sleep_ms)
                                           std::this_thread::sleep_for(std::chrono::milliseconds(c.sleep_ms));
                                         if (c.clear_timed) t.set_timed(false);
                                         done.IncCount();
                                       }),
                           0);
    Worker w("w0-1", f.queue, QueueWorkType_General);
    w.Start();
    done.WaitForCount(1);
    StopWorker(*f.queue, w);
    std::string line;
    for (const auto& l : cap.Lines()) {
      if (l.find("Work queued=") != std::string::npos && l.find(" compute=") != std::string::npos) {
        line = l;
        break;
      }
    }
    if (*c.want == '\0') {
      EXPECT_EQ(line, "") << c.name;
    } else {
      EXPECT_EQ(line.rfind(c.want, 0), 0u) << c.name << ": " << line;
    }
  }
}
