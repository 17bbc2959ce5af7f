// The settings of the request-serving path that the configuration hands
// down (ports, listener count, buffer sizes, polling, authentication) and the
// read deadlines. The application fills one instance before the servers are
// made; dynamic ones are atomics read on any thread.
#pragma once

#include <atomic>
#include <cstdint>

struct ServerSettings {
  uint16_t conn_oss_port = 7002;
  uint32_t nr_conn_listeners = 4;
  uint32_t nr_work_queues = 4;
  uint32_t tcp_buf_size = 4194304;
  std::atomic<bool> enable_polling_mode{false};
  std::atomic<bool> enable_rdma_send_notify_mode{false};
  // Connection-authentication value; 0 means authentication is off. Never
  // logged.
  uint64_t conn_auth_value = 0;

  // Each single wait of a header or payload read.
  int recv_wait_ms = 5000;
  // A whole header must arrive within this from its first byte.
  int header_deadline_ms = 5000;
  // A payload gets this plus one millisecond per `payload_bytes_per_ms`
  // bytes (a floor of about 1 MiB/s), so honest slow peers finish while a
  // trickling one is cut off.
  int payload_base_deadline_ms = 5000;
  uint32_t payload_bytes_per_ms = 1024;

  // The least time between two sweeps of idle RDMA connections in a
  // listener; process tests shorten it.
  int64_t rdma_idle_sweep_ms = 1800000;
  // The epoll wait of a listener with nothing to do; 0 takes 3000 ms, or a
  // quarter of a sweep interval shorter than 12 s (see TCPServerV2).
  int idle_wait_ms = 0;
  // The epoll wait of the acceptor with nothing to do; 0 takes 3000 ms.
  int accept_wait_ms = 0;

  // The longest read a listener answers itself when its bytes are all in
  // the page cache (its send buffer is this plus two pages); 0 sends every
  // request to a worker. Benchmarks compare both in one run.
  std::atomic<uint32_t> listener_read_max{131072};
  // What one listener answers itself per batch of events, in bytes read;
  // the batch's other requests go to the workers, so connections that keep
  // a listener busy never hold back the ones behind them.
  uint64_t listener_batch_bytes = 1048576;
  // How long a worker that answered watches its connection for the next
  // request before giving it back to the listener, in microseconds; a
  // request that arrives meanwhile is served without the listener's
  // wake-up and the hand-off. 0 gives the connection back at once.
  std::atomic<uint32_t> worker_hold_us{0};
  // Direct reads a listener submits itself and answers when they complete,
  // at most this many under way per listener (taken when the listener
  // starts); 0, or no ring in the kernel or the build, leaves them to the
  // workers. Benchmarks compare both in one run.
  std::atomic<uint32_t> listener_ring_depth{32};

  int PayloadDeadlineMs(uint64_t len) const {
    uint64_t ms = static_cast<uint64_t>(payload_base_deadline_ms) + len / payload_bytes_per_ms;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
  }
};
