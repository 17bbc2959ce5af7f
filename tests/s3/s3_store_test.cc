#include <gtest/gtest.h>

#include "s3/s3_store.h"
#include "support/log_capture.h"

namespace {

S3BucketCfg Bucket(uint32_t id, const std::string& name) {
  S3BucketCfg c;
  c.bucket_id = id;
  c.bucket_name = name;
  c.secret = "SEEDED-SECRET-" + name;
  return c;
}

S3TieringCfg Tiering(const std::string& path, uint32_t def, uint32_t second, uint8_t state) {
  S3TieringCfg t;
  t.path = path;
  t.buckets.default_bucket_id = def;
  t.buckets.second_bucket_id = second;
  t.buckets.state = state;
  return t;
}

S3LinkCfg Link(uint32_t id, const std::string& s) {
  S3LinkCfg l;
  l.link_id = id;
  l.lcfg_str = s;
  return l;
}

TEST(S3Store, SyncPairsListsAndTakesPlacementStates) {
  S3Store s;
  s.SyncS3InfoFromList({1, 2}, {Bucket(1, "a"), Bucket(2, "b")}, {10, 11},
                       {Tiering("/x", 1, 2, S3BucketState_Down), Tiering("/y", 2, 0, S3BucketState_Down)},
                       {Link(5, "first"), Link(5, "second"), Link(6, "z")});
  EXPECT_EQ(s.GetS3BucketCfg(1).bucket_name, "a");
  // A placement with a second bucket passes its state to its default bucket.
  EXPECT_EQ(s.GetS3BucketCfg(1).state, S3BucketState_Down);
  EXPECT_EQ(s.GetS3BucketCfg(2).state, S3BucketState_Up);
  EXPECT_TRUE(s.checkTieringId(11));
  EXPECT_FALSE(s.checkTieringId(0));
  EXPECT_FALSE(s.checkTieringPath("/x"));
  EXPECT_TRUE(s.checkTieringPath("/q"));
  S3LinkCfg l;
  ASSERT_TRUE(s.GetS3LinkCfg(5, &l));
  EXPECT_EQ(l.lcfg_str, "first");
  S3BucketInfo info;
  ASSERT_TRUE(s.GetBucketInfo(10, &info));
  EXPECT_EQ(info.second_bucket_id, 2u);
  EXPECT_FALSE(s.GetBucketInfo(99, &info));
  EXPECT_EQ(info.state, S3BucketState_Up);
  EXPECT_TRUE(s.CheckBucketCfgs(info.default_bucket_id ? info : Tiering("", 1, 2, 3).buckets));
  EXPECT_FALSE(s.CheckBucketCfgs(Tiering("", 1, 7, 3).buckets));
}

TEST(S3Store, UnequalListsAreRefusedPartByPart) {
  S3Store s;
  s.SyncS3InfoFromList({1}, {Bucket(1, "a")}, {10}, {Tiering("/x", 1, 0, 3)}, {Link(5, "l")});
  LogCapture log(LogErr);
  // Unequal buckets: the buckets stay, the rest is replaced.
  s.SyncS3InfoFromList({1, 2}, {Bucket(2, "b")}, {11}, {Tiering("/y", 1, 0, 3)}, {});
  EXPECT_EQ(s.GetS3BucketCfg(1).bucket_name, "a");
  EXPECT_FALSE(s.checkTieringId(10));
  EXPECT_TRUE(s.checkTieringId(11));
  S3LinkCfg l;
  EXPECT_FALSE(s.GetS3LinkCfg(5, &l));
  // Unequal tierings: tierings and buckets both stay.
  s.SyncS3InfoFromList({3}, {Bucket(3, "c")}, {12, 13}, {Tiering("/z", 3, 0, 3)}, {});
  EXPECT_TRUE(s.checkTieringId(11));
  EXPECT_FALSE(s.checkS3BucketCfg(3));
  EXPECT_TRUE(s.checkS3BucketCfg(1));
  EXPECT_TRUE(log.Contains("unequal"));
  // Empty lists empty the maps.
  s.SyncS3InfoFromList({}, {}, {}, {}, {});
  EXPECT_FALSE(s.checkS3BucketCfg(1));
  EXPECT_FALSE(s.checkTieringId(11));
}

TEST(S3Store, ExecNowCarriedAcrossSyncAndStatesUntouched) {
  S3Store s;
  s.SyncS3InfoFromList({1}, {Bucket(1, "a")}, {10, 11}, {Tiering("/x", 1, 0, 3), Tiering("/y", 1, 0, 3)},
                       {Link(5, "")});
  EXPECT_TRUE(s.SetExecNowByTieringID(10));
  EXPECT_FALSE(s.SetExecNowByTieringID(99));
  EXPECT_TRUE(s.SetExecNowByS3LinkID(5));
  s.UpdateS3BucketState(1, S3BucketState_Down);
  s.SyncS3InfoFromList({}, {}, {10, 11}, {Tiering("/x", 1, 0, 3), Tiering("/y", 1, 0, 3)}, {Link(5, "")});
  EXPECT_TRUE(s.GetAndResetExecNowByTieringID(10));
  EXPECT_FALSE(s.GetAndResetExecNowByTieringID(10));
  EXPECT_FALSE(s.GetAndResetExecNowByTieringID(11));
  EXPECT_FALSE(s.GetAndResetExecNowByS3LinkId(5));  // link flags are not carried over
  std::map<uint32_t, uint8_t> states = {{7, 1}};
  s.ListS3BucketState(&states);
  EXPECT_EQ(states, (std::map<uint32_t, uint8_t>{{1, S3BucketState_Down}, {7, 1}}));
  S3TieringCfg copy;
  ASSERT_TRUE(s.SetExecNowByTieringID(11));
  ASSERT_TRUE(s.GetS3TieringCfg(11, &copy));
  EXPECT_FALSE(copy.exec_now.load());  // copies never carry the flag
}

TEST(S3Store, MissingBucketAnswersDefaultRecord) {
  S3Store s;
  LogCapture log(LogWarn);
  S3BucketCfg c = s.GetS3BucketCfg(4);
  EXPECT_EQ(c.bucket_id, 0u);
  EXPECT_EQ(c.protocol, 255);
  EXPECT_TRUE(log.Contains("bucket_id=4"));
  EXPECT_TRUE(s.AddS3BucketCfg(4, Bucket(4, "d")));
  EXPECT_TRUE(s.DeleteS3BucketCfg(4));
  EXPECT_FALSE(s.DeleteS3BucketCfg(4));
}

TEST(S3Store, SyncLogsNoSecret) {
  LogCapture log(LogCtx);
  S3Store s;
  s.SyncS3InfoFromList({1, 2}, {Bucket(1, "a"), Bucket(2, "b")}, {}, {}, {});
  EXPECT_TRUE(log.Contains("bcfg="));
  EXPECT_FALSE(log.Contains("SEEDED-SECRET"));
}

}  // namespace
