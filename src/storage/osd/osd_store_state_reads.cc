// Osd state's locked reads: the lock rule of storeLock stays with the store,
// so no caller outside it takes the lock to read a record's fields.
#include <mutex>

#include "storage/osd/osd_store.h"

std::list<std::string> OsdStore::OsdDirs() {
  std::shared_lock lk(storeLock);
  return osdPathsList;
}

bool OsdStore::MirrorNeedsResyncState(uint16_t osd, int* state) {
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) return false;
  *state = it->second->resyncStatFile ? it->second->resyncStatFile->cached() : 0;
  return true;
}

int OsdStore::GetECNeedsResyncState(uint16_t osd, uint16_t peer) {
  std::shared_lock lk(storeLock);
  return GetECNeedsResyncStateUnlocked(osd, peer);
}

bool OsdStore::IsStandbyMounted(uint16_t osd) {
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  return it != osdDataMap.end() && it->second->standbyMounted;
}
