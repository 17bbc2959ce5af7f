// Shorter intervals for process tests: the idle sweep, the NIC refresh and
// node downloads of the sync loop and the low-priority expiry job. Read once
// from ZARN_TEST_INTERVALS ("key=ms,..."; keys drop_idle_conns, mgr_nics,
// nodes, maps (osd mappings and groups), expiry_first, expiry_next,
// ec_word_wait, and for the S3 timer jobs aws_reconnect_first,
// aws_reconnect_next, aws_reconnect_probed, aws_drop_first, aws_drop_next,
// ec_redo_wait for the EC redo, s3ping for the bucket ping's pass, and
// rdma_credit_wait for an RDMA send's wait for credits, rdma_idle for
// the listeners' sweep of idle RDMA connections, fs_detect for the
// file-system detector's first and later passes, enospc_wait for the
// pause between the attempts of a write that met a full disk,
// mgr_wait for each round of the start-up's master mgr lookup,
// peer_ask_wait for the start-up's wait for the group peers' last-ping
// answers, and peer_states for the first and later runs of the group
// peers' state requests; and two speed settings of the servers that
// benchmarks compare, which may be 0: listener_read_max, the longest read a
// listener answers itself (0: none), worker_hold_us, how long a worker
// that answered watches its connection for the next request (0: not at
// all), and listener_ring_depth, the direct reads a listener has under way
// itself (0: none));
// unset, every interval keeps its default. A malformed entry is ignored with
// a WARN line.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "cluster/sync/core_sync.h"
#include "cluster/sync/sync_schedule.h"

struct TestIntervals {
  std::array<uint32_t, static_cast<size_t>(SyncTask::kCount)> sync{};
  ExpiryJobTimes expiry;
  // The wait for each commit word of an EC write (key ec_word_wait); 0
  // keeps the default.
  uint32_t ec_word_wait_ms = 0;
  AwsJobTimes aws;
  // The EC redo's wait for each member's answer (key ec_redo_wait); 0 keeps
  // the default.
  uint32_t ec_redo_wait_ms = 0;
  // The bucket ping's pass interval (key s3ping); 0 keeps the 60 s.
  uint32_t s3ping_ms = 0;
  // The NIC detector's local and pool periods and tick, and the NIC
  // reporter's turn and settle time (keys nic_local, nic_pool, nic_tick,
  // nic_report, nic_settle); 0 keeps the default.
  uint32_t nic_local_ms = 0, nic_pool_ms = 0, nic_tick_ms = 0, nic_report_ms = 0, nic_settle_ms = 0;
  // How long an RDMA send waits for the peer's credit packet (key
  // rdma_credit_wait); 0 keeps the 180 s.
  uint32_t rdma_credit_wait_ms = 0;
  // The least time between two sweeps of idle RDMA connections (key
  // rdma_idle); 0 keeps the 30 minutes.
  uint32_t rdma_idle_ms = 0;
  // The delay of the file-system detector's first pass and between its
  // passes (key fs_detect); 0 keeps the 30 s.
  uint32_t fs_detect_ms = 0;
  // The pause between two attempts of a write that met ENOSPC on a disk
  // with room a cleanup may give back (key enospc_wait); 0 keeps the 2 s.
  uint32_t enospc_wait_ms = 0;
  // How long each round of the start-up's master mgr lookup waits for a
  // heartbeat (key mgr_wait); 0 keeps the 3 s.
  uint32_t mgr_wait_ms = 0;
  // The longest read a listener answers itself (key listener_read_max, in
  // bytes, 0 allowed); -1 keeps the default.
  int64_t listener_read_max = -1;
  // How long the start-up's new-osd check waits for the group peers'
  // answers in all (key peer_ask_wait); 0 keeps the 3 s.
  uint32_t peer_ask_wait_ms = 0;
  // The delay of the first run of each group peer state request job and
  // between its runs (key peer_states); 0 keeps the 1 s / 5 s and 30 s.
  uint32_t peer_states_ms = 0;
  // How long a worker that answered watches its connection for the next
  // request (key worker_hold_us, in microseconds, 0 allowed); -1 keeps the
  // default.
  int64_t worker_hold_us = -1;
  // The direct reads a listener has under way itself (key
  // listener_ring_depth, 0 allowed); -1 keeps the default.
  int64_t listener_ring_depth = -1;

  static TestIntervals Parse(const std::string& text);
  static TestIntervals FromEnv();
  static constexpr const char* kEnvVar = "ZARN_TEST_INTERVALS";
};
