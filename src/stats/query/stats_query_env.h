// What the statistics, monitoring and node information handlers read of the
// running daemon: its counters and collector, its networks, node, osds,
// queues and sessions. Filled by the application before the listeners run
// and cleared after they stop; every member may be called from any worker.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "common/stats_collector.h"
#include "net/sock/nic_address.h"
#include "stats/stats_msgs.h"

class StorageNodeOpStats;

struct StatsQueryEnv {
  StorageNodeOpStats* op_stats = nullptr;
  // The collector's samples newer than `since` (four lists when it runs).
  std::function<void(uint64_t since, std::vector<StatsCollector::History>& out)> gather;
  // The current `clientstats_payload_limit`.
  std::function<uint64_t()> payload_limit;
  std::function<bool(const std::string&)> check_cidr;
  // -1 for a name that is no configured network.
  std::function<int(const std::string&)> cidr_to_id;
  std::function<std::string()> node_name;
  std::function<uint32_t()> node_id;
  std::function<std::list<NicAddress>()> local_nics;
  // One record per local osd, ascending.
  std::function<std::list<OssDataOsdInfo>()> osd_infos;
  std::function<uint32_t()> session_count;
  // Works waiting in the general and direct containers of every request queue.
  std::function<void(uint32_t* general, uint32_t* direct)> queue_totals;
  std::function<std::string()> log_file;
  // Where /proc is found: "" for the host, else a test tree.
  std::string host_root;
};

// The environment of every handler of this folder, lent in
// ProcessRegistry::stats_query; null: the handlers answer with empty figures.
const StatsQueryEnv* GetStatsQueryEnv();
