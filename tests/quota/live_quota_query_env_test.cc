// The usage queries' environment of the running daemon over a real osd store
// in a temporary directory and real group maps: the devices are the store's
// copies, the group masters the maps' (a slave when asked), and with no
// store or maps every answer is "none".
#include "quota/live_quota_query_env.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/map_fixture.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/standby_mapper.h"
#include "quota/quota_query_env.h"
#include "storage/osd/osd_store.h"
#include "support/scratch_osd_store.h"

namespace {

TEST(LiveQuotaQueryEnv, DevicesFromTheStoreAndMastersFromTheMaps) {
  ScratchOsdStore scratch(1, {1});
  OsdStore& store = scratch.store();

  MappedOsds osds;
  MirrorMapper mirror(&osds.osd_map, nullptr);
  StandbyMapper standby(&osds.osd_map);
  ECMapper ec(&osds.osd_map, {});
  ASSERT_EQ(mirror.MapGroup(5, 1, 2, 100, false, nullptr), ZarnErr_OK);
  ASSERT_EQ(standby.MapStandby(6, 3, 4, false, nullptr), ZarnErr_OK);
  ASSERT_EQ(ec.MapECGroup(7, 2, 1, 8, {8, 9, 10}, false, nullptr), ZarnErr_OK);

  QuotaQueryEnv env;
  FillLiveQuotaQueryEnv(&store, LiveQuotaMaps{&mirror, &standby, &ec}, &env);
  const std::map<uint16_t, QuotaBlockDevice> devices = env.all_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.begin()->first, 1);
  ASSERT_TRUE(env.device_of(1).has_value());
  EXPECT_EQ(env.device_of(1)->fsType(), store.GetQuotaBlockDevice(1)->fsType());
  EXPECT_FALSE(env.device_of(2).has_value());
  EXPECT_EQ(env.inode_support(), store.GetQuotaInodeSupport());

  struct Case {
    const char* what;
    uint16_t got;
    uint16_t want;
  } cases[] = {
      {"mirror master", env.mirror_osd(5, false), 1},
      {"mirror slave", env.mirror_osd(5, true), 2},
      {"unmapped mirror", env.mirror_osd(9, false), 0},
      {"standby master", env.standby_master(6), 3},
      {"unmapped standby", env.standby_master(9), 0},
      {"ec master", env.ec_master(7), 8},
      {"unmapped ec", env.ec_master(9), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(LiveQuotaQueryEnv, WithoutStoreOrMapsEveryAnswerIsNone) {
  QuotaQueryEnv env;
  FillLiveQuotaQueryEnv(nullptr, LiveQuotaMaps{}, &env);
  EXPECT_TRUE(env.all_devices().empty());
  EXPECT_FALSE(env.device_of(1).has_value());
  EXPECT_EQ(env.inode_support(), QuotaInodeSupport_NONE);
  EXPECT_EQ(env.mirror_osd(5, true), 0);
  EXPECT_EQ(env.standby_master(6), 0);
  EXPECT_EQ(env.ec_master(7), 0);
}

}  // namespace
