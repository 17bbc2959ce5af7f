#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "resync/for_sync_item.h"
#include "resync/many_write_many_read_queue.h"
#include "resync/mirror_resyncer_gather_slave.h"
#include "resync/mirror_resyncer_gather_slave_work_queue.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_dir.h"

namespace {

using namespace std::chrono_literals;

// A thread object that is never started: it only carries a terminate flag.
class IdleThread : public Thread {
 public:
  IdleThread() : Thread("idle") {}

 protected:
  void Run() override {}
};

ForSyncDir Dir(const std::string& p) { return ForSyncDir{p, 1, 0}; }

void Fill(ManyWriteManyReadQueue<ForSyncDir>& q, int n) {
  for (int i = 0; i < n; i++) q.Add(Dir(std::to_string(i)), static_cast<Thread*>(nullptr));
}

TEST(ResyncQueue, BoundCountsItemsAboveCapacity) {
  ManualClock clock;
  ManyWriteManyReadQueue<ForSyncDir> q(ManyWriteManyReadQueue<ForSyncDir>::kCapacity, 1000, 1000, &clock);
  EXPECT_EQ(q.Size(), 0u);
  Fill(q, 50000);
  q.Add(Dir("a"), static_cast<Thread*>(nullptr));  // exactly 50000 held: no wait
  EXPECT_EQ(q.Size(), 50001u);

  auto adder = std::async(std::launch::async, [&] { q.Add(Dir("b"), static_cast<Thread*>(nullptr)); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  // Whole wait steps pass with the queue full: the adder keeps waiting.
  clock.Advance(3s);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(adder.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(q.Take(nullptr).has_value());
  adder.get();
  EXPECT_EQ(q.Size(), 50001u);
}

TEST(ResyncQueue, FullQueueWaitGivenUp) {
  struct Case {
    const char* name;
    bool producer_terminating;
    bool predicate;  // use the predicate variant
    bool predicate_true;
  };
  const Case cases[] = {
      {"terminating producer", true, false, false},
      {"predicate true", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ManyWriteManyReadQueue<ForSyncDir> q(2, 1000, 1000, &clock);
    Fill(q, 3);
    IdleThread producer;
    if (c.producer_terminating) producer.TerminateSelf();
    if (c.predicate) {
      q.Add(Dir("x"), std::function<bool()>([&] { return c.predicate_true; }));
    } else {
      q.Add(Dir("x"), &producer);
    }
    EXPECT_EQ(q.Size(), 4u);
  }
}

TEST(ResyncQueue, ProducerSeesTerminateWithinOneStep) {
  ManualClock clock;
  ManyWriteManyReadQueue<ForSyncDir> q(1, 1000, 1000, &clock);
  Fill(q, 2);
  IdleThread producer;
  auto adder = std::async(std::launch::async, [&] { q.Add(Dir("late"), &producer); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  producer.TerminateSelf();  // signals no queue condition
  EXPECT_EQ(adder.wait_for(0ms), std::future_status::timeout);
  clock.Advance(1000ms);
  adder.get();
  EXPECT_EQ(q.Size(), 3u);  // given up, appended all the same
}

TEST(ResyncQueue, EmptyPredicateWaitsForRoom) {
  ManualClock clock;
  ManyWriteManyReadQueue<ForSyncFile> q(1, 1000, 1000, &clock);
  q.Add(ForSyncFile{"a", 1, 0}, std::function<bool()>());
  q.Add(ForSyncFile{"b", 1, 0}, std::function<bool()>());
  auto adder = std::async(std::launch::async, [&] { q.Add(ForSyncFile{"c", 1, 0}, std::function<bool()>()); });
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(1000ms);
  }
  EXPECT_EQ(adder.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(q.Take(nullptr)->rel_path, "a");
  adder.get();
  EXPECT_EQ(q.Take(nullptr)->rel_path, "b");
  EXPECT_EQ(q.Take(nullptr)->rel_path, "c");
}

TEST(ResyncQueue, TakeByTerminatingAndRunningConsumers) {
  ManualClock clock;
  ManyWriteManyReadQueue<ForSyncDir> q(10, 1000, 1000, &clock);
  IdleThread stopping;
  stopping.TerminateSelf();
  EXPECT_FALSE(q.Take(&stopping).has_value());  // empty: at once
  q.Add(Dir("one"), static_cast<Thread*>(nullptr));
  auto got = q.Take(&stopping);  // non-empty: still served
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rel_path, "one");

  IdleThread running;
  auto taker = std::async(std::launch::async, [&] { return q.Take(&running); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(2500ms);  // step after step without an item
  ASSERT_TRUE(clock.WaitForWaiters(1));
  q.Add(Dir("two"), static_cast<Thread*>(nullptr));  // the add wakes it
  auto item = taker.get();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->rel_path, "two");

  // A consumer asked to stop while it waits returns within one step.
  auto waiter = std::async(std::launch::async, [&] { return q.Take(&running); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  running.TerminateSelf();
  clock.Advance(1000ms);
  EXPECT_FALSE(waiter.get().has_value());

  // WakeAll lets a waiter see its terminate request without a step passing.
  IdleThread other;
  auto woken = std::async(std::launch::async, [&] { return q.Take(&other); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  other.TerminateSelf();
  q.WakeAll();
  EXPECT_FALSE(woken.get().has_value());
}

TEST(ResyncQueue, OrderOfAddAndAddFront) {
  ManualClock clock;
  ManyWriteManyReadQueue<ForSyncDir> q(2, 1000, 1000, &clock);
  Fill(q, 3);  // 0 1 2, one above capacity
  q.AddFront(Dir("f1"));
  q.AddFront(Dir("f2"));  // over the bound: no wait
  EXPECT_EQ(q.Size(), 5u);
  const char* want[] = {"f2", "f1", "0", "1", "2"};
  for (const char* w : want) EXPECT_EQ(q.Take(nullptr)->rel_path, w);
  q.Add(Dir("z"), static_cast<Thread*>(nullptr));
  q.Clear();
  EXPECT_EQ(q.Size(), 0u);
}

TEST(ResyncGatherWorkQueue, BoundAndFetch) {
  ManualClock clock;
  MirrorResyncerGatherSlaveWorkQueue q(&clock);
  EXPECT_EQ(q.Size(), 0u);
  IdleThread stopping;
  stopping.TerminateSelf();
  EXPECT_EQ(q.fetch(&stopping), "");  // empty: "" at once
  for (int i = 0; i <= 5000; i++) q.add("/p/" + std::to_string(i), nullptr);  // 5001st without a wait
  EXPECT_EQ(q.Size(), 5001u);
  auto adder = std::async(std::launch::async, [&] { q.add("/p/last", nullptr); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(3000ms);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(adder.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(q.fetch(&stopping), "/p/0");  // terminating, non-empty: the oldest
  adder.get();
  EXPECT_EQ(q.Size(), 5001u);

  IdleThread producer;
  auto blocked = std::async(std::launch::async, [&] { q.add("/p/stop", &producer); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  producer.TerminateSelf();
  clock.Advance(3000ms);
  blocked.get();
  EXPECT_EQ(q.Size(), 5002u);

  MirrorResyncerGatherSlaveWorkQueue empty(&clock);
  IdleThread fetcher;
  auto f = std::async(std::launch::async, [&] { return empty.fetch(&fetcher); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  empty.add("/q", nullptr);
  EXPECT_EQ(f.get(), "/q");
}

// A subtree gone before its walk is logged with the text of its tree's
// resync, and the slave goes on to the end of its queue.
TEST(ResyncGatherSlave, SubtreeThatCannotBeWalked) {
  struct Case {
    uint16_t peer;
    const char* text;
  };
  for (const Case c : {Case{0, "Failed to walk chunks err="}, Case{3, "Failed to walk chunks. sys_err="}}) {
    SCOPED_TRACE(c.text);
    TestDir dir;
    LogCapture log(LogWarn);
    ManyWriteManyReadQueue<ForSyncDir> dirs;
    ManyWriteManyReadQueue<ForSyncFile> files;
    MirrorResyncerGatherSlaveWorkQueue work;
    work.add(dir.path() + "/gone", nullptr);
    MirrorResyncerGatherSlave slave(1, &dirs, &files, &work, 0, c.peer);
    slave.set_root(dir.path());
    slave.exit_when_idle = 1;
    slave.Start();
    slave.TerminateSelf();
    slave.Join();
    EXPECT_TRUE(log.Contains(std::string(c.text) + "No such file or directory")) << log.Text();
    EXPECT_EQ(work.Size(), 0u);
  }
}

}  // namespace
