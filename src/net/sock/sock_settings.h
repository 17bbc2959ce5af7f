// Socket-level settings that the configuration hands down: connect time-out
// and TCP keep-alive timings. Process-wide; the application writes them at
// start and on dynamic updates, any socket reads them (relaxed atomics).
#pragma once

#include <atomic>
#include <cstdint>

struct SockSettings {
  std::atomic<uint32_t> timeout_sock_conn_ms{5000};
  std::atomic<uint32_t> tcp_keep_idle_secs{3};
  std::atomic<uint32_t> tcp_keep_interval_secs{1};
  std::atomic<uint32_t> tcp_keep_count{3};

  static SockSettings& Get() {
    static SockSettings s;
    return s;
  }
};
