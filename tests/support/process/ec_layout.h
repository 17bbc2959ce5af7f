// EC groups laid over several daemons on one mgr stand-in: the daemons'
// options (node names, node and osd ids, an own loopback address each) and
// the scenario keys that make the stand-in serve the groups, the oss list
// and a state for every osd. Shared by the daemon tests and the EC bench;
// plain data, no threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/process/daemon_instance.h"

struct ECLayoutGroup {
  uint16_t id = 0;
  uint16_t k = 0, m = 0;
  // The group's osd list; its first osd is the master.
  std::vector<uint16_t> osds;
  uint16_t master() const { return osds.empty() ? 0 : osds.front(); }
};

struct ECLayout {
  std::vector<DaemonOptions> daemons;
  std::vector<ECLayoutGroup> groups;
  // Whether the daemons got loopback addresses of their own (127.0.0.x);
  // when the host refuses such binds they all share 127.0.0.1 and `why_shared`
  // says so.
  bool own_addrs = false;
  std::string why_shared;

  // Where an osd lives: its daemon and its osd directory number (from 1);
  // {-1, 0} for an osd of no daemon.
  std::pair<int, int> Where(uint16_t osd) const;
  // The daemon address of daemon `i`: its own, else 127.0.0.1.
  std::string Addr(size_t i) const;
  // The stand-in's keys: the EC groups, every osd up and clean, no extra
  // peer node. `more` come last and win.
  std::vector<std::string> Scenario(const std::vector<std::string>& more = {}) const;
  // "gid:k:m:master:o1/o2/..." of every group, the ec_groups value.
  std::string ECGroupsText() const;
  const ECLayoutGroup* Group(uint16_t id) const;
};

// Six daemons with one osd each (osds 1..6) and one 4+2 group 1 over them,
// its master osd 1 on daemon 0.
ECLayout ECLayoutSixByOne(const std::string& name_prefix = "ec");
// Four daemons with one osd each (osds 1..4) and one 3+1 group 1 over them,
// its master osd 1 on daemon 0.
ECLayout ECLayoutFourByOne(const std::string& name_prefix = "ec");
// Three daemons with two osds each: daemon i holds osds 2i+1 and 2i+2.
// Group 1 (2+1) is 1/2/3: its master osd 1 and the slave osd 2 share
// daemon 0, osd 3 is on daemon 1. Group 2 (2+1) is 4/5/6: master osd 4 on
// daemon 1, both slaves on daemon 2.
ECLayout ECLayoutThreeByTwo(const std::string& name_prefix = "ec");
// One daemon with three osds and one 2+1 group 1/2/3 over them: the master
// reaches both its slaves through its own node's local pools.
ECLayout ECLayoutOneByThree(const std::string& name_prefix = "ec");
// Three daemons with one osd each and one 2+1 group 1/2/3, its master osd
// 1 on daemon 0.
ECLayout ECLayoutThreeByOne(const std::string& name_prefix = "ec");

// Whether this host lets a socket bind to `addr` (a 127.0.0.x address on
// the loopback device needs no configuration on Linux, but a namespace may
// have no loopback at all); `why` names the failure.
bool CanBindAddr(const std::string& addr, std::string* why);
