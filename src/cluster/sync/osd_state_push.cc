// The push of one local osd's new consistency state to the master mgr, made
// by the thread that changed the state (chunk workers, resync threads, the
// control queue); it only builds a message on the stack and sends it.
#include <list>

#include "cluster/maps/osd_state_store.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/mgr_requester.h"
#include "common/logger.h"
#include "common/zarn_err.h"
#include "net/message/catalogue/osd_consistency_msgs.h"

void CoreSync::publishOsdState(MgrRequester& mgr, uint16_t osd, OsdConsistencyState state) {
  ZLOG_DBG(LogTopic::General, "Publishing state for osd={}", osd);
  if (mgr.MasterMgrText().empty()) {
    ZLOG_WARN(LogTopic::States, "Failed to ref master mgr");
    return;
  }
  const std::list<uint16_t> ids = {osd};
  const std::list<uint8_t> states = {static_cast<uint8_t>(state)};
  SetOsdConsistencyStatesMsg req(&ids, &states);
  req.isPublish = true;
  req.isForce = false;
  auto answer = mgr.Call<SetOsdConsistencyStatesRespMsg>(req);
  if (!answer) {
    ZLOG_WARN(LogTopic::States, "Failed to push osd state to mgr");
  } else if (answer->value == 0) {
    ZLOG_INFO(LogTopic::States, "Mgr accepted osd={} new_state={}", osd, OsdStateStore::StateToStr(state));
  } else {
    ZLOG_WARN(LogTopic::States, "Mgr rejected osd={} new_state={}", osd, OsdStateStore::StateToStr(state));
  }
}

void CoreSync::informMgr(MgrRequester& mgr, uint16_t osd, OsdConsistencyState state) {
  if (mgr.MasterMgrText().empty()) {
    ZLOG_ERR(LogTopic::Mirroring, "Failed to reference master mgr");
    return;
  }
  ZLOG_INFO(LogTopic::Mirroring, "Try to inform mgr about finished resync. peer={}, state={}", osd,
            OsdStateStore::StateToStr(state));
  const std::list<uint16_t> ids = {osd};
  const std::list<uint8_t> states = {static_cast<uint8_t>(state)};
  SetOsdConsistencyStatesMsg req(&ids, &states);
  req.isPublish = false;
  req.isForce = true;
  auto answer = mgr.Call<SetOsdConsistencyStatesRespMsg>(req);
  if (!answer) {
    // The requester tells no transport detail: a missing answer is a failed send.
    ZLOG_ERR(LogTopic::Mirroring, "Failed to inform mgr about finished resync. Communication error err={}",
             ZarnErrName(ZarnErr_RpcSendFailed));
    return;
  }
  const auto result = static_cast<ZarnErr>(answer->value);
  if (result != ZarnErr_OK)
    ZLOG_ERR(LogTopic::Mirroring, "Error informing mgr about finished resync. err={}", ZarnErrName(result));
}
