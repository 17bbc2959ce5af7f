#include "common/time.h"

namespace {

int64_t NowNs(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int64_t CoarseNowMs() { return NowNs(CLOCK_MONOTONIC_COARSE) / 1000000; }
int64_t CoarseNowNs() { return NowNs(CLOCK_MONOTONIC_COARSE); }
int64_t MonoNowMs() { return NowNs(CLOCK_MONOTONIC) / 1000000; }

uint32_t Time::ElapsedMSSince(clockid_t clock) const {
  struct timespec now;
  Read(clock, now);
  int64_t ns = static_cast<int64_t>(now.tv_nsec) - ts_.tv_nsec;
  return static_cast<uint32_t>(static_cast<uint32_t>(now.tv_sec - ts_.tv_sec) * 1000u +
                               static_cast<uint32_t>(ns / 1000000));
}

uint32_t Time::ElapsedMicroSince(clockid_t clock) const {
  struct timespec now;
  Read(clock, now);
  int64_t ns = static_cast<int64_t>(now.tv_nsec) - ts_.tv_nsec;
  return static_cast<uint32_t>(static_cast<uint32_t>(now.tv_sec - ts_.tv_sec) * 1000000u +
                               static_cast<uint32_t>(ns / 1000));
}

std::string Time::Print(unsigned us) {
  if (us < 1000) return std::to_string(us) + "us";
  if (us < 1000000) return std::to_string(us / 1000) + "ms";
  return std::to_string(us / 1000000) + "." + std::to_string((us / 100000) % 10) + "s";
}
