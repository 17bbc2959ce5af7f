#include "net/message/query_work_time_msg_ex.h"

#include "common/abstract_app.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "net/message/query_work_time_resp_msg.h"
#include "net/message/work_time_provider.h"

const char* const QueryWorkTimeMsgEx::kColumns[7] = {"start_time", "name",    "osd", "op_type",
                                                     "used_ms",    "details", "from"};

bool QueryWorkTimeMsgEx::Process(RespCtx& ctx) {
  QueryWorkTimeRespMsg resp;
  // The threshold travels as i32 but means unsigned milliseconds: a negative
  // value is a huge threshold that no work item reaches.
  uint32_t threshold = static_cast<uint32_t>(value);
  WorkTimeProvider* provider = ProcessRegistry::Get().work_time.load(std::memory_order_acquire);
  if (provider != nullptr) {
    provider->GetWorkInfo(threshold, resp.columns, resp.rows);
  } else {
    ZLOG_DBG(LogTopic::General, "No work register to query; answering an empty table");
    resp.columns.assign(std::begin(kColumns), std::end(kColumns));
  }
  ctx.SendResponse(resp);
  return true;
}
