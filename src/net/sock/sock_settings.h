// Socket-level settings that the configuration hands down: connect time-out
// and TCP keep-alive timings. The running App owns the record (the process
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

  static SockSettings& Get() {
    if (SockSettings* lent = ProcessRegistry::Get().sock_settings.load(std::memory_order_acquire)) return *lent;
    static SockSettings defaults;
    return defaults;
  }
};
