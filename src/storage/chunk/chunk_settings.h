// The settings the chunk store and the sessions read, in one plain record the
// application fills from the configuration (and refreshes for the dynamic
// ones). Any thread may read them at any time.
#pragma once

#include <atomic>
#include <cstdint>

struct ChunkSettings {
  // dir_cache_limit: entries of the directory cache above which inserts sweep.
  std::atomic<uint64_t> dir_cache_limit{102400};
  // enable_dio_read: copied into each open-file entry when it is made.
  std::atomic<bool> enable_dio_read{false};
};
