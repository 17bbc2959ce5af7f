// What an osd's store keeps across a crash that loses every byte written
// since the last sync: synced keys come back with their values, unsynced ones
// come back whole or not at all, and the store always opens again.
#include "storage/kv/drop_unsynced_fs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/kv/kv_test_util.h"
#include "storage/kv/local_kv.h"
#include "support/test_dir.h"

namespace {

std::string Value(const std::string& key) { return key + std::string(300, 'v') + key; }

struct CrashCase {
  const char* name;
  bool flush_before_unsynced;  // synced keys already in a table file
  bool flush_after_unsynced;  // a flush ran (and synced) after them
};

class DropUnsyncedKVTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(DropUnsyncedKVTest, SyncedKeysSurviveAndNothingIsCorrupted) {
  const CrashCase c = GetParam();
  TestDir dir;
  DropUnsyncedEnv fault;
  std::vector<std::string> synced, unsynced;
  {
    LocalKV kv;
    ConfigureTestKV(kv, dir / "kv", fault.env.get());
    ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
    for (int i = 0; i < 50; ++i) {
      std::string k = "synced-" + std::to_string(i);
      ASSERT_EQ(kv.WriteBatch({{kv::kChunkState, k, Value(k), LocalKV::kPut}}, true), ZarnErr_OK);
      synced.push_back(k);
    }
    if (c.flush_before_unsynced) {
      ASSERT_EQ(kv.FlushAll(), ZarnErr_OK);
    }
    kv.write_options_.sync = false;
    for (int i = 0; i < 200; ++i) {
      std::string k = "unsynced-" + std::to_string(i);
      ASSERT_EQ(kv.Put(kv::kChunkState, k, Value(k)), ZarnErr_OK);
      unsynced.push_back(k);
    }
    if (c.flush_after_unsynced) {
      ASSERT_EQ(kv.FlushAll(), ZarnErr_OK);
    }
    fault.fs->Crash();
    kv.CloseDB();
  }
  uint64_t dropped = fault.fs->DropUnsynced();
  if (!c.flush_after_unsynced) {
    EXPECT_GT(dropped, 0u) << "the crash lost nothing: the case shows nothing";
  }
  fault.fs->Reset();

  LocalKV kv;
  ConfigureTestKV(kv, dir / "kv", fault.env.get());
  ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
  for (const auto& k : synced) {
    std::string v;
    ASSERT_EQ(kv.Get(kv::kChunkState, k, &v), ZarnErr_OK) << k;
    EXPECT_EQ(v, Value(k)) << k;
  }
  int kept = 0;
  for (const auto& k : unsynced) {
    std::string v;
    ZarnErr e = kv.Get(kv::kChunkState, k, &v);
    ASSERT_TRUE(e == ZarnErr_OK || e == ZarnErr_DontExist) << k << " " << e;
    if (e == ZarnErr_OK) {
      EXPECT_EQ(v, Value(k)) << k;
      ++kept;
    }
  }
  // A flush syncs its table file: what it held is durable.
  if (c.flush_after_unsynced) {
    EXPECT_EQ(kept, static_cast<int>(unsynced.size()));
  }
  // The reopened store takes writes again.
  EXPECT_EQ(kv.WriteBatch({{kv::kChunkState, "after", "x", LocalKV::kPut}}, true), ZarnErr_OK);
}

INSTANTIATE_TEST_SUITE_P(Crash, DropUnsyncedKVTest,
                         ::testing::Values(CrashCase{"WalOnly", false, false},
                                           CrashCase{"SyncedInTable", true, false},
                                           CrashCase{"AllFlushed", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
