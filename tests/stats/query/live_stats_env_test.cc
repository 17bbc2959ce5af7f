// The live environments over real parts: an osd store of two osds in a
// scratch directory, the configuration, a chunk lock store, request queues
// and a mirror resync manager, asked through the console's words and the
// statistics environment as the handlers ask them.
#include "stats/query/live_stats_env.h"

#include <gtest/gtest.h>

#include "common/config/config_fixture.h"
#include "common/multi_work_queue.h"
#include "common/work_settings.h"
#include "quota/exceeded_quota_per_osd.h"
#include "resync/mirror/mirror_resyncer.h"
#include "storage/chunk/chunk_lock_store.h"
#include "support/scratch_osd_store.h"

namespace {

class LiveStatsEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = config_fixture_.Make({"resync_qos_iops=1000", "resync_qos_bw=1000M", "enable_resync_qos=false"});
    queues_[0][1] = std::make_shared<MultiWorkQueue>(1, 1000, &work_settings_);
    queues_[0][2] = std::make_shared<MultiWorkQueue>(2, 1000, &work_settings_);

    parts_.osd_store = &osds_.store();
    parts_.config = config_.get();
    parts_.chunk_locks = &locks_;
    parts_.exceeded = &exceeded_;
    parts_.queues = &queues_;
    parts_.mirror_resyncer = [this] { return resyncer_.get(); };
    parts_.version = "9.9.9.9.202612170000.0000000";
  }
  std::string Run(const DebugEnv& env, const std::string& text) {
    return DebugMsgEx::processCommand(text, &env, nullptr);
  }

  ScratchOsdStore osds_{2, {2, 1}};
  ConfigFixture config_fixture_;
  std::unique_ptr<Config> config_;
  WorkSettings work_settings_;
  std::map<uint16_t, LiveStatsParts::QueueMap> queues_;
  ChunkLockStore locks_;
  ExceededQuotaPerOsd exceeded_;
  MirrorResyncEnv resync_env_;
  std::unique_ptr<MirrorResyncer> resyncer_;
  LiveStatsParts parts_;
};

TEST_F(LiveStatsEnvTest, ConsoleWordsReadTheStores) {
  locks_.lockChunk(2, "c1");
  locks_.lockChunk(2, "c2");
  const DebugEnv env = MakeLiveDebugEnv(parts_);
  struct Case {
    std::string text, out;
  } cases[] = {
      {"version", "9.9.9.9.202612170000.0000000"},
      {"chunklockstoresize 2", "2"},
      {"chunklockstore 2 1", "c1\n"},
      // A local osd without a lock store has no locks; an osd of another
      // server is unknown.
      {"chunklockstoresize 1", "0"},
      {"chunklockstoresize 9", "Unknown osd ID. osd_id=9"},
      {"getresyncqos", "resyncQosEnable: false\niopsLimit: 1000\nbwLimit: 1000M\n"},
      // No mirror resync manager yet: nothing changes.
      {"setresyncqos true 500 1G", "0"},
      {"getresyncqos", "resyncQosEnable: false\niopsLimit: 1000\nbwLimit: 1000M\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Run(env, c.text), c.out);
  }
  std::string stats = Run(env, "msgqueuestats");
  EXPECT_NE(stats.find("[queue id 1]"), std::string::npos) << stats;
  EXPECT_NE(stats.find("[queue id 2]"), std::string::npos) << stats;
}

// The manager is made after the environment, as in the daemon: the QoS word
// finds it then and changes the settings and both of its limiters' rates.
TEST_F(LiveStatsEnvTest, QosWordReachesAManagerMadeLater) {
  bool from_mgr = false;
  parts_.from_mgr = [&](const NetMessage::RespCtx&) { return from_mgr; };
  const DebugEnv env = MakeLiveDebugEnv(parts_);
  resyncer_ = std::make_unique<MirrorResyncer>(&resync_env_);
  NetMessage::RespCtx ctx;
  // Neither the mgr nor a peer that announced itself as the agent.
  EXPECT_EQ(DebugMsgEx::processCommand("setresyncqos true 500 1G", &env, &ctx),
            "Failed: Only a mgr or an agent may change the resync qos.");
  from_mgr = true;
  EXPECT_EQ(DebugMsgEx::processCommand("setresyncqos true 500 1G", &env, &ctx), "Set Resync Qos Ok.");
  EXPECT_EQ(Run(env, "getresyncqos"), "resyncQosEnable: true\niopsLimit: 500\nbwLimit: 1G\n");
  EXPECT_TRUE(config_->enable_resync_qos.Val());
  EXPECT_DOUBLE_EQ(resyncer_->limiters().iops_limiter()->get_rate(), 500);
  EXPECT_DOUBLE_EQ(resyncer_->limiters().bw_limiter()->get_rate(), 1073741824.0);
  // Gone before the handlers: the word finds no manager again.
  resyncer_.reset();
  EXPECT_EQ(DebugMsgEx::processCommand("setresyncqos true 600 1G", &env, &ctx), "0");
}

TEST_F(LiveStatsEnvTest, StatsQueriesListTheLocalOsdsAscending) {
  const StatsQueryEnv q = MakeLiveStatsQueryEnv(parts_);
  std::list<OssDataOsdInfo> infos = q.osd_infos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos.front().osd_id, 1);
  EXPECT_EQ(infos.front().path, osds_.path(1));
  EXPECT_EQ(infos.back().osd_id, 2);
  EXPECT_GT(infos.back().total_space, 0u);
  uint32_t general = 0, direct = 0;
  q.queue_totals(&general, &direct);
  EXPECT_EQ(general + direct, 0u);
  // Parts not lent read as empty rather than failing.
  EXPECT_EQ(q.session_count(), 0u);
  std::vector<StatsCollector::History> samples;
  q.gather(0, samples);
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(q.log_file(), config_->log_file.Val());
}

}  // namespace
