// The tiered chunks' environment of the running daemon over a real osd store
// in a temporary directory, real group maps, the osd state store and the
// chunk store's path locks; and the same environment without any of them,
// as a daemon has it before its stores exist.
#include "tiering/live_tiering_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/map_fixture.h"
#include "cluster/maps/mirror_mapper.h"
#include "s3/aws_s3_client_pool.h"
#include "s3/s3_store.h"
#include "storage/chunk/synced_storage_paths.h"
#include "storage/osd/osd_store.h"
#include "support/scratch_osd_store.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kMaster = 1;  // local, EC master of group 7
constexpr uint16_t kMember = 2;  // EC member of group 7
constexpr uint16_t kUnknown = 30;

class LiveTieringEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ec_.MapECGroup(7, 2, 1, kMaster, {kMaster, kMember, 3}, false, nullptr), ZarnErr_OK);
    parts_.ec_map = &ec_;
    parts_.osd_states = &osds_.states;
    parts_.meta_mirror_map = &meta_;
    parts_.paths = &paths_;
    parts_.io_controls = &controls_;
  }

  ScratchOsdStore scratch_{1, {kMaster}};
  MappedOsds osds_;
  ECMapper ec_{&osds_.osd_map, {}};
  MirrorMapper meta_{&osds_.osd_map, nullptr};
  SyncedStoragePaths paths_{500};
  std::map<uint16_t, std::unique_ptr<tiering::TieringIOControl>> controls_;
  tiering::LiveTieringParts parts_;
};

TEST_F(LiveTieringEnvTest, OsdsComeFromTheStore) {
  tiering::TieringEnv env = tiering::MakeLiveTieringEnv(scratch_.get(), parts_);
  std::string path;
  ASSERT_TRUE(env.osd_path(kMaster, &path));
  EXPECT_EQ(fs::path(path), fs::path(scratch_.path(kMaster)));
  EXPECT_FALSE(env.osd_path(kUnknown, &path));
  EXPECT_EQ(env.osd_kv(kMaster), scratch_.store().FindOsdKV(kMaster));
  EXPECT_NE(env.osd_kv(kMaster), nullptr);
  EXPECT_EQ(env.osd_kv(kUnknown), nullptr);
  EXPECT_FALSE(env.osd_full(kMaster));
}

TEST_F(LiveTieringEnvTest, GroupsRolesStatesAndLocksComeFromTheirStores) {
  tiering::TieringEnv env = tiering::MakeLiveTieringEnv(scratch_.get(), parts_);
  bool is_master = false;
  EXPECT_EQ(env.ec_group_of(kMaster, &is_master), 7);
  EXPECT_TRUE(is_master);
  EXPECT_EQ(env.ec_group_of(kMember, &is_master), 7);
  EXPECT_FALSE(is_master);
  tiering::TierECGroup g;
  ASSERT_TRUE(env.ec_group(7, &g));
  EXPECT_EQ(g.k, 2);
  EXPECT_EQ(g.m, 1);
  EXPECT_EQ(g.master, kMaster);
  EXPECT_EQ(g.osds, (std::vector<uint16_t>{kMaster, kMember, 3}));
  EXPECT_FALSE(env.ec_group(8, &g));
  EXPECT_TRUE(env.route.is_ec_master(kMaster));
  EXPECT_FALSE(env.route.is_ec_master(kMember));
  EXPECT_EQ(env.route.mds_mirror_role(5), 0);

  // A member's share: up and clean counts, down or in warning gets nothing,
  // anything else neither; an osd the state store lacks is unknown.
  struct Case {
    OsdReachState reach;
    OsdConsistencyState consistency;
    int want;
  } cases[] = {
      {OsdReachState_Up, OsdConsistencyState_Clean, 0},   {OsdReachState_Down, OsdConsistencyState_Clean, 1},
      {OsdReachState_Up, OsdConsistencyState_Warning, 1}, {OsdReachState_Up, OsdConsistencyState_Dirty, 2},
      {OsdReachState_Pend, OsdConsistencyState_Clean, 2},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(osds_.states.SyncStatesFromLists({kMember}, {static_cast<uint8_t>(c.reach)},
                                                 {static_cast<uint8_t>(c.consistency)}, false));
    EXPECT_EQ(env.member_state(kMember), c.want) << c.reach << "/" << c.consistency;
    EXPECT_EQ(env.route.is_up_clean(kMember), c.want == 0);
  }
  EXPECT_EQ(env.member_state(kUnknown), -1);

  // Each counted path lock hands out the next storage version.
  EXPECT_EQ(env.lock_path("0001A2B3", kMaster), 501);
  env.unlock_path("0001A2B3", kMaster);
  EXPECT_EQ(env.lock_path("0001A2B3", kMaster), 502);
  env.unlock_path("0001A2B3", kMaster);

  // The fetch budgets appear once the osds are registered.
  EXPECT_EQ(env.io_control(kMaster), nullptr);
  controls_[kMaster] = std::make_unique<tiering::TieringIOControl>();
  EXPECT_EQ(env.io_control(kMaster), controls_[kMaster].get());
  EXPECT_FALSE(env.thread_stopping());
}

TEST_F(LiveTieringEnvTest, WithoutStoresEveryAnswerIsNone) {
  tiering::TieringEnv env = tiering::MakeLiveTieringEnv(nullptr, tiering::LiveTieringParts{});
  std::string path;
  EXPECT_FALSE(env.osd_path(kMaster, &path));
  EXPECT_EQ(env.osd_kv(kMaster), nullptr);
  EXPECT_FALSE(env.osd_full(kMaster));
  bool is_master = true;
  EXPECT_EQ(env.ec_group_of(kMaster, &is_master), 0);
  EXPECT_FALSE(is_master);
  tiering::TierECGroup g;
  EXPECT_FALSE(env.ec_group(7, &g));
  EXPECT_FALSE(env.route.is_ec_master(kMaster));
  EXPECT_FALSE(env.route.is_up_clean(kMaster));
  EXPECT_EQ(env.member_state(kMaster), -1);
  EXPECT_EQ(env.io_control(kMaster), nullptr);
  EXPECT_EQ(env.lock_path("0001A2B3", kMaster), 0);
  env.unlock_path("0001A2B3", kMaster);
}

// The budgets of the registered osds: one per local osd of the store, none
// for an osd of the maps that is not local, none at all without a store.
TEST_F(LiveTieringEnvTest, IOBindingGivesEachLocalOsdABudgetFromTheWorkers) {
  struct Case {
    uint32_t workers;
    uint32_t io_limit;
    uint32_t get_limit;
  };
  s3::S3Store s3;
  s3::AwsS3ClientPool pool(s3::AwsS3ClientPoolSettings{false, 1, 1, 1, 1, 1, 300000});
  for (const Case& c : {Case{8, 8, 4}, Case{3, 3, 1}, Case{1, 1, 1}}) {
    SCOPED_TRACE(c.workers);
    controls_.clear();
    tiering::TieringEnv env = tiering::MakeLiveTieringEnv(scratch_.get(), parts_);
    tiering::BindLiveTieringIO(env, &s3, &pool, scratch_.get(), c.workers, controls_);
    EXPECT_EQ(env.route.store, &s3);
    EXPECT_EQ(env.route.pool, &pool);
    ASSERT_EQ(controls_.size(), 1u);
    const tiering::TieringIOControl* ctl = env.io_control(kMaster);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ctl->io_limit, c.io_limit);
    EXPECT_EQ(ctl->get_limit, c.get_limit);
    EXPECT_EQ(env.io_control(kMember), nullptr);
  }
  controls_.clear();
  tiering::TieringEnv bare = tiering::MakeLiveTieringEnv(nullptr, parts_);
  tiering::BindLiveTieringIO(bare, &s3, &pool, nullptr, 8, controls_);
  EXPECT_EQ(bare.route.store, &s3);
  EXPECT_TRUE(controls_.empty());
}

}  // namespace
