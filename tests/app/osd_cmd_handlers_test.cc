// The pure parts of the osd command handlers, without a daemon.
#include <gtest/gtest.h>

#include <cstdint>

#include "app/osd_cmd_msgs_ex.h"

namespace {

TEST(OsdCmdHandlers, SpaceFiguresScaleByTheFullRatioTruncatedAndNeverBelowZero) {
  struct Row {
    double ratio;
    int64_t total, free_bytes, want_total, want_free;
  };
  // 1 - 0.95 is a little more than 0.05 in double precision: 100 - 50.000...04
  // truncates to 49.
  const Row rows[] = {
      {0.95, 1000, 100, 950, 49}, {0.95, 1000, 40, 950, 0},
      {0.95, 1000, 50, 950, 0},   {1.0, 1000, 100, 1000, 100},
      {0.5, 0, 0, 0, 0},          {0.95, 1LL << 40, 1LL << 40, 1044536046387, 1044536046387},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.ratio << " " << r.total << " " << r.free_bytes);
    int64_t total = r.total, free_bytes = r.free_bytes;
    ScaleSpaceFigures(r.ratio, &total, &free_bytes);
    EXPECT_EQ(total, r.want_total);
    EXPECT_EQ(free_bytes, r.want_free);
  }
}

}  // namespace
