#include "cluster/sync/osd_state_publication.h"

#include <algorithm>

#include "cluster/maps/osd_state_store.h"
#include "common/logger.h"
#include "common/zarn_err.h"
#include "net/message/plain_resp_msgs.h"

bool OsdStatePublication::publishLocalOsdStateChanges(MgrRequester& mgr, const std::list<uint16_t>& ids,
                                                      const std::list<uint8_t>& old_states,
                                                      const std::list<uint8_t>& new_states,
                                                      const std::list<uint16_t>& local_osds, bool& published) {
  if (ids.size() != old_states.size() || ids.size() != new_states.size()) return false;
  std::list<uint16_t> out_ids;
  std::list<uint8_t> out_old, out_new;
  auto o = old_states.begin();
  auto n = new_states.begin();
  for (auto i = ids.begin(); i != ids.end(); ++i, ++o, ++n) {
    if (std::find(local_osds.begin(), local_osds.end(), *i) == local_osds.end()) continue;
    out_ids.push_back(*i);
    out_old.push_back(*o);
    out_new.push_back(*n);
    if (*o != *n)
      ZLOG_DBG(LogTopic::States, "Send update osd states msg. osd_id={}, old_state={}, new_state={}", *i,
               OsdStateStore::StateToStr(static_cast<OsdConsistencyState>(*o)),
               OsdStateStore::StateToStr(static_cast<OsdConsistencyState>(*n)));
  }
  if (out_ids.empty()) {
    ZLOG_INFO(LogTopic::States, "No oss status to report");
    return false;
  }
  return publishOsdStateChanges(mgr, out_ids, out_old, out_new, published, nullptr);
}

bool OsdStatePublication::publishOsdStateChanges(MgrRequester& mgr, const std::list<uint16_t>& ids,
                                                 const std::list<uint8_t>& old_states,
                                                 const std::list<uint8_t>& new_states, bool& published,
                                                 bool* force_keep) {
  ZLOG_DBG(LogTopic::General, "Publishing osd state change");
  // Nothing can be accepted without a mgr: the needs-resync checks that
  // follow an accepted publication must not run on this outcome.
  if (mgr.MasterMgrText().empty()) {
    ZLOG_WARN(LogTopic::General, "Failed to reference master mgr");
    return false;
  }
  ChangeOsdConsistencyStatesMsg msg(&ids, &old_states, &new_states);
  auto answer = mgr.Call<ChangeOsdConsistencyStatesRespMsg>(msg);
  if (!answer) {
    ZLOG_WARN(LogTopic::General, "Failed to push osd state changes to mgr node");
    return false;
  }
  const auto err = static_cast<ZarnErr>(answer->value);
  if (err == ZarnErr_OK) {
    published = true;
    return true;
  }
  if (err == ZarnErr_PermissionDenied) {
    ZLOG_INFO(LogTopic::General, "Force to keep current states err=ZARN_PERM");
    published = true;
    if (force_keep != nullptr) *force_keep = true;
    return true;
  }
  ZLOG_WARN(LogTopic::General, "Mgr node can't accept osd state changes ret={}", ZarnErrName(err));
  return false;
}
