#include "support/process/ec_layout.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool CanBindAddr(const std::string& addr, std::string* why) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) {
    if (why) *why = addr + " is not an IPv4 address";
    return false;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (why) *why = std::string("socket: ") + strerror(errno);
    return false;
  }
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (!ok && why) *why = "bind to " + addr + " refused: " + strerror(errno);
  close(fd);
  return ok;
}

namespace {

// Daemon i gets node id 41+i, the name "<prefix>-d<i>" and, when the host
// allows it, the address 127.0.0.(11+i).
ECLayout Build(const std::string& prefix, int nr_daemons, int osds_per_daemon) {
  ECLayout l;
  std::string why;
  l.own_addrs = CanBindAddr("127.0.0.11", &why);
  if (!l.own_addrs) l.why_shared = "daemons share 127.0.0.1: " + why;
  uint16_t osd = 1;
  for (int i = 0; i < nr_daemons; i++) {
    DaemonOptions o;
    o.node_name = prefix + "-d" + std::to_string(i);
    o.node_id = static_cast<uint32_t>(41 + i);
    o.nr_osds = osds_per_daemon;
    for (int j = 0; j < osds_per_daemon; j++) o.osd_ids.push_back(osd++);
    o.plane = DaemonPlane::kOne;
    // EC masters write only from clean osds.
    o.clean_start = true;
    // The daemons start together, so each one's first downloads miss the
    // others: node lists and osd maps are fetched again every half second.
    o.env.push_back("ZARN_TEST_INTERVALS=nodes=500,maps=500");
    if (l.own_addrs) {
      o.nic_addr = "127.0.0." + std::to_string(11 + i);
      // Only with several channels does the daemon bind its connections
      // (and its UDP sockets) to its NICs; otherwise the kernel picks
      // 127.0.0.1 for every one of them.
      o.args.push_back("enable_multi_channel=true");
    }
    l.daemons.push_back(std::move(o));
  }
  return l;
}

}  // namespace

ECLayout ECLayoutSixByOne(const std::string& name_prefix) {
  ECLayout l = Build(name_prefix, 6, 1);
  l.groups.push_back({1, 4, 2, {1, 2, 3, 4, 5, 6}});
  return l;
}

ECLayout ECLayoutFourByOne(const std::string& name_prefix) {
  ECLayout l = Build(name_prefix, 4, 1);
  l.groups.push_back({1, 3, 1, {1, 2, 3, 4}});
  return l;
}

ECLayout ECLayoutThreeByTwo(const std::string& name_prefix) {
  ECLayout l = Build(name_prefix, 3, 2);
  l.groups.push_back({1, 2, 1, {1, 2, 3}});
  l.groups.push_back({2, 2, 1, {4, 5, 6}});
  return l;
}

ECLayout ECLayoutOneByThree(const std::string& name_prefix) {
  ECLayout l = Build(name_prefix, 1, 3);
  l.groups.push_back({1, 2, 1, {1, 2, 3}});
  return l;
}

ECLayout ECLayoutThreeByOne(const std::string& name_prefix) {
  ECLayout l = Build(name_prefix, 3, 1);
  l.groups.push_back({1, 2, 1, {1, 2, 3}});
  return l;
}

std::pair<int, int> ECLayout::Where(uint16_t osd) const {
  for (size_t i = 0; i < daemons.size(); i++)
    for (size_t j = 0; j < daemons[i].osd_ids.size(); j++)
      if (daemons[i].osd_ids[j] == osd) return {static_cast<int>(i), static_cast<int>(j + 1)};
  return {-1, 0};
}

std::string ECLayout::Addr(size_t i) const {
  if (i < daemons.size() && !daemons[i].nic_addr.empty()) return daemons[i].nic_addr;
  return "127.0.0.1";
}

std::string ECLayout::ECGroupsText() const {
  std::string text;
  for (const ECLayoutGroup& g : groups) {
    std::string osds;
    for (uint16_t o : g.osds) osds += (osds.empty() ? "" : "/") + std::to_string(o);
    text += (text.empty() ? "" : ",") + std::to_string(g.id) + ":" + std::to_string(g.k) + ":" +
            std::to_string(g.m) + ":" + std::to_string(g.master()) + ":" + osds;
  }
  return text;
}

const ECLayoutGroup* ECLayout::Group(uint16_t id) const {
  for (const ECLayoutGroup& g : groups)
    if (g.id == id) return &g;
  return nullptr;
}

std::vector<std::string> ECLayout::Scenario(const std::vector<std::string>& more) const {
  std::string states;
  for (const DaemonOptions& d : daemons)
    for (uint16_t o : d.osd_ids) states += (states.empty() ? "" : ",") + std::to_string(o) + ":0:0";
  std::vector<std::string> s = {"peer_oss_id=0", "ec_groups=" + ECGroupsText(), "osd_states=" + states,
                                "osd_states_default=0:0"};
  s.insert(s.end(), more.begin(), more.end());
  return s;
}
