// The flush of the osds' file systems at an orderly stop. Chunk writes are
// acknowledged from the page cache unless write sync is configured, so after
// heavy writes a lot of data can still be dirty at the stop; the first fsync
// of the exit (the session files, the key-value stores' close) would then
// wait for a journal commit that carries all of it, with nothing in the log
// to say why the daemon does not end. The flush is done before them, once
// per file system, logged, and waited for only up to a limit: what is not on
// disk by then is written back by the kernel after the exit, as for any
// buffered write. Main thread only, after the modules are joined.
#pragma once

#include <chrono>
#include <cstddef>

class OsdStore;

struct OsdExitFlushResult {
  // File systems whose flush ended, with or without an error.
  size_t flushed = 0;
  // Osds that could not be opened, and flushes that ended in an error.
  size_t failed = 0;
  // The limit passed before a flush ended: the rest was not started.
  bool timed_out = false;
};

// Flushes the file systems of the store's local osds in ascending osd id;
// osds on one file system share one flush.
OsdExitFlushResult FlushOsdFileSystems(OsdStore& store, std::chrono::milliseconds limit);
