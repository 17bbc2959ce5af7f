// The ".ecresyncing" record of an erasure-coded osd: the parameters of the
// rebuild its group's master will run. `ecResyncParamsLock` serialises every
// reader and writer of these files; storeLock is held only for the path
// lookup and the down-osd check, never together with it.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/logger.h"
#include "storage/osd/osd_store.h"

void OsdStore::RemoveECResyncingParamsFile(uint16_t osd) {
  ZLOG_INFO(LogTopic::General, "Delete resync-param file osd_id={}", osd);
  {
    // A down osd keeps its record for the recovery that follows.
    std::unique_lock lk(storeLock);
    if (downOsdMap.count(osd) != 0) {
      ZLOG_WARN(LogTopic::General, "Failed to resync-param file. the osd is down. local_osd_id={}", osd);
      return;
    }
  }
  std::string path;
  {
    std::shared_lock lk(storeLock);
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end()) {
      ZLOG_WARN(LogTopic::General, "Failed to resync-param file from unknown osd. local_osd_id={}", osd);
      return;
    }
    path = it->second->path + "/.ecresyncing";
  }
  std::unique_lock lk(ecResyncParamsLock);
  const int ret = ::unlink(path.c_str());
  const int err = errno;
  if (ret == 0) {
    ZLOG_INFO(LogTopic::General, "Remove resync-param file file_path={} local_osd_id={}", path, osd);
  } else if (err == ENOENT) {
    ZLOG_INFO(LogTopic::General,
              "Remove noexists resync-param file file_path={} local_osd_id={} unlink_ret={} sys_err={}", path,
              osd, ret, strerror(err));
  } else {
    ZLOG_WARN(LogTopic::General, "Failed to unlink resync-param file local_osd_id={} unlink_ret={} sys_err={}",
              osd, ret, strerror(err));
  }
}
