// Consistency states of the local osds: changing one, the resync decision
// over the mgr's report and the epoch (the check of a new or returning osd
// is in osd_store_new_osd.cc). The cluster maps and the mgr are reached
// through OsdStoreHooks, so this subsystem builds below the synchronisation.
#include <algorithm>
#include <mutex>
#include <set>

#include "common/logger.h"
#include "common/storage_tk.h"
#include "storage/osd/osd_store.h"

namespace {

bool UpClean(const OsdStore::OsdStateMap& reported, uint16_t osd) {
  auto it = reported.find(osd);
  return it != reported.end() && it->second.reachState == OsdReachState_Up &&
         it->second.consistencyState == OsdConsistencyState_Clean;
}

}  // namespace

bool OsdStore::SetState(uint16_t osd, OsdConsistencyState state, bool notifyMgr, bool markChanged) {
  uint32_t old = 0;
  {
    std::unique_lock lk(storeLock);
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end()) return false;
    old = it->second->consistencyState;
    it->second->consistencyState = state;
    if (markChanged) it->second->stateChangedMark.store(true);
  }
  if (old == state) return true;

  // Outside the start-up wait the periodic exchange carries the change; while
  // it runs, the mgr would otherwise keep deciding on the old state.
  if (notifyMgr && hooks.startup_wait_any && hooks.startup_wait_any() && hooks.startup_wait_running &&
      hooks.startup_wait_running(osd)) {
    ZLOG_INFO(LogTopic::States, "Notifying mgr osd={} old_state={} new_state={}", osd, ConsistencyStateName(old),
              ConsistencyStateName(state));
    if (hooks.publish_osd_state) (void)hooks.publish_osd_state(osd, state);  // logged by the hook
  }

  if (old == OsdConsistencyState_Dirty && state == OsdConsistencyState_Clean && hooks.is_ec_osd &&
      hooks.is_ec_osd(osd)) {
    ZLOG_INFO(LogTopic::States, "Clear resync-param file state=clean osd={}", osd);
    {
      std::unique_lock lk(ecResyncMastersLock);
      ecResyncMasters.erase(osd);
    }
    RemoveECResyncingParamsFile(osd);
    std::string backup;
    {
      std::shared_lock lk(storeLock);
      auto it = osdDataMap.find(osd);
      if (it != osdDataMap.end() && it->second->osdKV) backup = it->second->osdKV->path_ + ".backup";
    }
    if (!backup.empty()) {
      (void)StorageTk::RmDirRec(backup);  // a leftover backup only costs space
      ZLOG_INFO(LogTopic::Kv, "Remoeve backup db path={}", backup);
    }
  }
  ZLOG_INFO(LogTopic::States, "Changing osd={} old_state={} new_state={}", osd, ConsistencyStateName(old),
            ConsistencyStateName(state));
  return true;
}

bool OsdStore::SetOsdConsistencyState(uint16_t osd, OsdConsistencyState state) {
  std::unique_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) return false;
  if (it->second->consistencyState != state) {
    ZLOG_INFO(LogTopic::General, "Setting osd consistency state, osd_id={} from={} to={}", osd,
              it->second->consistencyState, static_cast<uint32_t>(state));
    it->second->consistencyState = state;
  }
  return true;
}

std::vector<OsdConsistencyState> OsdStore::getOsdConsistencyStates(const std::vector<uint16_t>& osds) {
  std::vector<OsdConsistencyState> out;
  std::shared_lock lk(storeLock);
  out.reserve(osds.size());
  for (uint16_t osd : osds) {
    auto it = osdDataMap.find(osd);
    out.push_back(it == osdDataMap.end() ? OsdConsistencyState_Warning
                                         : static_cast<OsdConsistencyState>(it->second->consistencyState));
  }
  return out;
}

std::vector<OsdConsistencyState> OsdStore::PeerConsistencyStates(const std::vector<uint16_t>& osds) {
  std::vector<OsdConsistencyState> out = getOsdConsistencyStates(osds);
  for (size_t i = 0; i < osds.size() && i < out.size(); ++i)
    if (newOsdQuestions.Open(osds[i])) out[i] = OsdConsistencyState_Warning;
  return out;
}

void OsdStore::fillOsdStateMap(const std::list<uint16_t>& osds, const std::list<uint8_t>& reach,
                               const std::list<uint8_t>& consistency, OsdStateMap& out) {
  auto i = osds.begin();
  auto r = reach.begin();
  auto c = consistency.begin();
  // Stops at the shortest list: the callers pass equal lengths, and a short
  // list must not be read past its end.
  for (; i != osds.end() && r != reach.end() && c != consistency.end(); ++i, ++r, ++c)
    out.emplace(*i, CombinedOsdState(static_cast<OsdReachState>(*r), static_cast<OsdConsistencyState>(*c)));
}

void OsdStore::updateOsdStateLists(const OsdStateMap& decided, const std::list<uint16_t>& osds,
                                   std::list<uint8_t>& reach, std::list<uint8_t>& consistency) {
  auto r = reach.begin();
  auto c = consistency.begin();
  for (auto i = osds.begin(); i != osds.end() && r != reach.end() && c != consistency.end(); ++i, ++r, ++c) {
    auto it = decided.find(*i);
    if (it == decided.end()) continue;
    *r = static_cast<uint8_t>(it->second.reachState);
    *c = static_cast<uint8_t>(it->second.consistencyState);
  }
}

void OsdStore::DecideResync(const OsdStateMap& reported, OsdStateMap& decided, bool statesAccepted) {
  std::unique_lock lk(storeLock);
  std::map<uint16_t, CombinedOsdState> toDecide;
  for (uint16_t osd : localOsdIDs) {
    if (downOsdMap.count(osd) != 0) continue;
    auto it = reported.find(osd);
    if (it == reported.end()) {
      ZLOG_WARN(LogTopic::States, "Failed to find local osd={} in mgr state report", osd);
      continue;
    }
    toDecide.emplace(osd, it->second);
  }
  const bool waiting = hooks.startup_wait_any && hooks.startup_wait_any();

  for (auto& [osd, data] : osdDataMap) {
    const bool mark = data->stateChangedMark.exchange(false);
    auto rep = toDecide.find(osd);
    if (rep == toDecide.end()) continue;

    uint16_t group = groupOf(mirrorViewLock, mirrorView, osd);
    const int mirrorRole = group != 0 && hooks.mirror_role ? hooks.mirror_role(osd, group) : 0;
    group = groupOf(standbyViewLock, standbyView, osd);
    const int standbyRole = group != 0 && hooks.standby_state ? hooks.standby_state(osd, group) : 0;
    group = groupOf(ecViewLock, ecView, osd);
    const int ecRole = group != 0 && hooks.ec_role ? hooks.ec_role(osd, group) : 0;

    const uint32_t L = data->consistencyState;
    const uint32_t Rr = rep->second.reachState;
    const uint32_t Rc = rep->second.consistencyState;
    const bool CS = data->clean_shutdown;
    auto decide = [&, osd = osd, &data = data](uint32_t state) {
      data->consistencyState = state;
      decided[osd] = CombinedOsdState(OsdReachState_Up, static_cast<OsdConsistencyState>(state));
    };

    // A lost directory has no data to call clean, in a group or not; a
    // local warning stays warning, as the rules below keep it for a mapped osd.
    if (data->directoryLost.load()) {
      if (L == OsdConsistencyState_Warning) {
        if (Rc != OsdConsistencyState_Warning) decide(OsdConsistencyState_Warning);
        continue;
      }
      decide(OsdConsistencyState_Dirty);
      data->clean_shutdown = true;
      if (Rc != OsdConsistencyState_Dirty || Rr != OsdReachState_Up)
        ZLOG_INFO(LogTopic::States, "Keeping osd={} dirty as its directory is lost from_mgr={}/{}", osd,
                  ReachStateName(Rr), ConsistencyStateName(Rc));
      continue;
    }
    if (mirrorRole == 0 && standbyRole == 0 && ecRole == 0) {
      ZLOG_INFO(LogTopic::States, "Setting osd={} from {} to good because it is unmapped", osd,
                ConsistencyStateName(L));
      decide(OsdConsistencyState_Clean);
      data->clean_shutdown = true;
      continue;
    }
    if (L == OsdConsistencyState_Warning) {
      if (Rc != OsdConsistencyState_Warning) decide(OsdConsistencyState_Warning);
      continue;
    }
    data->clean_shutdown = true;

    // L counts as dirty only with value 1: the fourth value is carried as
    // the mgr gave it, without a rule of its own.
    const bool dirty = L == OsdConsistencyState_Dirty;
    if (waiting && hooks.startup_wait_running && hooks.startup_wait_running(osd)) {
      decide(OsdConsistencyState_Dirty);
    } else if (dirty && mirrorRole == 1) {
      const uint16_t slave = hooks.mirror_peer ? hooks.mirror_peer(osd) : 0;
      if (UpClean(reported, slave)) {
        decide(OsdConsistencyState_Dirty);
      } else {
        ZLOG_INFO(LogTopic::General, "Mark master={} clean as both master and slave={} are not clean", osd,
                  slave);
        decide(OsdConsistencyState_Clean);
      }
    } else if (dirty && ecRole == 1) {
      uint16_t master = 0, need = 0;
      std::vector<uint16_t> members;
      if (!hooks.ec_group_of || !hooks.ec_group_of(osd, &master, &need, &members)) need = 0;
      unsigned left = 0;
      for (uint16_t m : members)
        if (m != osd && UpClean(reported, m)) ++left;
      if (left < need) {
        ZLOG_INFO(LogTopic::General, "Force clean as insufficient up+clean in group local={} need={} left={}",
                  osd, need, left);
        decide(OsdConsistencyState_Clean);
      } else {
        decide(OsdConsistencyState_Dirty);
      }
    } else if (dirty && Rc == OsdConsistencyState_Warning && !mark && statesAccepted) {
      decide(OsdConsistencyState_Warning);
    } else if (dirty) {
      decide(OsdConsistencyState_Dirty);
    } else if (standbyRole == 1 || standbyRole == 2) {
      decide(OsdConsistencyState_Clean);
    } else if (Rc == OsdConsistencyState_Dirty || Rc == OsdConsistencyState_Warning) {
      decide(OsdConsistencyState_Dirty);
    } else if (!CS) {
      decide(OsdConsistencyState_Dirty);
    } else if (Rr == OsdReachState_Pend || Rr == OsdReachState_Down) {
      decide(OsdConsistencyState_Clean);
    } else {
      decide(Rc);
    }
    const uint32_t now = data->consistencyState;
    if (now != L || now != Rc || Rr != OsdReachState_Up)
      ZLOG_INFO(LogTopic::States, "Update state osd={} old={} curr={} from_mgr={}/{} clean_shutdown={}", osd,
                ConsistencyStateName(L), ConsistencyStateName(now), ReachStateName(Rr), ConsistencyStateName(Rc),
                CS);
  }
}

bool OsdStore::GetOsdStateFromMgr(uint16_t osd, CombinedOsdState& out) {
  std::list<uint16_t> ids;
  std::list<uint8_t> reach, consistency;
  const int rc = hooks.fetch_osd_states ? hooks.fetch_osd_states(ids, reach, consistency) : 1;
  if (rc == 1) {
    ZLOG_WARN(LogTopic::General, "Failed to reference master mgr");
    return false;
  }
  if (rc != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to fetch osd states from mgr. Retry next round");
    return false;
  }
  auto r = reach.begin();
  auto c = consistency.begin();
  for (auto i = ids.begin(); i != ids.end() && r != reach.end() && c != consistency.end(); ++i, ++r, ++c) {
    if (*i != osd) continue;
    out = CombinedOsdState(static_cast<OsdReachState>(*r), static_cast<OsdConsistencyState>(*c));
    return true;
  }
  ZLOG_WARN(LogTopic::General, "Osd not exist. osd_id={}", osd);
  return false;
}

bool OsdStore::increaseOsdEpoch(uint16_t osd) {
  std::shared_lock lk(storeLock);
  if (std::find(localOsdIDs.begin(), localOsdIDs.end(), osd) == localOsdIDs.end()) {
    ZLOG_WARN(LogTopic::States, "Not local osd. osd_ID={}", osd);
    return false;
  }
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::States, "Osd not found. osd_id={}", osd);
    return false;
  }
  const uint32_t epoch = it->second->epoch.fetch_add(1) + 1;
  ZLOG_INFO(LogTopic::States, "Increase osd epoch. osd_id={}, osd_epoch={}", osd, epoch);
  return true;
}

void OsdStore::SetECResyncMaster(uint16_t osd, uint16_t master) {
  std::unique_lock lk(ecResyncMastersLock);
  ecResyncMasters[osd] = master;
}

bool OsdStore::GetECResyncMaster(uint16_t osd, uint16_t* master) {
  std::shared_lock lk(ecResyncMastersLock);
  auto it = ecResyncMasters.find(osd);
  if (it == ecResyncMasters.end()) return false;
  *master = it->second;
  return true;
}
