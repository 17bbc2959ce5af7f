// The peer osd state job between two real daemons: osd 1 on oss-a mirrors
// osd 2 on oss-b, both up and clean at the stand-in. About a second after
// the start, oss-a has asked oss-b for osd 2's state and recorded the time
// in osd 1's last-ping file; oss-b, the slave, records its own of osd 1.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "support/daemon/daemon_fixture.h"

using namespace std::chrono_literals;

namespace {

DaemonOptions Node(const std::string& name, uint32_t id, uint16_t osd) {
  DaemonOptions o;
  o.node_name = name;
  o.node_id = id;
  o.osd_ids = {osd};
  o.args = {"interval_update_osd_states=600"};
  return o;
}

TEST(PeerStatesDaemon, MirrorPartnersRecordTheirLastPing) {
  DaemonCluster cluster({Node("oss-a", 31, 1), Node("oss-b", 32, 2)});
  ASSERT_TRUE(cluster.StartStandIn({"peer_oss_id=0", "osd_states=1:0:0,2:0:0", "mirror_groups=1:1:2"}));
  // A fresh osd is taken as dirty at its first start (no orderly stop
  // behind it), and a dirty partner gets no last-ping record: one orderly
  // restart of both, with the stand-in's states set back to clean, and the
  // records of the first run removed.
  ASSERT_TRUE(cluster.daemon(0).StartReady(60s) && cluster.daemon(1).StartReady(60s) &&
              cluster.daemon(1).Stop(30s) == 0 && cluster.daemon(0).Stop(30s) == 0 &&
              cluster.Control("osd_states=1:0:0,2:0:0"))
      << cluster.why() << cluster.Tails();
  const std::string file_b = cluster.daemon(1).osd(1) + "/lastpingpeer";
  std::remove(file_b.c_str());
  std::remove((cluster.daemon(0).osd(1) + "/lastpingpeer").c_str());
  const size_t mark_b = cluster.daemon(1).LogMark();
  const size_t mark_a = cluster.daemon(0).LogMark();
  const int64_t started = std::time(nullptr);
  ASSERT_TRUE(cluster.daemon(0).StartReady(60s) && cluster.daemon(1).StartReady(60s))
      << cluster.why() << cluster.Tails();
  // Both know each other from the first start: the first run of oss-b finds
  // oss-a.
  ASSERT_TRUE(WaitFor([&] { return !ReadFileText(file_b).empty(); }, 60s))
      << cluster.daemon(1).Tail(80) << cluster.daemon(0).Tail(40);
  const int64_t seen = std::stoll(ReadFileText(file_b));
  EXPECT_GE(seen, started - 2);
  // The daemon rounds its clock to seconds on its own: one second ahead of
  // this process's whole seconds is the same moment.
  EXPECT_LE(seen, std::time(nullptr) + 1);
  EXPECT_TRUE(cluster.daemon(1).LogHasAfter(mark_b, "Requesting osd group states"));
  EXPECT_FALSE(cluster.daemon(0).LogHasAfter(mark_a, "Refused get osd states"));
}

}  // namespace
