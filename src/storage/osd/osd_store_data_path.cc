// The osd store's answers to the chunk data path, asked by the workers at
// every request; the lock is taken here so no hook outside the store names it.
#include <mutex>
#include <shared_mutex>

#include "storage/osd/osd_store.h"

bool OsdStore::ConsistencyStateOf(uint16_t osd, uint32_t* state) {
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) return false;
  *state = it->second->consistencyState;
  return true;
}

bool OsdStore::MirrorSwitchMarked(uint16_t osd) {
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  return it != osdDataMap.end() && it->second->mirrorSwitchInProgress;
}

bool OsdStore::MirrorResyncRunning(uint16_t osd) {
  std::shared_lock lk(storeLock);
  return IsMirrorResyncInProgressUnlocked(osd);
}

bool OsdStore::ECResyncRunning(uint16_t osd) {
  std::shared_lock lk(storeLock);
  return IsECResyncInProgressUnlocked(osd, 0);
}

void OsdStore::RequestMapDownload() {
  if (hooks.force_map_download) hooks.force_map_download();
}

bool OsdStore::AskECMasterFullResync(uint16_t osd) {
  return hooks.override_ec_last_ping && hooks.override_ec_last_ping(osd);
}
