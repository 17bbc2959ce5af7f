#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>

#include "common/config/agent_config.h"
#include "config_fixture.h"
#include "support/log_capture.h"

namespace {

TEST(ConfigLoad, DefaultsOfTheStorageDaemon) {
  ConfigFixture f;
  auto cfg = f.Make({});
  struct Case {
    const char* key;
    const char* value;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"log_level", "3"},
           {"conn_oss_port", "7002"},
           {"rdma_buf_size", "32768"},
           {"s3_aws_sfile_size", "50M"},
           {"s3_aws_multi_buffer_size", "8M"},
           {"nr_conn_socks_pernode", "256"},
           {"log_file", "/var/log/zarn-oss.log"},
           {"conn_ip_whitelist_file", "/etc/zarn/ipwhitelist"},
           {"localchunk_block_size", "32M"},
           {"worker_bufsize", "4M"},
           {"numa_zone_bind", "-1"},
           {"nr_work_queues", "4"},
           {"rdma_submit_size_kb", "64"},
           {"resync_timeout_sec", "120"},
           {"inode_full_ratio", "0.95"},
           {"enable_rdma_zcopy", "true"},
           {"enable_rdma_send_notify_mode", "false"},
           {"resync_qos_bw", "1000M"},
           {"cpu_whitelist", ""},
           {"nr_threads_control", "6"},
           {"cidr_priority_file", ""},  // checked below
       }) {
    ConfigItem* item = cfg->FindItem(c.key);
    ASSERT_NE(item, nullptr) << c.key;
    if (std::string(c.key) != "cidr_priority_file") {
      EXPECT_EQ(item->StrVal(), c.value) << c.key;
    }
  }
  EXPECT_EQ(cfg->s3_aws_sfile_size.Val(), 52428800u);
  EXPECT_EQ(cfg->s3_aws_multi_buffer_size.Val(), 8388608u);
  EXPECT_EQ(cfg->localchunk_block_size.Val(), 33554432u);
  EXPECT_EQ(cfg->worker_bufsize.Val(), 4194304u);
  EXPECT_EQ(cfg->conn_auth_hash, 0u);
  EXPECT_EQ(cfg->sector_size.load(), 512u);
}

TEST(ConfigLoad, KeyMapHoldsEveryKeyOnce) {
  ConfigFixture f;
  auto cfg = f.Make({});
  EXPECT_EQ(cfg->Items().size(), 108u);
  for (const auto& [key, item] : cfg->Items()) EXPECT_EQ(item->Key(), key);
  AgentConfig agent;
  EXPECT_EQ(agent.Items().size(), 60u);
  EXPECT_EQ(agent.nr_parallel_strips_per_file.Val(), 16u);
  EXPECT_EQ(agent.tiering_task_limit.Val(), 1u);
  EXPECT_EQ(agent.FindItem("nr_conn_socks_pernode")->StrVal(), "6");
  StorageConfig storage;
  EXPECT_EQ(storage.Items().size(), 108u);
}

TEST(ConfigLoad, DynamicAndStaticKinds) {
  ConfigFixture f;
  auto cfg = f.Make({});
  for (const char* k : {"nr_workers", "nr_conn_listeners", "log_level", "file_read_size", "inode_full_ratio",
                        "resync_qos_bw", "nr_conn_socks_pernode"}) {
    EXPECT_TRUE(cfg->FindItem(k)->IsDynamic()) << k;
  }
  for (const char* k : {"nr_work_queues", "log_file", "worker_bufsize", "cpu_whitelist", "localchunk_block_size",
                        "local_node_id", "rdma_buf_size"}) {
    EXPECT_FALSE(cfg->FindItem(k)->IsDynamic()) << k;
  }
}

// (file contents, arguments) -> value of one key.
TEST(ConfigLoad, PrecedenceAndSyntaxTable) {
  struct Case {
    const char* file;  // nullptr: no cfg_file
    std::vector<std::string> args;
    const char* key;
    const char* want;
  };
  const std::vector<Case> cases = {
      {nullptr, {"log_level=4"}, "log_level", "4"},
      {nullptr, {"log_level=4", "log_level=1"}, "log_level", "1"},
      {"log_level=5\n", {"log_level=2"}, "log_level", "2"},
      {"log_level=5\n", {}, "log_level", "5"},
      {"  log_level  =  5  \n", {}, "log_level", "5"},
      {"   # log_level=5\n", {}, "log_level", "3"},
      {"conn_ip_whitelist = a#b c \n", {}, "conn_ip_whitelist", "a#b c"},
      {"log_level=5\nlog_level=1\n", {}, "log_level", "1"},
      {"\n\r\n\t\n", {}, "log_level", "3"},
      {nullptr, {"conn_ip_whitelist= x"}, "conn_ip_whitelist", " x"},
      {nullptr, {"conn_ip_whitelist=a=b"}, "conn_ip_whitelist", "a=b"},
      {nullptr, {"nr_workers=1000"}, "nr_workers", "512"},
      {nullptr, {"numa_zone_bind="}, "numa_zone_bind", "-1"},
      {nullptr, {"numa_zone_bind=1"}, "numa_zone_bind", "1"},
      {nullptr, {"cpu_whitelist=0-3,8"}, "cpu_whitelist", "0,1,2,3,8"},
      {nullptr, {"cpu_whitelist=,,2"}, "cpu_whitelist", "2"},
      {nullptr, {"worker_bufsize=4g"}, "worker_bufsize", "4294967295"},
      {nullptr, {"file_read_size=1.5m"}, "file_read_size", "1M"},
      {nullptr, {"enable_polling_mode=ON"}, "enable_polling_mode", "true"},
      {nullptr, {"enable_polling_mode=2"}, "enable_polling_mode", "false"},
      {nullptr, {"local_node_id=70000"}, "local_node_id", "65535"},
      {nullptr, {"rdma_tos=-1"}, "rdma_tos", "4294967295"},
      {nullptr, {"localchunk_block_size=1g"}, "localchunk_block_size", "1G"},
      {nullptr, {"s3_aws_multi_buffer_size=1g"}, "s3_aws_multi_buffer_size", "1G"},
  };
  for (const Case& c : cases) {
    ConfigFixture f;
    std::vector<std::string> args = c.args;
    if (c.file) {
      f.Write("zarn.conf", c.file);
      args.insert(args.begin(), "cfg_file=" + f.Path("zarn.conf"));
    }
    auto cfg = f.Make(args);
    EXPECT_EQ(cfg->FindItem(c.key)->StrVal(), c.want) << c.key << " file=" << (c.file ? c.file : "");
  }
}

TEST(ConfigLoad, ArgumentInTheFileCanNameAnotherKeyButNotTheFileAgain) {
  ConfigFixture f;
  f.Write("zarn.conf", "nr_workers\nosd_data_dirs=/a,/b\n");
  auto cfg = f.Make({"cfg_file=" + f.Path("zarn.conf")}, 20);
  EXPECT_EQ(cfg->nr_workers.Val(), 40u);  // the key alone reads as 0: the automatic rule
}

TEST(ConfigLoad, RefusalTexts) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{"bogus=1"}, "The config argument 'bogus' is invalid"},
      {{""}, "The config argument '' is invalid"},
      {{"--log_level=3"}, "The config argument '--log_level' is invalid"},
      {{"log_level =3"}, "The config argument 'log_level ' is invalid"},
      {{"Log_level=3"}, "The config argument 'Log_level' is invalid"},
      {{"inode_full_ratio=0.5"}, "The config argument 'inode_full_ratio' is invalid"},
      {{"enable_rdma_zcopy=false"}, "The config argument 'enable_rdma_zcopy' is invalid"},
      {{"s3_aws_multi_buffer_size=1023k"}, "The value of cfg argument 's3_aws_multi_buffer_size' is invalid"},
      {{"s3_aws_sfile_size=16e"}, "The value of cfg argument 's3_aws_sfile_size' is invalid"},
      {{"localchunk_block_size=3m"}, "localchunk_block_size must be in [1m, 1g]"},
      {{"localchunk_block_size=0"}, "localchunk_block_size must be in [1m, 1g]"},
      {{"rdma_buf_size=0"}, "The value of cfg argument 'rdma_buf_size' is invalid"},
      {{"rdma_timeout_ms=0"}, "The value of cfg argument 'rdma_timeout_ms' is invalid"},
      {{"file_write_size=8e"}, "The value of cfg argument 'file_write_size' is invalid"},
      {{"nr_threads_control=-1"}, "The value of cfg argument 'nr_threads_control' is invalid"},
      {{"nr_threads_control=0"}, "The value of cfg argument 'nr_threads_control' is invalid"},
      {{"nr_conn_listeners=4294967295"}, "The value of cfg argument 'nr_conn_listeners' is invalid"},
      {{"nr_threads_s3_get=-1"}, "The value of cfg argument 'nr_threads_s3_get' is invalid"},
      {{"nr_threads_unlink=100000"}, "The value of cfg argument 'nr_threads_unlink' is invalid"},
      {{"cpu_whitelist=0-2147483647"}, "The value of cfg argument 'cpu_whitelist' is invalid"},
      // The settings files' refusals name the key that names the file.
      {{"cidr_priority_file=/nonexistent/np.yaml"},
       "Failed to open file: /nonexistent/np.yaml (cidr_priority_file names the network-plane file, which is "
       "required; a sample is conf/net_plane.yaml)"},
      {{"yaml_cfg_file=/nonexistent/general.yaml"},
       "Failed to open file: /nonexistent/general.yaml (yaml_cfg_file names the YAML settings file)"},
      {{"conn_auth_file=/nonexistent/auth"},
       "Unable to open /nonexistent/auth (SysErr: No such file or directory) (conn_auth_file names the "
       "connection-authentication file)"},
  };
  ConfigFixture f;
  for (const Case& c : cases) EXPECT_EQ(f.Refusal(c.args), c.want) << c.args[0];
}

TEST(ConfigLoad, UnknownKeyInTheFileIsRefused) {
  ConfigFixture f;
  f.Write("zarn.conf", "log_level=4\nspace_full_ratio=0.5\n");
  EXPECT_EQ(f.Refusal({"cfg_file=" + f.Path("zarn.conf")}), "The config argument 'space_full_ratio' is invalid");
}

TEST(ConfigLoad, MissingConfigFileIsNotAnError) {
  ConfigFixture f;
  auto cfg = f.Make({"cfg_file=" + f.Path("none.conf"), "log_level=2"});
  EXPECT_EQ(cfg->log_level.Val(), 2);
}

TEST(ConfigLoad, LeftOverTempFileStopsStartEvenWithoutTheFile) {
  ConfigFixture f;
  f.Write("zarn.conf.tmpfile", "");
  EXPECT_EQ(f.Refusal({"cfg_file=" + f.Path("zarn.conf")}),
            "Temp config file '" + f.Path("zarn.conf.tmpfile") + "' exists!");
  f.Write("zarn.conf", "log_level=4\n");
  EXPECT_EQ(f.Refusal({"cfg_file=" + f.Path("zarn.conf")}),
            "Temp config file '" + f.Path("zarn.conf.tmpfile") + "' exists!");
}

TEST(ConfigLoad, LoadFileToStrings) {
  ConfigFixture f;
  f.Write("list", "  a \n\n# c\n b\n  #x\n");
  std::list<std::string> lines{"pre"};
  ICommonConfig::LoadFileToStrings(f.Path("list").c_str(), lines);
  EXPECT_EQ(lines, (std::list<std::string>{"pre", "a", "b"}));
  try {
    ICommonConfig::LoadFileToStrings(f.Path("none").c_str(), lines);
    FAIL();
  } catch (const InvalidConfigException& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file: " + f.Path("none"));
  }
}

TEST(ConfigLoad, DashFormRegistersPrefixedKeys) {
  // The storage role always registers bare keys; the common table's dash form
  // is reachable through a role that keeps it.
  class DashConfig : public AbstractConfig {
   public:
    explicit DashConfig(std::vector<std::string> args) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      Init(static_cast<int>(argv.size()), argv.data(), true, true);
    }
  };
  DashConfig cfg({"prog", "--log_level=5", "rdma_timeout_ms=7", "--s3_aws_client_request_timeout_ms=9"});
  EXPECT_EQ(cfg.log_level.Val(), 5);
  EXPECT_EQ(cfg.rdma_timeout_ms.Val(), 7u);
  EXPECT_EQ(cfg.s3_aws_client_request_timeout_ms.Val(), 9u);
  EXPECT_NE(cfg.FindItem("s3_aws_client_request_timeout_ms"), nullptr);
  EXPECT_EQ(cfg.FindItem("log_level"), nullptr);
}

TEST(ConfigLoad, PrintConfigMasksSecrets) {
  ConfigFixture f;
  auto cfg = f.Make({"etcd_user_password=s3cr3t-pw", "etcd_user_name=alice"});
  EXPECT_EQ(cfg->etcd_user_password.Val(), "s3cr3t-pw");
  LogCapture log;
  cfg->PrintConfig();
  EXPECT_TRUE(log.Contains("The config item size is 108"));
  EXPECT_TRUE(log.Contains("etcd_user_name: alice"));
  EXPECT_TRUE(log.Contains("etcd_user_password: ******"));
  EXPECT_TRUE(log.Contains("etcd_user_password is given on the command line"));
  EXPECT_FALSE(log.Contains("s3cr3t-pw"));

  std::map<std::string, std::string> kv{{"etcd_user_password", "other-pw"}};
  cfg->DynamicSetConfig(kv);
  EXPECT_TRUE(log.Contains("Set config key=etcd_user_password value=****** err=NotSupported"));
  EXPECT_FALSE(log.Contains("other-pw"));
}

TEST(ConfigLoad, SecretFromTheFileGivesNoCommandLineWarning) {
  ConfigFixture f;
  f.Write("zarn-oss.conf", "etcd_user_password = s3cr3t-pw\n");
  auto cfg = f.Make({"cfg_file=" + f.Path("zarn-oss.conf")});
  ASSERT_EQ(cfg->etcd_user_password.Val(), "s3cr3t-pw");
  LogCapture log;
  cfg->PrintConfig();
  EXPECT_FALSE(log.Contains("on the command line"));
  EXPECT_FALSE(log.Contains("s3cr3t-pw"));
}

TEST(ConfigLoad, DynamicSetConfigAppliesAndTracks) {
  ConfigFixture f;
  auto cfg = f.Make({});
  std::map<std::string, std::string> kv{{"nr_threads_s3_get", "7"}, {"inode_full_ratio", "0.5"},
                                        {"log_file", "/x"},         {"nr_threads_control", "-1"},
                                        {"cidr_priority", "a,b"},   {"no_such", "1"}};
  LogCapture log;
  cfg->DynamicSetConfig(kv);
  EXPECT_EQ(cfg->nr_threads_s3_get.Val(), 7u);
  EXPECT_TRUE(cfg->nr_threads_s3_get.IsChanging());
  EXPECT_DOUBLE_EQ(cfg->inode_full_ratio.Val(), 0.5);
  EXPECT_EQ(cfg->log_file.Val(), "/var/log/zarn-oss.log");
  EXPECT_EQ(cfg->nr_threads_control.Val(), 6u);
  EXPECT_TRUE(log.Contains("Set config key=nr_threads_control value=-1 err=InvalidArgument"));
  EXPECT_TRUE(log.Contains("No such config key=no_such"));
  EXPECT_FALSE(log.Contains("cidr_priority"));
  cfg->DynamicSync();
  EXPECT_TRUE(log.Contains("Current workers nr_workers="));
  EXPECT_FALSE(cfg->nr_threads_s3_get.IsChanging());

  std::string v = "0042";
  EXPECT_EQ(cfg->DynamicCheck("nr_workers", v, true), ZarnErr_OK);
  EXPECT_EQ(v, "42");
  v = "1";
  EXPECT_EQ(cfg->DynamicCheck("log_file", v, true), ZarnErr_NotSupported);
  EXPECT_EQ(cfg->DynamicCheck("nope", v, true), ZarnErr_DontExist);
  v = "x";
  EXPECT_EQ(cfg->DynamicCheck("nr_workers", v, true), ZarnErr_InvalidArgument);
}

// The mgr's map: the priority text is taken out before the rest is applied,
// so it never reaches the key table.
TEST(ConfigLoad, DownloadedMapTakesTheCidrPriorityApart) {
  ConfigFixture f;
  auto cfg = f.Make({});
  std::map<std::string, std::string> kv{{"cidr_priority", "plane-a,plane-b"}, {"nr_threads_s3_get", "7"}};
  LogCapture log;
  cfg->ApplyDownloaded(kv);
  EXPECT_EQ(cfg->CidrPriority(), "plane-a,plane-b");
  EXPECT_EQ(kv.count("cidr_priority"), 0u);
  EXPECT_EQ(cfg->nr_threads_s3_get.Val(), 7u);
  EXPECT_FALSE(log.Contains("cidr_priority"));
  // A map without it leaves the text as it was.
  std::map<std::string, std::string> none{{"nr_threads_s3_get", "8"}};
  cfg->ApplyDownloaded(none);
  EXPECT_EQ(cfg->CidrPriority(), "plane-a,plane-b");
  EXPECT_EQ(cfg->nr_threads_s3_get.Val(), 8u);
}

// The daemon's entry point turns every configuration refusal into exit code 1
// with the error block on standard error.
struct RunResult {
  int status;
  std::string err;
};

RunResult RunDriver(const std::string& args, const std::string& dir) {
  std::string err_path = dir + "/stderr.txt";
  std::string cmd = std::string(ZARN_CONFIG_CHECK) + " " + args + " 2>" + err_path + " >/dev/null";
  int rc = system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFileText(err_path)};
}

TEST(ConfigDriver, UnknownKeyExitsOneWithTheErrorBlock) {
  ConfigFixture f;
  RunResult r = RunDriver("cidr_priority_file=" + f.Path("net_plane.yaml") + " no_such_key=1", f.dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "\nError: The config argument 'no_such_key' is invalid\n\n"
            "zarn-oss version: 0.1.0.0\n"
            "Refer to the sample config file (conf/zarn-oss.conf in the source tree); zarn-oss --help lists "
            "every key\n\n");
}

TEST(ConfigDriver, ExitCodes) {
  ConfigFixture f;
  const std::string np = "cidr_priority_file=" + f.Path("net_plane.yaml");
  f.Write("zarn.conf", "log_level=4\n");
  EXPECT_EQ(RunDriver(np + " cfg_file=" + f.Path("zarn.conf"), f.dir.path()).status, 0);
  f.Write("zarn.conf.tmpfile", "");
  RunResult r = RunDriver(np + " cfg_file=" + f.Path("zarn.conf"), f.dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Temp config file '"), std::string::npos);
  EXPECT_EQ(RunDriver(np + " rdma_buf_size=0", f.dir.path()).status, 1);
  EXPECT_EQ(RunDriver("cidr_priority_file=" + f.Path("missing.yaml"), f.dir.path()).status, 1);
  EXPECT_EQ(RunDriver(np + " nr_threads_s3_put=-1", f.dir.path()).status, 1);
}

}  // namespace
