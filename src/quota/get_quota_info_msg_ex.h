// Handler of the mgr's user and group usage query (2097): the usage of one
// id, a range or a list of ids, summed over every local osd or one of them,
// answered with 2098. Runs on a worker; a range or list longer than the
// setting is cut to its first ids, and the answer to what fits the send
// buffer, each with a WARN line. Only a mgr may ask.
#pragma once

#include <list>

#include "net/message/catalogue/quota_info_msgs.h"
#include "quota/quota_query_env.h"

class GetQuotaInfoMsgEx : public GetQuotaInfoMsg {
 public:
  bool Process(RespCtx& ctx) override;
  // The answer's support and records for this request, without the sender
  // check; `max_records` bounds the records kept.
  static void Collect(const QuotaQueryEnv& env, const GetQuotaInfoMsg& msg, size_t max_records, int32_t* support,
                      std::list<QuotaData>* records);
};
