// Socket-level settings that the configuration hands down: connect time-out,
// TCP keep-alive timings and the RDMA sockets' waits and geometry. The running App owns the record (the process
// registry lends it out) and writes it at start and on dynamic updates; any
// socket reads it (relaxed atomics). Without an App every socket sees the
// defaults below.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/process_registry.h"

struct SockSettings {
  std::atomic<uint32_t> timeout_sock_conn_ms{5000};
  std::atomic<uint32_t> tcp_keep_idle_secs{3};
  std::atomic<uint32_t> tcp_keep_interval_secs{1};
  std::atomic<uint32_t> tcp_keep_count{3};

  // RDMA sockets read these at every call that the setting governs. The
  // per-step wait is never 0 (a zero slice would never run down).
  std::atomic<uint32_t> rdma_timeout_ms{1000};
  std::atomic<uint32_t> rdma_conn_timeout_ms{1000};
  std::atomic<uint32_t> rdma_submit_size_kb{64};
  // The local geometry an accepted connection is compared with for zero copy.
  std::atomic<uint32_t> rdma_buf_num{40};
  std::atomic<uint32_t> rdma_buf_size{32768};
  // How long a send waits for the peer's credit packet before the
  // connection is given up (tests shorten it).
  std::atomic<uint32_t> rdma_credit_wait_ms{180000};
  // How long a connection probe waits for the device's answer to its read
  // before the connection is given up: as long as the credit wait, 36 times
  // the longest send-completion limit, so a slow machine is never taken for
  // a dead peer (tests shorten it).
  std::atomic<uint32_t> rdma_probe_wait_ms{180000};

  static SockSettings& Get() {
    if (SockSettings* lent = ProcessRegistry::Get().sock_settings.load(std::memory_order_acquire)) return *lent;
    static SockSettings defaults;
    return defaults;
  }
};
