// The master-switch job over a stand-in application whose block
// notification the test holds: requested osds are queued in ascending
// order, driven to Blocked by the job's own workers, and the job has a
// worker even when it starts without osds.
#include "nodes/switch_oss_master_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/abstract_app.h"
#include "common/process_registry.h"
#include "common/worker.h"
#include "nodes/io_block_host.h"
#include "support/process/child_process.h"

namespace {

class BlockingApp : public AbstractApp, public IoBlockHost {
 public:
  BlockingApp() : AbstractApp("testapp") { ProcessRegistry::Get().io_block_host.store(this); }
  ~BlockingApp() override { ProcessRegistry::Withdraw(ProcessRegistry::Get().io_block_host, this); }
  void StopModules() override {}
  uint32_t GetNodeType() override { return NODETYPE_Oss; }
  SwitchOssMasterJob* switch_master_job() override { return job; }
  void BlockOsdNotify(uint16_t osd) override {
    std::unique_lock<std::mutex> lk(mu);
    notified.push_back(osd);
    cond.notify_all();
    cond.wait(lk, [this] { return released; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    released = true;
    cond.notify_all();
  }
  bool WaitNotified(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cond.wait_for(lk, std::chrono::seconds(10), [&] { return notified.size() >= n; });
  }

  SwitchOssMasterJob* job = nullptr;
  std::mutex mu;
  std::condition_variable cond;
  std::vector<uint16_t> notified;
  bool released = false;

 protected:
  void Run() override {}
};

bool WaitState(SwitchOssMasterJob& job, uint16_t osd, IoBlockState want) {
  return WaitFor([&] { return job.BlockState(osd) == want; }, std::chrono::seconds(10));
}

struct AppScope {
  explicit AppScope(AbstractApp* app) : saved(Thread::CurrentApp()) { Thread::SetCurrentApp(app); }
  ~AppScope() { Thread::SetCurrentApp(saved); }
  AbstractApp* saved;
};

TEST(SwitchOssMasterJob, WorkersAreNamedPerOsdAndAtLeastOne) {
  const struct {
    std::list<uint16_t> osds;
    std::vector<std::string> names;
  } cases[] = {
      {{}, {"switchmw1"}},
      {{4, 2, 4}, {"switchmw1", "switchmw2"}},
      {{1, 2, 3}, {"switchmw1", "switchmw2", "switchmw3"}},
  };
  for (const auto& c : cases) {
    SwitchOssMasterJob job(c.osds, NODETYPE_Oss);
    EXPECT_EQ(job.name(), "switchm");
    std::vector<std::string> names;
    for (const auto& w : job.workers()) names.push_back(w->name());
    EXPECT_EQ(names, c.names);
  }
}

// Two osds requested before the job looks are queued in one pass; each
// passes Blocking while the notification runs and ends Blocked. Their
// notifications run on two workers at once, so only the pair is fixed, not
// its order. An osd the job was not built with is served like the others.
TEST(SwitchOssMasterJob, RequestedOsdsAreDrainedToBlocked) {
  BlockingApp app;
  AppScope scope(&app);
  SwitchOssMasterJob job(std::list<uint16_t>{3, 7}, NODETYPE_Oss);
  app.job = &job;
  for (uint16_t osd : {7, 3}) {
    std::lock_guard<std::mutex> lk(job.mutex());
    job.SetBlockStateLocked(osd, IoBlockState::Requested);
  }
  job.Start();
  ASSERT_TRUE(app.WaitNotified(2));
  EXPECT_EQ(job.BlockState(3), IoBlockState::Blocking);
  EXPECT_EQ(job.BlockState(7), IoBlockState::Blocking);
  app.Release();
  EXPECT_TRUE(WaitState(job, 3, IoBlockState::Blocked));
  EXPECT_TRUE(WaitState(job, 7, IoBlockState::Blocked));

  {
    std::lock_guard<std::mutex> lk(job.mutex());
    EXPECT_EQ(job.BlockStateLocked(12), IoBlockState::Idle);
    job.SetBlockStateLocked(12, IoBlockState::Requested);
  }
  job.Signal();
  EXPECT_TRUE(WaitState(job, 12, IoBlockState::Blocked));
  {
    std::lock_guard<std::mutex> lk(app.mu);
    ASSERT_EQ(app.notified.size(), 3u);
    EXPECT_EQ(std::set<uint16_t>(app.notified.begin(), app.notified.begin() + 2), (std::set<uint16_t>{3, 7}));
    EXPECT_EQ(app.notified[2], 12);
  }
  job.TerminateSelf();
  job.Signal();
  job.Join();
}

// Stopping the workers ends every one of them, whichever worker takes which
// wake-up work: the daemon's exit joins them. Many rounds, as the order in
// which the idle workers are woken differs from round to round. A round
// that does not end is reported and ends the binary (its thread cannot be
// taken back).
TEST(SwitchOssMasterJob, StopWorkersEndsEveryWorker) {
  BlockingApp app;
  AppScope scope(&app);
  for (int round = 0; round < 200; ++round) {
    auto job = std::make_unique<SwitchOssMasterJob>(std::list<uint16_t>{1, 2, 3, 4}, NODETYPE_Oss);
    app.job = job.get();
    job->Start();
    job->TerminateSelf();
    job->Join();
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    std::thread([j = job.get(), stopped] {
      j->StopWorkers();
      stopped->set_value();
    }).detach();
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the workers did not all end in round " << round;
      std::abort();
    }
    EXPECT_EQ(job->worker_count(), 0u);
  }
}

}  // namespace
