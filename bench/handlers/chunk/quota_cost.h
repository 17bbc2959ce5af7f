// What quota enforcement costs the daemon's write path: two daemons, each
// served by a stand-in of its own, one with enforcement on and the mgr's
// four exceeded sets pushed with `ids` ids each (none of them the writer's,
// so every write is checked and goes through), one whose mgr has quotas
// off. Both get the same 4 KiB buffered writes with the owner ids (which
// ask for the check), interleaved cell by cell over the rounds; the table
// shows the medians of the rates, the daemon CPU per write and the ratio
// of the two rates. Called by bench_chunk_data --quota on its main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct QuotaCostOptions {
  std::string oss, mgr, base;
  std::vector<int> conns{1, 8};
  int rounds = 5;
  int cell_ms = 400;
  int ready_timeout_s = 30;
  int64_t ids = 100000;
  int64_t size = 4096;
};

// 0 when every cell ran; 1 when a daemon did not start or a write failed.
int QuotaCostMain(const QuotaCostOptions& o);
