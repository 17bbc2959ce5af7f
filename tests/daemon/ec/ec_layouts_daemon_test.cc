// The EC layouts over several real daemons on one mgr stand-in: six daemons
// with one osd each, and three with two osds each. Every daemon registers
// under its own node id and, where the host allows it, its own loopback
// address; the stand-in lists every daemon in the oss list, maps every osd to
// its daemon, has a state for every osd and serves the EC groups; each daemon
// learns all the others. One cluster start per layout.
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/daemon/daemon_fixture.h"
#include "support/process/ec_layout.h"

using namespace std::chrono_literals;

namespace {

std::string LinesWith(const std::string& text, const std::string& needle) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
    if (line.find(needle) != std::string::npos) out += line;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

struct LayoutCase {
  const char* name;
  std::function<ECLayout()> make;
};

TEST(ECLayouts, EveryDaemonIsListedMappedAndKnownToTheOthers) {
  const LayoutCase cases[] = {{"six daemons x one osd", [] { return ECLayoutSixByOne(); }},
                              {"three daemons x two osds", [] { return ECLayoutThreeByTwo(); }}};
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    ECLayout l = c.make();
    if (!l.own_addrs) std::cout << "[ INFO ] " << l.why_shared << "\n";
    DaemonCluster cluster(l.daemons);
    ASSERT_TRUE(cluster.StartStandIn(l.Scenario())) << cluster.why();
    ASSERT_TRUE(cluster.StartAll(60s)) << cluster.why();
    // Every other daemon in each one's oss node store (WaitMeshed's check).
    ASSERT_TRUE(cluster.WaitMeshed(30s)) << cluster.why();

    std::string osd_map;
    for (size_t i = 0; i < l.daemons.size(); i++)
      for (uint16_t osd : l.daemons[i].osd_ids)
        osd_map +=
            (osd_map.empty() ? "" : ",") + std::to_string(osd) + ":" + std::to_string(l.daemons[i].node_id);
    // The map is complete once every daemon has sent its MapOsds.
    EXPECT_TRUE(cluster.mgr().WaitLog("sent osd map " + osd_map + "\n", 20s)) << cluster.mgr().Log();

    for (size_t i = 0; i < l.daemons.size(); i++) {
      const DaemonOptions& d = l.daemons[i];
      std::string me = d.node_name + "." + std::to_string(d.node_id);
      EXPECT_TRUE(cluster.mgr().WaitLog("Heartbeat node=" + me + " ", 10s)) << me;
      if (l.own_addrs) {
        // Its heartbeat names its own address, and its mgr connections come
        // from there: the sender checks of its peers see it apart.
        std::string beats = LinesWith(cluster.mgr().Log(), "Heartbeat node=" + me + " ");
        EXPECT_NE(beats.find(" addr=" + l.Addr(i) + "\n"), std::string::npos) << me << "\n" << beats;
        EXPECT_TRUE(cluster.mgr().WaitLog("accepted tcp from=" + l.Addr(i) + ":", 10s))
            << me << "\n"
            << LinesWith(cluster.mgr().Log(), "accepted tcp");
      }
    }
    EXPECT_NE(cluster.mgr().Log().find("sent ec groups n=" + std::to_string(l.groups.size())), std::string::npos);
  }
}

}  // namespace
