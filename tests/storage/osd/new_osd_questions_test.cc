// The open new-osd checks when attempts and new checks cross: an attempt
// handed out or under way when a new check of its osd began (or the osd
// went) reports too late, and what it reports must neither put its old
// check back nor end the newer one. Each case is a script of calls on one
// osd; generation 0 is the first check's, 1 the second's.
#include "storage/osd/new_osd_questions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint16_t kOsd = 4;
constexpr uint64_t kNow = 1000000;

enum class Op { kForget, kBegin, kEnd, kFailed, kTakeDue, kRestore };

struct Step {
  Op op;
  int check = 0;  // whose generation the call names (kBegin, kEnd, kFailed)
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool want_open;
  // The check whose entry is left (-1: none), as TakeDue hands it out.
  int want_entry;
  uint32_t want_failures;
};

TEST(NewOsdQuestionsTest, AnAttemptOfAnOlderCheckNeitherRevivesNorEndsTheNewer) {
  using enum Op;
  const Case cases[] = {
      // The plain paths the races are told apart from.
      {"a failed attempt is due again", {{kForget}, {kBegin, 0}, {kFailed, 0}, {kEnd, 0}}, true, 0, 1},
      {"an unused entry is put back", {{kForget}, {kFailed, 0}, {kTakeDue}, {kRestore}}, true, 0, 1},
      {"an attempt that settles ends the check", {{kForget}, {kBegin, 0}, {kEnd, 0}}, false, -1, 0},
      // Forget between TakeDue and Failed.
      {"the osd removed while its attempt was out",
       {{kForget}, {kFailed, 0}, {kTakeDue}, {kForget}, {kFailed, 0}},
       false,
       -1,
       0},
      {"a new check asked meanwhile and is under way",
       {{kForget}, {kFailed, 0}, {kTakeDue}, {kForget}, {kBegin, 1}, {kFailed, 0}, {kEnd, 0}},
       true,
       -1,
       0},
      {"an old attempt handed out before a new check does not begin",
       {{kForget}, {kFailed, 0}, {kTakeDue}, {kForget}, {kBegin, 0}, {kFailed, 0}},
       false,
       -1,
       0},
      // Restore after a newer Failed.
      {"the newer check's entry stands",
       {{kForget}, {kFailed, 0}, {kTakeDue}, {kForget}, {kBegin, 1}, {kFailed, 1}, {kEnd, 1}, {kRestore}},
       true,
       1,
       1},
      {"the newer check's attempt stays under way",
       {{kForget}, {kFailed, 0}, {kTakeDue}, {kForget}, {kBegin, 1}, {kRestore}},
       true,
       -1,
       0},
      {"a newer check that settled is not revived",
       {{kForget}, {kFailed, 0}, {kTakeDue}, {kForget}, {kBegin, 1}, {kEnd, 1}, {kRestore}},
       false,
       -1,
       0},
      {"a removed osd's entry is not put back",
       {{kForget}, {kFailed, 0}, {kTakeDue}, {kForget}, {kRestore}},
       false,
       -1,
       0},
      // End of an old attempt while a new one is under way.
      {"the new attempt stays open", {{kForget}, {kBegin, 0}, {kForget}, {kBegin, 1}, {kEnd, 0}}, true, -1, 0},
      {"then the new attempt's own end closes it",
       {{kForget}, {kBegin, 0}, {kForget}, {kBegin, 1}, {kEnd, 0}, {kEnd, 1}},
       false,
       -1,
       0},
      {"the new attempt's failure is kept",
       {{kForget}, {kBegin, 0}, {kForget}, {kBegin, 1}, {kFailed, 1}, {kEnd, 0}, {kEnd, 1}},
       true,
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewOsdQuestions q;
    std::vector<uint64_t> generations;
    std::vector<NewOsdQuestions::Entry> taken;
    uint64_t now = kNow;
    uint32_t failed = 0;  // attempts reported failed so far, as the store counts them
    for (const Step& s : c.steps) {
      const uint64_t g = s.op == kForget ? 0 : generations.at(static_cast<size_t>(s.check));
      switch (s.op) {
        case kForget: generations.push_back(q.Forget(kOsd)); break;
        case kBegin: (void)q.Begin(kOsd, g); break;
        case kEnd: q.End(kOsd, g); break;
        case kFailed:
          q.Failed(kOsd, g, NewOsdQuestions::Stage::kAsk, false, s.check == 0 ? failed++ : 0, now);
          break;
        case kTakeDue:
          now += NewOsdQuestions::kMostPauseMs;
          for (const auto& e : q.TakeDue(now)) taken.push_back(e);
          ASSERT_FALSE(taken.empty());
          break;
        case kRestore:
          ASSERT_FALSE(taken.empty());
          q.Restore(taken.back());
          break;
      }
    }
    EXPECT_EQ(q.Open(kOsd), c.want_open);
    const std::vector<NewOsdQuestions::Entry> left = q.TakeDue(now + NewOsdQuestions::kMostPauseMs);
    if (c.want_entry < 0) {
      EXPECT_TRUE(left.empty());
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].generation, generations.at(static_cast<size_t>(c.want_entry)));
    EXPECT_EQ(left[0].failures, c.want_failures);
  }
}

// Generations count per osd: a new check of one osd leaves another's
// attempts as they were.
TEST(NewOsdQuestionsTest, ANewCheckOfOneOsdLeavesTheOthers) {
  NewOsdQuestions q;
  const uint64_t first = q.Forget(kOsd);
  const uint64_t other = q.Forget(kOsd + 1);
  ASSERT_TRUE(q.Begin(kOsd, first));
  ASSERT_TRUE(q.Begin(kOsd + 1, other));
  EXPECT_GT(q.Forget(kOsd), first);
  EXPECT_FALSE(q.Open(kOsd));
  q.Failed(kOsd + 1, other, NewOsdQuestions::Stage::kOverride, true, 0, kNow);
  q.End(kOsd + 1, other);
  EXPECT_TRUE(q.Open(kOsd + 1));
  const auto due = q.TakeDue(kNow + NewOsdQuestions::kFirstPauseMs);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].osd, kOsd + 1);
  EXPECT_EQ(due[0].stage, NewOsdQuestions::Stage::kOverride);
  EXPECT_TRUE(due[0].ec);
}

}  // namespace
