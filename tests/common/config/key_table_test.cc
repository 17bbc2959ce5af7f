// The key listing of zarn-oss --help and zarn-config-check --list: one row
// per key of the daemon's own tables, with the kind, type and default an
// operator can act on.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/key_table.h"
#include "config_fixture.h"

namespace {

struct Row {
  std::string kind, type, def;
};

// The rows under the header, by key; a key seen twice fails the test.
std::map<std::string, Row> Rows(const std::string& table) {
  std::map<std::string, Row> rows;
  std::istringstream in(table);
  std::string line;
  bool header_seen = false;
  while (std::getline(in, line)) {
    if (!header_seen) {
      header_seen = line.rfind("KEY ", 0) == 0;
      continue;
    }
    // Key, kind and the default have no blanks; a type may ("int list").
    std::istringstream cols(line);
    std::string key, kind;
    cols >> key >> kind;
    std::vector<std::string> rest;
    for (std::string w; cols >> w;) rest.push_back(w);
    if (rest.empty()) {
      ADD_FAILURE() << "short row: " << line;
      continue;
    }
    Row r{kind, "", rest.back()};
    for (size_t i = 0; i + 1 < rest.size(); i++) r.type += (i ? " " : "") + rest[i];
    EXPECT_TRUE(rows.emplace(key, r).second) << "twice: " << key;
  }
  EXPECT_TRUE(header_seen) << table;
  return rows;
}

TEST(KeyTable, OneRowPerKeyOfTheDaemonsTables) {
  const auto rows = Rows(StorageKeyTable());
  StorageConfig cfg;
  EXPECT_EQ(rows.size(), cfg.Items().size());
  for (const auto& [key, item] : cfg.Items()) {
    auto it = rows.find(key);
    ASSERT_NE(it, rows.end()) << key;
    EXPECT_EQ(it->second.type, item->TypeText()) << key;
    EXPECT_EQ(it->second.def, item->Default().empty() ? "\"\"" : item->Default()) << key;
  }
}

TEST(KeyTable, KindTypeAndDefaultOfSomeKeys) {
  struct Case {
    const char* key;
    Row want;
  };
  const auto rows = Rows(StorageKeyTable());
  for (const Case& c : std::initializer_list<Case>{
           {"cfg_file", {"static", "string", "\"\""}},
           {"log_file", {"static", "string", "/var/log/zarn-oss.log"}},
           {"cidr_priority_file", {"static", "string", "/etc/zarn/net_plane.yaml"}},
           {"conn_oss_port", {"static", "int", "7002"}},
           {"numa_zone_bind", {"static", "int", "\"\""}},
           {"cpu_whitelist", {"static", "int list", "\"\""}},
           {"worker_bufsize", {"static", "size", "4m"}},
           {"localchunk_block_size", {"static", "size", "32m"}},
           {"nr_workers", {"dynamic", "unsigned", "0"}},
           {"log_level", {"dynamic", "int", "3"}},
           {"file_read_size", {"dynamic", "size", "1m"}},
           {"enable_polling_mode", {"dynamic", "bool", "false"}},
           {"sync_batch_size", {"dynamic", "int 64-bit", "200000"}},
           {"inode_full_ratio", {"mgr-only", "double", "0.95"}},
           {"enable_rdma_zcopy", {"mgr-only", "bool", "true"}},
       }) {
    SCOPED_TRACE(c.key);
    auto it = rows.find(c.key);
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(it->second.kind, c.want.kind);
    EXPECT_EQ(it->second.type, c.want.type);
    EXPECT_EQ(it->second.def, c.want.def);
  }
}

// What the kinds promise, tried on the loader: a mgr-only key is refused at
// start-up, every other key takes its listed default there.
TEST(KeyTable, TheKindsAreWhatTheLoaderDoes) {
  ConfigFixture f;
  size_t mgr_only = 0;
  for (const auto& [key, row] : Rows(StorageKeyTable())) {
    SCOPED_TRACE(key);
    // Its default names a file this host does not have.
    if (key == "cidr_priority_file") continue;
    const std::string def = row.def == "\"\"" ? "" : row.def;
    const std::string refusal = f.Refusal({key + "=" + def});
    if (row.kind == "mgr-only") {
      mgr_only++;
      EXPECT_EQ(refusal, "The config argument '" + key + "' is invalid");
    } else {
      EXPECT_EQ(refusal, "");
      EXPECT_EQ(f.Make({})->FindItem(key)->IsDynamic(), row.kind == "dynamic");
    }
  }
  EXPECT_EQ(mgr_only, 6u);
}

TEST(KeyTable, TheConfigCheckListsTheSameTable) {
  ConfigFixture f;
  const std::string out = f.Path("list.txt");
  const std::string cmd = std::string(ZARN_CONFIG_CHECK) + " --list >" + out + " 2>&1";
  const int rc = system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  EXPECT_EQ(ReadFileText(out), StorageKeyTable());
}

}  // namespace
