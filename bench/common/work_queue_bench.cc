// Throughput and enqueue-to-start latency of the work queue with no-op works:
// P producers add indirect works, W general workers run them.
// Reports works/s (items_per_second) and the p50/p99 latency in microseconds.
// BM_QueueIdleLatency adds one work at a time to idle workers: the cost of
// waking a sleeping worker, not of draining a flood. BM_QueueAddFetchSampled
// runs the same flood with the daemon's statistics collector sampling the
// queue once a second (sampled/1) and without it (sampled/0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/multi_work_queue.h"
#include "common/worker.h"
#include "stats/storage_stats_collector.h"

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Batch {
  std::vector<int64_t> latency_ns;
  std::atomic<uint64_t> done{0};
  uint64_t total = 0;
  std::mutex mu;
  std::condition_variable cv;
};

class NoopWork : public Work {
 public:
  NoopWork(Batch* b, size_t slot) : batch_(b), slot_(slot), enq_ns_(NowNs()) {}
  void Process(char*, uint32_t, char*, uint32_t) override {
    batch_->latency_ns[slot_] = NowNs() - enq_ns_;
    if (batch_->done.fetch_add(1) + 1 == batch_->total) {
      std::lock_guard<std::mutex> lk(batch_->mu);
      batch_->cv.notify_all();
    }
  }

 private:
  Batch* batch_;
  size_t slot_;
  int64_t enq_ns_;
};

// General workers over one queue, stopped with one personal dummy work each.
struct Pool {
  explicit Pool(int nr_workers) : queue(std::make_shared<MultiWorkQueue>(0, 1000)) {
    for (int i = 0; i < nr_workers; i++) {
      workers.push_back(std::make_unique<Worker>("w" + std::to_string(i), queue, QueueWorkType_General,
                                                 WorkerBufSizes{4096, 4096, 0}));
      workers.back()->Start();
    }
  }
  void Stop() {
    for (auto& w : workers) w->TerminateSelf();
    for (auto& w : workers) queue->AddPersonalWork(new DummyWork(), w->personal_works());
    for (auto& w : workers) w->Join();
  }
  std::shared_ptr<MultiWorkQueue> queue;
  std::vector<std::unique_ptr<Worker>> workers;
};

// The q-quantile of latencies in ns, in µs; sorts `ns`.
double Percentile(std::vector<int64_t>& ns, double q) {
  if (ns.empty()) return 0.0;
  std::sort(ns.begin(), ns.end());
  return static_cast<double>(ns[static_cast<size_t>(q * (ns.size() - 1))]) / 1000.0;
}

void RunAddFetch(benchmark::State& state, bool sampled) {
  const int nr_workers = static_cast<int>(state.range(0));
  const int nr_producers = static_cast<int>(state.range(1));
  constexpr uint64_t kBatch = 40000;
  Pool pool(nr_workers);
  MultiWorkQueue* queue = pool.queue.get();
  std::unique_ptr<StorageStatsCollector> collector;
  if (sampled) {
    std::shared_ptr<MultiWorkQueue> q = pool.queue;
    collector = std::make_unique<StorageStatsCollector>(1000, 60, [q] {
      StorageStatsCollector::Queues all;
      all.requests[0][1] = q;
      return all;
    });
    collector->Start();
  }
  std::vector<int64_t> all;
  for (auto _ : state) {
    Batch b;
    b.total = kBatch;
    b.latency_ns.assign(kBatch, 0);
    std::vector<std::thread> producers;
    for (int p = 0; p < nr_producers; p++) {
      producers.emplace_back([&, p] {
        for (uint64_t s = static_cast<uint64_t>(p); s < kBatch; s += nr_producers) {
          queue->AddIndirectWork(new NoopWork(&b, s), 0);
        }
      });
    }
    for (auto& t : producers) t.join();
    {
      std::unique_lock<std::mutex> lk(b.mu);
      b.cv.wait(lk, [&] { return b.done.load() == kBatch; });
    }
    all.insert(all.end(), b.latency_ns.begin(), b.latency_ns.end());
  }
  if (collector) {
    collector->TerminateSelf();
    collector->Join();
  }
  pool.Stop();
  auto pct = [&](double q) { return Percentile(all, q); };
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}

void BM_QueueAddFetch(benchmark::State& state) { RunAddFetch(state, false); }
void BM_QueueAddFetchSampled(benchmark::State& state) { RunAddFetch(state, state.range(2) != 0); }

BENCHMARK(BM_QueueAddFetchSampled)
    ->ArgNames({"workers", "producers", "sampled"})
    ->ArgsProduct({{8, 16}, {4}, {0, 1, 0, 1}})
    ->MinTime(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_QueueAddFetch)
    ->ArgNames({"workers", "producers"})
    ->ArgsProduct({{1, 4, 8, 16, 64}, {1, 4, 16}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_QueueIdleLatency(benchmark::State& state) {
  const int nr_workers = static_cast<int>(state.range(0));
  constexpr uint64_t kSamples = 2000;
  Pool pool(nr_workers);
  MultiWorkQueue* queue = pool.queue.get();
  std::vector<int64_t> all;
  for (auto _ : state) {
    Batch b;
    b.total = kSamples;
    b.latency_ns.assign(kSamples, 0);
    for (uint64_t s = 0; s < kSamples; s++) {
      queue->AddIndirectWork(new NoopWork(&b, s), 0);
      while (b.done.load() <= s) {
      }
      // Long enough for every worker to be back asleep before the next add.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    all.insert(all.end(), b.latency_ns.begin(), b.latency_ns.end());
  }
  pool.Stop();
  auto pct = [&](double q) { return Percentile(all, q); };
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}

BENCHMARK(BM_QueueIdleLatency)->ArgName("workers")->Arg(1)->Arg(8)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
