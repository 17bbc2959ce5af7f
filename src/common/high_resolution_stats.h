// Per-network statistics records of the work queues: one network's entry and
// a sample of all networks. Plain values: the queue keeps its copy under its
// mutex, a worker its own copy, the statistics collector its history.
#pragma once

#include <cstdint>
#include <map>

struct HighResolutionStats {
  uint64_t reserved = 0;  // carried along for the statistics records; unused here
  uint32_t busy_workers = 0;
  uint32_t pending_works = 0;
  uint64_t bytes_written = 0;
  uint64_t bytes_read = 0;
  uint64_t net_bytes_sent = 0;
  uint64_t net_bytes_received = 0;
  uint32_t work_reqs = 0;

  // Adds the traffic counters of `o` (not the worker or pending counts).
  void AddTraffic(const HighResolutionStats& o) {
    bytes_written += o.bytes_written;
    bytes_read += o.bytes_read;
    net_bytes_sent += o.net_bytes_sent;
    net_bytes_received += o.net_bytes_received;
    work_reqs += o.work_reqs;
  }
};

struct HighResolutionCidrStatsMap {
  std::map<int, HighResolutionStats> raw_vals;  // client network id -> entry
  uint64_t time_ms = 0;  // wall-clock ms of a sample, else 0

  void Clear() {
    raw_vals.clear();
    time_ms = 0;
  }
};
