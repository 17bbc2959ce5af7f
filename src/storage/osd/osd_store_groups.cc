// The osd store's views of the groups (osd -> group id per kind) and the
// lifting of master-switch blocks after each exchange or group download.
// Each view has its own reader/writer lock, held for writing only during the
// swap; the checks never hold storeLock across a call into another component.
#include <algorithm>
#include <mutex>

#include "common/logger.h"
#include "storage/osd/osd_store.h"

namespace {

using View = std::map<uint16_t, uint16_t>;

// Both lists are walked together; an osd keeps the first group met.
View PairsView(const std::list<uint16_t>& groups, const std::list<uint16_t>& firsts,
               const std::list<uint16_t>& seconds) {
  View view;
  auto g = groups.begin();
  auto a = firsts.begin();
  auto b = seconds.begin();
  for (; g != groups.end() && a != firsts.end() && b != seconds.end(); ++g, ++a, ++b) {
    view.emplace(*a, *g);
    view.emplace(*b, *g);
  }
  return view;
}

}  // namespace

void OsdStore::syncMirrorGroupMap(const std::list<uint16_t>& groups, const std::list<uint16_t>& masters,
                                  const std::list<uint16_t>& slaves) {
  View view = PairsView(groups, masters, slaves);
  {
    std::unique_lock lk(mirrorViewLock);
    mirrorView.swap(view);
  }
}

void OsdStore::syncStandbyGroupMap(const std::list<uint16_t>& groups, const std::list<uint16_t>& masters,
                                   const std::list<uint16_t>& standbys) {
  View view = PairsView(groups, masters, standbys);
  {
    std::unique_lock lk(standbyViewLock);
    standbyView.swap(view);
  }
  // A fresh standby view: the standby data may be served for four more ticks.
  tick_counts.store(4);
}

void OsdStore::SyncECGroupMap(const std::list<uint16_t>& groups,
                              const std::list<std::vector<uint16_t>>& osdLists) {
  View view;
  auto g = groups.begin();
  for (auto l = osdLists.begin(); g != groups.end() && l != osdLists.end(); ++g, ++l)
    for (uint16_t osd : *l) view.emplace(osd, *g);
  {
    std::unique_lock lk(ecViewLock);
    ecView.swap(view);
  }
}

uint16_t OsdStore::groupOf(std::shared_mutex& lock, const std::map<uint16_t, uint16_t>& view, uint16_t osd) {
  std::shared_lock lk(lock);
  auto it = view.find(osd);
  return it == view.end() ? 0 : it->second;
}

uint16_t OsdStore::MirrorGroupOf(uint16_t osd) { return groupOf(mirrorViewLock, mirrorView, osd); }
uint16_t OsdStore::StandbyGroupOf(uint16_t osd) { return groupOf(standbyViewLock, standbyView, osd); }
uint16_t OsdStore::ECGroupOf(uint16_t osd) { return groupOf(ecViewLock, ecView, osd); }

bool OsdStore::IsMirrorSwitchInProgress(uint16_t osd) {
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::General, "Tried to get switch status for unknown osd. osd_id={}", osd);
    return false;
  }
  return it->second->mirrorSwitchInProgress;
}

bool OsdStore::IsECSwitchInProgress(uint16_t osd) {
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::General, "Tried to get ec switch status for unknown osd={}", osd);
    return false;
  }
  return it->second->ecSwitchInProgress;
}

void OsdStore::SetSwitchInProgress(uint16_t osd, bool value) {
  std::unique_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::General, "Failed to set switch status for unknown osd. osd_id={}, new_status={}", osd,
              value);
    return;
  }
  it->second->mirrorSwitchInProgress = value;
}

void OsdStore::SetECSwitchInProgress(uint16_t osd, bool value) {
  std::unique_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::General, "Failed to set ec switch status for unknown osd. osd_id={}, new_status={}", osd,
              value);
    return;
  }
  it->second->ecSwitchInProgress = value;
}

bool OsdStore::AnyECSwitchInProgress() {
  std::shared_lock lk(storeLock);
  for (const auto& [id, d] : osdDataMap)
    if (d->ecSwitchInProgress) return true;
  return false;
}

void OsdStore::CheckLocalOsdNonblockForEC() {
  const std::vector<uint16_t> local = LocalOsdIDs();
  std::list<uint16_t> toConfirm;
  for (uint16_t osd : local) {
    if (!hooks.is_ec_osd || !hooks.is_ec_osd(osd)) continue;
    uint16_t master = 0, k = 0;
    std::vector<uint16_t> members;
    if (!hooks.ec_group_of || !hooks.ec_group_of(osd, &master, &k, &members)) {
      master = 0;
      k = 0;
      members.clear();
    }
    if (master != 0 && osd == master) {
      if (!IsECSwitchInProgress(osd)) continue;
      int healthy = 0;
      for (uint16_t m : members)
        if (m != osd && hooks.up_clean && hooks.up_clean(m)) ++healthy;
      // Too few healthy members to take over: nobody can replace this
      // master, so it need not wait for the mgr.
      if (healthy < static_cast<int>(k) - 1) {
        SetECSwitchInProgress(osd, false);
        ZLOG_INFO(LogTopic::States, "Set ec osd nonblock. master_osd_id={}", osd);
      } else {
        toConfirm.push_back(osd);
      }
    } else if (IsECSwitchInProgress(osd)) {
      SetECSwitchInProgress(osd, false);
      ZLOG_INFO(LogTopic::States, "Set ec osd nonblock. slave_osd_id={}", osd);
    }
  }
  if (hooks.confirm_switch_masters) hooks.confirm_switch_masters(toConfirm, true);
}

void OsdStore::CheckLocalOsdNonblockForMirror() {
  const auto groups =
      hooks.mirror_groups ? hooks.mirror_groups() : std::map<uint16_t, std::pair<uint16_t, uint16_t>>();
  const std::vector<uint16_t> local = LocalOsdIDs();
  auto isLocal = [&local](uint16_t osd) { return std::find(local.begin(), local.end(), osd) != local.end(); };
  std::list<uint16_t> toConfirm;
  for (const auto& [group, pair] : groups) {
    const auto [master, slave] = pair;
    if (isLocal(master) && IsMirrorSwitchInProgress(master)) {
      if (hooks.up_clean && hooks.up_clean(slave)) {
        toConfirm.push_back(master);
        continue;
      }
      // One master per call: the groups after it wait for the next check.
      SetSwitchInProgress(master, false);
      ZLOG_INFO(LogTopic::States, "Set osd nonblock. master_osd_id={}", master);
      return;
    }
    if (isLocal(slave) && IsMirrorSwitchInProgress(slave)) {
      SetSwitchInProgress(slave, false);
      ZLOG_INFO(LogTopic::States, "Set osd nonblock. slave_osd_id={}", slave);
    }
  }
  if (hooks.confirm_switch_masters) hooks.confirm_switch_masters(toConfirm, false);
}
