// Handler of the project usage query (2125): the local and mixed usage of a
// list of projects on one osd, or on the master of a mirror, standby or
// erasure-coded group, answered with 2126 (bits 0x4). For a mirror group
// the master asks its slave with the same request plus 0x8 and keeps, per
// project, the side with the larger usage. Only a mgr may ask, and with 0x8
// only the node of the group's master. Runs on a worker.
#pragma once

#include <list>

#include "net/message/catalogue/quota_info_msgs.h"
#include "quota/quota_query_env.h"

class GetProjectQuotaDataMsgEx : public GetProjectQuotaDataMsg {
 public:
  bool Process(RespCtx& ctx) override;
  // The answer for this request without the sender check: its result and
  // records (at most `max_records`).
  static int32_t Answer(const QuotaQueryEnv& env, GetProjectQuotaDataMsg& msg, size_t max_records,
                        std::list<ProjectQuotaRecord>* records);
  // By position, the slave's figures replace a record whose used_count is
  // smaller. A failed fetch keeps the local figures.
  static void FetchAndMergeMirrorSlaveData(const QuotaQueryEnv& env, GetProjectQuotaDataMsg& msg,
                                           std::list<ProjectQuotaRecord>& records);
};
