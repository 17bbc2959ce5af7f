// The handlers of the statistics queries: client statistics (1031), the
// high-resolution statistics (2051), the monitoring poll (6004) and the node
// information query (6007). They run on control-queue workers, read the
// daemon through StatsQueryEnv, always answer and return true; an answer is
// trimmed until it fits the worker's send buffer, so it is never dropped for
// its size.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/stats_collector.h"
#include "net/message/request_msgs.h"
#include "stats/stats_msgs.h"

class NetMessageFactory;

class GetClientStatsMsgEx : public GetClientStatsMsg {
 public:
  bool Process(RespCtx& ctx) override;
  // Drops the last rows (for user rows: the last users) until the whole
  // message fits `buf_size` bytes, and then sets value 1 ("more").
  static void TrimToFit(GetClientStatsRespMsg& answer, bool by_user, uint32_t buf_size);
};

class GetHighResStatsMsgEx : public GetHighResStatsMsg {
 public:
  bool Process(RespCtx& ctx) override;
  // One element per sample, in order: its time and the sums over the
  // networks `ids` (all of the sample's when `all`). Sums wrap.
  static HighResStatsList SumSamples(const StatsCollector::History& samples, const std::set<int>& ids, bool all);
  // The request's networks turned into ids (-1 for an unknown name).
  static std::set<int> SelectedIds(const std::set<std::string>& names);
};

class RequestOssDataMsgEx : public RequestOssDataMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

class GetNodeInfoMsgEx : public GetNodeInfoMsg {
 public:
  bool Process(RespCtx& ctx) override;
  // From `<root>/proc/cpuinfo` and `<root>/proc/meminfo`; empty and 0 when
  // a file cannot be read.
  static void getCPUInfo(const std::string& root, std::string* model, int* mhz, int* count);
  static void getMemInfo(const std::string& root, int* total, int* free);
};

// Enters the four handlers and their answers in the factory (replacing the
// stand-ins).
void RegisterStatsQueryHandlers(NetMessageFactory& factory);
