#include "storage/chunk/chunk_log.h"

#include "storage/chunk/atomic_object_referencer.h"

void ReportReleaseAtZero() {
  ZLOG_FN(LogTopic::General, LogErr, "release", "Bug: refCount is 0 and release() was called");
  LogCallerBacktrace();
}
