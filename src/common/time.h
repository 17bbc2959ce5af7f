// Monotonic time: plain readings, and stamps that answer how long ago they
// were taken. The coarse clock has kernel tick resolution and is the cheapest
// read; the fine one is std::chrono::steady_clock's. Time stamps on the coarse
// clock, TimeFine on the fine one; elapsed queries answer 32-bit values and
// wrap (ms after ~49.7 days, us after ~71.6 minutes). Plain values: owners
// guard them. Any thread may read the clocks.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

int64_t CoarseNowMs();
int64_t CoarseNowNs();
int64_t MonoNowMs();

class Time {
 public:
  Time() { Read(CLOCK_MONOTONIC_COARSE, ts_); }
  virtual ~Time() = default;
  Time(const Time&) = default;
  Time& operator=(const Time&) = default;

  virtual void SetToNow() { Read(CLOCK_MONOTONIC_COARSE, ts_); }
  virtual uint32_t ElapsedMS() const { return ElapsedMSSince(CLOCK_MONOTONIC_COARSE); }
  virtual uint32_t ElapsedMicro() const { return ElapsedMicroSince(CLOCK_MONOTONIC_COARSE); }

  // Short duration text of the work-queue logs: "999us", "12ms", "1.2s".
  static std::string Print(unsigned microseconds);
  // The stamp itself, on the clock of the class (monotonic).
  const struct timespec& stamp() const { return ts_; }

 protected:
  struct NoRead {};
  explicit Time(NoRead) {}
  static void Read(clockid_t clock, struct timespec& ts) { clock_gettime(clock, &ts); }
  uint32_t ElapsedMSSince(clockid_t clock) const;
  uint32_t ElapsedMicroSince(clockid_t clock) const;

  struct timespec ts_ {};
};

class TimeFine : public Time {
 public:
  TimeFine() : Time(NoRead{}) { Read(CLOCK_MONOTONIC, ts_); }
  void SetToNow() override { Read(CLOCK_MONOTONIC, ts_); }
  uint32_t ElapsedMS() const override { return ElapsedMSSince(CLOCK_MONOTONIC); }
  uint32_t ElapsedMicro() const override { return ElapsedMicroSince(CLOCK_MONOTONIC); }
};
