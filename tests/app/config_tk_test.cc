// The run-time pool adjustment on real workers and queues, and the App's
// walk over its pools and listeners in an App built in this process.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_modules.h"
#include "app/config_tk.h"
#include "common/abstract_app.h"
#include "common/config/config.h"
#include "common/multi_work_queue.h"
#include "common/work.h"
#include "common/worker.h"
#include "net/server/tcp_server_v2.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;

namespace {

// Starts what the adjustment makes, plainly; `refuse` leaves workers
// unstarted, as a failed start does.
class StartingApp : public AbstractApp {
 public:
  StartingApp() : AbstractApp("main") {}
  void StartWorker(Worker* w) override {
    if (!refuse) w->Start();
  }
  void StopModules() override {}
  bool refuse = false;

 protected:
  void Run() override {}
};

class FnWork : public Work {
 public:
  explicit FnWork(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Process(char*, uint32_t, char*, uint32_t) override { fn_(); }

 private:
  std::function<void()> fn_;
};

// Works wait here until the test opens it.
struct Gate {
  void Wait() {
    std::unique_lock<std::mutex> lk(mutex);
    entered++;
    cond.notify_all();
    cond.wait(lk, [this] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mutex);
    open = true;
    cond.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lk(mutex);
    return cond.wait_for(lk, 10s, [&] { return entered >= n; });
  }
  std::mutex mutex;
  std::condition_variable cond;
  int entered = 0;
  bool open = false;
};

struct TestPool {
  explicit TestPool(std::string fmt = "w0-{}") : name_fmt(std::move(fmt)) {}
  ~TestPool() {
    gate.Open();
    std::list<Thread*> all;
    for (Worker* w : workers) {
      ConfigTk::StopWorker(w);
      all.push_back(w);
    }
    ConfigTk::JoinThreadList(all);
    ConfigTk::JoinThreadList(gc);
  }
  ConfigTk::WorkerArgs Args(uint32_t count) {
    ConfigTk::WorkerArgs a;
    a.count = count;
    a.workers = &workers;
    a.queue = queue;
    a.work_type = QueueWorkType_General;
    a.buf_size = 4096;
    a.name_fmt = name_fmt;
    a.app = &app;
    return a;
  }
  // Workers with indices 0 to n - 1, as the start-up makes them.
  void Seed(int n) { ASSERT_EQ(ConfigTk::IncreaseWorkers(Args(0), n, -1), n); }
  void Adjust(uint32_t count) {
    ConfigTk::WorkerArgs a = Args(count);
    ConfigTk::DynamicAdjustWorkers(a, gc);
  }
  // Every worker busy at the gate.
  void Occupy(int n) {
    for (int i = 0; i < n; i++) queue->AddIndirectWork(new FnWork([this] { gate.Wait(); }), 0);
    ASSERT_TRUE(gate.WaitEntered(n));
  }
  struct Counts {
    int running, stopping, finishing, highest;
  };
  Counts Query() {
    Counts c{0, 0, 0, 0};
    c.running = ConfigTk::QueryWorkers(Args(0), c.stopping, c.finishing, c.highest);
    return c;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (Worker* w : workers) out.push_back(w->name());
    return out;
  }

  StartingApp app;
  std::string name_fmt;
  std::shared_ptr<MultiWorkQueue> queue = std::make_shared<MultiWorkQueue>(1, 1000);
  std::list<Worker*> workers;
  std::list<Thread*> gc;
  Gate gate;
};

std::vector<std::string> Names(const std::list<Thread*>& l) {
  std::vector<std::string> out;
  for (Thread* t : l) out.push_back(t->name());
  return out;
}

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

bool HasTask(const std::string& name) { return ThreadNames().count(name) != 0; }

}  // namespace

TEST(ConfigTkPool, GrowsAfterTheHighestIndexAndNamesFromIt) {
  LogCapture log(LogInfo);
  struct Case {
    const char* what;
    uint32_t start;
    uint32_t grow_to;
    std::vector<std::string> names;
    std::vector<int> indices;
  };
  const Case cases[] = {
      {"four to six",
       4,
       6,
       {"s3getw1", "s3getw2", "s3getw3", "s3getw4", "s3getw5", "s3getw6"},
       {1, 2, 3, 4, 5, 6}},
      // An empty pool has no highest index: the first new one is 1.
      {"empty to two", 0, 2, {"s3getw2", "s3getw3"}, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestPool p("s3getw{}");
    p.Seed(static_cast<int>(c.start));
    p.Adjust(c.grow_to);
    EXPECT_EQ(p.Names(), c.names);
    std::vector<int> indices;
    for (Worker* w : p.workers) indices.push_back(w->index() + 1);
    EXPECT_EQ(indices, c.indices);
    EXPECT_EQ(p.Query().running, static_cast<int>(c.grow_to));
  }
}

TEST(ConfigTkPool, ShrinkMarksTheNewestAndGrowingTakesThemBack) {
  LogCapture log(LogInfo);
  TestPool p;
  p.Adjust(8);
  ASSERT_EQ(p.workers.size(), 8u);
  p.Occupy(8);
  p.Adjust(6);
  TestPool::Counts c = p.Query();
  EXPECT_EQ(c.running, 6);
  EXPECT_EQ(c.finishing, 2);
  EXPECT_TRUE(p.workers.back()->IsFinishing());
  EXPECT_TRUE((*std::prev(p.workers.end(), 2))->IsFinishing());
  EXPECT_FALSE(p.workers.front()->IsFinishing());
  p.Adjust(8);
  EXPECT_EQ(p.workers.size(), 8u) << "no new worker while finishing ones can be taken back";
  EXPECT_EQ(p.Query().running, 8);
  p.gate.Open();
  // Taken back: after their work they keep serving the queue.
  Gate second;
  for (int i = 0; i < 8; i++) p.queue->AddIndirectWork(new FnWork([&] { second.Wait(); }), 0);
  EXPECT_TRUE(second.WaitEntered(8));
  second.Open();
  EXPECT_TRUE(p.gc.empty());
}

TEST(ConfigTkPool, AFinishingWorkerIsPassedOverForTheNextRunningOne) {
  LogCapture log(LogInfo);
  TestPool p;
  p.Adjust(4);
  p.Occupy(4);
  p.Adjust(3);
  ASSERT_TRUE(p.workers.back()->IsFinishing());
  // Still finishing: the surplus of 2 goes to the next two running ones.
  p.Adjust(1);
  TestPool::Counts c = p.Query();
  EXPECT_EQ(c.running, 1);
  EXPECT_EQ(c.finishing, 3);
  EXPECT_FALSE(p.workers.front()->IsFinishing());
}

TEST(ConfigTkPool, IdleSurplusStopsAtOnceAndTheNextRunCollectsItOnce) {
  LogCapture log(LogInfo);
  TestPool p;
  p.Seed(3);
  p.Adjust(1);
  // Idle workers wait in their fetch; the dummy work wakes them.
  ASSERT_TRUE(WaitFor([&] { return p.Query().stopping == 2; }, 10s));
  EXPECT_TRUE(p.gc.empty());
  p.Adjust(1);
  EXPECT_EQ(Names(p.gc), (std::vector<std::string>{"w0-3", "w0-2"}));
  EXPECT_EQ(p.Names(), (std::vector<std::string>{"w0-1"}));
  p.Adjust(1);
  EXPECT_EQ(p.gc.size(), 2u);
  ConfigTk::JoinThreadList(p.gc);
  for (Thread* t : p.gc) EXPECT_EQ(t, nullptr);
  const std::string text = log.Text();
  EXPECT_EQ(Occurrences(text, "Add thread to gc list. thread_name=w0-2"), 1u);
  EXPECT_EQ(Occurrences(text, "Add thread to gc list. thread_name=w0-3"), 1u);
}

TEST(ConfigTkPool, OnlyThePoolsOwnWorkersCount) {
  LogCapture log(LogInfo);
  TestPool p;
  auto other_queue = std::make_shared<MultiWorkQueue>(2, 1000);
  // Same list, another queue; same queue, direct work only.
  auto* stranger = new Worker("w1-1", other_queue, QueueWorkType_General);
  auto* direct = new Worker("dw0-1", p.queue, QueueWorkType_Direct);
  stranger->Start();
  direct->Start();
  p.workers = {stranger, direct};
  p.Adjust(2);
  EXPECT_EQ(p.Names(), (std::vector<std::string>{"w1-1", "dw0-1", "w0-2", "w0-3"}));
  p.Adjust(0);
  EXPECT_FALSE(stranger->IsFinishing());
  EXPECT_FALSE(direct->IsFinishing());
  EXPECT_FALSE(stranger->IsTerminating());
}

TEST(ConfigTkPool, AWorkerThatDidNotStartIsReportedAndNotCounted) {
  LogCapture log(LogInfo);
  TestPool p;
  p.app.refuse = true;
  p.Adjust(2);
  EXPECT_TRUE(p.workers.empty());
  EXPECT_TRUE(log.Contains("Worker not started; the pool stays short. worker=w0-2")) << log.Text();
  // The next run still sees the pool short and tries again.
  p.app.refuse = false;
  p.Adjust(2);
  EXPECT_EQ(p.Query().running, 2);
  // No application to start them: the bug line, and nothing counted.
  TestPool none;
  ConfigTk::WorkerArgs a = none.Args(1);
  a.app = nullptr;
  ConfigTk::DynamicAdjustWorkers(a, none.gc);
  EXPECT_TRUE(none.workers.empty());
  EXPECT_TRUE(log.Contains("BUG!!! Run here unexpected"));
}

TEST(ConfigTkPool, FinishAndStopOfNullAndEmptyNameReport) {
  LogCapture log(LogInfo);
  EXPECT_FALSE(ConfigTk::FinishAndStop(nullptr));
  ConfigTk::StopWorker(nullptr);
  TestPool p("");
  p.Adjust(0);
  EXPECT_TRUE(log.Contains("Unexpected condition")) << log.Text();
}

TEST(ConfigTkPool, TheMgrFormsStopAtOnceAndCountEveryState) {
  LogCapture log(LogInfo);
  TestPool p;
  ConfigTk::WorkerArgs a = p.Args(3);
  ConfigTk::DynamicAdjustWorkersForMgr(a, p.gc);
  EXPECT_EQ(p.Names(), (std::vector<std::string>{"w0-1", "w0-2", "w0-3"}));
  p.Occupy(3);
  a.count = 1;
  ConfigTk::DynamicAdjustWorkersForMgr(a, p.gc);
  EXPECT_EQ(Names(p.gc), (std::vector<std::string>{"w0-3", "w0-2"}));
  EXPECT_EQ(ConfigTk::QueryWorkers(p.Args(0)), 1);
  p.gate.Open();
  ConfigTk::JoinThreadList(p.gc);

  std::list<std::unique_ptr<Worker>> own;
  ConfigTk::AdjustWorkersOutApp(3, "tierw", p.queue, QueueWorkType_General, own);
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own.back()->name(), "tierw3");
  ConfigTk::AdjustWorkersOutApp(1, "tierw", p.queue, QueueWorkType_General, own);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(log.Contains("Nr workers changed. name=tierw curr=1"));
  ConfigTk::AdjustWorkersOutApp(0, "tierw", p.queue, QueueWorkType_General, own);
}

TEST(ThreadNames, SetCurrentThreadNamesSetsTheLogAndTheKernelName) {
  struct Case {
    std::string name, log_name, kernel_name;
  };
  const Case cases[] = {{"w0-3", "w0-3", "w0-3"},
                        {"unlinks3w17-longer", "unlinks3w17-longer", "unlinks3w17-lon"}};
  for (const Case& c : cases) {
    std::string log_name, kernel_name;
    std::thread t([&] {
      Thread::SetCurrentThreadNames(c.name);
      log_name = Thread::GetCurrentThreadName();
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof(buf));
      kernel_name = buf;
    });
    t.join();
    EXPECT_EQ(log_name, c.log_name);
    EXPECT_EQ(kernel_name, c.kernel_name);
  }
}

// ---------------------------------------------------------------- the App

namespace {

const std::vector<std::string> kSmall = {"nr_conn_listeners=4", "nr_work_queues=2", "nr_workers=4",
                                         "nr_threads_unlink=2", "nr_threads_s3_unlink=2"};

std::vector<std::string> WorkerNames(const App& app) {
  std::vector<std::string> out;
  for (Worker* w : app.workers()) out.push_back(w->name());
  return out;
}

void Apply(App& app, std::map<std::string, std::string> kv, std::list<Thread*>* stopped = nullptr) {
  app.common_config()->DynamicSetConfig(kv);
  std::list<Thread*> own;
  std::list<Thread*>& list = stopped ? *stopped : own;
  app.DynamicAddOrStopThreads(list);
  if (stopped == nullptr) ConfigTk::JoinThreadList(list);
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(AppDynamicThreads, WorkersGrowAndShrinkInTheirPools) {
  LogCapture log(LogInfo);
  AppModules m(1, kSmall);
  m.Start();
  App& app = m.app();
  ASSERT_TRUE(Has(WorkerNames(app), "s3unlinkw2"));
  Apply(app, {{"nr_workers", "8"}, {"nr_threads_s3_unlink", "3"}});
  std::vector<std::string> names = WorkerNames(app);
  for (const char* n : {"w0-1", "w0-2", "w0-3", "w0-4", "w1-1", "w1-2", "w1-3", "w1-4", "unlinks3w3"})
    EXPECT_TRUE(Has(names, n)) << n;
  EXPECT_FALSE(Has(names, "w0-5"));
  for (const char* n : {"w0-3", "w0-4", "w1-3", "w1-4", "unlinks3w3"})
    EXPECT_TRUE(WaitFor([&] { return HasTask(n); }, 10s)) << n;

  // Below one per queue: the configuration keeps nr_workers at the number of
  // queues, and each queue keeps its oldest worker.
  Apply(app, {{"nr_workers", "1"}});
  EXPECT_EQ(app.common_config()->nr_workers.Val(), 2u);
  for (const char* n : {"w0-2", "w0-3", "w0-4", "w1-2", "w1-3", "w1-4"})
    EXPECT_TRUE(WaitFor([&] { return !HasTask(n); }, 10s)) << n;
  EXPECT_TRUE(HasTask("w0-1"));
  EXPECT_TRUE(HasTask("w1-1"));
  Apply(app, {});
  names = WorkerNames(app);
  for (const char* n : {"w0-2", "w0-3", "w0-4", "w1-2", "w1-3", "w1-4"}) {
    EXPECT_FALSE(Has(names, n)) << n;
    EXPECT_EQ(Occurrences(log.Text(), std::string("Add thread to gc list. thread_name=") + n), 1u) << n;
  }
  EXPECT_TRUE(Has(names, "w0-1"));
  EXPECT_TRUE(Has(names, "dw0-1")) << "the direct workers are not adjusted";
}

TEST(AppDynamicThreads, ListenersOutOfServiceCloseTheirConnectionsAndComeBack) {
  LogCapture log(LogInfo);
  AppModules m(1, kSmall);
  m.Start();
  App& app = m.app();
  const auto& l = app.stream_listeners();
  ASSERT_EQ(l.size(), 4u);
  ASSERT_TRUE(
      WaitFor([&] { return std::all_of(l.begin(), l.end(), [](auto& x) { return x->running(); }); }, 10s));
  // One idle connection on each listener, handed out in turn.
  std::vector<int> fds;
  for (int i = 0; i < 4; i++) {
    fds.push_back(ConnectLoopbackFd(m.port()));
    ASSERT_GE(fds.back(), 0);
  }
  ASSERT_TRUE(WaitFor(
      [&] { return std::all_of(l.begin(), l.end(), [](auto& x) { return x->NumIdleConns() == 1; }); }, 10s));

  // 0 is refused by the configuration: the rotation never runs empty.
  Apply(app, {{"nr_conn_listeners", "0"}});
  EXPECT_EQ(l.size(), 4u);

  std::list<Thread*> stopped;
  Apply(app, {{"nr_conn_listeners", "2"}}, &stopped);
  EXPECT_EQ(Names(stopped), (std::vector<std::string>{"connlis4", "connlis3"}));
  ASSERT_EQ(l.size(), 2u);
  // Out of the rotation before the join.
  std::set<Thread*> handed;
  for (int i = 0; i < 6; i++) handed.insert(app.GetStatefulMsgSvrByFD(-1));
  EXPECT_EQ(handed, (std::set<Thread*>{l[0].get(), l[1].get()}));
  ConfigTk::JoinThreadList(stopped);
  EXPECT_FALSE(HasTask("connlis3"));
  int closed = 0;
  for (int fd : fds) closed += PeerClosed(fd) ? 1 : 0;
  EXPECT_EQ(closed, 2) << "the connections of connlis3 and connlis4, and no other";

  Apply(app, {{"nr_conn_listeners", "4"}});
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[2]->name(), "connlis3");
  EXPECT_EQ(l[3]->name(), "connlis4");
  EXPECT_EQ(l[3]->nice_delta(), -1);
  EXPECT_TRUE(WaitFor([&] { return HasTask("connlis4"); }, 10s));
  handed.clear();
  for (int i = 0; i < 8; i++) handed.insert(app.GetStatefulMsgSvrByFD(-1));
  EXPECT_EQ(handed.size(), 4u);
  for (int fd : fds) close(fd);
}

TEST(AppDynamicThreads, NothingChangesOnceTheStopHasBegun) {
  LogCapture log(LogInfo);
  AppModules m(1, kSmall);
  m.Start();
  App& app = m.app();
  const std::vector<std::string> before = WorkerNames(app);
  app.StopModules();
  std::list<Thread*> stopped;
  Apply(app, {{"nr_workers", "8"}, {"nr_conn_listeners", "2"}}, &stopped);
  EXPECT_TRUE(stopped.empty());
  EXPECT_EQ(WorkerNames(app), before);
  EXPECT_EQ(app.stream_listeners().size(), 4u);
  EXPECT_TRUE(log.Contains("App stopping. Will not adjust workers"));
}
