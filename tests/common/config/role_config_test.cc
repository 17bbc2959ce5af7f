#include <gtest/gtest.h>

#include <memory>

#include "common/config/config_key_check.h"
#include "common/config/meta_config.h"

namespace {

TEST(MetaConfig, KeyTableWithTheRoleDefaults) {
  MetaConfig cfg;
  EXPECT_EQ(cfg.Items().size(), 119u);
  // The three common keys keep their items: the role's default lands in the
  // member every reader of the common part reaches.
  EXPECT_EQ(cfg.FindItem("log_file"), &cfg.log_file);
  EXPECT_EQ(cfg.FindItem("nr_conn_socks_pernode"), &cfg.nr_conn_socks_pernode);
  EXPECT_EQ(cfg.FindItem("conn_ip_whitelist_file"), &cfg.conn_ip_whitelist_file);
  struct Case {
    const char* key;
    const char* value;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"log_file", "/var/log/zarn-mds.log"},
           {"nr_conn_socks_pernode", "128"},
           {"conn_ip_whitelist_file", "/etc/zarn/ipwhitelist"},
           {"mds_data_dir", "/data/mds"},
           {"numa_zone_bind", "-1"},
           {"stripe_size", "512K"},
           {"dir_threshold", "10000000"},
           {"nr_threads_migrate", "8"},
           {"gc_pefer_projquota_id", "0"},
           {"enable_rdma_send_notify_mode", "false"},
           {"space_full_ratio", "0.95"},
           {"rdma_timeout_ms", "1000"},  // common key, common default
       }) {
    ConfigItem* item = cfg.FindItem(c.key);
    ASSERT_NE(item, nullptr) << c.key;
    EXPECT_EQ(item->StrVal(), c.value) << c.key;
  }
  EXPECT_EQ(cfg.FindItem("osd_data_dirs"), nullptr);
}

TEST(MetaConfig, S3SizesSetWithoutTheirDefaultTexts) {
  MetaConfig cfg;
  struct Case {
    ConfigItem& item;
    const char* default_text;
    unsigned long value;
    unsigned long held;
  };
  for (const Case& c : std::initializer_list<Case>{
           {cfg.s3_aws_file_executor_nr, "32", 1, cfg.s3_aws_file_executor_nr.Val()},
           {cfg.s3_aws_sfile_size, "50M", 52428800, cfg.s3_aws_sfile_size.Val()},
           {cfg.s3_aws_multi_buffer_size, "8M", 5242880, cfg.s3_aws_multi_buffer_size.Val()},
           {cfg.s3_aws_multi_executor_nr, "32", 1, cfg.s3_aws_multi_executor_nr.Val()},
           {cfg.s3_aws_client_max_connections, "256", 16, cfg.s3_aws_client_max_connections.Val()},
       }) {
    EXPECT_EQ(c.item.Default(), c.default_text) << c.item.Key();
    EXPECT_EQ(c.held, c.value) << c.item.Key();
  }
}

TEST(MetaConfig, IndependentTablesAndTheirDynamicCheck) {
  MetaConfig a;
  MetaConfig b;
  bool changed = false;
  ASSERT_EQ(a.FindItem("lock_grant_wait_ms")->SetStr("500", &changed), ZarnErr_OK);
  EXPECT_EQ(a.lock_grant_wait_ms.Val(), 500u);
  EXPECT_EQ(b.lock_grant_wait_ms.Val(), 333u);

  std::string value = "/x";
  EXPECT_EQ(a.DynamicCheck("mds_data_dir", value, true), ZarnErr_NotSupported);
  EXPECT_EQ(a.DynamicCheck("osd_data_dirs", value, true), ZarnErr_DontExist);
  value = "250";
  EXPECT_EQ(a.DynamicCheck("lock_grant_wait_ms", value, true), ZarnErr_OK);
}

struct KeyCheckCase {
  uint32_t type;
  const char* key;
  const char* value;
  bool strict;
  ZarnErr code;
  const char* message;
};

TEST(KeyCheck, AnswersPerNodeType) {
  for (const KeyCheckCase& c : std::initializer_list<KeyCheckCase>{
           // storage role: its table, then the range table when strict
           {2, "nr_workers", "600", true, ZarnErr_InvalidArgument, "Value must in [0, 512], but curr is 600"},
           {2, "nr_workers", "600", false, ZarnErr_OK, ""},
           {2, "nr_workers", "abc", true, ZarnErr_InvalidArgument,
            "Invalid config: key=nr_workers, value=abc, err=InvalidArgument"},
           {2, "no_such_key", "1", false, ZarnErr_DontExist,
            "Invalid config: key=no_such_key, value=1, err=DontExist"},
           {2, "log_file", "/x", true, ZarnErr_NotSupported,
            "Invalid config: key=log_file, value=/x, err=NotSupported"},
           {2, "log_level", "-1", true, ZarnErr_InvalidArgument, "Value must in [0, 5], but curr is -1"},
           {2, "log_level", "5", true, ZarnErr_OK, ""},
           // the storage role's own pool rule refuses an empty listener pool first
           {2, "nr_conn_listeners", "0", true, ZarnErr_InvalidArgument,
            "Invalid config: key=nr_conn_listeners, value=0, err=InvalidArgument"},
           {4, "nr_conn_listeners", "0", true, ZarnErr_InvalidArgument, "Value must in [1, 64], but curr is 0"},
           {2, "cidr_priority", "a", true, ZarnErr_NotSupported, "Unsupport set key=cidr_priority type=oss"},
           {2, "cidr_priority", "a", false, ZarnErr_OK, ""},
           // metadata-server role
           {1, "cidr_priority", "a", true, ZarnErr_NotSupported, "Unsupport set key=cidr_priority type=mds"},
           {1, "cidr_priority", "a", false, ZarnErr_OK, ""},
           {1, "resync_oplog_check_interval_nr", "0", true, ZarnErr_InvalidArgument,
            "set key=resync_oplog_check_interval_nr value=0 value must greater than 0"},
           {1, "resync_oplog_check_interval_nr", "0", false, ZarnErr_OK, ""},
           {1, "resync_oplog_check_interval_nr", "10", true, ZarnErr_OK, ""},
           {1, "osd_data_dirs", "/a", true, ZarnErr_DontExist,
            "Invalid config: key=osd_data_dirs, value=/a, err=DontExist"},
           {1, "lock_grant_wait_ms", "500", true, ZarnErr_OK, ""},
           {1, "space_full_ratio", "0", true, ZarnErr_InvalidArgument, "Value must in [0.001, 1], but curr is 0"},
           // mgr: the range table alone, strict only
           {4, "rdma_submit_size_kb", "0", true, ZarnErr_OK, ""},
           {4, "rdma_submit_size_kb", "8", true, ZarnErr_InvalidArgument,
            "Value must in [16, 256], but curr is 8"},
           {4, "rdma_submit_size_kb", "300", false, ZarnErr_OK, ""},
           {4, "resync_qos_bw", "0", true, ZarnErr_InvalidArgument,
            "Value must in [1, 9223372036854775807], but curr is 0"},
           {4, "resync_qos_bw", "1k", true, ZarnErr_OK, ""},
           {4, "resync_timeout_sec", "119", true, ZarnErr_InvalidArgument,
            "Value must in [120, 2147483], but curr is 119"},
           {4, "anything", "x", true, ZarnErr_OK, ""},
           // agent role
           {5, "tiering_task_limit", "5", true, ZarnErr_InvalidArgument, "Value must in [1, 4], but curr is 5"},
           {5, "tiering_task_limit", "2", true, ZarnErr_OK, ""},
           {5, "osd_data_dirs", "/a", false, ZarnErr_DontExist,
            "Invalid config: key=osd_data_dirs, value=/a, err=DontExist"},
           // no key check for these types
           {3, "log_level", "1", false, ZarnErr_NotSupported, "Unsupport node type. type=client"},
           {0, "log_level", "1", true, ZarnErr_NotSupported, "Unsupport node type. type=0"},
           {9, "log_level", "1", true, ZarnErr_NotSupported, "Unsupport node type. type=9"},
       }) {
    std::string value = c.value;
    auto [code, message] = ConfigTk::CheckKeyValueValid(c.type, c.key, value, c.strict);
    EXPECT_EQ(code, c.code) << c.type << " " << c.key << "=" << c.value;
    EXPECT_EQ(message, c.message) << c.type << " " << c.key << "=" << c.value;
  }
}

TEST(KeyCheck, SecretValueNeverInTheMessage) {
  for (uint32_t type : {1u, 2u, 5u}) {
    std::string value = "hunter2";
    auto [code, message] = ConfigTk::CheckKeyValueValid(type, "etcd_user_password", value, true);
    EXPECT_EQ(code, ZarnErr_NotSupported) << type;
    EXPECT_EQ(message, "Invalid config: key=etcd_user_password, value=******, err=NotSupported") << type;
  }
}

TEST(KeyCheck, ValueNormalisedInPlace) {
  std::string value = "007";
  auto [code, message] = ConfigTk::CheckKeyValueValid(2, "nr_workers", value, true);
  EXPECT_EQ(code, ZarnErr_OK) << message;
  EXPECT_EQ(value, "7");
}

}  // namespace
