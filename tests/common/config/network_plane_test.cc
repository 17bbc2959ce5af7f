#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/config/super_fast_hash.h"
#include "config_fixture.h"

namespace {

TEST(NetworkPlane, NetworksInFileOrder) {
  ConfigFixture f;
  f.Write("np.yaml",
          "net_configs:\n"
          "  - net_name: storage\n"
          "    cidr:\n"
          "      ipv4: 10.0.0.0/24\n"
          "      ipv6: fd00::/64\n"
          "  - net_name: client\n"
          "    extra: ignored\n"
          "    cidr:\n"
          "      ipv4: 192.168.1.0/24\n"
          "      ipv6:\n");
  auto cfg = f.Make({"cidr_priority_file=" + f.Path("np.yaml")});
  EXPECT_EQ(cfg->CidrPriority(), "storage,client");
  ASSERT_EQ(cfg->net_plane_map.size(), 2u);
  EXPECT_EQ(cfg->net_plane_map["storage"], std::make_pair(std::string("10.0.0.0/24"), std::string("fd00::/64")));
  // A key written without a value reads as the text "null".
  EXPECT_EQ(cfg->net_plane_map["client"].second, "null");
}

TEST(NetworkPlane, RepeatedNameKeepsLastSubnetsAndBothWords) {
  std::map<std::string, std::pair<std::string, std::string>> nets;
  std::string text;
  ConfigFixture f;
  f.Write("np.yaml",
          "net_configs:\n"
          "  - {net_name: a, cidr: {ipv4: 1.0.0.0/8, ipv6: ''}}\n"
          "  - {net_name: a, cidr: {ipv4: 2.0.0.0/8, ipv6: ''}}\n");
  AbstractConfig::InitCidrInfo(f.Path("np.yaml"), nets, text);
  EXPECT_EQ(text, "a,a");
  EXPECT_EQ(nets["a"].first, "2.0.0.0/8");
  EXPECT_EQ(nets["a"].second, "");
}

TEST(NetworkPlane, EmptyOrAbsentListGivesNoNetworks) {
  for (const char* doc : {"net_configs: []\n", "other: 1\n", ""}) {
    ConfigFixture f;
    f.Write("np.yaml", doc);
    std::map<std::string, std::pair<std::string, std::string>> nets{{"x", {"", ""}}};
    std::string text = "x";
    AbstractConfig::InitCidrInfo(f.Path("np.yaml"), nets, text);
    EXPECT_TRUE(nets.empty()) << doc;
    EXPECT_EQ(text, "") << doc;
  }
}

TEST(NetworkPlane, BrokenFilesAreConfigErrors) {
  for (const char* doc : {"net_configs: [\n", "net_configs:\n  - net_name: a\n",
                          "net_configs:\n  - net_name: [1, 2]\n    cidr: {ipv4: a, ipv6: b}\n"}) {
    ConfigFixture f;
    f.Write("np.yaml", doc);
    EXPECT_NE(f.Refusal({"cidr_priority_file=" + f.Path("np.yaml")}), "") << doc;
  }
}

TEST(NetworkPlane, GeneralYamlFile) {
  ConfigFixture f;
  f.Write("general.yaml", "network:\n  nics: [eth0, eth1]\n");
  auto cfg = f.Make({"yaml_cfg_file=" + f.Path("general.yaml")});
  EXPECT_EQ(cfg->yaml_cfg["network"]["nics"][1].as<std::string>(), "eth1");
  auto none = f.Make({});
  EXPECT_TRUE(none->yaml_cfg.IsNull());
  EXPECT_EQ(f.Refusal({"yaml_cfg_file=" + f.Path("missing.yaml")}),
            "Failed to open file: " + f.Path("missing.yaml") + " (yaml_cfg_file names the YAML settings file)");
  f.Write("bad.yaml", "a: [\n");
  EXPECT_NE(f.Refusal({"yaml_cfg_file=" + f.Path("bad.yaml")}), "");
}

// Both ends of a connection derive the value from the same file, so the hash is
// wire format: these vectors pin the standard SuperFastHash.
TEST(ConnAuth, SuperFastHashVectors) {
  struct Case {
    std::string text;
    uint32_t hash;
  };
  for (const Case& c : std::vector<Case>{{"a", 0x115ea782},
                                         {"ab", 0x516b8b44},
                                         {"abc", 0xd2be198a},
                                         {"abcd", 0xdad8b8db},
                                         {"hello world", 0xa68c6882},
                                         {"\xff\xfe\x80", 0x60a5f00b}}) {
    EXPECT_EQ(SuperFastHash(c.text.data(), c.text.size()), c.hash) << c.text;
  }
  EXPECT_EQ(SuperFastHash("", 0), 0u);
}

TEST(ConnAuth, ValueFromFile) {
  ConfigFixture f;
  f.Write("auth", "secret-token\n");
  auto cfg = f.Make({"conn_auth_file=" + f.Path("auth")});
  EXPECT_EQ(cfg->conn_auth_hash, 0x5fa422a2ccc158b0ull);

  uint64_t v = 1;
  f.Write("five", "12345");  // hashes "12" and "345"
  AbstractConfig::InitConnAuthHash(f.Path("five"), &v);
  EXPECT_EQ(v, 0xaa7b913b7ce39303ull);
  EXPECT_EQ(v >> 32, SuperFastHash("12", 2));
  EXPECT_EQ(v & 0xffffffffu, SuperFastHash("345", 3));

  std::string big;
  for (int i = 0; i < 1500; i++) big += static_cast<char>(i % 256);
  f.Write("big", big);
  AbstractConfig::InitConnAuthHash(f.Path("big"), &v);
  EXPECT_EQ(v, 0xab926b33ab926b33ull);  // only the first 1024 bytes count

  AbstractConfig::InitConnAuthHash("", &v);
  EXPECT_EQ(v, 0u);
}

TEST(ConnAuth, Refusals) {
  // Each names the key, so the operator knows which setting to correct.
  const std::string kAuthKey = " (conn_auth_file names the connection-authentication file)";
  ConfigFixture f;
  f.Write("short", "abc");
  EXPECT_EQ(f.Refusal({"conn_auth_file=" + f.Path("short")}),
            "Auth file is empty: " + f.Path("short") + kAuthKey);
  EXPECT_EQ(f.Refusal({"conn_auth_file=" + f.Path("none")}),
            "Unable to open " + f.Path("none") + " (SysErr: No such file or directory)" + kAuthKey);
  mkdir(f.Path("dir").c_str(), 0700);
  EXPECT_EQ(f.Refusal({"conn_auth_file=" + f.Path("dir")}),
            "Unable to read " + f.Path("dir") + " (SysErr: Is a directory)" + kAuthKey);
}

TEST(ConfigFileRewrite, ReplaceValue) {
  struct Case {
    const char* line;
    const char* want;
    bool changed;
  };
  for (const Case& c : std::initializer_list<Case>{{"log_level = 3 # verbose", "log_level = 5 # verbose", true},
                                                   {"log_level_x = 3", "log_level_x = 3", false},
                                                   {"log_level=3", "log_level= 5", true},
                                                   {"log_level", "log_level", false},
                                                   {"# log_level = 3", "# log_level = 3", false}}) {
    bool changed = false;
    EXPECT_EQ(AbstractConfig::ReplaceValue(c.line, "log_level", "5", changed), c.want) << c.line;
    EXPECT_EQ(changed, c.changed) << c.line;
  }
}

TEST(ConfigFileRewrite, SaveChangeToFileKeepsLongLines) {
  ConfigFixture f;
  std::string long_line = "conn_ip_whitelist = " + std::string(2000, 'x');
  f.Write("zarn.conf", "log_level = 3 # v\n" + long_line + "\n");
  auto cfg = f.Make({"cfg_file=" + f.Path("zarn.conf")});
  cfg->SaveChangeToFile("log_level", "5");
  cfg->SaveChangeToFile("nr_workers", "8");
  EXPECT_EQ(ReadFileText(f.Path("zarn.conf")), "log_level = 5 # v\n" + long_line + "\nnr_workers = 8\n");
  EXPECT_NE(access(f.Path("zarn.conf.tmpfile").c_str(), F_OK), 0);
}

TEST(ConfigFileRewrite, InitNics) {
  ConfigFixture f;
  std::string text = "eth0";
  EXPECT_THROW(AbstractConfig::InitNics("/x", text), InvalidConfigException);
  f.Write("nics", " eth0 \n\n# c\neth1\n");
  text.clear();
  AbstractConfig::InitNics(f.Path("nics"), text);
  EXPECT_EQ(text, "eth0,eth1");
  text.clear();
  AbstractConfig::InitNics(f.Path("none"), text);
  EXPECT_EQ(text, "");
}

}  // namespace
