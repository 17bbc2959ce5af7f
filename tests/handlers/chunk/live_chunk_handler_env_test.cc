// The chunk handlers' environment of the running daemon over a real osd store
// in a temporary directory: the osd hooks answer from the store (and only the
// two resync reads warn about an osd that is not open), the disk-error hooks
// reach the store's own hooks, and the lookups go to the stores handed in.
#include "handlers/chunk/live_chunk_handler_env.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/node_msgs.h"
#include "ec/ec_prep_status_store.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "storage/osd/osd_store.h"
#include "support/log_capture.h"
#include "support/scratch_osd_store.h"
#include "tiering/local_chunk_cache.h"

namespace {

constexpr uint16_t kLocal = 1;
constexpr uint16_t kUnknown = 7;

struct StoreHookCalls {
  int map_downloads = 0;
  std::vector<uint16_t> full_resyncs;
  bool full_resync_answer = true;
};

class LiveChunkHandlerEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OsdStoreHooks h;
    StoreHookCalls* calls = &calls_;
    h.force_map_download = [calls] { ++calls->map_downloads; };
    h.override_ec_last_ping = [calls](uint16_t osd) {
      calls->full_resyncs.push_back(osd);
      return calls->full_resync_answer;
    };
    scratch_.open({kLocal}, std::move(h));
  }

  // The environment with the stores of `with` set before the binding.
  std::unique_ptr<ChunkHandlerEnv> Make(const OsdMapperView* view = nullptr,
                                        tiering::LocalChunkCache* chunks = nullptr,
                                        const ChunkHandlerEnv* with = nullptr) {
    auto env = std::make_unique<ChunkHandlerEnv>();
    if (with != nullptr) {
      env->oss_nodes = with->oss_nodes;
      env->ec_prep = with->ec_prep;
    }
    BindLiveChunkHandlerEnv(scratch_.store(), view, chunks, env.get());
    return env;
  }

  StoreHookCalls calls_;
  ScratchOsdStore scratch_{1, ScratchOsdStore::Unopened{}};
};

TEST_F(LiveChunkHandlerEnvTest, OsdHooksAnswerFromTheStore) {
  std::unique_ptr<ChunkHandlerEnv> env = Make();
  const ChunkOsdHooks& osd = env->osd;
  uint32_t state = 99;
  ASSERT_TRUE(osd.consistency(kLocal, &state));
  EXPECT_EQ(state, static_cast<uint32_t>(OsdConsistencyState_Clean));
  osd.set_state(kLocal, OsdConsistencyState_Dirty);
  ASSERT_TRUE(osd.consistency(kLocal, &state));
  EXPECT_EQ(state, static_cast<uint32_t>(OsdConsistencyState_Dirty));
  EXPECT_TRUE(osd.is_local(kLocal));
  EXPECT_TRUE(osd.osd_fd(kLocal, OsdFDType::kChunkFD).valid());

  // Each mark, before and after the store sets it.
  EXPECT_FALSE(osd.mirror_switch_in_progress(kLocal));
  EXPECT_FALSE(osd.mirror_resync_in_progress(kLocal));
  EXPECT_FALSE(osd.ec_resync_in_progress(kLocal));
  scratch_.store().SetSwitchInProgress(kLocal, true);
  {
    std::unique_lock lk(scratch_.store().storeLock);
    scratch_.store().SetMirrorResyncInProgressUnlocked(kLocal, true);
    scratch_.store().SetECResyncInProgressUnlocked(kLocal, 3, true);
  }
  EXPECT_TRUE(osd.mirror_switch_in_progress(kLocal));
  EXPECT_TRUE(osd.mirror_resync_in_progress(kLocal));
  EXPECT_TRUE(osd.ec_resync_in_progress(kLocal));
}

TEST_F(LiveChunkHandlerEnvTest, AnOsdNotOpenHereIsNoneOfThem) {
  std::unique_ptr<ChunkHandlerEnv> env = Make();
  const ChunkOsdHooks& osd = env->osd;
  LogCapture log(LogWarn);
  uint32_t state = 99;
  EXPECT_FALSE(osd.consistency(kUnknown, &state));
  EXPECT_EQ(state, 99u);
  EXPECT_FALSE(osd.mirror_switch_in_progress(kUnknown));
  EXPECT_FALSE(osd.is_local(kUnknown));
  EXPECT_FALSE(osd.osd_fd(kUnknown, OsdFDType::kChunkFD).valid());
  // The state reads of every request say nothing; the resync reads warn as
  // the store's own readers do.
  EXPECT_FALSE(log.Contains("unknown osd"));
  EXPECT_FALSE(osd.mirror_resync_in_progress(kUnknown));
  EXPECT_FALSE(osd.ec_resync_in_progress(kUnknown));
  EXPECT_TRUE(log.Contains("Failed to get resync status for unknown osd. osd_id=7"));
  EXPECT_TRUE(log.Contains("Failed to get ec resync status for unknown osd=7"));
}

TEST_F(LiveChunkHandlerEnvTest, DiskErrorHooksReachTheStoresHooks) {
  std::unique_ptr<ChunkHandlerEnv> env = Make();
  env->force_map_download();
  EXPECT_EQ(calls_.map_downloads, 1);
  EXPECT_TRUE(env->override_ec_last_ping(kLocal));
  calls_.full_resync_answer = false;
  EXPECT_FALSE(env->override_ec_last_ping(4));
  EXPECT_EQ(calls_.full_resyncs, (std::vector<uint16_t>{kLocal, 4}));
}

TEST_F(LiveChunkHandlerEnvTest, LookupsGoToTheStoresHandedIn) {
  // Without a cache or a prepared-write store the daemon keeps none.
  OsdMapper osd_map;
  OsdMapperNodeView view(&osd_map);
  NodeStoreServers oss(NODETYPE_Oss, false);
  ChunkHandlerEnv stores;
  stores.oss_nodes = &oss;
  std::unique_ptr<ChunkHandlerEnv> bare = Make(&view, nullptr, &stores);
  EXPECT_EQ(bare->LocalChunkOf(kLocal, "0001A2B3"), nullptr);
  EXPECT_FALSE(bare->ec_redo_pending(kLocal, "0001A2B3"));
  // An osd the map does not place has no node.
  ZarnErr err = ZarnErr_OK;
  EXPECT_EQ(bare->node_of_osd(kUnknown, &err), nullptr);
  EXPECT_NE(err, ZarnErr_OK);

  tiering::LocalChunkCache cache{tiering::TieringEnv{}};
  ECPrepStatusStore prep;
  ASSERT_TRUE(prep.FindOrCreate(kLocal).Insert("0001A2B3", "0.10.1.2.3", ECPrepStatusRecord{}));
  stores.ec_prep = &prep;
  std::unique_ptr<ChunkHandlerEnv> env = Make(&view, &cache, &stores);
  std::shared_ptr<tiering::LocalChunk> chunk = env->LocalChunkOf(kLocal, "0001A2B3");
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk, cache.Get(kLocal, "0001A2B3"));
  EXPECT_TRUE(env->ec_redo_pending(kLocal, "0001A2B3"));
  EXPECT_FALSE(env->ec_redo_pending(kLocal, "0001A2B4"));
  EXPECT_FALSE(env->ec_redo_pending(2, "0001A2B3"));
}

}  // namespace
