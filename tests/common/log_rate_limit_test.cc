// The rate limit of repeated log lines: a burst per window, the count of
// lines held back handed to the next line let through, a fresh window after
// the interval.
#include <gtest/gtest.h>

#include <chrono>

#include "common/log_rate_limit.h"
#include "support/log_capture.h"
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

// Through the logging macros: the lines let through keep their text, the
// first one after a held-back spell says how many were left out, and a
// line whose level is off takes nothing from the allowance.
TEST(LogRateLimit, LimitedLinesKeepTheirTextAndCountTheRest) {
  LogCapture cap(LogInfo);
  ManualClock clock;
  LogRateLimit limit(1000, 2, &clock);
  for (int i = 0; i < 5; i++) ZLOG_THROUGH(limit, LogTopic::General, LogDbg, "hidden i={}", i);
  for (int i = 0; i < 6; i++) ZLOG_THROUGH(limit, LogTopic::General, LogWarn, "Refused i={}", i);
  clock.Advance(1s);
  ZLOG_THROUGH(limit, LogTopic::General, LogWarn, "Refused i={}", 6);
  ZLOG_THROUGH(limit, LogTopic::General, LogWarn, "Refused i={}", 7);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 4u) << cap.Text();
  auto text = [&](size_t i) { return lines[i].substr(lines[i].find("] Refused") + 2); };
  EXPECT_EQ(text(0), "Refused i=0");
  EXPECT_EQ(text(1), "Refused i=1");
  EXPECT_EQ(text(2), "Refused i=6 unlogged=4");
  EXPECT_EQ(text(3), "Refused i=7");
}

// A line that is not written formats nothing: neither one whose level is
// off nor one held back evaluates its arguments, so a limited line on a busy
// path costs a level check and, when its level is on, the limiter's lock.
TEST(LogRateLimit, LinesNotWrittenEvaluateNoArguments) {
  LogCapture cap(LogInfo);
  ManualClock clock;
  LogRateLimit limit(1000, 2, &clock);
  int evaluated = 0;
  auto arg = [&evaluated] { return ++evaluated; };
  for (int i = 0; i < 5; i++) ZLOG_THROUGH(limit, LogTopic::General, LogDbg, "off {}", arg());
  EXPECT_EQ(evaluated, 0);
  for (int i = 0; i < 5; i++) ZLOG_THROUGH(limit, LogTopic::General, LogWarn, "on {}", arg());
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(cap.Lines().size(), 2u) << cap.Text();
}

// Each call site of ZLOG_LIMITED is a kind of its own: one site's flood
// leaves another's allowance whole.
TEST(LogRateLimit, EachSiteHasItsOwnAllowance) {
  LogCapture cap(LogInfo);
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < 3 * LogRateLimit::kPeerBurst; i++) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "first site i={}", i);
    if (i == 2 * LogRateLimit::kPeerBurst) ZLOG_LIMITED(LogTopic::General, LogWarn, "second site");
  }
  size_t first = 0, second = 0;
  for (const auto& l : cap.Lines()) {
    first += l.find("first site") != std::string::npos;
    second += l.find("second site") != std::string::npos;
  }
  // The site's limiter opened its first window at the first line: a burst
  // for it and for each later window the loop's run reached.
  const auto windows =
      (std::chrono::steady_clock::now() - start) / std::chrono::milliseconds(LogRateLimit::kPeerIntervalMs);
  EXPECT_GE(first, LogRateLimit::kPeerBurst);
  EXPECT_LE(first, LogRateLimit::kPeerBurst * (static_cast<size_t>(windows) + 1));
  EXPECT_EQ(second, 1u);
}

}  // namespace
