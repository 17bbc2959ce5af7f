#include "net/server/listener_poll_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int64_t kUs = 1000;

// Feeds batches that each take 2 µs, separated by the given gaps, and
// answers whether the window after the last batch is open.
bool PollsAfter(const std::vector<int64_t>& gaps_us) {
  ListenerPollWindow w;
  int64_t t = 1000000 * kUs;
  int64_t until = 0;
  w.BatchStarted(t);
  t += 2 * kUs;
  until = w.BatchEnded(t);
  for (int64_t gap : gaps_us) {
    t += gap * kUs;
    w.BatchStarted(t);
    t += 2 * kUs;
    until = w.BatchEnded(t);
  }
  if (until != 0) {
    EXPECT_GT(until, t);
    EXPECT_LE(until - t, ListenerPollWindow::kMaxWindowNs);
  }
  return until != 0;
}

std::vector<int64_t> Repeat(int64_t gap_us, int n) { return std::vector<int64_t>(n, gap_us); }

}  // namespace

TEST(ListenerPollWindowTest, OpensOnlyForShortGaps) {
  struct Case {
    const char* what;
    std::vector<int64_t> gaps_us;
    bool polls;
  } cases[] = {
      {"a fresh listener blocks", {}, false},
      {"one short gap is not enough", Repeat(10, 1), false},
      {"a run of short gaps opens it", Repeat(10, 64), true},
      {"gaps just under the budget open it", Repeat(40, 64), true},
      {"gaps above the budget keep it shut", Repeat(80, 64), false},
      {"slow connections keep it shut", Repeat(3000000, 8), false},
  };
  for (const Case& c : cases) EXPECT_EQ(PollsAfter(c.gaps_us), c.polls) << c.what;
}

TEST(ListenerPollWindowTest, IdleSpellClosesAndTrafficReopens) {
  std::vector<int64_t> gaps = Repeat(10, 64);
  ASSERT_TRUE(PollsAfter(gaps));
  // One idle spell costs one window at most; the window stays open.
  gaps.push_back(5000000);
  EXPECT_TRUE(PollsAfter(gaps));
  // Traffic that turns slow shuts it.
  for (int i = 0; i < 8; i++) gaps.push_back(5000000);
  EXPECT_FALSE(PollsAfter(gaps));
  // A long spell counts as a few budgets only: a few dozen close batches
  // open the window again.
  for (int i = 0; i < 40; i++) gaps.push_back(10);
  EXPECT_TRUE(PollsAfter(gaps));
}

TEST(ListenerPollWindowTest, WindowFollowsTheGap) {
  ListenerPollWindow w;
  int64_t t = 1;
  w.BatchStarted(t);
  (void)w.BatchEnded(t);
  int64_t until = 0;
  for (int i = 0; i < 200; i++) {
    t += 20 * kUs;
    w.BatchStarted(t);
    until = w.BatchEnded(t);
  }
  // Settled on the 20 µs gap: a quarter more than it, so the next batch
  // that keeps the rhythm is caught awake.
  EXPECT_NEAR(static_cast<double>(w.avg_gap_ns()), 20.0 * kUs, 1.0 * kUs);
  EXPECT_GE(until - t, 20 * kUs);
  EXPECT_LE(until - t, 26 * kUs);
}
