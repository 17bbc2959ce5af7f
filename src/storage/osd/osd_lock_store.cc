#include "storage/osd/osd_lock_store.h"

#include "common/backtrace.h"
#include "common/logger.h"

void OsdLockStore::tryLockOsd(uint16_t osd, bool* locked) {
  std::unique_lock lk(mutex_);
  *locked = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (held_.count(osd) == 0) {
      held_.insert(osd);
      *locked = true;
      return;
    }
    // The release of another osd wakes this waiter too; it does not use up
    // one of the three waits, only a release of this osd or the time does.
    ++waiters_;
    released_.wait_for(lk, wait_, [&] { return held_.count(osd) == 0; });
    --waiters_;
  }
  // After the last wait the osd is not looked at again.
}

void OsdLockStore::lockOsd(uint16_t osd) {
  std::unique_lock lk(mutex_);
  ++waiters_;
  released_.wait(lk, [&] { return held_.count(osd) == 0; });
  --waiters_;
  held_.insert(osd);
}

void OsdLockStore::unlockOsd(uint16_t osd) {
  {
    std::lock_guard lk(mutex_);
    if (held_.erase(osd) != 0) {
      released_.notify_all();
      return;
    }
  }
  ZLOG_WARN(LogTopic::General, "Try to unlock osd, but osd not found in lock set. osd_id={}", osd);
  LogCallerBacktrace();
}

bool OsdLockStore::IsLocked(uint16_t osd) {
  std::lock_guard lk(mutex_);
  return held_.count(osd) != 0;
}

size_t OsdLockStore::Waiters() {
  std::lock_guard lk(mutex_);
  return waiters_;
}
