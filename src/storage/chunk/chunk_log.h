// Log helpers of the chunk store: a log call that names its function itself
// (several lines carry a fixed function name) and the caller backtrace that
// goes with the "this should not happen" warnings. Any thread may call them.
#pragma once

#include "common/logger.h"

#define ZLOG_AS(topic, level, function, ...)                                           \
  do {                                                                                 \
    if (LogEnabled((topic), (level)))                                                  \
      Logger::logger_->Log((topic), (level), (function), __LINE__,                     \
                           fmt::format(__VA_ARGS__).c_str());                          \
  } while (0)

// Writes the calling thread's stack (up to 32 frames) to the log, or the
// "no symbols" note when none can be had.
void LogCallerBacktrace();
