// The live mirror resync environment and the receiving side's one over a
// real osd store: each hook reaches the store member of its own kind
// (mirror, not EC) for the osd it names, the settings come from the
// configuration, and an absent map, gate or manager answers "no".
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "cluster/sync/mgr_gate.h"
#include "common/config/config_fixture.h"
#include "resync/mirror/live_mirror_peer_env.h"
#include "resync/mirror/live_mirror_resync.h"
#include "resync/mirror/mirror_peer_env.h"
#include "resync/mirror/mirror_resync_env.h"
#include "resync/mirror/mirror_resyncer.h"
#include "resync/one_osd_store.h"
#include "storage/chunk/chunk_lock_store.h"
#include "storage/osd/osd_lock_store.h"

namespace {

constexpr uint16_t kOsd = OneOsdStore::kOsd;
constexpr uint16_t kNotLocal = OneOsdStore::kNotLocal;

class LiveMirrorResyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = configs_.Make({"nr_threads_resync=3", "resync_qos_iops=77", "sync_batch_size=10"});
    parts_.store = osd_.get();
    parts_.chunk_locks = &chunk_locks_;
    parts_.osd_locks = &osd_locks_;
    parts_.config = config_.get();
    parts_.resync_notify = [this](uint16_t osd) { notified_ = osd; };
    live_ = MakeLiveMirrorResync(parts_, {nullptr, nullptr, &mgr_, nullptr});
    ASSERT_TRUE(live_.env && live_.resyncer);
  }
  bool MarkedInStore(uint16_t osd) {
    std::shared_lock lk(osd_.store().storeLock);
    return osd_.store().IsMirrorResyncInProgressUnlocked(osd);
  }

  OneOsdStore osd_;
  ConfigFixture configs_;
  std::unique_ptr<Config> config_;
  ChunkLockStore chunk_locks_;
  OsdLockStore osd_locks_;
  MgrRequester* mgr_ = nullptr;
  uint16_t notified_ = 0;
  LiveResyncParts parts_;
  LiveMirrorResync live_;
};

TEST_F(LiveMirrorResyncTest, StoreHooksReachTheNamedOsd) {
  MirrorResyncEnv& env = *live_.env;
  std::string path;
  EXPECT_TRUE(env.osd_path(kOsd, &path));
  EXPECT_EQ(path, osd_.path(kOsd));
  EXPECT_FALSE(env.osd_path(kNotLocal, &path));
  const int fd = env.replica_fd(kOsd);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_EQ(env.replica_fd(kNotLocal), -1);
  EXPECT_TRUE(env.increase_epoch(kOsd));
  EXPECT_FALSE(env.increase_epoch(kNotLocal));
  // With no mgr to tell, the mark stays pending (3) in the mirror's flag
  // file.
  EXPECT_FALSE(env.set_needs_resync(kOsd, true));
  EXPECT_EQ(ReadFileText(osd_.path(kOsd) + "/.resyncstat"), std::string("\x01\x03", 2));
  EXPECT_FALSE(env.set_needs_resync(kNotLocal, true));

  // The mirror's last-ping file, not an EC pair's.
  osd_.store().WriteLastPingPeerTime(kOsd);
  bool is_override = true;
  EXPECT_GT(env.read_last_ping(kOsd, &is_override), 0);
  EXPECT_FALSE(is_override);

  // The mark is the store's own, taken once until it is cleared.
  EXPECT_TRUE(env.mark_in_progress(kOsd));
  EXPECT_TRUE(MarkedInStore(kOsd));
  EXPECT_FALSE(env.mark_in_progress(kOsd));
  env.clear_in_progress(kOsd);
  EXPECT_FALSE(MarkedInStore(kOsd));
  EXPECT_TRUE(env.mark_in_progress(kOsd));
  env.clear_in_progress(kOsd);

  env.lock_osd(kOsd);
  EXPECT_TRUE(osd_locks_.IsLocked(kOsd));
  env.unlock_osd(kOsd);
  EXPECT_FALSE(osd_locks_.IsLocked(kOsd));
  env.lock_chunk(kOsd, "c1");
  EXPECT_EQ(chunk_locks_.peekOsdLockStore(kOsd)->locked_chunks.count("c1"), 1u);
  env.unlock_chunk(kOsd, "c1");
  EXPECT_EQ(chunk_locks_.peekOsdLockStore(kOsd)->locked_chunks.count("c1"), 0u);
}

TEST_F(LiveMirrorResyncTest, SettingsAndAbsentPartsAnswerNo) {
  MirrorResyncEnv& env = *live_.env;
  const MirrorResyncSettings s = env.settings();
  EXPECT_EQ(s.nr_threads_resync, 3u);
  EXPECT_EQ(s.resync_qos_iops, 77u);
  EXPECT_EQ(env.mirror_peer(kOsd), 0);
  EXPECT_FALSE(env.root_mirrored());
  uint32_t node_id = 5;
  EXPECT_EQ(env.node_of_osd(kOsd, &node_id), nullptr);
  EXPECT_EQ(node_id, 0u);
  OsdPeerState state;
  EXPECT_FALSE(env.cluster_state(kOsd, &state));
  EXPECT_EQ(env.local_chunk(kOsd, "c1"), nullptr);
  env.inform_mgr(kOsd, OsdConsistencyState_Clean);  // no requester yet: nothing to send to
  env.resync_notify(kOsd);
  EXPECT_EQ(notified_, kOsd);
  ASSERT_TRUE(env.make_dir_slave);
  ASSERT_TRUE(env.make_kv_resyncer);
  EXPECT_NE(env.make_kv_resyncer(kOsd), nullptr);
}

TEST_F(LiveMirrorResyncTest, PeerEnvReachesTheStoreAndTheManagerOfTheMoment) {
  std::unique_ptr<MirrorResyncer> slot;
  std::unique_ptr<MgrGate> no_gate;
  LiveMirrorPeerParts parts;
  parts.mgr_gate = &no_gate;
  parts.store = osd_.get();
  parts.resyncer = &slot;
  std::shared_ptr<MirrorPeerEnv> env = MakeLiveMirrorPeerEnv(parts);
  std::string path;
  EXPECT_TRUE(env->osd_path(kOsd, &path));
  EXPECT_EQ(path, osd_.path(kOsd));
  EXPECT_FALSE(env->osd_path(kNotLocal, &path));
  EXPECT_TRUE(env->increase_epoch(kOsd));
  EXPECT_FALSE(env->from_oss_or_mgr(NetMessage::RespCtx{}));
  EXPECT_FALSE(env->from_group_master(NetMessage::RespCtx{}, kOsd, false));

  // The manager comes later than the environment, so it is looked up at
  // each query: without one the record is left as it is, a manager without
  // the osd's job clears it.
  OssResyncJobStats stats;
  stats.synced_files = 7;
  EXPECT_FALSE(env->job_stats(kOsd, &stats));
  EXPECT_EQ(stats.synced_files, 7);
  slot = std::move(live_.resyncer);
  EXPECT_FALSE(env->job_stats(kOsd, &stats));
  EXPECT_EQ(stats.synced_files, 0);
}

}  // namespace
