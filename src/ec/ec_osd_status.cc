#include "cluster/maps/osd_state.h"
#include "cluster/maps/osd_state_store.h"
#include "common/logger.h"
#include "ec/ec_io_helper.h"

ZarnErr ECIOHelper::CheckOsdStatus(const OsdStateStore& states, uint16_t osd) {
  CombinedOsdState state;
  if (!states.GetState(osd, state)) {
    ZLOG_DBG(LogTopic::General, "Failed to find osd={}", osd);
    return ZarnErr_UnknownOsd;
  }
  if (state.reachState == OsdReachState_Up && state.consistencyState == OsdConsistencyState_Clean)
    return ZarnErr_OK;
  ZLOG_DBG(LogTopic::General, "State of osd={} is {}", osd, OsdStateStore::StateToStr(state));
  return ZarnErr_RpcSendFailed;
}
