// The run-time settings the work engine reads on every work: slow-work
// thresholds handed to each work and the resync-oplog delay rule. The app owns
// one instance and refreshes it from its dynamic configuration; queues and
// workers read it on any thread without a lock.
#pragma once

#include <atomic>
#include <cstdint>

struct WorkSettings {
  std::atomic<uint64_t> queue_threshold_ms{500};
  std::atomic<uint64_t> calc_threshold_ms{1500};
  std::atomic<bool> resync_oplog_delay_ignore_readonly_io{true};

  // The values every setting has before the configuration fills them.
  static const WorkSettings& Defaults() {
    static const WorkSettings defaults;
    return defaults;
  }
};
