#include "cluster/sync/map_osds_msg_ex.h"

#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/mgr_gate.h"
#include "common/logger.h"

bool MapOsdsMsgEx::Process(RespCtx& ctx) {
  ZLOG_DBG(LogTopic::General, "Received a MapOsdsMsg. from={}", ctx.peer_name());
  // Remapping an osd redirects its mirror, EC and peer traffic: only the mgr
  // may do it, and a refused command gets no answer at all.
  if (!MgrGate::AdmitByInstance(ctx, "MapOsdsMsg")) return true;
  SyncContext* sync = CoreSync::Context();
  OsdMapper* map = sync != nullptr ? sync->view.osd_map : nullptr;
  std::vector<ZarnErr> results;
  results.reserve(osdPools.size());
  for (const OsdPoolPair& p : osdPools)
    results.push_back(map != nullptr ? map->MapOsd(p.osd, nodeId, p.pool, nullptr).first : ZarnErr_InternalError);
  if (AcknowledgeIfRequested(ctx)) return true;
  ctx.SendResponse(MapOsdsRespMsg(std::move(results)));
  return true;
}
