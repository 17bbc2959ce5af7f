#include "common/clock.h"

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    return cond.wait_until(lock, deadline) == std::cv_status::timeout;
  }
};

}  // namespace

Clock& Clock::Steady() {
  // Never destroyed: threads may still wait on it while statics go away.
  static SteadyClock* clock = new SteadyClock();
  return *clock;
}
