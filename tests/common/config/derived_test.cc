#include <gtest/gtest.h>

#include "config_fixture.h"

namespace {

TEST(DerivedSettings, Table) {
  struct Case {
    std::vector<std::string> args;
    int cpus;
    const char* key;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{"nr_work_queues=0"}, 4, "nr_work_queues", "1"},
      {{"nr_work_queues=40"}, 4, "nr_work_queues", "16"},
      {{"nr_workers=8", "nr_work_queues=12"}, 4, "nr_workers", "12"},
      {{}, 64, "nr_workers", "64"},  // 128 clamped
      {{}, 4, "nr_workers", "16"},  // 8 raised
      {{"osd_data_dirs=/a,/b"}, 20, "nr_workers", "40"},
      {{"osd_data_dirs=/a,,/b,"}, 20, "nr_workers", "40"},  // empty pieces dropped
      {{"osd_data_dirs=/a,/b"}, 0, "nr_workers", "16"},  // no CPU count: at least one
      {{"nr_threads_unlink=0", "osd_data_dirs=/a,/b"}, 20, "nr_threads_unlink", "5"},
      {{"nr_threads_unlink=0", "nr_workers=12"}, 4, "nr_threads_unlink", "2"},
      {{"nr_threads_s3_get=0", "nr_workers=64"}, 4, "nr_threads_s3_get", "8"},
      {{"nr_threads_s3_get=3"}, 4, "nr_threads_s3_get", "3"},
      {{"file_readahead_size=8m"}, 4, "file_readahead_trigger_size", "8M"},
      {{"file_readahead_size=1m"}, 4, "file_readahead_trigger_size", "4M"},
      {{"file_write_size=100000"}, 4, "file_write_size", "128K"},
      {{}, 4, "file_write_size", "1M"},
      {{"file_write_size=1", "rdma_buf_size=3"}, 4, "file_write_size", "3"},
  };
  for (const Case& c : cases) {
    ConfigFixture f;
    auto cfg = f.Make(c.args, c.cpus);
    EXPECT_EQ(cfg->FindItem(c.key)->StrVal(), c.want)
        << c.key << " with " << (c.args.empty() ? "" : c.args[0]) << " cpus=" << c.cpus;
  }
}

TEST(DerivedSettings, NoneOfTheSixIsChangingAfterLoad) {
  ConfigFixture f;
  auto cfg = f.Make({"nr_threads_unlink=0"});
  for (const ConfigItem* item : std::initializer_list<const ConfigItem*>{
           &cfg->nr_conn_listeners, &cfg->nr_workers, &cfg->nr_threads_s3_get, &cfg->nr_threads_s3_put,
           &cfg->nr_threads_unlink, &cfg->nr_threads_s3_unlink}) {
    EXPECT_FALSE(item->IsChanging()) << item->Key();
  }
  ASSERT_EQ(cfg->nr_threads_s3_put.SetStr("9", nullptr), ZarnErr_OK);
  EXPECT_TRUE(cfg->nr_threads_s3_put.IsChanging());
  ASSERT_EQ(cfg->nr_threads_control.SetStr("9", nullptr), ZarnErr_OK);
  EXPECT_FALSE(cfg->nr_threads_control.IsChanging());  // not followed
}

TEST(DerivedSettings, AutomaticWorkerCountIsRecomputedAfterAnUpdate) {
  ConfigFixture f;
  auto cfg = f.Make({}, 20);
  EXPECT_EQ(cfg->nr_workers.Val(), 40u);
  bool changed = true;
  // The mgr sends "0" again: not a change, and the automatic rule still holds.
  std::map<std::string, std::string> kv{{"nr_workers", "0"}};
  cfg->DynamicSetConfig(kv);
  EXPECT_EQ(cfg->nr_workers.Val(), 40u);
  EXPECT_FALSE(cfg->nr_workers.IsChanging());
  ASSERT_EQ(cfg->nr_workers.SetStr("0", &changed), ZarnErr_OK);
  EXPECT_FALSE(changed);
}

}  // namespace
