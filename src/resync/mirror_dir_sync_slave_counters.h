// The directory sync slave's figures, as a resync job sees them: the
// slave that `make_dir_slave` builds is also one of these. Read by any
// thread; the implementation keeps them atomic.
#pragma once

#include <cstdint>

class MirrorDirSyncSlaveCounters {
 public:
  virtual ~MirrorDirSyncSlaveCounters() = default;
  virtual uint64_t dirs_synced() const = 0;
  virtual uint64_t dirs_queued() const = 0;
  virtual uint64_t dirs_failed() const = 0;
};
