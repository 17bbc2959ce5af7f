// The sync threads' live steps over real parts: an osd store of one local
// osd in a scratch directory, the osd state store, the mirror maps and a
// scripted master mgr; the parts above the sync library are recorders.
#include "cluster/sync/live_sync_tasks.h"

#include <gtest/gtest.h>

#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/sync/fake_mgr_requester.h"
#include "cluster/sync/osd_state_publication.h"
#include "cluster/sync/startup_downloads.h"
#include "cluster/sync/sync_settings.h"
#include "common/clock.h"
#include "common/config/config_fixture.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "support/log_capture.h"
#include "support/scratch_osd_store.h"

namespace {

constexpr uint8_t kDown = 2;

// Local osd 1 is the master of group 4, whose slave 6 is on another server.
class LiveSyncTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_.On<GetStatesAndMirrorGroupsRespMsg>([this](const NetMessage&) {
      auto a = std::make_unique<GetStatesAndMirrorGroupsRespMsg>();
      a->groupIds.own = {4};
      a->masters.own = {1};
      a->slaves.own = {6};
      a->osdIds.own = {1, 6};
      a->reachStates.own = {0, slave_reach_};
      a->consistencyStates.own = {0, 0};
      return a;
    });
    mgr_.On<ChangeOsdConsistencyStatesRespMsg>([this](const NetMessage& r) {
      published_.push_back(static_cast<const ChangeOsdConsistencyStatesMsg&>(r).osdIds.get());
      return std::make_unique<ChangeOsdConsistencyStatesRespMsg>(publication_answer_);
    });

    parts_.mgr = &mgr_;
    parts_.store = &osds_.store();
    parts_.states = &states_;
    parts_.mirror = &mirror_;
    parts_.meta_mirror = &meta_mirror_;
    parts_.node_id = 3;
    parts_.abort_running_mirror_resync = [this](uint16_t osd) {
      aborted_.push_back(osd);
      return true;
    };
    parts_.check_needs_resync = [this] { needs_resync_checks_++; };
  }

  ScratchOsdStore osds_{1, {1}};
  OsdStateStore states_{2};
  MirrorMapper mirror_;
  MirrorMapper meta_mirror_;
  FakeMgrRequester mgr_;
  uint8_t slave_reach_ = 0;
  int32_t publication_answer_ = 0;
  std::vector<std::list<uint16_t>> published_;
  std::vector<uint16_t> aborted_;
  int needs_resync_checks_ = 0;
  LiveSyncParts parts_;
};

TEST_F(LiveSyncTasksTest, ExchangeFeedsTheMapsAndStoreAndPublishesTheLocalOsd) {
  LogCapture log(LogInfo);
  LiveOsdStateSteps steps(parts_);
  ASSERT_TRUE(steps.HasMasterMgr());
  ASSERT_TRUE(steps.Fetch());
  EXPECT_TRUE(steps.ApplyAndPublish()) << log.Text();
  bool is_master = false;
  EXPECT_EQ(mirror_.peer_osd_id(1, &is_master), 6);
  EXPECT_TRUE(is_master);
  EXPECT_EQ(osds_.store().MirrorGroupOf(1), 4);
  EXPECT_TRUE(states_.IsStateUpClean(6));
  ASSERT_FALSE(published_.empty());
  EXPECT_EQ(published_.back(), std::list<uint16_t>{1});
  EXPECT_EQ(needs_resync_checks_, 1);
  EXPECT_TRUE(aborted_.empty());

  // The slave goes down: the local master's job ends, and a refused
  // publication runs no needs-resync check.
  slave_reach_ = kDown;
  publication_answer_ = 20;
  ASSERT_TRUE(steps.Fetch());
  EXPECT_FALSE(steps.ApplyAndPublish());
  EXPECT_EQ(aborted_, std::vector<uint16_t>{1});
  EXPECT_TRUE(log.Contains("Abort resync osd_id=6 state is down")) << log.Text();
  EXPECT_TRUE(states_.IsOsdStateDown(6));
  EXPECT_EQ(needs_resync_checks_, 1);
}

// The threads come unstarted, and the osd-state thread's exchange runs the
// live steps over the same parts; the down report goes through the parts.
TEST_F(LiveSyncTasksTest, ThreadsRunTheLiveStepsOverTheParts) {
  LogCapture log(LogInfo);
  ConfigFixture f;
  std::unique_ptr<Config> cfg = f.Make({});
  LiveSyncThreads t = MakeLiveSyncThreads(parts_, *cfg, {}, [](const std::exception&) {});
  ASSERT_NE(t.core_sync, nullptr);
  ASSERT_NE(t.oss_state_sync, nullptr);
  EXPECT_EQ(t.core_sync->handle(), pthread_t{});
  EXPECT_EQ(t.oss_state_sync->handle(), pthread_t{});
  EXPECT_EQ(t.core_sync->nice_delta(), -10);
  int64_t last_fetch_ms = 0;
  t.exchange->updateOsdStatesAndMirrorGroups(&last_fetch_ms);
  EXPECT_NE(last_fetch_ms, 0);
  EXPECT_TRUE(states_.IsStateUpClean(6)) << log.Text();
  ASSERT_FALSE(published_.empty());
  EXPECT_EQ(published_.back(), std::list<uint16_t>{1});
  EXPECT_EQ(needs_resync_checks_, 1);
  int reports = 0;
  LiveSyncParts reporting = parts_;
  reporting.report_down_osd = [&reports] { reports++; };
  LiveSyncThreads r = MakeLiveSyncThreads(reporting, *cfg, {}, [](const std::exception&) {});
  r.oss_tasks->StopServerSendDownOsd();
  EXPECT_EQ(reports, 1);
}

TEST_F(LiveSyncTasksTest, NoMasterMgrFetchesNothing) {
  mgr_.present = false;
  LiveOsdStateSteps steps(parts_);
  EXPECT_FALSE(steps.HasMasterMgr());
  EXPECT_FALSE(steps.Fetch());
  LiveSyncParts none = parts_;
  none.mgr = nullptr;
  LiveOsdStateSteps without(none);
  EXPECT_FALSE(without.HasMasterMgr());
  EXPECT_FALSE(without.Fetch());
}

// A failed meta mirror download pends every osd only once the last good
// exchange is older than the pending time.
TEST_F(LiveSyncTasksTest, MetaMirrorFailurePendsOnlyAfterThePendingTime) {
  LogCapture log(LogInfo);
  states_.AddIfNotExists(1, CombinedOsdState(OsdReachState_Up, OsdConsistencyState_Clean));
  const int64_t now = Clock::Steady().NowMs();
  EXPECT_FALSE(StartupDownloads::SyncMetaMirrorGroups(&mgr_, &meta_mirror_, &osds_.store(), &states_, 15, now));
  EXPECT_TRUE(states_.IsStateUpClean(1));
  EXPECT_FALSE(
      StartupDownloads::SyncMetaMirrorGroups(&mgr_, &meta_mirror_, &osds_.store(), &states_, 15, now - 16000));
  EXPECT_FALSE(states_.IsStateUpClean(1));
  EXPECT_TRUE(log.Contains("Failed to fetch data from mgr node. Setting all osd states to n/a"));

  mgr_.On<GetMirrorGroupsRespMsg>([](const NetMessage&) {
    auto a = std::make_unique<GetMirrorGroupsRespMsg>();
    a->groupIds.own = {9};
    a->masters.own = {1};
    a->slaves.own = {5};
    return a;
  });
  EXPECT_TRUE(StartupDownloads::SyncMetaMirrorGroups(&mgr_, &meta_mirror_, &osds_.store(), &states_, 15, now));
  bool is_master = false;
  EXPECT_EQ(meta_mirror_.peer_osd_id(1, &is_master), 5);
}

// The loop pause is at least one second; the dynamic values are read at
// each use, not when the settings are made.
TEST(SyncSettings, FromTheConfiguration) {
  ConfigFixture f;
  struct Case {
    const char* sleep;
    uint32_t loop_ms;
    unsigned loop_s;
  } cases[] = {{"0", 1000, 1}, {"1", 1000, 1}, {"7", 7000, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sleep);
    std::unique_ptr<Config> cfg = f.Make({std::string("timeout_loop_sleep=") + c.sleep});
    EXPECT_EQ(CoreSyncSettingsOf(*cfg).loop_sleep_ms(), c.loop_ms);
    EXPECT_EQ(OssStateSyncSettingsOf(*cfg).timeout_loop_sleep_s, c.loop_s);
  }
  std::unique_ptr<Config> cfg = f.Make({"osd_down_timeout_sec=40", "timeout_osd_pending=15"});
  CoreSyncSettings core = CoreSyncSettingsOf(*cfg);
  OssStateSyncSettings oss = OssStateSyncSettingsOf(*cfg);
  EXPECT_EQ(core.timeout_osd_pending, 15u);
  ASSERT_EQ(cfg->osd_down_timeout_sec.SetStr("90", nullptr), ZarnErr_OK);
  ASSERT_EQ(cfg->interval_update_osd_states.SetStr("4", nullptr), ZarnErr_OK);
  ASSERT_EQ(cfg->enable_down_when_stop.SetStr("true", nullptr), ZarnErr_OK);
  EXPECT_EQ(core.osd_down_timeout_sec(), 90u);
  EXPECT_EQ(oss.osd_down_timeout_sec(), 90u);
  EXPECT_EQ(core.interval_update_osd_states(), 4u);
  EXPECT_EQ(oss.interval_update_osd_states(), 4u);
  EXPECT_TRUE(oss.enable_down_when_stop());
}

// The tiering pool follows the bucket settings and takes each of its six
// keys from the configuration.
TEST(SyncSettings, TieringS3PoolFromTheConfiguration) {
  ConfigFixture f;
  std::unique_ptr<Config> cfg = f.Make(
      {"s3_aws_file_executor_nr=3", "s3_aws_sfile_size=5M", "s3_aws_multi_buffer_size=16M",
       "s3_aws_multi_executor_nr=7", "s3_aws_client_max_connections=8", "s3_aws_client_request_timeout_ms=9000"});
  const s3::AwsS3ClientPoolSettings s = TieringS3PoolSettingsOf(*cfg);
  EXPECT_TRUE(s.use_bucket_settings);
  EXPECT_EQ(s.file_executor_nr, 3u);
  EXPECT_EQ(s.sfile_size, 5u << 20);
  EXPECT_EQ(s.multi_buffer_size, 16u << 20);
  EXPECT_EQ(s.multi_executor_nr, 7u);
  EXPECT_EQ(s.max_connections, 8u);
  EXPECT_EQ(s.request_timeout_ms, 9000u);
}

}  // namespace
