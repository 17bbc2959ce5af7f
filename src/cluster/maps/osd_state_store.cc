#include "cluster/maps/osd_state_store.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/maintain_rule.h"
#include "cluster/maps/mirror_mapper.h"
#include "common/logger.h"

namespace {

std::vector<std::string> SplitText(const std::string& text, char sep) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    items.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return items;
}

bool Contains(const std::list<uint16_t>& list, uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Whether a sync changes an osd: its keyed states and text do not count.
bool SameStates(const CombinedOsdState& a, const CombinedOsdState& b) {
  return a.reachState == b.reachState && a.consistencyState == b.consistencyState;
}

}  // namespace

OsdStateStore::OsdStateStore(uint32_t node_type) : nodeType_(node_type) {}

std::string OsdStateStore::NodeTypeName() const {
  switch (nodeType_) {
    case 1: return "mds";
    case 2: return "oss";
    case 3: return "client";
    case 4: return "mgr";
    case 5: return "agent";
    default: return std::to_string(static_cast<int32_t>(nodeType_));
  }
}

const char* OsdStateStore::StateToStr(OsdReachState state) { return ReachStateName(state); }

const char* OsdStateStore::StateToStr(OsdConsistencyState state) { return ConsistencyStateName(state); }

std::string OsdStateStore::StateToStr(const CombinedOsdState& state) {
  return std::string(StateToStr(state.reachState)) + "/" + StateToStr(state.consistencyState);
}

bool OsdStateStore::GetState(uint16_t osd, CombinedOsdState& out) const {
  std::shared_lock lk(lock_);
  auto it = osdStates_.find(osd);
  if (it == osdStates_.end()) return false;
  out = it->second.state;
  return true;
}

bool OsdStateStore::IsStateUpClean(uint16_t osd) const {
  CombinedOsdState state(OsdReachState_Pend, OsdConsistencyState_Dirty);
  {
    std::shared_lock lk(lock_);
    auto it = osdStates_.find(osd);
    if (it != osdStates_.end()) {
      if (it->second.state.reachState == OsdReachState_Up &&
          it->second.state.consistencyState == OsdConsistencyState_Clean)
        return true;
      state.reachState = it->second.state.reachState;
      state.consistencyState = it->second.state.consistencyState;
    }
  }
  ZLOG_DBG(LogTopic::States, "osd_id={}:{} state={}", NodeTypeName(), osd, StateToStr(state));
  return false;
}

bool OsdStateStore::IsOsdStateDown(uint16_t osd) const {
  std::shared_lock lk(lock_);
  auto it = osdStates_.find(osd);
  return it != osdStates_.end() && it->second.state.reachState == OsdReachState_Down;
}

size_t OsdStateStore::GetSize() const {
  std::shared_lock lk(lock_);
  return osdStates_.size();
}

void OsdStateStore::AddIfNotExists(uint16_t osd, const CombinedOsdState& state) {
  std::unique_lock lk(lock_);
  if (osdStates_.count(osd) != 0) {
    ZLOG_DBG(LogTopic::States, "Failed to add new item to state store because it already exists osd_id={}:{}",
             NodeTypeName(), osd);
    return;
  }
  OsdStateInfo& info = osdStates_[osd];
  info.state = CombinedOsdState(state.reachState, state.consistencyState);
  ZLOG_INFO(LogTopic::States, "Adding new item to state store osd_id={}:{} new_state={}", NodeTypeName(), osd,
            StateToStr(state));
}

void OsdStateStore::RmOsd(uint16_t osd) {
  std::unique_lock lk(lock_);
  osdStates_.erase(osd);
}

void OsdStateStore::MarkAllPend() {
  std::unique_lock lk(lock_);
  for (auto& [osd, info] : osdStates_) {
    info.state.reachState = OsdReachState_Pend;
    info.changeTime.SetToNow();
  }
}

bool OsdStateStore::SyncStatesFromLists(const std::list<uint16_t>& osd_ids,
                                        const std::list<uint8_t>& reach_states,
                                        const std::list<uint8_t>& consistency_states, bool keep_on_maintain) {
  if (osd_ids.size() != reach_states.size() || osd_ids.size() != consistency_states.size()) {
    ZLOG_ERR(LogTopic::States,
             "Refused osd state lists of unequal length. osd_id_size={}, reach_state_size={}, "
             "consistency_state_size={}",
             osd_ids.size(), reach_states.size(), consistency_states.size());
    return false;
  }
  std::unique_lock lk(lock_);
  std::map<uint16_t, OsdStateInfo> fresh;
  auto r_it = reach_states.begin();
  auto c_it = consistency_states.begin();
  for (auto o_it = osd_ids.begin(); o_it != osd_ids.end(); ++o_it, ++r_it, ++c_it) {
    uint16_t osd = *o_it;
    auto prev = osdStates_.find(osd);
    bool held = prev != osdStates_.end();
    MaintainResult kept =
        ApplyMaintainRule(held ? &prev->second.state : nullptr, static_cast<OsdReachState>(*r_it),
                          static_cast<OsdConsistencyState>(*c_it), keep_on_maintain, keep_on_maintain);
    if (kept.outcome == MaintainOutcome::KeptPrevious) {
      ZLOG_INFO(LogTopic::States, "New state is MAINTAIN and pre-state is {} set new state {} osd_id={}:{}",
                StateToStr(prev->second.state), StateToStr(kept.consistency), NodeTypeName(), osd);
    } else if (kept.outcome == MaintainOutcome::Forced) {
      ZLOG_WARN(LogTopic::States, "Failed to find osd force to set new state osd_id={}:{} new_state={}/{}",
                NodeTypeName(), osd, ForcedReachName(keep_on_maintain), StateToStr(kept.consistency));
    }
    OsdStateInfo info;
    info.state = CombinedOsdState(kept.reach, kept.consistency);
    if (!held || SameStates(prev->second.state, info.state)) {
      ZLOG_CTX(LogTopic::States, "New state osd_id={}:{} new_state={}", NodeTypeName(), osd,
               StateToStr(info.state));
    } else {
      ZLOG_INFO(LogTopic::States, "Update state osd_id={}:{} from={} to={}", NodeTypeName(), osd,
                StateToStr(prev->second.state), StateToStr(info.state));
    }
    fresh[osd] = std::move(info);
  }
  osdStates_.swap(fresh);
  return true;
}

bool OsdStateStore::SyncSvrStatesAndGroupInfosByLists(
    MirrorMapper* mirror_mapper, const std::list<uint16_t>& osd_ids, const std::list<uint8_t>& reach_states,
    const std::list<uint8_t>& consistency_states, const std::list<uint16_t>& group_ids,
    const std::list<uint16_t>& masters, const std::list<uint16_t>& slaves, uint32_t local_node_id,
    std::list<uint16_t>& promoted, bool keep_on_maintain, bool states_published_once,
    std::list<uint16_t> local_osds, const std::string* state_texts, std::list<uint16_t>* warned,
    ECMapper* ec_mapper) {
  if (osd_ids.size() != reach_states.size() || osd_ids.size() != consistency_states.size() ||
      group_ids.size() != masters.size() || group_ids.size() != slaves.size()) {
    ZLOG_ERR(LogTopic::States,
             "Refused state and group lists of unequal length. osd_id_size={}, "
             "reach_state_size={}, consistency_state_size={}, group_id_size={}, master_size={}, "
             "slave_size={}",
             osd_ids.size(), reach_states.size(), consistency_states.size(), group_ids.size(), masters.size(),
             slaves.size());
    return false;
  }

  // Group phase, without the store's lock.
  std::list<OsdGroup> groups = MirrorMapper::zipGroups(masters, slaves);
  MirrorMapper::GroupMap fresh_groups = MirrorMapper::toGroupMap(group_ids, groups);
  uint16_t candidate = MirrorMapper::localCandidate(group_ids, groups, local_node_id);
  if (mirror_mapper != nullptr) mirror_mapper->collectPromoted(group_ids, groups, local_osds, promoted);

  std::vector<std::string> texts;
  if (state_texts != nullptr) texts = SplitText(*state_texts, ':');

  std::unique_lock lk(lock_);
  std::map<uint16_t, OsdStateInfo> fresh;
  auto r_it = reach_states.begin();
  auto c_it = consistency_states.begin();
  size_t pos = 0;
  for (auto o_it = osd_ids.begin(); o_it != osd_ids.end(); ++o_it, ++r_it, ++c_it, ++pos) {
    uint16_t osd = *o_it;
    auto reach = static_cast<OsdReachState>(*r_it);
    auto consistency = static_cast<OsdConsistencyState>(*c_it);
    auto prev = osdStates_.find(osd);
    bool held = prev != osdStates_.end();
    if (!states_published_once && consistency == OsdConsistencyState_Clean && held && Contains(local_osds, osd)) {
      consistency = prev->second.state.consistencyState;
      ZLOG_INFO(LogTopic::States,
                "New consistency state is {} and has not success publish to mgr once so keep "
                "pre-consistency-state={}",
                StateToStr(OsdConsistencyState_Clean), StateToStr(consistency));
    }
    // The combined sync never keeps the previous consistency state on maint.
    MaintainResult kept =
        ApplyMaintainRule(held ? &prev->second.state : nullptr, reach, consistency, keep_on_maintain, false);
    if (kept.outcome == MaintainOutcome::KeptPrevious) {
      ZLOG_INFO(LogTopic::States, "New state is MAINTAIN and force to keep pre-state osd_id={}:{} state={}",
                NodeTypeName(), osd, StateToStr(prev->second.state));
    } else if (kept.outcome == MaintainOutcome::Forced) {
      ZLOG_WARN(LogTopic::States, "First init force to set new state osd_id={}:{} state={}/{}", NodeTypeName(),
                osd, ForcedReachName(keep_on_maintain), StateToStr(consistency));
    }
    OsdStateInfo info;
    info.state = CombinedOsdState(kept.reach, kept.consistency);
    if (pos < texts.size()) info.state.stateText = texts[pos];
    if (!held || SameStates(prev->second.state, info.state)) {
      ZLOG_CTX(LogTopic::States, "osd={}:{} new_state={}", NodeTypeName(), osd, StateToStr(info.state));
    } else {
      ZLOG_INFO(LogTopic::States, "Update state osd={}:{} from={} to={}", NodeTypeName(), osd,
                StateToStr(prev->second.state), StateToStr(info.state));
      if (warned != nullptr && consistency == OsdConsistencyState_Warning) {
        bool is_master = false;
        if (ec_mapper != nullptr) {
          ec_mapper->peer_osd_ids(osd, &is_master);
        } else if (mirror_mapper != nullptr) {
          mirror_mapper->peer_osd_id(osd, &is_master);
        }
        if (!is_master) warned->push_back(osd);
      }
    }
    fresh[osd] = std::move(info);
  }

  if (mirror_mapper != nullptr) {
    std::unique_lock mlk(mirror_mapper->lock_);
    osdStates_.swap(fresh);
    if (candidate != 0) mirror_mapper->localGroupId_ = candidate;
    mirror_mapper->groups_.swap(fresh_groups);
  } else {
    osdStates_.swap(fresh);
  }
  lk.unlock();
  return true;
}

void OsdStateStore::GetStatesAsListsUnlocked(std::list<uint16_t>& osd_ids, std::list<uint8_t>& reach_states,
                                             std::list<uint8_t>& consistency_states, std::string& out,
                                             bool with_text, const std::string& keys) const {
  std::vector<std::string> key_list;
  if (with_text) key_list = SplitText(keys, ',');
  std::string text;
  bool first_osd = true;
  for (const auto& [osd, info] : osdStates_) {
    osd_ids.push_back(osd);
    reach_states.push_back(static_cast<uint8_t>(info.state.reachState));
    consistency_states.push_back(static_cast<uint8_t>(info.state.consistencyState));
    if (!with_text) continue;
    if (!first_osd) text += ':';
    first_osd = false;
    for (size_t i = 0; i < key_list.size(); i++) {
      if (i != 0) text += ',';
      auto k = info.state.keyedReachStates.find(key_list[i]);
      uint32_t value = k == info.state.keyedReachStates.end() ? OsdReachState_Maint : k->second;
      text += std::to_string(value);
    }
  }
  if (with_text) out = text;
}

void OsdStateStore::GetStatesAsLists(std::list<uint16_t>& osd_ids, std::list<uint8_t>& reach_states,
                                     std::list<uint8_t>& consistency_states, std::string& out, bool with_text,
                                     const std::string& keys) const {
  std::shared_lock lk(lock_);
  GetStatesAsListsUnlocked(osd_ids, reach_states, consistency_states, out, with_text, keys);
}

void OsdStateStore::GetStatesAndGroupsAsLists(MirrorMapper* mirror_mapper, std::list<uint16_t>& osd_ids,
                                              std::list<uint8_t>& reach_states,
                                              std::list<uint8_t>& consistency_states,
                                              std::list<uint16_t>& group_ids, std::list<uint16_t>& masters,
                                              std::list<uint16_t>& slaves, std::string& out, bool with_text,
                                              const std::string& keys) const {
  std::shared_lock lk(lock_);
  std::shared_lock mlk(mirror_mapper->lock_);
  GetStatesAsListsUnlocked(osd_ids, reach_states, consistency_states, out, with_text, keys);
  mirror_mapper->GetMappingAsListsUnlocked(group_ids, masters, slaves);
}
