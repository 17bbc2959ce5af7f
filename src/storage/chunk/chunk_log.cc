#include "storage/chunk/chunk_log.h"

#include <execinfo.h>

#include <cstdlib>

void LogCallerBacktrace() {
  if (!LogEnabled(LogTopic::General, LogErr)) return;
  void* frames[32];
  int n = backtrace(frames, 32);
  char** symbols = backtrace_symbols(frames, n);
  Logger::logger_->LogBacktrace(n, symbols);
  free(symbols);
}

#include "storage/chunk/atomic_object_referencer.h"

void ReportReleaseAtZero() {
  ZLOG_FN(LogTopic::General, LogErr, "release", "Bug: refCount is 0 and release() was called");
  LogCallerBacktrace();
}
