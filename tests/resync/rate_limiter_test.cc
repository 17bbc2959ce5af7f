#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>

#include "resync/rate_limiter.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, FirstSecondAdmitsTheRate) {
  // A new limiter has stored nothing: what it lets through before its first
  // second ends is the rate, give or take the one request whose own cost
  // falls on the next caller.
  struct Case {
    double rate;
    int request;
  };
  for (const Case c : {Case{1000, 1}, Case{4, 1}, Case{1000000, 262144}, Case{1000, 7}}) {
    SCOPED_TRACE(testing::Message() << "rate=" << c.rate << " request=" << c.request);
    ManualClock clock;
    RateLimiter lim(&clock);
    lim.set_rate(c.rate);
    clock.Advance(10s);  // built long before the first push: no credit for that
    int64_t admitted = 0;
    for (;;) {
      const int64_t wait_us = lim.claim_next(c.request);
      if (wait_us >= 1000000) break;
      admitted += c.request;
    }
    EXPECT_GE(admitted, static_cast<int64_t>(c.rate));
    EXPECT_LT(admitted, static_cast<int64_t>(c.rate) + c.request);
  }
}

TEST(RateLimiter, IdleStoresOneSecondThenOneFreeThenBilled) {
  ManualClock clock;
  RateLimiter lim(&clock);
  lim.set_rate(1000);
  EXPECT_EQ(lim.claim_next(1), 0);  // the first at once, its cost billed
  EXPECT_EQ(lim.claim_next(1), 1000);
  // Idle for long after the last reservation: the store holds a second's
  // worth, never more; then one more free whose cost falls on the next.
  clock.Advance(5s);
  for (int i = 0; i < 1001; i++) ASSERT_EQ(lim.claim_next(1), 0) << i;
  EXPECT_EQ(lim.claim_next(1), 1000);  // the 1002nd waits 1 ms
  clock.Advance(1ms);
  EXPECT_EQ(lim.claim_next(1), 1000);  // each following one after its wait: 1 ms again
}

TEST(RateLimiter, BigRequestPaidByTheNextCaller) {
  ManualClock clock;
  RateLimiter lim(&clock);
  lim.set_rate(1000);
  EXPECT_EQ(lim.acquire(5000), 0);  // at once, whatever its size
  EXPECT_EQ(lim.claim_next(1), 5000000);  // nothing stored yet
  clock.Advance(7s);  // idle for more than a second after the last reservation
  EXPECT_EQ(lim.acquire(5000), 0);
  EXPECT_EQ(lim.claim_next(1), 4000000);  // 5000 less the 1000 stored
}

TEST(RateLimiter, RefusedRequestsAndRates) {
  ManualClock clock;
  LogCapture log;
  RateLimiter lim(&clock);
  lim.set_rate(1000);
  EXPECT_EQ(lim.claim_next(1), 0);
  clock.Advance(2s);  // the store fills
  for (int bad : {0, -3}) EXPECT_EQ(lim.acquire(bad), 0);
  EXPECT_TRUE(log.Contains("RateLimiter: Must request positive amount of permits. permits=-3"));
  // Nothing was reserved by the refusals: the full store is still there.
  for (int i = 0; i < 1001; i++) ASSERT_EQ(lim.claim_next(1), 0);

  for (double bad : {0.0, -1.0}) lim.set_rate(bad);
  EXPECT_TRUE(log.Contains("RateLimiter: Rate must be greater than 0"));
  EXPECT_DOUBLE_EQ(lim.get_rate(), 1000);
  lim.set_rate(500);
  EXPECT_DOUBLE_EQ(lim.get_rate(), 500);
  EXPECT_EQ(RateLimiter(&clock).get_rate(), std::numeric_limits<double>::infinity());
}

TEST(RateLimiter, TryAcquire) {
  ManualClock clock;
  RateLimiter lim(&clock);
  lim.set_rate(1);
  EXPECT_TRUE(lim.try_acquire(1));  // new: the free one; next due in 1 s
  EXPECT_FALSE(lim.try_acquire(1));  // due in the future: refused, nothing reserved
  EXPECT_EQ(lim.claim_next(1), 1000000);  // still only the free one's cost

  lim.set_rate(1000);  // the next is due 2 s from now (two reservations of 1 s)
  EXPECT_FALSE(lim.try_acquire(1, 1500));
  auto waiter = std::async(std::launch::async, [&] { return lim.try_acquire(1, 2500); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(2s);
  EXPECT_TRUE(waiter.get());
}

TEST(RateLimiter, AcquireSleepsTheWholeWait) {
  ManualClock clock;
  RateLimiter lim(&clock);
  lim.set_rate(1000);
  EXPECT_EQ(lim.claim_next(1), 0);
  clock.Advance(2s);  // the store fills
  for (int i = 0; i < 1001; i++) ASSERT_EQ(lim.acquire(), 0);
  auto waiter = std::async(std::launch::async, [&] { return lim.acquire(3); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(999us);
  // Woken before its time, the sleeper goes back to sleep for the rest.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
  clock.Advance(1us);
  EXPECT_EQ(waiter.get(), 1);  // whole milliseconds slept
}

}  // namespace
