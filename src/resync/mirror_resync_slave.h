// The common frame of a mirror resync job's slave threads (tree walk,
// directory sync, file sync): the `running` mark under its own mutex with a
// broadcast on each change, `exit_when_idle`, and the restart rule (the
// terminate request is cleared before each start). Owned by its job; the job
// thread starts, stops and joins it; any thread may read the flags and the
// subclass's counters (all atomic).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "common/thread.h"

class MirrorResyncSlave : public Thread {
 public:
  explicit MirrorResyncSlave(std::string name) : Thread(std::move(name)) {}

  // Set: a terminate request lets the slave finish its queued input first.
  std::atomic<uint64_t> exit_when_idle{0};

  // Clears the terminate request under the thread's mutex (before a start).
  void ClearTerminate();
  // Waits until `running` is false.
  void WaitNotRunning();
  bool running();
  // True when terminating and `exit_when_idle` is clear: stop at once.
  bool getSelfTerminateNotIdle();

  // Where an exception escaping a slave's work goes (the application's
  // module-exception handler); unset, it is only logged.
  static void SetExceptionHandler(std::function<void(std::exception&)> handler);

 protected:
  // The subclass's body: counters reset, then its loop.
  virtual void Work() = 0;
  void Run() final;

 private:
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool running_ = false;
};
