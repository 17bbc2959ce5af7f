// Reed-Solomon encode per core, 4+2, over 64 KiB and 1 MiB blocks: straight
// ISA-L with tables made once (the ceiling), the daemon's ReedSolomon on a
// codec kept across stripes, and the codec built anew for every stripe, as a
// write loop does. bytes_per_second counts data bytes (k blocks) per stripe.
// After the runs it prints each ReedSolomon figure as a share of raw ISA-L
// for the same block size; the goal is at least 85 %.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ec/reed_solomon.h"

namespace {

constexpr int kK = 4;
constexpr int kM = 2;

struct Blocks {
  explicit Blocks(size_t bs) : mem(static_cast<uint8_t*>(std::aligned_alloc(64, bs * (kK + kM))), &std::free) {
    for (size_t i = 0; i < bs * (kK + kM); ++i) mem.get()[i] = static_cast<uint8_t>(i * 131 + 7);
    for (int i = 0; i < kK + kM; ++i) ptr[i] = mem.get() + bs * static_cast<size_t>(i);
  }
  std::unique_ptr<uint8_t, decltype(&std::free)> mem;
  uint8_t* ptr[kK + kM];
};

void SetBytes(benchmark::State& state, int64_t bs) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bs * kK);
}

void BM_RawIsalEncode(benchmark::State& state) {
  const auto bs = static_cast<int>(state.range(0));
  Blocks b(static_cast<size_t>(bs));
  std::vector<uint8_t> matrix((kK + kM) * kK), tables(32 * kK * kM);
  gf_gen_cauchy1_matrix(matrix.data(), kK + kM, kK);
  ec_init_tables(kK, kM, matrix.data() + kK * kK, tables.data());
  for (auto _ : state) {
    ec_encode_data(bs, kK, kM, tables.data(), b.ptr, b.ptr + kK);
    benchmark::ClobberMemory();
  }
  SetBytes(state, bs);
}

void BM_ReedSolomonEncode(benchmark::State& state) {
  const auto bs = static_cast<int>(state.range(0));
  Blocks b(static_cast<size_t>(bs));
  ReedSolomon rs(kK, kM);
  for (auto _ : state) {
    rs.Encode(b.ptr, b.ptr + kK, bs);
    benchmark::ClobberMemory();
  }
  SetBytes(state, bs);
}

void BM_ReedSolomonBuildAndEncode(benchmark::State& state) {
  const auto bs = static_cast<int>(state.range(0));
  Blocks b(static_cast<size_t>(bs));
  for (auto _ : state) {
    ReedSolomon rs(kK, kM);
    rs.Encode(b.ptr, b.ptr + kK, bs);
    benchmark::ClobberMemory();
  }
  SetBytes(state, bs);
}

BENCHMARK(BM_RawIsalEncode)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_ReedSolomonEncode)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_ReedSolomonBuildAndEncode)->Arg(64 << 10)->Arg(1 << 20);

// Keeps each run's bytes per second by name for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
  }
  void PrintRatios() const {
    for (const char* size : {"65536", "1048576"}) {
      auto raw = rate_.find(std::string("BM_RawIsalEncode/") + size);
      if (raw == rate_.end() || raw->second <= 0) continue;
      std::printf("raw ISA-L 4+2 encode, %s-byte blocks: %.0f MiB/s per core\n", size, raw->second / (1 << 20));
      for (const char* name : {"BM_ReedSolomonEncode/", "BM_ReedSolomonBuildAndEncode/"}) {
        auto it = rate_.find(std::string(name) + size);
        if (it == rate_.end()) continue;
        std::printf("  %s%s: %.0f MiB/s, %.1f %% of raw\n", name, size, it->second / (1 << 20),
                    100.0 * it->second / raw->second);
      }
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
