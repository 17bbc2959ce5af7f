#include "app/startup_stop_watch.h"

#include <poll.h>

#include <utility>

namespace {

// How often the watch looks whether it is to end.
constexpr int kPollMs = 100;

}  // namespace

StartupStopWatch::StartupStopWatch(int wake_fd, std::function<bool()> stop_pending, std::function<void()> on_stop)
    : Thread("startwatch"),
      wake_fd_(wake_fd),
      stop_pending_(std::move(stop_pending)),
      on_stop_(std::move(on_stop)) {}

void StartupStopWatch::StartBlocked() {
  Thread::BlockInterruptSignals();
  try {
    Start();
  } catch (...) {
    Thread::UnblockInterruptSignals();
    throw;
  }
  Thread::UnblockInterruptSignals();
}

void StartupStopWatch::Run() {
  while (!IsTerminating()) {
    pollfd p{wake_fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) > 0 && (p.revents & POLLIN) != 0) {
      if (!stop_pending_ || stop_pending_()) {
        if (on_stop_) on_stop_();
        return;
      }
      // Not a stop (a hang-up): the byte stays until the main thread
      // drains it, so poll would answer at once.
      poll(nullptr, 0, kPollMs);
    }
  }
}
