#include "common/logger.h"
#include "storage/osd/osd_store.h"

bool OsdStore::TrySetSwitchInProgress(uint16_t osd, bool ec, bool value) {
  std::unique_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    if (ec)
      ZLOG_WARN(LogTopic::General, "Failed to set ec switch status for unknown osd. osd_id={}, new_status={}",
                osd, value);
    else
      ZLOG_WARN(LogTopic::General, "Failed to set switch status for unknown osd. osd_id={}, new_status={}", osd,
                value);
    return false;
  }
  if (ec)
    it->second->ecSwitchInProgress = value;
  else
    it->second->mirrorSwitchInProgress = value;
  return true;
}
