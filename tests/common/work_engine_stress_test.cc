// Many producers and a mixed pool of workers on one queue: every work runs
// exactly once and is destroyed exactly once, and nobody is left waiting
// while works are pending. ZARN_STRESS_WORKS and ZARN_STRESS_SEED override the
// size and the seed; run it in a ThreadSanitizer build as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/multi_work_queue.h"
#include "common/stats_collector.h"
#include "common/user_work_container.h"
#include "common/worker.h"
#include "support/test_seed.h"

namespace {

uint64_t EnvOr(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

struct Ledger {
  explicit Ledger(size_t n) : runs(n), destroyed(n) {}
  std::vector<std::atomic<uint8_t>> runs;
  std::vector<std::atomic<uint8_t>> destroyed;
  std::atomic<uint64_t> done{0};
  std::mutex mu;
  std::condition_variable cv;
  uint64_t total = 0;

  void Finished() {
    if (done.fetch_add(1) + 1 == total) {
      std::lock_guard<std::mutex> lk(mu);
      cv.notify_all();
    }
  }
};

class CountedWork : public Work {
 public:
  CountedWork(Ledger* ledger, size_t slot, int cidr) : ledger_(ledger), slot_(slot), cidr_(cidr) {}
  ~CountedWork() override { ledger_->destroyed[slot_].fetch_add(1); }
  void Process(char* bufin, uint32_t lenin, char*, uint32_t) override {
    if (bufin == nullptr || lenin == 0) std::abort();
    stats_.raw_vals[cidr_].bytes_read += 1;
    ledger_->runs[slot_].fetch_add(1);
    ledger_->Finished();
  }
  int GetCidrId() override { return cidr_; }

 private:
  Ledger* ledger_;
  size_t slot_;
  int cidr_;
};

}  // namespace

TEST(WorkEngineStressTest, EveryWorkRunsAndIsDestroyedOnce) {
  const uint64_t total = EnvOr("ZARN_STRESS_WORKS", 1000000);
  const TestSeed seed("ZARN_STRESS_SEED");
  std::cout << "stress works=" << total << "\n";
  constexpr int kProducers = 6;
  constexpr int kDirectWorkers = 3;
  constexpr int kGeneralWorkers = 5;

  auto queue = std::make_shared<MultiWorkQueue>(1, 1000);
  queue->ReplaceIndirectWorkList(new UserWorkContainer());
  Ledger ledger(total);
  ledger.total = total;

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kDirectWorkers + kGeneralWorkers; i++) {
    auto type = i < kDirectWorkers ? QueueWorkType_Direct : QueueWorkType_General;
    workers.push_back(
        std::make_unique<Worker>("w0-" + std::to_string(i + 1), queue, type, WorkerBufSizes{4096, 4096, 0}));
    workers.back()->Start();
  }
  StatsCollector collector(1, 5, queue.get());
  collector.Start();

  std::atomic<uint64_t> refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      std::mt19937_64 rng(seed.value() + static_cast<uint64_t>(p));
      for (uint64_t slot = static_cast<uint64_t>(p); slot < total; slot += kProducers) {
        int cidr = static_cast<int>(rng() % 8) - 1;
        auto* w = new CountedWork(&ledger, slot, cidr);
        switch (rng() % 8) {
          case 0:
          case 1:
          case 2: queue->AddDirectWork(w, static_cast<uint32_t>(rng() % 4)); break;
          case 3:
          case 4:
          case 5: queue->AddIndirectWork(w, static_cast<uint32_t>(rng() % 16)); break;
          default: queue->AddPersonalWork(w, workers[rng() % workers.size()]->personal_works()); break;
        }
        if (rng() % 64 == 0 && !queue->CanAddWork(cidr < 0 ? 0 : cidr, 1057)) refused++;
      }
    });
  }
  for (auto& t : producers) t.join();

  {
    std::unique_lock<std::mutex> lk(ledger.mu);
    bool all = ledger.cv.wait_for(lk, std::chrono::minutes(5), [&] { return ledger.done.load() == total; });
    ASSERT_TRUE(all) << "stuck with pending=" << queue->NrPending() << " done=" << ledger.done.load();
  }
  for (auto& w : workers) w->TerminateSelf();
  for (auto& w : workers) queue->AddPersonalWork(new DummyWork(), w->personal_works());
  for (auto& w : workers) w->Join();
  collector.TerminateSelf();
  collector.Join();

  uint64_t bad_runs = 0, bad_destroys = 0;
  for (uint64_t i = 0; i < total; i++) {
    bad_runs += ledger.runs[i].load() != 1;
    bad_destroys += ledger.destroyed[i].load() != 1;
  }
  EXPECT_EQ(bad_runs, 0u);
  EXPECT_EQ(bad_destroys, 0u);
  EXPECT_EQ(queue->NrPending(), 0u);
  uint64_t failed = 0;
  for (auto& w : workers) failed += w->nr_failed_works();
  EXPECT_EQ(failed, 0u);
}
