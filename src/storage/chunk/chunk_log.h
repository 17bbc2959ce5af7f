// Log helpers of the chunk store: a log call that names its function itself
// (several lines carry a fixed function name) and the caller backtrace that
// goes with the "this should not happen" warnings. Any thread may call them.
#pragma once

#include "common/backtrace.h"
#include "common/logger.h"

#define ZLOG_AS(topic, level, function, ...)                                           \
  do {                                                                                 \
    if (LogEnabled((topic), (level)))                                                  \
      Logger::logger_->Log((topic), (level), (function), __LINE__,                     \
                           fmt::format(__VA_ARGS__).c_str());                          \
  } while (0)
