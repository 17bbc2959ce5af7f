// The maps, their snapshots and the quota record through zarn-etcd against
// one real etcd member: the maps come from the mgr stand-in with the
// daemon's own downloads, go to etcd, and come back into fresh maps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/maps/pool.h"
#include "common/string_tk.h"
#include "etcd_tool_run.h"
#include "net/message/decoder.h"
#include "support/hex_bytes.h"
#include "support/process/daemon_instance.h"
#include "support/process/etcd_cluster.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

// Every record under a key of the test's own, so a look with etcdctl names
// exactly what the tool wrote.
const std::vector<std::pair<std::string, std::string>> kKeys = {
    {"osd_map_key", "/t/osd_map"},
    {"osd_map_legacy_key", "/t/osd_map.old"},
    {"osd_capacity_key", "/t/osd_cap"},
    {"oss_ec_key", "/t/ec"},
    {"oss_ec_snapshot_key", "/t/ec.snap"},
    {"oss_mirror_key", "/t/mirror"},
    {"oss_mirror_legacy_key", "/t/mirror.old"},
    {"oss_groups_snapshot_key", "/t/mirror.snap"},
    {"oss_standby_key", "/t/standby"},
    {"oss_standby_snapshot_key", "/t/standby.snap"},
    {"pool_key", "/t/pools"},
    {"pool_legacy_key", "/t/pools.old"},
    {"quota_data_key_a", "/t/quota.a"},
    {"quota_data_key_b", "/t/quota.b"},
};

class EtcdMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = EtcdCluster::SkipReason();
    ZARN_SKIP_WITHOUT(RealPart::kEtcd, why);
    etcd_ = std::make_unique<EtcdCluster>(dir_.path(), 1);
    ASSERT_TRUE(etcd_->StartAll()) << EtcdToolRunner::Output(etcd_->LogPath(0));
    runner_ = std::make_unique<EtcdToolRunner>(dir_.path());
    Ctl({"put", "/zarn/oss/master", "me"});
  }

  // A master tool with the test's keys; `keys` names some differently.
  // Every gRPC deadline of a run is a tenth of the runner's wait for the
  // whole run: a loaded host may hold etcd's answer for seconds, and the
  // first connection's waits (readiness, member list, status) with the two
  // attempts of one call still end within half of it. A master's call that
  // ran out of attempts waits for the tool's repair thread, not for ever.
  ToolRun Tool(std::vector<std::string> cmd, const std::map<std::string, std::string>& keys = {}) {
    std::vector<std::string> a = {"--endpoints",
                                  etcd_->ClientUrl(0),
                                  "--timeout-sec",
                                  std::to_string((kToolRunTimeout / 10).count()),
                                  "--master",
                                  "--master-value",
                                  "me",
                                  "--log-level",
                                  "5",
                                  "--log-file",
                                  NextLog()};
    for (const auto& [name, value] : kKeys) {
      auto it = keys.find(name);
      a.insert(a.end(), {"--key", name + "=" + (it == keys.end() ? value : it->second)});
    }
    a.insert(a.end(), cmd.begin(), cmd.end());
    return runner_->Run(a);
  }
  std::string NextLog() { return last_log_ = dir_.path() + "/tool" + std::to_string(++logs_) + ".log"; }
  std::string LastLog() const { return EtcdToolRunner::Output(last_log_); }

  std::string Ctl(const std::vector<std::string>& args) {
    std::string out;
    EXPECT_EQ(etcd_->Etcdctl(args, &out), 0) << out;
    return out;
  }
  // The value under `key` as etcd holds it, every byte; "" when missing.
  std::string Value(const std::string& key) {
    std::smatch m;
    std::string json = Ctl({"get", key, "-w", "json"});
    if (!std::regex_search(json, m, std::regex("\"value\":\"([^\"]*)\""))) return "";
    return StringTk::Base64Decode(m[1]);
  }
  bool Exists(const std::string& key) { return Ctl({"get", key, "--keys-only"}).find(key) != std::string::npos; }

  TestDir dir_;
  std::unique_ptr<EtcdCluster> etcd_;
  std::unique_ptr<EtcdToolRunner> runner_;
  std::string last_log_;
  int logs_ = 0;
};

// The canonical text of the maps: the lines after the per-record answers.
std::string MapsText(const std::string& out) {
  std::string text;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (std::regex_match(l, std::regex("(osd|capacity_total|ec|mirror|standby|pool) .*"))) text += l + "\n";
  return text;
}

TEST_F(EtcdMaps, RoundTripSnapshotsAndLegacyKeys) {
  StandInProcess mgr(ZARN_MGR_STAND_IN_BIN, dir_.path());
  uint16_t mgr_tcp = FreePort();
  std::string node200 = "200:" + std::to_string(FreePort()) + ":";
  std::string node300 = "300:" + std::to_string(FreePort()) + ":";
  std::string extra;
  for (int osd : {17, 18, 19, 20, 21, 22, 30, 31, 32, 33})
    extra += (extra.empty() ? "" : ",") + node200 + std::to_string(osd);
  for (int osd : {26, 27, 53}) extra += "," + node300 + std::to_string(osd);
  ASSERT_TRUE(mgr.Start({"tcp_port=" + std::to_string(mgr_tcp), "peer_oss_id=0", "extra_oss=" + extra,
                         "ec_groups=26:4:2:17:17/18/19/20/21/22,4:2:1:30:30/31/32", "mirror_groups=10:33:53",
                         "standby_groups=10:26:27", "pools=7:30/31/32,2:17/18/19/20/21/22,5:26/27/33/53"},
                        10s));

  ToolRun saved = Tool({"save-maps", "--mgr", "127.0.0.1:" + std::to_string(mgr_tcp), "--capacity", "26=1000"});
  ASSERT_EQ(saved.rc, 0) << saved.out;
  EXPECT_NE(saved.out.find("osd=0\nec=0\nmirror=0\nstandby=0\npools=0\n"), std::string::npos) << saved.out;
  const std::string maps = MapsText(saved.out);
  ASSERT_NE(maps.find("osd 26 node 300 capacity 1000\n"), std::string::npos) << maps;
  ASSERT_NE(maps.find("ec 26 k 4 m 2 master 17 osds 17,18,19,20,21,22\n"), std::string::npos) << maps;
  ASSERT_NE(maps.find("pool 5 "), std::string::npos) << maps;

  // The records as etcd holds them.
  EXPECT_NE(Value("/t/ec").find("1A=4,2,11,,11,12,13,14,15,16\n"), std::string::npos) << Value("/t/ec");
  EXPECT_NE(Value("/t/ec").find("4=2,1,1E,,1E,1F,20\n"), std::string::npos) << Value("/t/ec");
  EXPECT_EQ(Value("/t/mirror"), "A=21,35\n");
  EXPECT_NE(Value("/t/osd_map").find("1A=12C\n"), std::string::npos) << Value("/t/osd_map");
  EXPECT_EQ(Value("/t/osd_cap"), "1A=1000\n");
  EXPECT_EQ(Value("/t/standby"), "A=1A,1B\n");
  std::string pools = Value("/t/pools");
  Decoder dec(pools.data(), static_cast<uint32_t>(pools.size()));
  uint64_t count = 0;
  dec % count;
  EXPECT_EQ(count, 3u);
  std::vector<uint16_t> order;
  for (uint64_t i = 0; i < count && dec.Ok(); i++) {
    Pool p(0, "");
    ASSERT_TRUE(p.InitFromDesBuf(dec, 6));
    order.push_back(p.GetId());
  }
  EXPECT_EQ(order, (std::vector<uint16_t>{2, 5, 7}));
  EXPECT_EQ(dec.position(), pools.size());

  ToolRun loaded = Tool({"load-maps"});
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  EXPECT_NE(loaded.out.find("osd=0\nec=0\nmirror=0\nstandby=0\npools=0\n"), std::string::npos) << loaded.out;
  EXPECT_EQ(MapsText(loaded.out), maps);
  // Every loaded osd was new to the fresh state store.
  EXPECT_EQ(CountLines(LastLog(), "Adding default state. osd="), 13) << LastLog();
  EXPECT_NE(LastLog().find("Adding default state. osd=26, state=pend/clean"), std::string::npos);

  // Snapshots: each reads back its own save.
  struct Snap {
    std::string type, switches, key, stored, shown;
  };
  const Snap snaps[] = {
      {"ec", "26:18,bad,4:99", "/t/ec.snap", "26=18\n4=30\n", "snapshot 4 30\nsnapshot 26 18\n"},
      {"mirror", "10", "/t/mirror.snap", "10=35,21\n", "snapshot 10 53,33\n"},
      {"standby", "10", "/t/standby.snap", "10=1B,1A\n", "snapshot 10 27,26\n"},
  };
  // One run each for the saves and the loads, so each load finds all three
  // saves before it.
  std::vector<std::string> saves, loads;
  for (const Snap& s : snaps) {
    saves.insert(saves.end(), {"save-snapshot", s.type, s.switches, "--then"});
    loads.insert(loads.end(), {"load-snapshot", s.type, "--then"});
  }
  saves.pop_back();
  loads.pop_back();
  ToolRun r = Tool(saves);
  EXPECT_EQ(r.rc, 0) << r.out;
  for (const Snap& s : snaps) {
    EXPECT_NE(r.out.find("snapshot=0\n" + s.shown), std::string::npos) << s.type << "\n" << r.out;
    EXPECT_EQ(Value(s.key), s.stored) << s.type;
  }
  EXPECT_NE(LastLog().find("Invalid arg. switch=bad"), std::string::npos) << LastLog();
  EXPECT_NE(LastLog().find("Ignore invalid. switch=4:99"), std::string::npos) << LastLog();
  EXPECT_NE(LastLog().find("Switching group: 26 into snapshot, (master: 17=>18)"), std::string::npos);
  r = Tool(loads);
  EXPECT_EQ(r.rc, 0) << r.out;
  for (const Snap& s : snaps)
    EXPECT_NE(r.out.find("snapshot=0\n" + s.shown), std::string::npos) << s.type << "\n" << r.out;
  // The group map keeps its master.
  loaded = Tool({"load-maps"});
  EXPECT_EQ(MapsText(loaded.out), maps);

  // Records only under their earlier keys move to the current ones.
  const std::map<std::string, std::string> old_keys = {
      {"pool_key", "/t/pools.old"}, {"oss_mirror_key", "/t/mirror.old"}, {"osd_map_key", "/t/osd_map.old"}};
  Ctl({"del", "/t/", "--prefix"});
  ASSERT_EQ(
      Tool({"save-maps", "--mgr", "127.0.0.1:" + std::to_string(mgr_tcp), "--capacity", "26=1000"}, old_keys).rc,
      0);
  for (const char* k : {"/t/pools", "/t/mirror", "/t/osd_map"}) ASSERT_FALSE(Exists(k)) << k;
  loaded = Tool({"load-maps"});
  ASSERT_EQ(loaded.rc, 0) << loaded.out;
  EXPECT_EQ(MapsText(loaded.out), maps);
  for (const auto& [name, old_key] : old_keys) {
    EXPECT_FALSE(Exists(old_key)) << old_key;
    EXPECT_TRUE(Exists(old_key.substr(0, old_key.size() - 4))) << old_key;
  }
  // With the record under neither key the load answers 8 and prints nothing.
  Ctl({"del", "/t/osd_map"});
  loaded = Tool({"load-maps"});
  EXPECT_EQ(loaded.rc, 1);
  EXPECT_NE(loaded.out.find("osd=8\n"), std::string::npos) << loaded.out;
  EXPECT_EQ(loaded.out.find("osd 26 "), std::string::npos) << loaded.out;
}

TEST_F(EtcdMaps, QuotaRecord) {
  std::string file = dir_.path() + "/quota.txt";
  std::ofstream(file) << "# osd id size inodes\n7 1000 4096 3\n7 1001 0 1 1\n";
  ToolRun r = Tool({"save-quota", file});
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string printed =
      "Quota data of 1 osds.\nUsed quota for user IDs on osd: 7\n2 used quota for user IDs: \n"
      "ID: 1000 size: 4096 inodes: 3\nID: 1001 size: 0 inodes: 1\n";
  EXPECT_NE(r.out.find("quota=0\n" + printed), std::string::npos) << r.out;
  std::string stored = Value("/t/quota.a");
  ASSERT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.substr(0, 14), Bytes().u32(64).u32(1).u16(7).u32(2).b);
  r = Tool({"load-quota"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("quota=0\n" + printed), std::string::npos) << r.out;
  // The other key holds nothing yet.
  r = Tool({"load-quota", "--second"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("quota=8\n"), std::string::npos) << r.out;

  // A byte size one too large.
  std::string bad = stored;
  bad[0] = 65;
  std::string escaped;
  for (unsigned char c : bad) escaped += fmt::format("\\x{:02x}", c);
  ASSERT_EQ(Tool({"simple-set", "/t/quota.a", escaped}).rc, 0);
  ASSERT_EQ(Value("/t/quota.a"), bad);
  r = Tool({"load-quota"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("quota=1\n"), std::string::npos) << r.out;
  EXPECT_NE(LastLog().find("Failed to decode quota data from etcd"), std::string::npos) << LastLog();
}

}  // namespace
