#include "migrate/migrate_osd_info_msg_ex.h"

#include <cstdint>
#include <vector>

#include "cluster/sync/mgr_gate.h"
#include "common/logger.h"
#include "migrate/migrate_env.h"
#include "migrate/migrate_job_state.h"
#include "net/message/migrate_msgs.h"
#include "net/message/special_resp_msg.h"

bool MigrateOsdInfoMsgEx::Process(RespCtx& ctx) {
  ZLOG_DBG(LogTopic::Migrate, "Received a MigrateOsdInfoMsg from={}", ctx.peer_name());
  if (!MgrGate::AdmitByInstance(ctx, "MigrateOsdInfoMsg")) {
    ctx.SendResponse(SpecialRespMsg(SpecialRespMsg::IndirectRpcError, "Permission denied."));
    return true;
  }
  std::vector<uint16_t> ids;
  std::vector<int64_t> remaining;
  MigrateEnv* env = MigrateEnv::Current();
  if (env != nullptr && env->jobs != nullptr) {
    for (const auto& [osd, bytes] : env->jobs->SumRemainVolume()) {
      ids.push_back(static_cast<uint16_t>(osd));
      remaining.push_back(bytes);
    }
  }
  ctx.SendResponse(MigrateOsdInfoRespMsg(&ids, &remaining));
  return true;
}
