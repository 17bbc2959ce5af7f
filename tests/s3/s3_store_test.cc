#include <gtest/gtest.h>

#include "s3/s3_store.h"
#include "support/log_capture.h"

using s3::S3Store;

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
  // Lists that disagree are no error: nothing is logged.
  EXPECT_EQ(log.Text(), "");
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
  EXPECT_TRUE(log.Contains("Absent bucket cfg for id=4"));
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

TEST(S3Store, TieringAddDeleteAndNextIds) {
  S3Store s;
  LogCapture log(LogErr);
  EXPECT_TRUE(s.AddS3TieringCfg(7, Tiering("/a", 1, 0, 3)));
  EXPECT_TRUE(s.AddS3TieringCfg(3, Tiering("/b", 1, 0, 3)));
  EXPECT_EQ(s.next_tiering_id(), 8u);
  EXPECT_TRUE(s.AddS3BucketCfg(0xffffffffu, Bucket(1, "w")));  // id + 1 wraps; the larger value stays
  EXPECT_EQ(s.next_bucket_id(), 0u);
  EXPECT_TRUE(s.DeleteS3TieringCfg(7));
  EXPECT_FALSE(s.DeleteS3TieringCfg(7));
  EXPECT_TRUE(log.Contains("Failed to delete tiering cfg. tiering_id=7"));
  bool changed = true;
  EXPECT_FALSE(s.SetBucketDefaultConsistency(9, 1, &changed));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(s.SetBucketDefaultConsistency(3, 2, &changed));
  EXPECT_TRUE(changed);
  EXPECT_TRUE(s.SetBucketDefaultConsistency(3, 2, &changed));
  EXPECT_FALSE(changed);

  std::map<uint32_t, S3BucketCfg> buckets = {{5, Bucket(5, "r")}};
  std::map<uint32_t, S3TieringCfg> tierings;
  s.ResetData(&buckets, &tierings, 40, 50);
  EXPECT_TRUE(s.checkS3BucketCfg(5));
  EXPECT_FALSE(s.checkTieringId(3));
  EXPECT_EQ(tierings.count(3), 1u);  // the caller receives the old contents
  EXPECT_EQ(s.next_bucket_id(), 40u);
  EXPECT_EQ(s.next_tiering_id(), 50u);
}

TEST(S3Store, UpdateTieringListKeepsHandStates) {
  struct Row {
    uint8_t stored, listed, want;
  } rows[] = {
      {3, 4, 4},  // measured states follow the list
      {4, 3, 3}, {1, 4, 1},  // a state set by hand stays
      {2, 3, 2}, {3, 2, 3},  // a listed hand state is not taken
      {4, 1, 4},
  };
  for (const auto& r : rows) {
    S3Store s;
    s.AddS3TieringCfg(1, Tiering("/a", 1, 2, r.stored));
    s.UpdateS3TieringCfgList({1, 9}, {Tiering("/zz", 1, 2, r.listed), Tiering("/q", 1, 2, 4)});
    S3BucketInfo info;
    ASSERT_TRUE(s.GetBucketInfo(1, &info));
    EXPECT_EQ(info.state, r.want) << int(r.stored) << "->" << int(r.listed);
    S3TieringCfg t;
    ASSERT_TRUE(s.GetS3TieringCfg(1, &t));
    EXPECT_EQ(t.path, "/a");
    EXPECT_FALSE(s.checkTieringId(9));
  }
}

TEST(S3Store, ResyncStateTransitions) {
  S3Store s;
  S3TieringResyncInfo r;
  // Absent: a running entry starts at epoch 1; an ended one at epoch 0.
  s.SetTieringResyncState(1, TieringResync_Running, true);
  s.SetTieringResyncState(2, TieringResync_Aborted, true);
  ASSERT_TRUE(s.GetTieringResyncInfo(1, &r));
  EXPECT_EQ(r.epoch, 1u);
  EXPECT_TRUE(r.full);
  EXPECT_GT(r.start_time, 0);
  EXPECT_EQ(r.end_time, 0);
  ASSERT_TRUE(s.GetTieringResyncInfo(2, &r));
  EXPECT_EQ(r.epoch, 0u);
  EXPECT_FALSE(r.full);
  EXPECT_GT(r.end_time, 0);
  EXPECT_EQ(r.start_time, 0);

  EXPECT_TRUE(s.TieringResyncIncrease(1, 1, true, false, false));
  EXPECT_TRUE(s.TieringResyncIncrease(1, 1, true, false, true));
  EXPECT_FALSE(s.TieringResyncIncrease(1, 0, true, true, true));  // an old epoch is never counted
  bool failed = true;
  EXPECT_FALSE(s.IsTieringResyncFinished(1, &failed));
  EXPECT_FALSE(failed);
  EXPECT_TRUE(s.TieringResyncIncrease(1, 1, false, false, true));
  EXPECT_TRUE(s.IsTieringResyncFinished(1, &failed));
  EXPECT_TRUE(s.TieringResyncIncrease(1, 1, false, true, false));
  EXPECT_TRUE(s.IsTieringResyncFinished(1, &failed));
  EXPECT_TRUE(failed);
  EXPECT_TRUE(s.IsTieringResyncFinished(99, &failed));
  EXPECT_FALSE(failed);

  // The same status changes nothing; a new run zeroes the counts and raises the epoch.
  s.SetTieringResyncState(1, TieringResync_Running, false);
  EXPECT_TRUE(s.IsTieringResyncAsFull(1));
  s.SetTieringResyncState(1, TieringResync_Ended, false);
  ASSERT_TRUE(s.GetTieringResyncInfo(1, &r));
  EXPECT_EQ(r.dispatched, 2u);
  EXPECT_TRUE(r.full);
  EXPECT_GT(r.end_time, 0);
  s.SetTieringResyncState(1, TieringResync_Running, false);
  ASSERT_TRUE(s.GetTieringResyncInfo(1, &r));
  EXPECT_EQ(r.epoch, 2u);
  EXPECT_EQ(r.dispatched + r.failed + r.completed, 0u);
  EXPECT_FALSE(r.full);
  EXPECT_EQ(r.end_time, 0);
  EXPECT_EQ(s.GetTieringResyncEpoch(1), 2u);
  EXPECT_TRUE(s.IsTieringResyncRunning(1));
  EXPECT_FALSE(s.IsTieringResyncFree(1));
  EXPECT_TRUE(s.IsTieringResyncFree(2));
  EXPECT_TRUE(s.IsTieringResyncFree(99));
  EXPECT_FALSE(s.IsTieringResyncNotRunning(99));

  // Update never creates; Reset keeps only the id.
  s.UpdateTieringResyncState(98, TieringResync_Running);
  EXPECT_FALSE(s.GetTieringResyncInfo(98, &r));
  s.UpdateTieringResyncState(1, TieringResync_Stopped);
  ASSERT_TRUE(s.GetTieringResyncInfo(1, &r));
  EXPECT_GT(r.end_time, 0);
  EXPECT_TRUE(s.SetTieringResyncType(1, true));
  EXPECT_FALSE(s.SetTieringResyncType(98, true));
  std::list<S3TieringResyncInfo> fulls = {S3TieringResyncInfo()};
  s.GetTieringFullResyncAsList(&fulls);
  ASSERT_EQ(fulls.size(), 1u);
  EXPECT_EQ(fulls.front().tiering_id, 1u);
  s.ResetTieringResyncState(1);
  ASSERT_TRUE(s.GetTieringResyncInfo(1, &r));
  S3TieringResyncInfo want;
  want.tiering_id = 1;
  EXPECT_EQ(r, want);
  EXPECT_TRUE(s.IsTieringResyncNotRunning(1));
}

TEST(S3Store, NeedResyncTable) {
  enum Pre { None, Running, RunningFull, Ended, Aborted };
  struct Row {
    const char* name;
    Pre pre;
    uint8_t consistency;
    uint8_t state;
    uint32_t second;
    bool answer;
    bool exists;  // a resync entry after the walk
    uint32_t status;
    bool full;
    const char* line;
  } rows[] = {
      {"free+full", None, 1, 3, 2, true, true, TieringResync_Running, true, ""},
      {"free+inc", Aborted, 2, 3, 2, true, true, TieringResync_Running, false, ""},
      {"free+clean", None, 0, 3, 2, false, false, 0, false, ""},
      {"no second", None, 1, 3, 0, false, false, 0, false, ""},
      {"ended+clean", Ended, 0, 3, 2, false, true, TieringResync_Idle, false,
       "Reset tiering resync, tieringID=1,"},
      {"ended+dirty", Ended, 1, 3, 2, false, true, TieringResync_Ended, false, ""},
      {"running+down", Running, 2, 4, 2, true, true, TieringResync_Aborted, false, "abort this recover tiering"},
      {"running+hand down", Running, 2, 2, 2, true, true, TieringResync_Aborted, false, "abort this recover"},
      {"full running, inc wanted", RunningFull, 2, 3, 2, false, true, TieringResync_Running, true,
       "Ignore this tieringID=1 inc-resync"},
      {"inc running, full wanted", Running, 1, 3, 2, true, true, TieringResync_Running, false, ""},
      {"full running, full wanted", RunningFull, 1, 3, 2, false, true, TieringResync_Running, true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    S3Store s;
    S3TieringCfg t = Tiering("/a", 5, r.second, r.state);
    t.buckets.consistency = r.consistency;
    s.AddS3TieringCfg(1, t);
    if (r.pre == Running || r.pre == RunningFull)
      s.SetTieringResyncState(1, TieringResync_Running, r.pre == RunningFull);
    if (r.pre == Ended) s.SetTieringResyncState(1, TieringResync_Ended, false);
    if (r.pre == Aborted) s.SetTieringResyncState(1, TieringResync_Aborted, false);
    LogCapture log(LogDbg);
    EXPECT_EQ(s.CheckS3TieringNeedResync(), r.answer);
    S3TieringResyncInfo info;
    ASSERT_EQ(s.GetTieringResyncInfo(1, &info), r.exists);
    if (r.exists) {
      EXPECT_EQ(info.state, r.status);
      if (r.status == TieringResync_Running) {
        EXPECT_EQ(info.full, r.full);
      }
    }
    if (*r.line) {
      EXPECT_TRUE(log.Contains(r.line)) << log.Text();
    }
  }
}

}  // namespace
