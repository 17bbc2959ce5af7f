#include "support/test_seed.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

uint64_t TakeSeed(const char* env) {
  const char* v = getenv(env);
  if (v != nullptr && *v != '\0') return strtoull(v, nullptr, 10);
  // Fresh seeds fit 32 bits, so a 32-bit engine repeats them exactly.
  return std::random_device{}();
}

std::string SeedText(const char* env, uint64_t seed) {
  return "seed=" + std::to_string(seed) + " (rerun with " + env + "=" + std::to_string(seed) + ")";
}

}  // namespace

TestSeed::TestSeed(const char* env, const char* file, int line)
    : value_(TakeSeed(env)), trace_(file, line, SeedText(env, value_)) {
  // Printed as well: a test that dies (a crash, a kill) reports no failure.
  printf("%s\n", SeedText(env, value_).c_str());
  fflush(stdout);
}
