#include "storage/osd/osd_store_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/config/config_fixture.h"
#include "common/storage_tk_osd.h"
#include "storage/kv/fault_fs.h"

namespace {

namespace fs = std::filesystem;

// The settings open a real store on the configured directories; the
// start-up wait reads its values at each use.
TEST(OsdStoreConfig, SettingsFromTheConfiguration) {
  ConfigFixture f;
  std::string osd = f.dir / "osd1";
  fs::create_directories(osd);
  ASSERT_TRUE(StorageTk::CreateOsdFormatFile(osd, 3, nullptr));
  std::unique_ptr<Config> c =
      f.Make({"osd_data_dirs=" + osd, "osd_down_timeout_sec=40", "interval_update_osd_states=2"});
  ASSERT_EQ(c->space_full_ratio.SetStr("0.9", nullptr), ZarnErr_OK);
  ASSERT_EQ(c->inode_full_ratio.SetStr("0.8", nullptr), ZarnErr_OK);
  OsdStoreSettings s = OsdStoreSettingsOf(*c, f.dir.path());
  EXPECT_EQ(s.osd_data_dirs, osd);
  EXPECT_DOUBLE_EQ(s.space_full_ratio, 0.9);
  EXPECT_DOUBLE_EQ(s.inode_full_ratio, 0.8);
  EXPECT_EQ(s.sys_root, f.dir / "sys");
  EXPECT_EQ(s.host_root, f.dir.path());
  EXPECT_EQ(s.mount_args_file, c->mount_args_file.Val());
  EXPECT_EQ(OsdStoreSettingsOf(*c, "").sys_root, "/sys");
  EXPECT_EQ(s.down_wait.osd_down_timeout_sec(), 40u);
  EXPECT_EQ(s.down_wait.interval_update_osd_states(), 2u);
  ASSERT_EQ(c->osd_down_timeout_sec.SetStr("90", nullptr), ZarnErr_OK);
  EXPECT_EQ(s.down_wait.osd_down_timeout_sec(), 90u);

  FaultEnv fault;
  s.kv_env = fault.env.get();
  OsdStore store(s);
  store.prepareOsdDirs();
  EXPECT_EQ(store.FirstOsdPath(), osd);
  EXPECT_EQ(store.OsdDirs(), std::list<std::string>{osd});
}

}  // namespace
