// Lets a stop request reach a server thread that sleeps in epoll_wait: an
// eventfd that sits in the thread's epoll set and becomes readable on Wake().
// Owned by the server object and lives as long as it; Wake() may be called
// from any thread, at any time after construction; the rest by the server's
// own thread.
#pragma once

#include "common/unique_fd.h"

class EpollWake {
 public:
  // Makes the eventfd; when the system refuses one, a warning is logged and
  // the server falls back to noticing a stop at its next epoll time-out.
  EpollWake();

  // Adds the eventfd to `epoll_fd` (EPOLLIN, level-triggered, data = this).
  // False (logged) when it could not; the server then works as without it.
  bool AddTo(int epoll_fd, const char* owner);
  // Makes the eventfd readable until drained; a stop written before the
  // server's thread reaches epoll_wait is therefore never missed.
  void Wake();
  // Whether an epoll event carries this object.
  bool Is(const void* event_data) const { return event_data == this; }
  // Takes what was written, so a wait is not woken again by the same Wake().
  void Drain();

 private:
  UniqueFd fd_;
};
