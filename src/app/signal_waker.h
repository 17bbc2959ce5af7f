// The way from an interrupt signal to the main thread. The handler only
// records the signal and writes a byte to a self-pipe; the main thread polls
// the pipe's read end (alone or with descriptors of its own), drains it and
// acts on the recorded signal outside the handler. Owned by the App; Wake and
// the handler may run on any thread, the rest on the waiting thread.
#pragma once

#include <atomic>

class SignalWaker {
 public:
  SignalWaker() = default;
  ~SignalWaker();
  SignalWaker(const SignalWaker&) = delete;
  SignalWaker& operator=(const SignalWaker&) = delete;

  // Creates the pipe; throws std::system_error "Failed to create wake-up pipe".
  void Open();
  // Routes SIGINT and SIGTERM to `handler`, which calls OnSignal; from here
  // on this waker receives them.
  void Install(void (*handler)(int));
  // Routes SIGHUP to `handler` in the same way; a hang-up only wakes the
  // waiting thread and is counted, it never stops the process.
  void InstallHangup(void (*handler)(int));
  // The body of the handler (async-signal-safe only): for SIGINT and SIGTERM
  // restores the default action, so a second signal ends the process at
  // once, and records the signal; for SIGHUP counts it (its handler stays).
  // Then wakes the waker that installed the handler.
  static void OnSignal(int sig);

  // Wakes the waiting thread without a signal.
  void Wake();
  // Waits up to `ms` for a wake-up; true when one came (it stays pending
  // until TakeSignal).
  bool Wait(int ms);
  // Drains the pipe; the recorded signal, 0 when none.
  int TakeSignal();
  // True while a SIGINT or SIGTERM is recorded and not yet taken: a wake-up
  // of a hang-up or of Wake alone leaves it false.
  bool StopPending() const { return pending_.load() != 0; }
  // The hang-ups counted since the last call.
  int TakeHangups() { return hangups_.exchange(0); }
  // The read end, for a poll of the caller's own.
  int fd() const { return pipe_[0]; }

 private:
  int pipe_[2] = {-1, -1};
  std::atomic<int> pending_{0};
  std::atomic<int> hangups_{0};
};
