// The project usage of a mirror group through two real daemons: osd 1 on
// the first is the group's master, osd 2 on the second its slave. Each
// daemon answers its own osd's usage from a quota file of its own
// (ZARN_QUOTA_FILE: this machine's kernel counts no quotas), and the
// master fetches the slave's figures with the slave bit over its node pool.
// Per project the larger used_count wins with its side's figures; once the
// slave is stopped the master answers with its own.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon/daemon_fixture.h"

using namespace std::chrono_literals;

namespace {

TEST(QuotaMirrorDaemons, TheLargerSideWinsPerProjectAndAStoppedSlaveLeavesTheMasters) {
  DaemonOptions master, slave;
  master.node_name = "oss-qmaster";
  master.node_id = 71;
  master.osd_ids = {1};
  slave.node_name = "oss-qslave";
  slave.node_id = 72;
  slave.osd_ids = {2};
  TestDir files;
  // Bytes per project id; 100000000 + id is the project's mixed count.
  const std::string master_file = files / "master.quota";
  const std::string slave_file = files / "slave.quota";
  WriteFile(master_file, "prj 77 2048\nprj 78 20480\nprj 100000077 512\n");
  WriteFile(slave_file, "prj 77 4608000\nprj 78 512\nprj 100000077 1536\nprj 100000078 1024\n");
  master.env = {"ZARN_QUOTA_FILE=" + master_file};
  // The slave started first learns the master's node from a map download:
  // its first sync round does one, the next comes minutes later unless the
  // test interval repeats it. A master slower to start than that first
  // round (an instrumented build) is then found within a second.
  slave.env = {"ZARN_QUOTA_FILE=" + slave_file, "ZARN_TEST_INTERVALS=maps=1000"};
  for (DaemonOptions* o : {&master, &slave}) {
    o->clean_start = true;
    o->args = {"interval_update_osd_states=2"};
  }
  DaemonCluster cluster({master, slave});
  ASSERT_TRUE(cluster.StartStandIn({"peer_oss_id=0", "osd_states=1:0:0,2:0:0", "mirror_groups=1:1:2"}))
      << cluster.why();
  DaemonInstance& m = cluster.daemon(0);
  // The slave first: the master then finds its node in its first download.
  ASSERT_TRUE(cluster.daemon(1).StartReady(60s)) << cluster.Tails();
  ASSERT_TRUE(m.StartReady(60s)) << cluster.Tails();
  ASSERT_TRUE(m.WaitLog("Add new node name=oss-qslave id=72", 30s)) << cluster.Tails();
  // The slave admits the fetch only from the node that holds the master
  // osd: it must know the master's node and have the osd map since.
  DaemonInstance& s = cluster.daemon(1);
  const std::string master_known = "Add new node name=oss-qmaster id=71";
  ASSERT_TRUE(s.WaitLog(master_known, 30s)) << cluster.Tails();
  // The map download that learnt the node syncs the osd map next.
  ASSERT_TRUE(s.WaitLog("Syncing osd mappings", 30s, s.Log().find(master_known))) << cluster.Tails();
  ASSERT_TRUE(m.LogHasAfter(0, "Quota usage is answered from a test file")) << m.Tail(20);

  auto ask = [&] {
    const std::string out = cluster.dir() / "client.txt";
    Child tool(ZARN_CLIENT_BIN,
               {"--port", std::to_string(m.port()), "--timeout-ms", "10000", "quota", "project", "id=1",
                "bits=0x1", "ids=77/78"},
               {}, out);
    tool.Wait(30s);
    return ReadFileText(out);
  };
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    const char* log;
  };
  const Row rows[] = {
      {"both members answer",
       {"result=OK(0) count=2 features=0x4", "project=77 used=4608000 local=4608000 s3=0 mixed=1536",
        "project=78 used=20480 local=20480 s3=0 mixed=0"},
       nullptr},
      {"the slave is stopped",
       {"result=OK(0) count=2 features=0x4", "project=77 used=2048 local=2048 s3=0 mixed=512",
        "project=78 used=20480 local=20480 s3=0 mixed=0"},
       "Failed to comm with osd for get projquota. id=1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.log != nullptr) {
      ASSERT_EQ(s.Stop(30s), 0);
    }
    const size_t mark = m.LogMark();
    const std::string text = ask();
    for (const std::string& line : r.lines)
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text << cluster.Tails(15);
    if (r.log != nullptr) {
      EXPECT_TRUE(m.WaitLog(r.log, 10s, mark)) << m.Tail(20);
    }
  }
}

}  // namespace
