#include "common/count_or_err.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

// The wire word of each answer, and back: a count is itself, an error its
// negated code, so these rows are the bytes peers already exchange.
TEST(CountOrErrTest, WireWordsOfCountsAndErrors) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Row {
    CountOrErr v;
    int64_t word;
    bool ok;
    ZarnErr err;
  } rows[] = {
      {CountOrErr::Count(0), 0, true, ZarnErr_OK},
      {CountOrErr::Count(1), 1, true, ZarnErr_OK},
      {CountOrErr::Count(kMax), kMax, true, ZarnErr_OK},
      {CountOrErr::Err(ZarnErr_InternalError), -1, false, ZarnErr_InternalError},
      {CountOrErr::Err(ZarnErr_RpcSendFailed), -3, false, ZarnErr_RpcSendFailed},
      {CountOrErr::Err(ZarnErr_TryAgain), -22, false, ZarnErr_TryAgain},
      {CountOrErr::Err(ZarnErr_IoError), -31, false, ZarnErr_IoError},
      {CountOrErr::Err(ZarnErr_Abort), -43, false, ZarnErr_Abort},
      {CountOrErr::Err(ZarnErr_RofFile), -55, false, ZarnErr_RofFile},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.v.ToWire(), r.word) << r.word;
    EXPECT_EQ(r.v.ok(), r.ok) << r.word;
    EXPECT_EQ(r.v.err(), r.err) << r.word;
    EXPECT_EQ(CountOrErr::FromWire(r.word), r.v) << r.word;
    if (r.ok) {
      EXPECT_EQ(r.v.count(), r.word);
    }
  }
}

// Every named code goes out as its negation and is recognised coming back.
TEST(CountOrErrTest, EachCodeRoundTrips) {
  for (int32_t c = 1; c <= ZarnErr_RofFile; ++c) {
    const auto e = static_cast<ZarnErr>(c);
    const CountOrErr v = CountOrErr::Err(e);
    EXPECT_EQ(v.ToWire(), -static_cast<int64_t>(c));
    EXPECT_TRUE(v.Is(e)) << c;
    EXPECT_FALSE(v.Is(static_cast<ZarnErr>(c + 1))) << c;
    EXPECT_EQ(CountOrErr::FromWire(v.ToWire()).err(), e);
  }
  // An OK result given as an error goes out as the word 0, as the EC
  // slave's unanswered OK always did.
  EXPECT_EQ(CountOrErr::Err(ZarnErr_OK), CountOrErr::Count(0));
  EXPECT_TRUE(CountOrErr::Err(ZarnErr_OK).ok());
}

// A peer's word that names no code is still an error and is passed on as it
// came; the lowest word does not overflow on the way to a code.
TEST(CountOrErrTest, ForeignWordsStayErrorsAndKeepTheirBytes) {
  for (int64_t w : {int64_t{-70000}, int64_t{INT32_MIN} - 1, std::numeric_limits<int64_t>::min()}) {
    const CountOrErr v = CountOrErr::FromWire(w);
    EXPECT_FALSE(v.ok()) << w;
    EXPECT_EQ(v.ToWire(), w);
    EXPECT_FALSE(v.Is(ZarnErr_InternalError)) << w;
  }
  EXPECT_EQ(CountOrErr::FromWire(std::numeric_limits<int64_t>::min()).err(), ZarnErr_InternalError);
}
