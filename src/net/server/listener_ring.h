// A listener's own submission ring for direct disk reads: reads go in
// without waiting, and their completions raise an event descriptor that the
// listener keeps in its epoll set, so a read needs no thread of its own.
// Listener thread only. Without the kernel's ring (or a build without
// liburing) Init is false and the listener leaves every such read to a
// worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class ListenerRing {
 public:
  ListenerRing();
  ~ListenerRing();
  ListenerRing(const ListenerRing&) = delete;
  ListenerRing& operator=(const ListenerRing&) = delete;

  // Makes the ring with room for `depth` reads and its event descriptor;
  // false (logged once) when the kernel or the build has none.
  bool Init(uint32_t depth);
  bool ready() const;
  // The descriptor that becomes readable when reads completed; -1 before Init.
  int event_fd() const;
  // Queues a read of `len` bytes at `offset` of `fd` into `buf`, tagged
  // `tag`; false when the ring has no room or takes no more reads (nothing
  // is under way for it then). Queued reads go to the kernel at Flush.
  bool QueueRead(int fd, char* buf, uint32_t len, int64_t offset, uint64_t tag);
  // Submits every queued read in one call, so the reads of one batch of
  // events cost one entry into the kernel; calls `failed(tag)` for each
  // one the kernel did not take (nothing is under way for those).
  void Flush(const std::function<void(uint64_t)>& failed);
  // The tag of an entry no read is under way for: callers skip it.
  static constexpr uint64_t kNoTag = ~uint64_t{0};
  // Calls `done(tag, result)` for each read completed (bytes, or a negated
  // errno); returns how many. The event descriptor is edge-triggered in the
  // caller's set and never read: each completion raises a new edge.
  int Reap(const std::function<void(uint64_t, int64_t)>& done);
  // Waits for the next completion and reports it as Reap does; false when
  // none can come.
  bool WaitOne(const std::function<void(uint64_t, int64_t)>& done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
