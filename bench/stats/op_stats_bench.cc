// updateNodeOp, which every chunk request runs: from 1, 8 and 16 threads, all
// threads on one client (one node id, one uid) and each on a client of its
// own. BM_Ceiling is what the counting cannot beat: the same number of
// relaxed atomic additions (the kind, sum and the bytes, for the client and
// for the user: six) on a per-thread counter array. The goal: 8 threads on one
// client at least half the rate of 8 threads on 8 clients.
//
//   build/bench/stats/bench_stats
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/socket_tk.h"
#include "net/sock/standard_socket.h"
#include "stats/storage_node_op_stats.h"

namespace {

struct Conns {
  explicit Conns(int n) {
    for (int i = 0; i < n; ++i) {
      StandardSocket* a = nullptr;
      StandardSocket* b = nullptr;
      StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
      const std::string ip = "10.0.0." + std::to_string(i + 1);
      SocketTk::IpstrToAddr(ip.c_str(), &a->peer_addr);
      a->cidr_id = 0;
      a->peer_node_id = 100 + static_cast<uint32_t>(i);
      socks.emplace_back(a);
      others.emplace_back(b);
    }
  }
  std::vector<std::unique_ptr<StandardSocket>> socks, others;
};

StorageNodeOpStats& Stats() {
  static StorageNodeOpStats stats([] { return 2u; }, [](uint32_t id) { return "uuid-" + std::to_string(id); });
  return stats;
}

Conns& Sockets() {
  static Conns c(16);
  return c;
}

// range(0): 1 when every thread is its own client (own node id and uid).
void BM_UpdateNodeOp(benchmark::State& state) {
  const bool distinct = state.range(0) != 0;
  const int i = distinct ? state.thread_index() : 0;
  Socket* sock = Sockets().socks[static_cast<size_t>(i)].get();
  const uint32_t uid = 1000 + static_cast<uint32_t>(i);
  StorageNodeOpStats& stats = Stats();
  for (auto _ : state) stats.updateNodeOp(sock, StorageOpCounter_OpsWrite, uid, 4096);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateNodeOp)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

void BM_Ceiling(benchmark::State& state) {
  alignas(64) std::atomic<uint64_t> counters[24] = {};
  for (auto _ : state) {
    counters[12].fetch_add(1, std::memory_order_relaxed);
    counters[0].fetch_add(1, std::memory_order_relaxed);
    counters[13].fetch_add(4096, std::memory_order_relaxed);
    counters[1].fetch_add(1, std::memory_order_relaxed);
    counters[2].fetch_add(1, std::memory_order_relaxed);
    counters[3].fetch_add(4096, std::memory_order_relaxed);
  }
  benchmark::DoNotOptimize(counters[0].load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ceiling)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
