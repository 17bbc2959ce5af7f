// The live environments of this folder's handlers over the running daemon:
// the statistics queries' (StatsQueryEnv) and the debug console's
// (DebugEnv), built from the stores, counters, queues and resync managers
// they read. The parts are lent by their owner and outlive the environments;
// what is made after the handlers are installed, or goes before they are
// cleared, is looked up at each call. Every environment member may be called
// from any worker: each takes the lock of what it reads, one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "net/message/net_message.h"
#include "net/server/ack_msg_ex.h"
#include "net/sock/nic_address.h"
#include "stats/query/debug_msg_ex.h"
#include "stats/query/stats_query_env.h"

class ChunkLockStore;
class Config;
class ECResyncer;
class ExceededQuotaPerOsd;
class MirrorResyncer;
class MultiWorkQueue;
class NodeStoreServers;
class OsdStore;
class SessionStore;
class StorageNodeOpStats;
class StorageStatsCollector;

struct LiveStatsParts {
  using QueueMap = std::map<uint16_t, std::shared_ptr<MultiWorkQueue>>;

  OsdStore* osd_store = nullptr;
  Config* config = nullptr;
  StorageNodeOpStats* op_stats = nullptr;
  SessionStore* sessions = nullptr;
  ChunkLockStore* chunk_locks = nullptr;
  ExceededQuotaPerOsd* exceeded = nullptr;
  // The request queues by work-queue index, complete before the handlers
  // run and only read afterwards.
  const std::map<uint16_t, QueueMap>* queues = nullptr;
  // Made with the modules or stopped before the handlers go: null then.
  std::function<StorageStatsCollector*()> collector;
  std::function<MirrorResyncer*()> mirror_resyncer;
  std::function<ECResyncer*()> ec_resyncer;
  // The sender checks: a node of the cluster, a mgr.
  std::function<bool(const NetMessage::RespCtx&)> from_cluster_node;
  std::function<bool(const NetMessage::RespCtx&)> from_mgr;
  // The node store of a node type (null for a type without one).
  std::function<NodeStoreServers*(uint32_t type)> servers_of_type;
  std::function<bool(const std::string&)> check_cidr;
  std::function<int(const std::string&)> cidr_to_id;
  std::function<std::string()> node_name;
  std::function<uint32_t()> node_id;
  std::function<std::list<NicAddress>()> local_nics;
  std::string host_root;
  // The build's version text, as the console shows it.
  std::string version;
};

StatsQueryEnv MakeLiveStatsQueryEnv(const LiveStatsParts& parts);
DebugEnv MakeLiveDebugEnv(const LiveStatsParts& parts);
// Counts each served acknowledgement as an "ack" operation of its sender.
std::unique_ptr<AckCountHook> MakeAckCounter(StorageNodeOpStats* op_stats);
