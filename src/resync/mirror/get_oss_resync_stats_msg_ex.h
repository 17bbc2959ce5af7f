// Handler of the mgr's query of one osd's mirror resync statistics (2093):
// the record of the osd's job, or zeros for an osd that never had one. Runs
// on a worker thread; the figures are a snapshot of counters other threads
// are raising.
#pragma once

#include "net/message/request_msgs.h"

class GetOssResyncStatsMsgEx : public GetOssResyncStatsMsg {
 public:
  // Answers one GetOssResyncStatsRespMsg (157 bytes); always true. A sender
  // that is neither a mgr nor an oss node gets the zero record.
  bool Process(RespCtx& ctx) override;
};
