// The live EC resync environment and the receiving side's EC one over a
// real osd store: each hook reaches the store member of its own kind (EC,
// not mirror) for the master and peer in that order, the settings come from
// the configuration, and an absent map, handler set or manager answers "no".
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/map_fixture.h"
#include "common/config/config_fixture.h"
#include "common/process_registry.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "resync/ec/ec_peer_env.h"
#include "resync/ec/ec_resync_env.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/ec/live_ec_resync.h"
#include "resync/one_osd_store.h"
#include "storage/chunk/chunk_lock_store.h"
#include "storage/osd/osd_lock_store.h"
#include "storage/osd/preallocated_file.h"

namespace {

constexpr uint16_t kMaster = OneOsdStore::kOsd;
constexpr uint16_t kPeer = 5;
constexpr uint16_t kNotLocal = OneOsdStore::kNotLocal;

class LiveECResyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = configs_.Make({"nr_threads_treewalk=2", "resync_timeout_sec=9"});
    parts_.store = osd_.get();
    parts_.chunk_locks = &chunk_locks_;
    parts_.osd_locks = &osd_locks_;
    parts_.config = config_.get();
    live_ = MakeLiveECResync(parts_, nullptr, 1);
    ASSERT_TRUE(live_.env && live_.resyncer);
  }
  bool PairMarkedInStore(uint16_t master, uint16_t peer) {
    std::shared_lock lk(osd_.store().storeLock);
    return osd_.store().IsECResyncInProgressUnlocked(master, peer);
  }

  OneOsdStore osd_;
  ConfigFixture configs_;
  std::unique_ptr<Config> config_;
  ChunkLockStore chunk_locks_;
  OsdLockStore osd_locks_;
  LiveResyncParts parts_;
  LiveECResync live_;
};

TEST_F(LiveECResyncTest, StoreHooksReachTheNamedPair) {
  ECResyncEnv& env = *live_.env;
  EXPECT_TRUE(env.is_local_osd(kMaster));
  EXPECT_FALSE(env.is_local_osd(kNotLocal));
  const int fd = env.ec_fd(kMaster);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_EQ(env.ec_fd(kNotLocal), -1);
  // With no mgr to tell, the pair's mark stays pending in the EC flag file.
  EXPECT_FALSE(env.set_needs_resync(kMaster, kPeer, true));
  const std::string img = ReadFileText(osd_.path(kMaster) + "/.ecresyncstat");
  const std::optional<std::string> text = PreallocatedTextFile::Decode(img.data(), img.size());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "5=3\n");
  EXPECT_FALSE(env.set_needs_resync(kNotLocal, kPeer, true));

  // The pair's last-ping file, not the mirror's.
  osd_.store().WriteECLastPingPeerTime(kMaster, kPeer);
  bool is_override = true;
  EXPECT_GT(env.read_last_ping(kMaster, kPeer, &is_override), 0);
  EXPECT_FALSE(is_override);

  // The pair's mark is the store's own; `mark_in_progress` answers whether
  // it was set already.
  EXPECT_FALSE(env.mark_in_progress(kMaster, kPeer));
  EXPECT_TRUE(PairMarkedInStore(kMaster, kPeer));
  EXPECT_TRUE(env.in_progress(kMaster, kPeer));
  EXPECT_FALSE(env.in_progress(kMaster, kPeer + 1));
  EXPECT_TRUE(env.mark_in_progress(kMaster, kPeer));
  env.clear_in_progress(kMaster, kPeer);
  EXPECT_FALSE(PairMarkedInStore(kMaster, kPeer));
  EXPECT_FALSE(env.in_progress(kMaster, kPeer));
}

TEST_F(LiveECResyncTest, SettingsAndAbsentPartsAnswerNo) {
  ECResyncEnv& env = *live_.env;
  const ECResyncSettings s = env.settings();
  EXPECT_EQ(s.nr_threads_treewalk, 2u);
  EXPECT_EQ(s.resync_timeout_sec, 9);
  ECGroup group;
  EXPECT_FALSE(env.group_of(kMaster, &group));
  EXPECT_FALSE(env.osd_usable(kMaster));
  // No chunk handlers installed: no redo pending, none can be queued.
  EXPECT_FALSE(env.redo_pending(kMaster, "c1"));
  EXPECT_EQ(env.redo_async(kMaster, "c1", "d"), 1);
  bool is_master = true;
  EXPECT_TRUE(live_.resyncer->group_peers(kMaster, &is_master).empty());
  EXPECT_EQ(live_.resyncer->group_master(kMaster), 0);
  ASSERT_TRUE(env.make_dir_slave);
  ASSERT_TRUE(env.read_peer_blocks);
}

// The redo hook of a local group master answers "queued" (0) only when the
// chunk handlers' redo scheduler took the chunk; a refusal (queue full,
// no scheduler) is 1, so the slave fails the file instead of waiting for a
// redo that will never run.
TEST_F(LiveECResyncTest, RedoHookAnswersQueuedOnlyWhenTheSchedulerTookIt) {
  MappedOsds osds;
  ECMapper ec(&osds.osd_map, {});
  ASSERT_EQ(ec.MapECGroup(7, 2, 1, 1, {kMaster, kPeer, kPeer + 1}, false, nullptr), ZarnErr_OK);
  LiveECResync live = MakeLiveECResync(parts_, &ec, 1);
  ASSERT_TRUE(live.env);
  ChunkHandlerEnv handlers;
  ZarnErr answer = ZarnErr_OK;
  int asked = 0;
  handlers.redo_prepare_data_async = [&](uint16_t osd, const std::string& chunk, const std::string& dir, bool) {
    ++asked;
    EXPECT_EQ(osd, kMaster);
    EXPECT_EQ(chunk, "c1");
    EXPECT_EQ(dir, "d");
    return answer;
  };
  ProcessRegistry::Get().chunk_handlers = &handlers;
  const struct {
    ZarnErr scheduler;
    int hook;
  } rows[] = {{ZarnErr_OK, 0}, {ZarnErr_TryAgain, 1}, {ZarnErr_InternalError, 1}};
  for (const auto& r : rows) {
    answer = r.scheduler;
    EXPECT_EQ(live.env->redo_async(kMaster, "c1", "d"), r.hook) << r.scheduler;
  }
  EXPECT_EQ(asked, 3);
  ProcessRegistry::Get().chunk_handlers = nullptr;
}

TEST_F(LiveECResyncTest, PeerEnvReachesTheStoreAndTheManagerOfTheMoment) {
  std::unique_ptr<ECResyncer> slot;
  std::shared_ptr<ECPeerEnv> env = MakeLiveECPeerEnv(osd_.get(), nullptr, &slot);
  const int fd = env->ec_fd(kMaster);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_EQ(env->ec_fd(kNotLocal), -1);

  ASSERT_TRUE(osd_.store().WriteECResyncingParams(kMaster, 7, true, 5));
  bool found = false;
  bool full = false;
  uint16_t master = 0;
  int64_t ts = 0;
  EXPECT_EQ(env->read_params(kMaster, &found, &master, &full, &ts), 0);
  EXPECT_TRUE(found);
  EXPECT_EQ(master, 7);
  EXPECT_TRUE(full);
  EXPECT_EQ(ts, 5);

  env->set_resync_master(kMaster, 7);
  master = 0;
  EXPECT_TRUE(osd_.store().GetECResyncMaster(kMaster, &master));
  EXPECT_EQ(master, 7);
  EXPECT_EQ(env->rebuild_kv(kNotLocal), ZarnErr_UnknownOsd);
  EXPECT_EQ(env->group_master(kMaster), 0);
  EXPECT_FALSE(env->is_ec_osd(kMaster));

  // The manager comes later than the environment, so it is looked up at
  // each query: without one the record is left as it is, a manager without
  // the pair's job clears it.
  OssECResyncJobStats stats;
  stats.synced_files = 7;
  EXPECT_FALSE(env->job_stats(kMaster, kPeer, &stats));
  EXPECT_EQ(stats.synced_files, 7u);
  slot = std::move(live_.resyncer);
  EXPECT_FALSE(env->job_stats(kMaster, kPeer, &stats));
  EXPECT_EQ(stats.synced_files, 0u);
}

}  // namespace
