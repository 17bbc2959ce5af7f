// The rate limit of repeated log lines: a burst per window, the count of
// lines held back handed to the next line let through, a fresh window after
// the interval.
#include <gtest/gtest.h>

#include <chrono>

#include "common/log_rate_limit.h"
#include "support/manual_clock.h"

using namespace std::chrono_literals;

namespace {

TEST(LogRateLimit, BurstPerWindowThenTheHeldBackCount) {
  ManualClock clock;
  LogRateLimit limit(1000, 2, &clock);
  uint64_t held = 99;
  EXPECT_TRUE(limit.Allow(&held));
  EXPECT_EQ(held, 0u);
  EXPECT_TRUE(limit.Allow(&held));
  for (int i = 0; i < 5; i++) EXPECT_FALSE(limit.Allow(&held));
  clock.Advance(999ms);
  EXPECT_FALSE(limit.Allow(&held));
  clock.Advance(1ms);
  EXPECT_TRUE(limit.Allow(&held));
  EXPECT_EQ(held, 6u);
  EXPECT_TRUE(limit.Allow(&held));
  EXPECT_EQ(held, 0u);
  // A long quiet spell opens one window, not many.
  clock.Advance(1h);
  EXPECT_TRUE(limit.Allow());
  EXPECT_TRUE(limit.Allow());
  EXPECT_FALSE(limit.Allow());
}

}  // namespace
