// The pause points a test names for the EC commit: which writes they stop,
// and entries that are not points.
#include "common/ec_test_pause.h"

#include <gtest/gtest.h>

namespace {

TEST(ECTestPause, NamedPointsStopOnlyTheirChunks) {
  ECTestPause p;
  EXPECT_TRUE(p.empty());
  EXPECT_FALSE(p.Armed(ECPausePoint::kMasterCommit, "c1"));
  p.Set("master_commit@c1,,slave_data,no_such_point@c2,slave_flushed@,master_started@c3,migrate_piece@c4");
  struct Case {
    ECPausePoint point;
    const char* eid;
    bool armed;
  };
  const Case cases[] = {
      {ECPausePoint::kMasterCommit, "c1", true},  {ECPausePoint::kMasterCommit, "c2", false},
      {ECPausePoint::kSlaveData, "any", true},  // no chunk: every write
      {ECPausePoint::kSlaveCommit, "c2", false},  // the unknown entry arms nothing
      {ECPausePoint::kSlaveFlushed, "x", true},  // an empty chunk name: every write
      {ECPausePoint::kMasterStarted, "c3", true}, {ECPausePoint::kMasterStarted, "c4", false},
      {ECPausePoint::kMigratePiece, "c4", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p.Armed(c.point, c.eid), c.armed) << static_cast<int>(c.point) << " " << c.eid;
  // An unarmed point returns at once.
  p.At(ECPausePoint::kSlaveCommit, "c1");
  p.Set("");
  EXPECT_TRUE(p.empty());
}

}  // namespace
