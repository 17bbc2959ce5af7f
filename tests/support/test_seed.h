// The seed of a randomized test: the number in the environment variable
// (ZARN_TEST_SEED unless named otherwise) when it is set, else a fresh one.
// It is printed when taken and added to every failure the owning scope
// reports, so a failing run can be repeated exactly. One per test scope.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

class TestSeed {
 public:
  explicit TestSeed(const char* env = "ZARN_TEST_SEED", const char* file = __builtin_FILE(),
                    int line = __builtin_LINE());
  TestSeed(const TestSeed&) = delete;
  TestSeed& operator=(const TestSeed&) = delete;

  uint64_t value() const { return value_; }
  // The seed for a 32-bit engine such as std::mt19937.
  unsigned u32() const { return static_cast<unsigned>(value_); }

 private:
  uint64_t value_;
  ::testing::ScopedTrace trace_;
};
