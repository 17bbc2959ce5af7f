#include "cluster/sync/osd_state_publication.h"

#include <algorithm>

#include "cluster/maps/osd_state_store.h"
#include "common/logger.h"
#include "common/zarn_err.h"
#include "net/message/plain_resp_msgs.h"

namespace {

const char* Name(uint8_t state) { return OsdStateStore::StateToStr(static_cast<OsdConsistencyState>(state)); }

// The rule for one publication: the wait table's count is read once here.
class Reportable {
 public:
  explicit Reportable(const ReportableOsdRule& rule) : rule_(rule), any_wait_(rule.any_wait && rule.any_wait()) {}
  bool operator()(uint16_t osd) const {
    if (!rule_.is_local || !rule_.is_local(osd)) return false;
    if (rule_.in_down_map && rule_.in_down_map(osd)) return false;
    return !(any_wait_ && rule_.wait_running && rule_.wait_running(osd));
  }

 private:
  const ReportableOsdRule& rule_;
  bool any_wait_;
};

bool IsSpecialChange(uint8_t old_state, uint8_t new_state) {
  return old_state == OsdConsistencyState_Clean &&
         (new_state == OsdConsistencyState_Dirty || new_state == OsdConsistencyState_FullResync);
}

}  // namespace

ReportableOsdRule ReportableOsdRule::LocalOnly(std::list<uint16_t> local_osds) {
  ReportableOsdRule r;
  r.is_local = [local = std::move(local_osds)](uint16_t osd) {
    return std::find(local.begin(), local.end(), osd) != local.end();
  };
  return r;
}

bool OsdStatePublication::publishLocalOsdStateChanges(MgrRequester& mgr, const std::list<uint16_t>& ids,
                                                      const std::list<uint8_t>& old_states,
                                                      const std::list<uint8_t>& new_states,
                                                      const std::list<uint16_t>& local_osds, bool& published) {
  return publishLocalOsdStateChanges(mgr, ids, old_states, new_states, ReportableOsdRule::LocalOnly(local_osds),
                                     published);
}

bool OsdStatePublication::publishLocalOsdStateChanges(MgrRequester& mgr, const std::list<uint16_t>& ids,
                                                      const std::list<uint8_t>& old_states,
                                                      const std::list<uint8_t>& new_states,
                                                      const ReportableOsdRule& rule, bool& published) {
  if (ids.size() != old_states.size() || ids.size() != new_states.size()) return false;
  const Reportable reportable(rule);
  std::list<uint16_t> out_ids;
  std::list<uint8_t> out_old, out_new;
  auto o = old_states.begin();
  auto n = new_states.begin();
  for (auto i = ids.begin(); i != ids.end(); ++i, ++o, ++n) {
    if (!reportable(*i)) continue;
    out_ids.push_back(*i);
    out_old.push_back(*o);
    out_new.push_back(*n);
    if (*o != *n)
      ZLOG_DBG(LogTopic::States, "Send update osd states msg. osd_id={}, old_state={}, new_state={}", *i,
               Name(*o), Name(*n));
  }
  if (out_ids.empty()) {
    ZLOG_INFO(LogTopic::States, "No oss status to report");
    return false;
  }
  return publishOsdStateChanges(mgr, out_ids, out_old, out_new, published, nullptr);
}

bool OsdStatePublication::publishLocalECOsdStateChanges(
    MgrRequester& mgr, const std::list<uint16_t>& ids, const std::list<uint8_t>& old_states,
    const std::list<uint8_t>& new_states, const ReportableOsdRule& rule,
    const std::function<void(uint16_t osd, uint8_t state)>& set_back, bool& published) {
  if (ids.size() != old_states.size() || ids.size() != new_states.size()) return false;
  const Reportable reportable(rule);
  std::list<uint16_t> ord_ids, sp_ids;
  std::list<uint8_t> ord_old, ord_new, sp_new;
  auto o = old_states.begin();
  auto n = new_states.begin();
  for (auto i = ids.begin(); i != ids.end(); ++i, ++o, ++n) {
    if (!reportable(*i)) continue;
    if (IsSpecialChange(*o, *n)) {
      sp_ids.push_back(*i);
      sp_new.push_back(*n);
    } else {
      ord_ids.push_back(*i);
      ord_old.push_back(*o);
      ord_new.push_back(*n);
    }
    if (*o != *n)
      ZLOG_DBG(LogTopic::States, "Send update osd states msg. osd={}, old_state={}, new_state={}", *i, Name(*o),
               Name(*n));
  }
  if (!ord_ids.empty() && !publishOsdStateChanges(mgr, ord_ids, ord_old, ord_new, published, nullptr)) {
    ZLOG_WARN(LogTopic::States, "Failed to publish non-special status ids_num={}", ord_ids.size());
    return false;
  }
  bool result = true;
  auto s = sp_new.begin();
  for (auto i = sp_ids.begin(); i != sp_ids.end(); ++i, ++s) {
    const std::list<uint16_t> one_id{*i};
    const std::list<uint8_t> one_old{OsdConsistencyState_Clean};
    const std::list<uint8_t> one_new{*s};
    bool force_keep = false;
    const bool ok = publishOsdStateChanges(mgr, one_id, one_old, one_new, published, &force_keep);
    if (ok && force_keep) {
      ZLOG_WARN(LogTopic::States, "Force keep osd_id={} status={}", *i, Name(OsdConsistencyState_Clean));
      if (set_back) set_back(*i, OsdConsistencyState_Clean);
    } else if (!ok) {
      ZLOG_WARN(LogTopic::States,
                "Failed to push clean-to-dirtry/fullresync status osd_id={} old_status={} new_status={}", *i,
                Name(OsdConsistencyState_Clean), Name(*s));
    }
    result = result && ok;
  }
  // The stores must not take the mgr's view over a local dirty decision that
  // the mgr never heard of.
  if (!result) published = false;
  return result;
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
  ZarnErr err = ZarnErr_RpcSendFailed;
  if (!mgr.FanOut(msg, ChangeOsdConsistencyStatesRespMsg::kOpcode, &err)) {
    auto answer = mgr.Call<ChangeOsdConsistencyStatesRespMsg>(msg);
    if (answer) err = static_cast<ZarnErr>(answer->value);
  }
  if (err == ZarnErr_RpcSendFailed) {
    ZLOG_WARN(LogTopic::General, "Failed to push osd state changes to mgr node");
    return false;
  }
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
