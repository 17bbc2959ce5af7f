// The stop during the start-up. The main thread acts on SIGINT and SIGTERM
// only where it waits on the signal waker, but in the start-up it may sit
// in one exchange with the mgr, or with a group peer that is starting too,
// for up to two minutes. This thread watches the waker's pipe meanwhile:
// at the first wake-up for which `stop_pending` holds it calls `on_stop`
// once, which ends those exchanges (for good: the pools stay closed), and
// it leaves the wake-up pending, so the main thread acts on the stop at its
// next wait or check. A wake-up of a hang-up is no stop: the watch looks
// again after a pause, since the byte stays in the pipe until the main
// thread drains it. The main thread starts it and, before the run's join
// (or its end), stops and joins it.
#pragma once

#include <functional>

#include "common/thread.h"

class StartupStopWatch : public Thread {
 public:
  // `wake_fd`: the read end of the waker's pipe, polled and never read here.
  StartupStopWatch(int wake_fd, std::function<bool()> stop_pending, std::function<void()> on_stop);

  // Started with the interrupt signals blocked, as every module thread is.
  void StartBlocked();

 protected:
  void Run() override;

 private:
  const int wake_fd_;
  std::function<bool()> stop_pending_;
  std::function<void()> on_stop_;
};
