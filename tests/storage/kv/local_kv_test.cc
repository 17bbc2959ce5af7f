#include "storage/kv/local_kv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <thread>

#include "storage/kv/fault_fs.h"
#include "storage/kv/kv_test_util.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

// Counts failure reports; optionally closes the store from inside the hook,
// which only works when the hook runs after the store's lock was released.
class CountingKV : public LocalKV {
 public:
  std::atomic<int> eio_calls{0};
  bool close_in_hook = false;
  bool throw_in_hook = false;

 protected:
  void HandleEio(const rocksdb::Status& status) override {
    ++eio_calls;
    LocalKV::HandleEio(status);
    if (close_in_hook) CloseDB();
    if (throw_in_hook) throw std::runtime_error("hook failed");
  }
};

class LocalKVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigureTestKV(kv_, dir_ / "kv");
    ASSERT_EQ(kv_.OpenDB(), ZarnErr_OK);
  }
  TestDir dir_;
  LocalKV kv_;
};

TEST(StatusMapping, EveryCode) {
  struct Case {
    rocksdb::Status status;
    ZarnErr want;
  } cases[] = {
      {rocksdb::Status::OK(), ZarnErr_OK},
      {rocksdb::Status::NotFound(), ZarnErr_DontExist},
      {rocksdb::Status::Corruption(), ZarnErr_Interrupted},
      {rocksdb::Status::NotSupported(), ZarnErr_NotSupported},
      {rocksdb::Status::InvalidArgument(), ZarnErr_InvalidArgument},
      {rocksdb::Status::IOError(), ZarnErr_IoError},
      {rocksdb::Status::MergeInProgress(), ZarnErr_InUse},
      {rocksdb::Status::Incomplete(), ZarnErr_InvalidArgument},
      {rocksdb::Status::ShutdownInProgress(), ZarnErr_InUse},
      {rocksdb::Status::TimedOut(), ZarnErr_RpcTimedout},
      {rocksdb::Status::Aborted(), ZarnErr_Interrupted},
      {rocksdb::Status::Busy(), ZarnErr_InUse},
      {rocksdb::Status::Expired(), ZarnErr_RpcTimedout},
      {rocksdb::Status::TryAgain(), ZarnErr_TryAgain},
      {rocksdb::Status::CompactionTooLarge(), ZarnErr_ArgumentTooLarge},
      {rocksdb::Status::ColumnFamilyDropped(), ZarnErr_InternalError},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusToZarnErr(c.status), c.want) << c.status.ToString();
  EXPECT_EQ(StatusCodeToZarnErr(-1), ZarnErr_InternalError);
  EXPECT_EQ(StatusCodeToZarnErr(99), ZarnErr_InternalError);
}

TEST(LocalKVOpen, EmptyPathAndNoFamiliesLogAndFail) {
  LogCapture log;
  LocalKV kv;
  EXPECT_NE(kv.OpenDB(), ZarnErr_OK);
  EXPECT_TRUE(log.Contains("Unexpected condition"));
  EXPECT_TRUE(log.Contains("Failed to open db="));
  EXPECT_FALSE(kv.IsOpen());
}

TEST(LocalKVOpen, WithoutDatabaseEveryOperationIsInternalError) {
  LogCapture log;
  LocalKV kv;
  std::string v, start;
  bool more = true;
  std::vector<LocalKV::KVPair> out;
  std::vector<std::string> values;
  EXPECT_EQ(kv.Put(1, "k", "v"), ZarnErr_InternalError);
  EXPECT_EQ(kv.Get(1, "k", &v), ZarnErr_InternalError);
  EXPECT_EQ(kv.Delete(1, "k"), ZarnErr_InternalError);
  EXPECT_EQ(kv.DeleteRange(1, "a", "b"), ZarnErr_InternalError);
  EXPECT_EQ(kv.DeleteByPrefix(1, "a"), ZarnErr_InternalError);
  EXPECT_EQ(kv.DeleteBySuffix(1, "a"), ZarnErr_InternalError);
  EXPECT_EQ(kv.Flush(1), ZarnErr_InternalError);
  EXPECT_EQ(kv.FlushAll(), ZarnErr_InternalError);
  EXPECT_EQ(kv.CompactAll(), ZarnErr_InternalError);
  EXPECT_EQ(kv.DeleteAll(1), ZarnErr_InternalError);
  EXPECT_EQ(kv.GetBatch(1, 10, start, more, out, ""), ZarnErr_InternalError);
  EXPECT_TRUE(more);
  EXPECT_EQ(kv.MultiGet({1}, {"k"}, values), std::vector<ZarnErr>{ZarnErr_InternalError});
  EXPECT_EQ(kv.WriteBatch(std::vector<LocalKV::BatchItem>{{1, "k", "v", LocalKV::kPut}}, false),
            ZarnErr_InternalError);
  // An empty batch never looks at the database.
  EXPECT_EQ(kv.WriteBatch(std::vector<LocalKV::BatchItem>{}, false), ZarnErr_OK);
  EXPECT_TRUE(log.Contains("DB is not available"));
}

TEST_F(LocalKVTest, PutGetDelete) {
  LogCapture log;
  std::string v;
  EXPECT_EQ(kv_.Get(kv::kChunkState, "absent", &v), ZarnErr_DontExist);
  EXPECT_EQ(kv_.Delete(kv::kChunkState, "absent"), ZarnErr_OK);
  EXPECT_EQ(kv_.Put(kv::kChunkState, "k", "v1"), ZarnErr_OK);
  EXPECT_TRUE(log.Contains("Got err=OK key=k"));
  EXPECT_EQ(kv_.Get(kv::kChunkState, "k", &v), ZarnErr_OK);
  EXPECT_EQ(v, "v1");
  // Families are separate key spaces.
  EXPECT_EQ(kv_.Get(kv::kDefault, "k", &v), ZarnErr_DontExist);
  EXPECT_EQ(kv_.Delete(kv::kChunkState, "k", true), ZarnErr_OK);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "k", &v), ZarnErr_DontExist);
  EXPECT_FALSE(log.Contains("Failed to get"));
}

TEST_F(LocalKVTest, FamilyIndexOutsideTheOpenedOnesIsRefused) {
  std::string v, start;
  bool more = false;
  std::vector<LocalKV::KVPair> out;
  std::vector<std::string> values;
  for (int cf : {-1, 4, 5, 1000}) {
    EXPECT_EQ(kv_.Put(cf, "k", "v"), ZarnErr_InvalidArgument) << cf;
    EXPECT_EQ(kv_.Get(cf, "k", &v), ZarnErr_InvalidArgument) << cf;
    EXPECT_EQ(kv_.Delete(cf, "k"), ZarnErr_InvalidArgument) << cf;
    EXPECT_EQ(kv_.DeleteByPrefix(cf, ""), ZarnErr_InvalidArgument) << cf;
    EXPECT_EQ(kv_.DeleteAll(cf), ZarnErr_InvalidArgument) << cf;
    EXPECT_EQ(kv_.Flush(cf), ZarnErr_InvalidArgument) << cf;
    EXPECT_EQ(kv_.GetBatch(cf, 1, start, more, out, ""), ZarnErr_InvalidArgument) << cf;
    EXPECT_EQ(kv_.MultiGet({cf}, {"k"}, values), std::vector<ZarnErr>{ZarnErr_InvalidArgument});
    EXPECT_EQ(kv_.WriteBatch(std::vector<LocalKV::BatchItem>{{cf, "k", "v", LocalKV::kPut}}, false),
              ZarnErr_InvalidArgument);
  }
}

TEST_F(LocalKVTest, RangePrefixAndSuffixDeletion) {
  for (auto k : {"a1", "a2", "b1", "b2", "ab", "c1x", "c2x", "x"})
    ASSERT_EQ(kv_.Put(kv::kChunkState, k, "v"), ZarnErr_OK);
  std::string v;
  EXPECT_EQ(kv_.DeleteRange(kv::kChunkState, "a1", "a2"), ZarnErr_OK);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "a1", &v), ZarnErr_DontExist);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "a2", &v), ZarnErr_OK);  // end is exclusive

  EXPECT_EQ(kv_.DeleteByPrefix(kv::kChunkState, "b"), ZarnErr_OK);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "b1", &v), ZarnErr_DontExist);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "b2", &v), ZarnErr_DontExist);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "ab", &v), ZarnErr_OK);  // before the prefix
  EXPECT_EQ(kv_.DeleteByPrefix(kv::kChunkState, "zzz"), ZarnErr_OK);

  EXPECT_EQ(kv_.DeleteBySuffix(kv::kChunkState, "x"), ZarnErr_OK);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "c1x", &v), ZarnErr_DontExist);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "x", &v), ZarnErr_DontExist);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "a2", &v), ZarnErr_OK);

  EXPECT_EQ(kv_.DeleteBySuffix(kv::kChunkState, ""), ZarnErr_OK);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "a2", &v), ZarnErr_DontExist);
  ASSERT_EQ(kv_.Put(kv::kChunkState, "q", "v"), ZarnErr_OK);
  EXPECT_EQ(kv_.DeleteByPrefix(kv::kChunkState, ""), ZarnErr_OK);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "q", &v), ZarnErr_DontExist);
}

// Keys that begin with 0xFF sort after any one-byte bound: the whole family
// still goes, and only that family.
TEST_F(LocalKVTest, DeleteAllTakesKeysOfEveryFirstByte) {
  EXPECT_EQ(kv_.DeleteAll(kv::kS3Quota), ZarnErr_OK);  // empty family
  const std::string keys[] = {std::string(1, '\0'), "a", std::string("\xfe\xff", 2), "\xff",
                              std::string("\xff\xff\xff", 3)};
  for (const auto& k : keys) {
    ASSERT_EQ(kv_.Put(kv::kS3Quota, k, Le64(1)), ZarnErr_OK);
    ASSERT_EQ(kv_.Put(kv::kChunkState, k, "v"), ZarnErr_OK);
  }
  EXPECT_EQ(kv_.DeleteAll(kv::kS3Quota), ZarnErr_OK);
  std::string v;
  for (const auto& k : keys) {
    EXPECT_EQ(kv_.Get(kv::kS3Quota, k, &v), ZarnErr_DontExist) << k.size();
    EXPECT_EQ(kv_.Get(kv::kChunkState, k, &v), ZarnErr_OK) << k.size();
  }
}

TEST_F(LocalKVTest, BatchSkipsInvalidItemsAndAppliesTheRest) {
  LogCapture log;
  ASSERT_EQ(kv_.Put(kv::kChunkState, "gone", "v"), ZarnErr_OK);
  ASSERT_EQ(kv_.Put(kv::kChunkState, "r1", "v"), ZarnErr_OK);
  ASSERT_EQ(kv_.Put(kv::kChunkState, "r2", "v"), ZarnErr_OK);
  std::vector<LocalKV::BatchItem> items = {
      {kv::kChunkState, "new", "nv", LocalKV::kPut},
      {kv::kChunkState, "bad", "x", LocalKV::kInvalid},
      {kv::kChunkState, "odd", "x", 7},
      {kv::kChunkState, "gone", "", LocalKV::kDelete},
      {kv::kChunkState, "r1", "r3", LocalKV::kDeleteRange},
      {kv::kS3Quota, "q", Le64(5), LocalKV::kMerge},
      {kv::kS3Quota, "q", Le64(-2), LocalKV::kMerge},
  };
  EXPECT_EQ(kv_.WriteBatch(items, true), ZarnErr_OK);
  EXPECT_TRUE(log.Contains("Not support op type key = bad"));
  EXPECT_FALSE(log.Contains("key = odd"));
  std::string v;
  EXPECT_EQ(kv_.Get(kv::kChunkState, "new", &v), ZarnErr_OK);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "bad", &v), ZarnErr_DontExist);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "odd", &v), ZarnErr_DontExist);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "gone", &v), ZarnErr_DontExist);
  EXPECT_EQ(kv_.Get(kv::kChunkState, "r2", &v), ZarnErr_DontExist);
  ASSERT_EQ(kv_.Get(kv::kS3Quota, "q", &v), ZarnErr_OK);
  EXPECT_EQ(FromLe64(v), 3);

  std::vector<LocalKV::Triple> triples = {{kv::kDefault, "t1", "1"}, {kv::kDefault, "t2", "2"}};
  EXPECT_EQ(kv_.WriteBatch(triples), ZarnErr_OK);
  EXPECT_EQ(kv_.Get(kv::kDefault, "t2", &v), ZarnErr_OK);
  EXPECT_EQ(v, "2");
}

TEST_F(LocalKVTest, MergeOperatorCases) {
  std::string v;
  struct Case {
    const char* key;
    std::vector<std::string> stored_then_operands;  // first entry: stored value or "" for none
    int64_t want;
  } cases[] = {
      {"none+5", {"", Le64(5)}, 5},
      {"10-3", {Le64(10), Le64(-3)}, 7},
      {"-2-2", {Le64(-2), Le64(-2)}, -4},
      {"1+2+3", {"", Le64(1), Le64(2), Le64(3)}, 6},
      {"wrap", {Le64(std::numeric_limits<int64_t>::max()), Le64(1)}, std::numeric_limits<int64_t>::min()},
      {"long", {Le64(40) + "tail", Le64(2)}, 42},
      {"shortop", {Le64(9), "abc"}, 9},
      {"shortstored", {"xy", Le64(4)}, 4},
  };
  for (const auto& c : cases) {
    if (!c.stored_then_operands[0].empty()) {
      ASSERT_EQ(kv_.Put(kv::kS3Quota, c.key, c.stored_then_operands[0]), ZarnErr_OK);
    }
    for (size_t i = 1; i < c.stored_then_operands.size(); ++i)
      ASSERT_EQ(kv_.WriteBatch(std::vector<LocalKV::BatchItem>{{kv::kS3Quota, c.key, c.stored_then_operands[i],
                                                                LocalKV::kMerge}},
                               false),
                ZarnErr_OK);
  }
  // Once from the memtable, once after flush and compaction (partial merges).
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      ASSERT_EQ(kv_.Get(kv::kS3Quota, c.key, &v), ZarnErr_OK) << c.key;
      EXPECT_EQ(v.size(), 8u) << c.key;
      EXPECT_EQ(FromLe64(v), c.want) << c.key;
    }
    ASSERT_EQ(kv_.FlushAll(), ZarnErr_OK);
    ASSERT_EQ(kv_.CompactAll(), ZarnErr_OK);
  }
}

TEST_F(LocalKVTest, GetBatchBoundaries) {
  LogCapture log;
  for (auto k : {"k1", "k2", "k3", "k4"}) ASSERT_EQ(kv_.Put(kv::kDefault, k, "v"), ZarnErr_OK);
  struct Case {
    const char* name;
    uint64_t limit;
    std::string start, seek_end;
    std::vector<std::string> want_keys;
    std::string want_start;
    bool want_more;
  } cases[] = {
      {"exactly N left", 2, "k3", "", {"k3", "k4"}, "k3", false},
      {"N+1 left", 3, "k2", "", {"k2", "k3", "k4"}, "k2", false},
      {"cut by limit", 2, "k1", "", {"k1", "k2"}, "k3", true},
      {"seek_end inclusive", 10, "k1", "k2", {"k1", "k2"}, "k1", false},
      {"start beyond seek_end", 10, "k3", "k2", {}, "k3", false},
      {"nothing after start", 10, "z", "", {}, "z", false},
      {"limit 0", 0, "k2", "", {}, "k2", true},
      {"limit 0 past the bound", 0, "k3", "k2", {}, "k3", false},
  };
  for (const auto& c : cases) {
    std::string start = c.start;
    bool more = !c.want_more;
    std::vector<LocalKV::KVPair> out = {{"pre", "existing"}};
    ASSERT_EQ(kv_.GetBatch(kv::kDefault, c.limit, start, more, out, c.seek_end), ZarnErr_OK) << c.name;
    ASSERT_EQ(out.size(), c.want_keys.size() + 1) << c.name;
    EXPECT_EQ(out[0].first, "pre");
    for (size_t i = 0; i < c.want_keys.size(); ++i) EXPECT_EQ(out[i + 1].first, c.want_keys[i]);
    EXPECT_EQ(more, c.want_more) << c.name;
    if (c.want_more) {
      EXPECT_EQ(start, c.want_start) << c.name;
    }
  }
  EXPECT_TRUE(log.Contains("Accessed out of seek_end=k2 key=k3"));
}

TEST_F(LocalKVTest, TensOfThousandsReadBackInOrderedPages) {
  constexpr int kN = 30000;
  std::vector<LocalKV::BatchItem> items;
  for (int i = 0; i < kN; ++i)
    items.push_back({kv::kChunkState, fmt::format("key{:06}", i), std::to_string(i), LocalKV::kPut});
  ASSERT_EQ(kv_.WriteBatch(items, false), ZarnErr_OK);
  std::string start;
  bool more = true;
  std::vector<LocalKV::KVPair> all;
  int pages = 0;
  while (more) {
    ASSERT_EQ(kv_.GetBatch(kv::kChunkState, 7000, start, more, all, ""), ZarnErr_OK);
    ++pages;
  }
  EXPECT_EQ(pages, 5);
  ASSERT_EQ(all.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(all[i].first, fmt::format("key{:06}", i));
    ASSERT_EQ(all[i].second, std::to_string(i));
  }
}

TEST_F(LocalKVTest, MultiGetAndFlush) {
  ASSERT_EQ(kv_.Put(kv::kDefault, "a", "1"), ZarnErr_OK);
  ASSERT_EQ(kv_.Put(kv::kChunkState, "b", "2"), ZarnErr_OK);
  std::vector<std::string> values;
  auto res = kv_.MultiGet({kv::kDefault, kv::kChunkState, kv::kDefault}, {"a", "b", "b"}, values);
  EXPECT_EQ(res, (std::vector<ZarnErr>{ZarnErr_OK, ZarnErr_OK, ZarnErr_DontExist}));
  EXPECT_EQ(values[0], "1");
  EXPECT_EQ(values[1], "2");
  EXPECT_EQ(kv_.Flush(kv::kChunkState), ZarnErr_OK);
  EXPECT_EQ(kv_.FlushAll(), ZarnErr_OK);
  EXPECT_EQ(kv_.CompactAll(), ZarnErr_OK);
}

TEST_F(LocalKVTest, RebuildKeepsBackupAndOpensEmptyStore) {
  ASSERT_EQ(kv_.Put(kv::kEcPrepareData, "old", "v"), ZarnErr_OK);
  ASSERT_EQ(kv_.Rebuild(), ZarnErr_OK);
  std::string v;
  EXPECT_EQ(kv_.Get(kv::kEcPrepareData, "old", &v), ZarnErr_DontExist);
  EXPECT_EQ(kv_.FamilyCount(), 4u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "kv.backup/CURRENT"));

  // A second rebuild with the first backup still present really rebuilds.
  ASSERT_EQ(kv_.Put(kv::kEcPrepareData, "second", "v"), ZarnErr_OK);
  ASSERT_EQ(kv_.Rebuild(), ZarnErr_OK);
  EXPECT_EQ(kv_.Get(kv::kEcPrepareData, "second", &v), ZarnErr_DontExist);

  // The backup is the database as it was before the rebuild.
  LocalKV backup;
  ConfigureTestKV(backup, dir_ / "kv.backup");
  ASSERT_EQ(backup.OpenDB(), ZarnErr_OK);
  EXPECT_EQ(backup.Get(kv::kEcPrepareData, "second", &v), ZarnErr_OK);
}

TEST_F(LocalKVTest, ReadersDuringRebuildSeeOldOrEmptyStore) {
  ASSERT_EQ(kv_.Put(kv::kDefault, "k", "v"), ZarnErr_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    std::string v;
    while (!stop) {
      ZarnErr e = kv_.Get(kv::kDefault, "k", &v);
      if (e != ZarnErr_OK && e != ZarnErr_DontExist) ++bad;
    }
  });
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kv_.Rebuild(), ZarnErr_OK);
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

class FaultKVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigureTestKV(kv_, dir_ / "kv", fault_.env.get());
    ASSERT_EQ(kv_.OpenDB(), ZarnErr_OK);
  }
  TestDir dir_;
  FaultEnv fault_;
  CountingKV kv_;
};

TEST_F(FaultKVTest, WriteFailuresReachTheHookExceptPut) {
  LogCapture log;
  fault_.fs->fail_writes = true;
  EXPECT_EQ(kv_.Put(kv::kDefault, "k", "v"), ZarnErr_IoError);
  EXPECT_EQ(kv_.eio_calls.load(), 0);
  EXPECT_TRUE(log.Contains("Got err=IO error"));
  EXPECT_NE(kv_.Delete(kv::kDefault, "k"), ZarnErr_OK);
  EXPECT_EQ(kv_.eio_calls.load(), 1);
  EXPECT_NE(kv_.WriteBatch(std::vector<LocalKV::BatchItem>{{0, "k", "v", LocalKV::kPut}}, false), ZarnErr_OK);
  EXPECT_EQ(kv_.eio_calls.load(), 2);
  EXPECT_TRUE(log.Contains("Failed to writebatch err="));
  EXPECT_TRUE(log.Contains("Handle mds db err="));
  fault_.fs->fail_writes = false;
}

TEST_F(FaultKVTest, ReadFailureReachesTheHook) {
  for (int i = 0; i < 100; ++i) ASSERT_EQ(kv_.Put(kv::kDefault, fmt::format("k{}", i), "v"), ZarnErr_OK);
  ASSERT_EQ(kv_.FlushAll(), ZarnErr_OK);
  kv_.CloseDB();
  ASSERT_EQ(kv_.OpenDBLocked(), ZarnErr_OK);
  fault_.fs->fail_reads = true;
  std::string v;
  ZarnErr e = kv_.Get(kv::kDefault, "k5", &v);
  fault_.fs->fail_reads = false;
  EXPECT_EQ(e, ZarnErr_IoError);
  EXPECT_EQ(kv_.eio_calls.load(), 1);
}

TEST_F(FaultKVTest, HookRunsAfterTheStoreLockIsReleased) {
  // The hook closes the store, which takes its lock exclusively: with the
  // lock still held by the failing operation this would hang.
  kv_.close_in_hook = true;
  fault_.fs->fail_writes = true;
  EXPECT_NE(kv_.Delete(kv::kDefault, "k"), ZarnErr_OK);
  fault_.fs->fail_writes = false;
  EXPECT_EQ(kv_.eio_calls.load(), 1);
  EXPECT_FALSE(kv_.IsOpen());
}

TEST_F(FaultKVTest, ExceptionInTheHookStaysInTheStore) {
  LogCapture log;
  kv_.throw_in_hook = true;
  fault_.fs->fail_writes = true;
  EXPECT_NE(kv_.Delete(kv::kDefault, "k"), ZarnErr_OK);
  fault_.fs->fail_writes = false;
  EXPECT_TRUE(log.Contains("hook failed"));
}

TEST_F(FaultKVTest, CompactAllAnswersTheFirstFailure) {
  for (int i = 0; i < 50; ++i) ASSERT_EQ(kv_.Put(kv::kChunkState, fmt::format("k{}", i), "v"), ZarnErr_OK);
  ASSERT_EQ(kv_.FlushAll(), ZarnErr_OK);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(kv_.Put(kv::kChunkState, fmt::format("k{}", i), "w"), ZarnErr_OK);
  fault_.fs->fail_writes = true;
  EXPECT_NE(kv_.CompactAll(), ZarnErr_OK);
  fault_.fs->fail_writes = false;
  EXPECT_GE(kv_.eio_calls.load(), 1);
}

}  // namespace
