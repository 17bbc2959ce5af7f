// The resync jobs' in-progress marks taken and dropped under storeLock: the
// test and the set of a mark happen under one exclusive hold, so a second
// job for the same osd (or EC pair) sees the first one's mark.
#include <mutex>
#include <shared_mutex>

#include "storage/osd/osd_store.h"

bool OsdStore::MarkMirrorResyncInProgress(uint16_t osd) {
  std::unique_lock lk(storeLock);
  if (IsMirrorResyncInProgressUnlocked(osd)) return false;
  SetMirrorResyncInProgressUnlocked(osd, true);
  return true;
}

void OsdStore::ClearMirrorResyncInProgress(uint16_t osd) {
  std::unique_lock lk(storeLock);
  SetMirrorResyncInProgressUnlocked(osd, false);
}

bool OsdStore::MarkECResyncInProgress(uint16_t master, uint16_t peer) {
  std::unique_lock lk(storeLock);
  if (IsECResyncInProgressUnlocked(master, peer)) return false;
  SetECResyncInProgressUnlocked(master, peer, true);
  return true;
}

void OsdStore::ClearECResyncInProgress(uint16_t master, uint16_t peer) {
  std::unique_lock lk(storeLock);
  SetECResyncInProgressUnlocked(master, peer, false);
}

bool OsdStore::IsECResyncInProgress(uint16_t master, uint16_t peer) {
  std::shared_lock lk(storeLock);
  return IsECResyncInProgressUnlocked(master, peer);
}
