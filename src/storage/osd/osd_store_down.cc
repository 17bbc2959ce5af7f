// Down osds, the start-up wait of unclean masters and the standby tick.
#include <time.h>

#include <algorithm>
#include <mutex>

#include "common/logger.h"
#include "storage/osd/osd_store.h"

namespace {

constexpr uint8_t kReachDown = 2;
constexpr uint32_t kMirrorFileType = 1;
constexpr uint32_t kEcFileType = 3;

uint64_t CoarseMonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

OsdDownWait::OsdDownWait() : OsdDownWait(Settings{}) {}

OsdDownWait::OsdDownWait(Settings settings) : settings_(std::move(settings)) {}

uint64_t OsdDownWait::NowMs() const { return settings_.now_ms ? settings_.now_ms() : CoarseMonotonicMs(); }

uint32_t OsdDownWait::WaitMs() const {
  const uint32_t interval = settings_.interval_update_osd_states ? settings_.interval_update_osd_states() : 0u;
  const uint32_t timeout = settings_.osd_down_timeout_sec ? settings_.osd_down_timeout_sec() : 30u;
  if (interval != 0) return (3u * interval + timeout) * 1000u + 5000u;
  return timeout * 2000u + 5000u;
}

void OsdDownWait::Start(uint16_t osd) {
  std::unique_lock lk(lock_);
  startTimes_[osd] = NowMs();
}

bool OsdDownWait::OsdHasTimeout(uint16_t osd) {
  std::unique_lock lk(lock_);
  const uint32_t wait = WaitMs();
  auto it = startTimes_.find(osd);
  if (it == startTimes_.end()) return false;
  const uint32_t elapsed = static_cast<uint32_t>(NowMs() - it->second);
  if (elapsed < wait) {
    ZLOG_INFO(LogTopic::General, "OsdDownWait timer is running osd={} wait_time={}s", osd,
              (wait - elapsed) / 1000);
    return true;
  }
  startTimes_.erase(it);
  return false;
}

bool OsdDownWait::AnyWaiting() {
  std::shared_lock lk(lock_);
  return !startTimes_.empty();
}

bool OsdStore::AddDownOsdMap(uint16_t osd, ZarnErr& err) {
  std::unique_lock lk(storeLock);
  if (downOsdMap.count(osd) != 0) {
    ZLOG_WARN(LogTopic::General, "The osd is already added to down osd map. osd_id={}", osd);
    err = ZarnErr_AlreadyExist;
    return false;
  }
  downOsdMap[osd] = true;
  err = ZarnErr_OK;
  return true;
}

bool OsdStore::RemoveDownOsdMap(uint16_t osd) {
  std::unique_lock lk(storeLock);
  if (downOsdMap.erase(osd) == 0) {
    ZLOG_WARN(LogTopic::General, "Failed to find osd in down osd map. osd_id={}", osd);
    return false;
  }
  return true;
}

bool OsdStore::IsOsdCouldRemove(uint16_t osd) {
  std::unique_lock lk(storeLock);
  auto it = downOsdMap.find(osd);
  return it == downOsdMap.end() || !it->second;
}

bool OsdStore::IsOsdInDownMap(uint16_t osd) {
  std::shared_lock lk(storeLock);
  return downOsdMap.count(osd) != 0;
}

void OsdStore::ClearDownOsdSession(const std::list<uint16_t>& osds, const std::list<uint8_t>& reach) {
  // The session ids come first: the session store's locks nest inside
  // storeLock, never the other way round.
  std::vector<uint32_t> sessions;
  if (hooks.session_ids) sessions = hooks.session_ids();
  bool closed = false;
  {
    std::unique_lock lk(storeLock);
    auto r = reach.begin();
    for (auto o = osds.begin(); o != osds.end() && r != reach.end(); ++o, ++r) {
      if (*r != kReachDown) continue;
      auto it = downOsdMap.find(*o);
      if (it == downOsdMap.end() || !it->second) continue;
      try {
        const uint32_t type = hooks.ec_group && hooks.ec_group(*o) != 0 ? kEcFileType : kMirrorFileType;
        if (hooks.drop_session_files)
          for (uint32_t id : sessions) hooks.drop_session_files(id, *o, type);
      } catch (const std::exception& e) {
        ZLOG_ERR(LogTopic::General, "Failed to drop session files of down osd. osd_id={}, err={}", *o, e.what());
      }
      it->second = false;
      CloseOsdFDUnlock(*o);
      closed = true;
    }
  }
  // The sector query takes storeLock shared: only after the write lock is gone.
  if (closed) UpdateOsdUsingSectSize();
}

bool OsdStore::RecoverDownOsd(uint16_t osd) {
  std::string path;
  bool stillOpen = true;
  {
    std::unique_lock lk(storeLock);
    auto down = downOsdMap.find(osd);
    if (down == downOsdMap.end()) {
      ZLOG_WARN(LogTopic::General, "Failed to find osd in down osd map. osd_id={}", osd);
      return false;
    }
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end()) {
      ZLOG_WARN(LogTopic::General, "Failed to find osd in oss osd data map. osd_id={}", osd);
      return false;
    }
    path = it->second->path;
    stillOpen = down->second;
    if (!stillOpen) ZLOG_INFO(LogTopic::General, "Add and lock osd dir. osd_id={}, path={}", osd, path);
  }
  // Re-opening and the full-resync check take storeLock themselves.
  if (!stillOpen) {
    bool replaced = false;
    if (!AddAndLockOsdDir(osd, path, &replaced)) return false;
  }
  try {
    (void)CheckAndSetNewOsdResync(osd, path);  // logged
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::General, "Failed to check full resync of osd. osd_id={}, err={}", osd, e.what());
  }
  std::unique_lock lk(storeLock);
  downOsdMap.erase(osd);
  return true;
}

void OsdStore::addStartupTimeout() {
  std::shared_lock lk(storeLock);
  for (const auto& [osd, data] : osdDataMap) {
    if (data->clean_shutdown || osd == 0) continue;
    if (hooks.mirror_peer_state && hooks.mirror_peer_state(osd) == 1) {
      downWait.Start(osd);
      continue;
    }
    uint16_t master = 0, k = 0;
    std::vector<uint16_t> members;
    if (hooks.ec_group_of && hooks.ec_group_of(osd, &master, &k, &members) && master == osd) downWait.Start(osd);
  }
}

void OsdStore::tickCount() {
  ZLOG_CTX(LogTopic::General, "TickCount called");
  int16_t cur = tick_counts.load();
  if (cur <= 0) {
    tickPass(true);
  } else {
    // Lowered only here; a download may raise it to 4 at any time.
    while (cur > 0 && !tick_counts.compare_exchange_weak(cur, static_cast<int16_t>(cur - 1))) {
    }
    if (cur > 0) tickPass(false);
  }
  ZLOG_CTX(LogTopic::General, "tick_counts={}", tick_counts.load());
}

void OsdStore::tickPass(bool failSafe) {
  // The view is copied before storeLock is taken: the tick never holds the
  // view's lock while it waits for storeLock, so it cannot close a circle
  // with the resync decision, which takes them the other way round.
  std::map<uint16_t, uint16_t> view;
  {
    std::shared_lock lk(standbyViewLock);
    view = standbyView;
  }
  const std::vector<uint16_t> local = LocalOsdIDs();
  auto isLocal = [&local](uint16_t osd) { return std::find(local.begin(), local.end(), osd) != local.end(); };
  for (const auto& [osd, group] : view) {
    try {
      if (!isLocal(osd)) continue;
      if (failSafe) {
        if (hooks.queue_mount_work) hooks.queue_mount_work(osd, false);
        continue;
      }
      const int role = hooks.standby_state ? hooks.standby_state(osd, group) : 0;
      const bool master = role == 1;
      if (!master) {
        bool warning = false;
        {
          std::shared_lock lk(storeLock);
          auto it = osdDataMap.find(osd);
          warning = it != osdDataMap.end() && it->second->consistencyState == OsdConsistencyState_Warning;
        }
        if (warning) {
          (void)SetState(osd, OsdConsistencyState_Clean, true, false);  // false only for an osd gone
          if (hooks.refresh_osd_states) hooks.refresh_osd_states();
        }
      }
      bool change = false;
      if (hooks.check_mount_state && hooks.check_mount_state(osd, master, &change) && change) {
        ZLOG_DBG(LogTopic::General, "{}", master ? "Found master" : "Found slave");
        if (hooks.queue_mount_work) hooks.queue_mount_work(osd, master);
      }
    } catch (const std::exception& e) {
      // One osd's failure never ends the tick for the others, nor the job.
      ZLOG_ERR(LogTopic::General, "Failed to tick standby osd. osd_id={}, err={}", osd, e.what());
    }
  }
}

void OsdStore::MarkDirtyAndForceDownloads(uint16_t osd) {
  (void)SetState(osd, OsdConsistencyState_Dirty, true, false);  // false only for an osd gone
  if (hooks.force_map_download) hooks.force_map_download();
}
