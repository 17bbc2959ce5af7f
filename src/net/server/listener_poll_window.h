// How long a stream listener polls its epoll set after a batch of events
// before it blocks. Owned by one listener loop and used by its thread only;
// times are monotonic nanoseconds passed in, so the rule is testable
// without a clock.
//
// A blocked listener costs a context switch and, on a virtual machine, tens
// of microseconds of wake-up for the request that wakes it. Polling pays off
// only when the next batch comes soon: the window follows the average gap
// between the end of one batch and the start of the next, and closes when
// that gap is longer than the budget, so a listener whose connections are
// slow or many (gaps long) does not burn a CPU for nothing.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>

class ListenerPollWindow {
 public:
  // The longest window, and the longest average gap that still opens one.
  static constexpr int64_t kMaxWindowNs = 60000;
  static constexpr int64_t kGapCapNs = 4 * kMaxWindowNs;

  // A batch started at `start_ns`; the gap since the end of the last one
  // joins the average.
  void BatchStarted(int64_t start_ns) {
    if (last_end_ns_ != 0 && start_ns >= last_end_ns_) {
      // An idle spell counts as a few budgets only, so that a listener
      // whose traffic comes back polls again after a few batches.
      const int64_t gap = std::min(start_ns - last_end_ns_, kGapCapNs);
      avg_gap_ns_ += (gap - avg_gap_ns_) / 8;
    }
  }

  // The batch ended at `end_ns`: the time until which to poll, 0 for none.
  int64_t BatchEnded(int64_t end_ns) {
    last_end_ns_ = end_ns;
    const int64_t window = avg_gap_ns_ + avg_gap_ns_ / 4;
    return window <= kMaxWindowNs ? end_ns + window : 0;
  }

  int64_t avg_gap_ns() const { return avg_gap_ns_; }

  // The monotonic clock the listener feeds in.
  static int64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

 private:
  int64_t last_end_ns_ = 0;
  // Starts above the budget: a listener polls only once it has seen that
  // its batches come close together.
  int64_t avg_gap_ns_ = 2 * kMaxWindowNs;
};
