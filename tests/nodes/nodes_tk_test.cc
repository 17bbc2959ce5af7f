#include "nodes/nodes_tk.h"

#include <gtest/gtest.h>

namespace {

TEST(NodesTk, RetryDelayTable) {
  struct Case {
    int elapsed, lo, hi;
  } cases[] = {
      {0, 900, 1100},        {2999, 900, 1100},      {3000, 2000, 2000},     {9999, 2000, 2000},
      {10000, 5000, 5000},   {29999, 5000, 5000},    {30000, 7000, 7000},    {59999, 7000, 7000},
      {60000, 10000, 10000}, {299999, 10000, 10000}, {300000, 28000, 32000}, {1 << 30, 28000, 32000},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 20; i++) {
      int d = NodesTk::GetRetryDelayMS(c.elapsed);
      EXPECT_GE(d, c.lo) << c.elapsed;
      EXPECT_LE(d, c.hi) << c.elapsed;
    }
  }
}

}  // namespace
