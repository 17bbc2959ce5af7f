#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "common/exceptions.h"
#include "common/multi_work_queue.h"
#include "common/osd_work_queues.h"
#include "common/user_work_container.h"
#include "engine_test_util.h"
#include "support/log_capture.h"

namespace {

const HighResolutionCidrStatsMap kNoStats;

std::string TakeTag(Work* w) {
  std::string t = w->ToStr();
  delete w;
  return t;
}

class DelayWork : public TagWork {
 public:
  explicit DelayWork(std::atomic<int>* destroyed) : TagWork("delay", -1, nullptr, destroyed) {}
  bool IsDelayFromResyncOplog() override { return true; }
};

class SkipperWork : public TagWork {
 public:
  SkipperWork() : TagWork("skipper", 4) {}
  bool CanSkipResyncOplogDelay() override { return true; }
};

}  // namespace

// Fetch order of one general worker, works queued before the first fetch.
TEST(MultiWorkQueueTest, GeneralFetchOrderTable) {
  struct Case {
    const char* name;
    int direct;
    int indirect;
    int personal;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"alternates, indirect first", 3, 3, 0, {"i0", "d0", "i1", "d1", "i2", "d2"}},
      {"personal before shared", 1, 1, 2, {"p0", "p1", "i0", "d0"}},
      {"only direct", 2, 0, 0, {"d0", "d1"}},
      {"indirect runs out", 3, 1, 0, {"i0", "d0", "d1", "d2"}},
  };
  for (const auto& c : cases) {
    MultiWorkQueue q(0, 1000);
    PersonalWorkQueue mine;
    for (int i = 0; i < c.direct; i++) q.AddDirectWork(new TagWork("d" + std::to_string(i)), 0);
    for (int i = 0; i < c.indirect; i++) q.AddIndirectWork(new TagWork("i" + std::to_string(i)), 0);
    for (int i = 0; i < c.personal; i++) q.AddPersonalWork(new TagWork("p" + std::to_string(i)), &mine);
    std::vector<std::string> got;
    for (size_t i = 0; i < c.want.size(); i++) got.push_back(TakeTag(q.FetchWork(kNoStats, -1, &mine)));
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(q.NrPending(), 0u) << c.name;
  }
}

TEST(MultiWorkQueueTest, DirectWorkerNeverTakesIndirectWork) {
  MultiWorkQueue q(0, 1000);
  PersonalWorkQueue mine;
  q.AddIndirectWork(new TagWork("i0"), 0);
  auto got = std::async(std::launch::async, [&] { return TakeTag(q.FetchDirectWork(kNoStats, -1, &mine)); });
  q.AddIndirectWork(new TagWork("i1"), 0);
  q.AddDirectWork(new TagWork("d0"), 0);
  EXPECT_EQ(got.get(), "d0");
  EXPECT_EQ(q.NrPending(), 2u);
}

TEST(MultiWorkQueueTest, PersonalWorkOfAnotherWorkerDoesNotReleaseAWaiter) {
  MultiWorkQueue q(0, 1000);
  PersonalWorkQueue mine;
  PersonalWorkQueue other;
  auto got = std::async(std::launch::async, [&] { return TakeTag(q.FetchWork(kNoStats, -1, &mine)); });
  q.AddPersonalWork(new TagWork("for-other"), &other);
  q.AddPersonalWork(new TagWork("for-me"), &mine);
  EXPECT_EQ(got.get(), "for-me");
  EXPECT_EQ(TakeTag(q.FetchWork(kNoStats, -1, &other)), "for-other");
}

TEST(MultiWorkQueueTest, FirstFetchTakesBackTheStartingCount) {
  LogCapture cap(LogCtx);
  MultiWorkQueue q(0, 1000);
  PersonalWorkQueue mine;
  q.IncNumWorkers();
  q.AddIndirectWork(new TagWork("a", 5), 0);
  delete q.FetchWork(kNoStats, -1, &mine);
  EXPECT_TRUE(cap.Contains("Decrease busy workers pre_cidr_id=-1 busy_workers=1"));
  auto sample = q.TakeStatsSample();
  EXPECT_EQ(sample.raw_vals[-1].busy_workers, 0u);
  EXPECT_EQ(sample.raw_vals[5].busy_workers, 1u);
  EXPECT_EQ(sample.raw_vals[5].pending_works, 0u);  // entry kept at 0
}

TEST(MultiWorkQueueTest, WorkerStatsFoldIntoTheQueueAtTheNextFetch) {
  MultiWorkQueue q(0, 1000);
  PersonalWorkQueue mine;
  q.AddDirectWork(new TagWork("a", 2), 0);
  q.AddDirectWork(new TagWork("b", 2), 0);
  delete q.FetchWork(kNoStats, -1, &mine);
  HighResolutionCidrStatsMap finished;
  finished.raw_vals[2].work_reqs = 1;
  finished.raw_vals[2].bytes_read = 4096;
  finished.raw_vals[2].net_bytes_sent = 40;
  finished.raw_vals[2].busy_workers = 77;  // not a traffic counter: ignored
  delete q.FetchWork(finished, 2, &mine);
  auto s = q.TakeStatsSample();
  EXPECT_EQ(s.raw_vals[2].work_reqs, 1u);
  EXPECT_EQ(s.raw_vals[2].bytes_read, 4096u);
  EXPECT_EQ(s.raw_vals[2].net_bytes_sent, 40u);
  EXPECT_EQ(s.raw_vals[2].busy_workers, 1u);  // one taken back, one added
  auto again = q.TakeStatsSample();
  EXPECT_EQ(again.raw_vals[2].work_reqs, 0u);  // emptied by the first sample
}

TEST(MultiWorkQueueTest, CanAddWorkTable) {
  struct Case {
    const char* name;
    int pending;
    int busy;
    bool want;
  };
  const Case cases[] = {
      {"idle", 0, 0, true},
      {"one busy", 0, 1, true},
      {"two busy", 0, 2, false},
      {"one pending", 1, 0, false},
  };
  for (const auto& c : cases) {
    MultiWorkQueue q(0, 1000);
    PersonalWorkQueue lists[2];
    for (int i = 0; i < c.busy; i++) {
      q.AddDirectWork(new TagWork("busy", 31057), 0);
      delete q.FetchWork(kNoStats, 99, &lists[i]);  // taken, not yet accounted back
    }
    for (int i = 0; i < c.pending; i++) q.AddDirectWork(new TagWork("p", 31057), 0);
    EXPECT_EQ(q.CanAddWork(3, 1057), c.want) << c.name;
    EXPECT_TRUE(q.CanAddWork(4, 1057)) << c.name;
  }
}

TEST(MultiWorkQueueTest, CombineIDsTable) {
  LogCapture cap(LogErr);
  struct Case {
    int id1, id2, want;
  };
  const Case cases[] = {{3, 1057, 31057},   {0, 1057, 1057}, {214748, 3647, 2147483647},
                        {214748, 3648, -1}, {-1, 5, -1},     {5, -1, -1},
                        {0, 0, 0},          {12, 0, 120},    {2147483647, 2147483647, -1}};
  for (const auto& c : cases) EXPECT_EQ(CombineIDs(c.id1, c.id2), c.want) << c.id1 << "," << c.id2;
  EXPECT_TRUE(cap.Contains("id1=-1 and id2=5 must be non-negative integers."));
  EXPECT_TRUE(cap.Contains("id1=214748 and id2=3648 Combined ID exceeds max int."));
}

TEST(MultiWorkQueueTest, StatsTextsWithUserContainer) {
  MultiWorkQueue q(3, 1000);
  q.ReplaceIndirectWorkList(new UserWorkContainer());
  q.AddIndirectWork(new TagWork("u"), 8);
  q.AddDirectWork(new TagWork("d"), 0);
  q.IncNumWorkers();
  std::string general, direct, busy = "head\n";
  q.ConvertStatsToStr(general, direct, busy);
  EXPECT_EQ(general, "QueueType=UserWorkContainer\nNrWorksTotal=1\nNrUserQueues=1\n* UserId=8 NrWorks=1\n");
  EXPECT_EQ(direct, "QueueType=ListWorkContainer\nQueueLen=1\n");
  EXPECT_EQ(busy, "head\n* Cidr=-1 BusyWorkers=1 WorkReqsPerSec=0 BytesReadPerSec=0 BytesWrittenPerSec=0\n");
}

// One queue per osd under the osd's id, each reading the given settings;
// per user, the indirect works go into a user container.
TEST(MultiWorkQueueTest, OsdQueuesOnePerOsd) {
  WorkSettings settings;
  for (bool per_user : {false, true}) {
    SCOPED_TRACE(per_user);
    auto queues = MakeOsdQueues({4, 1, 9}, &settings, per_user);
    ASSERT_EQ(queues.size(), 3u);
    for (const auto& [osd, q] : queues) {
      EXPECT_EQ(q->queue_id(), osd);
      EXPECT_EQ(&q->settings(), &settings);
      std::string general, direct, busy;
      q->ConvertStatsToStr(general, direct, busy);
      EXPECT_EQ(general.rfind(per_user ? "QueueType=UserWorkContainer" : "QueueType=ListWorkContainer", 0), 0u)
          << general;
    }
    EXPECT_NE(queues[1], queues[4]);
  }
  EXPECT_TRUE(MakeOsdQueues({}, &settings).empty());
}

TEST(MultiWorkQueueTest, CountsThatDisagreeWithContainersThrow) {
  MultiWorkQueue q(0, 1000);
  PersonalWorkQueue mine;
  q.AddIndirectWork(new TagWork("lost"), 0);
  q.ReplaceIndirectWorkList(new UserWorkContainer());  // drops the work, keeps the count
  try {
    delete q.FetchWork(kNoStats, -1, &mine);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Wont reach here: FetchWork got nothing");
  }
}

TEST(MultiWorkQueueTest, ResyncOplogDelayRule) {
  struct Case {
    const char* name;
    bool ignore_setting;
    bool skipper_at_head;
    bool direct_only;
    const char* want;
  };
  const Case cases[] = {
      {"skipper replaces delay", true, true, false, "skipper"},
      {"direct worker: skipper replaces delay", true, true, true, "skipper"},
      {"setting off", false, true, false, "delay"},
      {"head cannot skip", true, false, false, "delay"},
  };
  for (const auto& c : cases) {
    WorkSettings settings;
    settings.resync_oplog_delay_ignore_readonly_io = c.ignore_setting;
    MultiWorkQueue q(0, 1000, &settings);
    PersonalWorkQueue mine;
    std::atomic<int> delay_destroyed{0};
    if (c.skipper_at_head) {
      q.AddDirectWork(new SkipperWork(), 0);
    } else {
      q.AddDirectWork(new TagWork("plain", 4), 0);
    }
    q.AddPersonalWork(new DelayWork(&delay_destroyed), &mine);
    Work* w = c.direct_only ? q.FetchDirectWork(kNoStats, -1, &mine) : q.FetchWork(kNoStats, -1, &mine);
    EXPECT_EQ(w->ToStr(), c.want) << c.name;
    bool replaced = std::string(c.want) == "skipper";
    EXPECT_EQ(delay_destroyed.load(), replaced ? 1 : 0) << c.name;
    EXPECT_EQ(q.NrPending(), replaced ? 0u : 1u) << c.name;
    delete w;
  }
}

TEST(MultiWorkQueueTest, SlowDirectWorkLogsAtInfo) {
  LogCapture cap(LogInfo);
  MultiWorkQueue q(0, 0);  // every direct work counts as slow
  PersonalWorkQueue mine;
  q.AddDirectWork(new TagWork("d"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  delete q.FetchDirectWork(kNoStats, -1, &mine);
  EXPECT_TRUE(cap.Contains("Get dwork=0x")) << cap.Text();
  EXPECT_TRUE(cap.Contains("pending_works=0"));
}

TEST(MultiWorkQueueTest, NullWorkIsRefused) {
  LogCapture cap(LogErr);
  MultiWorkQueue q(0, 1000);
  q.AddDirectWork(nullptr, 0);
  q.AddIndirectWork(nullptr, 0);
  EXPECT_EQ(q.NrPending(), 0u);
}

// Every add wakes at most one idle worker, so a work must not be stranded
// when the worker woken for it takes a personal work, or a general worker
// takes the direct work a direct-only worker was woken for. A mixed pool
// under concurrent adds of every kind: each work runs once, on a worker
// allowed to take it, and none is left while workers sleep.
TEST(MultiWorkQueueTest, MixedPoolRunsEveryWorkOnceUnderConcurrentAdds) {
  constexpr int kPerProducer = 3000;
  constexpr int kProducers = 3;
  constexpr int kDirectOnly = 2;
  constexpr int kGeneral = 3;
  constexpr int kTotal = kPerProducer * kProducers;
  MultiWorkQueue q(0, 1000);
  std::vector<std::atomic<int>> runs(kTotal);
  std::atomic<int> done{0};
  std::atomic<int> indirect_on_direct_only{0};
  std::mutex mu;
  std::condition_variable cv;
  PersonalWorkQueue lists[kDirectOnly + kGeneral];
  std::vector<std::thread> workers;
  for (int k = 0; k < kDirectOnly + kGeneral; k++) {
    bool direct_only = k < kDirectOnly;
    workers.emplace_back([&, k, direct_only] {
      for (;;) {
        Work* w = direct_only ? q.FetchDirectWork(kNoStats, -1, &lists[k]) : q.FetchWork(kNoStats, -1, &lists[k]);
        std::string tag = TakeTag(w);
        if (tag == "stop") return;
        if (direct_only && tag[0] == 'i') indirect_on_direct_only++;
        runs[std::stoi(tag.substr(1))]++;
        if (done.fetch_add(1) + 1 == kTotal) {
          std::lock_guard<std::mutex> lk(mu);
          cv.notify_all();
        }
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = p * kPerProducer; i < (p + 1) * kPerProducer; i++) {
        switch (i % 5) {
          case 0:
          case 1: q.AddDirectWork(new TagWork("d" + std::to_string(i)), 0); break;
          case 2:
          case 3: q.AddIndirectWork(new TagWork("i" + std::to_string(i)), 0); break;
          default: q.AddPersonalWork(new TagWork("p" + std::to_string(i)), &lists[i % (kDirectOnly + kGeneral)]);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  {
    std::unique_lock<std::mutex> lk(mu);
    // A generous bound, only so that a stranded work fails instead of hanging.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return done.load() == kTotal; }))
        << done.load() << " of " << kTotal << " ran, pending=" << q.NrPending();
  }
  for (auto& l : lists) q.AddPersonalWork(new TagWork("stop"), &l);
  for (auto& t : workers) t.join();
  EXPECT_EQ(indirect_on_direct_only.load(), 0);
  int wrong = 0;
  for (auto& r : runs) wrong += r.load() != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(q.NrPending(), 0u);
}

// A batch add wakes one worker and lets the woken ones hand the wake-up on,
// with the adder picking again after each wake. A batch as large as the
// pool must still reach every worker: each work of a round waits until
// all works of its round have started, so a worker left asleep fails the
// round. Between rounds the workers go idle again, so rounds start from
// sleeping and from spinning workers. A null entry is refused, the rest run.
TEST(MultiWorkQueueTest, BatchOfDirectWorksReachesEveryIdleWorker) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 200;
  LogCapture cap(LogErr);
  MultiWorkQueue q(0, 1000);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0, stranded = 0;
  PersonalWorkQueue lists[kWorkers];
  std::vector<std::thread> workers;
  for (int k = 0; k < kWorkers; k++) {
    workers.emplace_back([&, k] {
      // As a worker does: the last work's network ends its busy count.
      int prev = -1;
      for (;;) {
        Work* w = q.FetchWork(kNoStats, prev, &lists[k]);
        if (w->ToStr() == "stop") {
          delete w;
          return;
        }
        w->Process(nullptr, 0, nullptr, 0);
        prev = w->GetCidrId();
        delete w;
      }
    });
  }
  auto body = [&](int round) {
    return [&, round](TagWork&) {
      std::unique_lock<std::mutex> lk(mu);
      started++;
      cv.notify_all();
      // Generous: only a worker that was never woken makes this wait end.
      if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return started >= (round + 1) * kWorkers; }))
        stranded++;
      finished++;
      cv.notify_all();
    };
  };
  for (int r = 0; r < kRounds && stranded == 0; r++) {
    std::vector<Work*> batch;
    for (int i = 0; i < kWorkers; i++) {
      batch.push_back(new TagWork("b" + std::to_string(i), 31057, body(r)));
      if (r == 0 && i == 1) batch.push_back(nullptr);
    }
    q.AddDirectWorks(batch, 0);
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return finished >= (r + 1) * kWorkers || stranded != 0; });
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_EQ(stranded, 0) << "a work of a batch waited for a worker that was never woken";
  }
  EXPECT_TRUE(cap.Contains("Refused a null direct work"));
  for (auto& l : lists) q.AddPersonalWork(new TagWork("stop"), &l);
  for (auto& t : workers) t.join();
  EXPECT_EQ(q.NrPending(), 0u);
  EXPECT_TRUE(q.CanAddWork(3, 1057));
}
